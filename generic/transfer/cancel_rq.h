// Cancelling a request.
#pragma once

#include <cstdint>

#include "zelvo.h"

// Declares the cancel call, which returns its outcome as a code.
struct zelvoctx;

int zelvoicncl(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh, void *a3, uint32_t word);
