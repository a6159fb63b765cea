// Filling the OS-error record from the generic layer.
#pragma once

#include <cstdint>

#include "zelvo.h"

// Fills the record with code 1 and the texts; always returns 2.
int zelvo_err(zelvooserr *err, uint32_t oserrno, const char *op, const char *loc);

// Clears the code and the first character of the other-info text.
inline void zelvo_err_clear(zelvooserr *err) {
  if (err) {
    err->code_zelvooserr = 0;
    err->oi_zelvooserr[0] = '\0';
  }
}
