// Operations whose subsystem is not built yet fail cleanly through this:
// result 2, an internal error located at the operation's name.
#pragma once

#include "zelvo.h"
#include "zelvo_pal.h"

inline int zelvo_standin_fail(zelvooserr *err, const char *fn) {
  if (err) {
    oserrFillInt(err, fn);
    oserrOtherInfo(err, "operation not available");
  }
  return ZELVO_FAIL;
}
