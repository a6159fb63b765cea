// The wait loop and the context clock it keeps.
#pragma once

#include <cstdint>

#include "core/ctx.h"
#include "osd/clock.h"

// Reads the context clock and keeps it as the context's current time.
inline uint64_t zelvo_now(zelvoctx *ctx) {
  return ctx->xfer_zelvoctx.now_zelvoctx = szelvo_gettime(zelvo_osctx(ctx), &ctx->th_zelvoctx);
}

// Poll time-out caps while connects are pending, ms.
inline constexpr uint32_t ZELVO_WAIT_CONCAP_UDP = 1000;
inline constexpr uint32_t ZELVO_WAIT_CONCAP_RDS = 16;
