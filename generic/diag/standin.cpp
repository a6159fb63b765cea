// Stand-ins for the diagnostics operations not built yet.
#include "core/standin.h"
#include "diag/diag.h"


int zelvoigettabledef(zelvooserr *err, zelvoctx *, uint32_t, void *, void *) {
  return zelvo_standin_fail(err, "zelvoigettabledef");
}
