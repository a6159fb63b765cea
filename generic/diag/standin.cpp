// Stand-ins for the diagnostics operations not built yet.
#include "core/standin.h"
#include "diag/diag.h"

void zelvoidmpctx(zelvoctx *, void *, uint32_t, uint32_t, uint32_t, uint32_t) {}

void zelvodmpobj_int(zelvoctx *, uint32_t, void *, uint32_t, uint32_t, uint32_t) {}

int zelvoigettabledef(zelvooserr *err, zelvoctx *, uint32_t, void *, void *) {
  return zelvo_standin_fail(err, "zelvoigettabledef");
}
