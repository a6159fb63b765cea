// The context clock in tests that set times in its past: it counts from the
// whole second the OS layer started in, so a fresh context may read a few
// milliseconds only, and "now - 7" would wrap.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "core/clock.h"

// Reads the context clock until it is past ms (at most 2 s); its reading.
inline uint64_t zt_clock_past(zelvoctx *ctx, uint64_t ms) {
  zelvo_now(ctx);
  for (int i = 0; i < 2000 && ctx->xfer_zelvoctx.now_zelvoctx <= ms; ++i) {
    usleep(1000);
    zelvo_now(ctx);
  }
  return ctx->xfer_zelvoctx.now_zelvoctx;
}
