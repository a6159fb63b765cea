// The context clock: milliseconds of the OS layer's clock, kept in the
// context as its current time when read.
#pragma once

#include <cstdint>

#include "core/ctx.h"
#include "osd/clock.h"

// Reads the context clock and keeps it as the context's current time.
inline uint64_t zelvo_now(zelvoctx *ctx) {
  return ctx->xfer_zelvoctx.now_zelvoctx = szelvo_gettime(zelvo_osctx(ctx), &ctx->th_zelvoctx);
}
