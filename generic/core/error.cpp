// Filling the OS-error record with texts only.
#include "core/error.h"
#include "zelvo_pal.h"

int zelvo_err(zelvooserr *err, uint32_t oserrno, const char *op, const char *loc) {
  oserrFillErr(err, 1, oserrno, op, loc);
  return ZELVO_FAIL;
}
