// One ioctl on a socket through the current socket-function table, with
// retries of transient failures.
#pragma once

#include <cstdint>

#include "osd/osctx.h"
#include "osd/osport.h"
#include "zelvo.h"

// Flag: a failure is not traced.
inline constexpr uint32_t SSZELVO_IOCTL_QUIET = 0x1;

// The ioctl's result; -1 with err filled on failure. EINTR, EAGAIN and
// ENOSR are retried up to 5 times, the fourth and fifth after a second.
int sszelvo_ioctl_int(zelvooserr *err, szelvoctx *osctx, const sszelvosock *sock,
                      unsigned long req, void *arg, uint32_t flags);
