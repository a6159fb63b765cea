// Reading one small decimal number from a file (the debug settings and the
// RDS protocol numbers under /proc).
#pragma once

#include <cstdint>

#include "zelvo.h"

// The number the file holds, or -1 with err filled. The file is a decimal
// integer and one line end; at most 19 bytes are read and the last byte read
// is dropped. A symbolic link at the last component and anything but a
// regular file are refused.
int32_t szelvo_readfile(zelvooserr *err, const char *path);
int32_t sszelvo_readfile(zelvooserr *err, const char *path);
// The whole text as a decimal 32-bit integer, or -1 (err filled when given).
int32_t sszelvo_parseval(zelvooserr *err, const char *text);
