// Stand-in for the attribute query until it is built.
#include "api/standin.h"
#include "api/zelvoqry.h"

int zelvoiqry(zelvooserr *err, uint32_t, void *, uint32_t) {
  return zelvo_standin_fail(err, "zelvoiqry");
}
