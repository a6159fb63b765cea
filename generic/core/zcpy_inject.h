// Failure injection of zero-copy transfers, the test mode of the
// zero-copy flags (_zelvo_zcpy_flags 0x80000). The transmit pass, the
// receive path and the plain copy share one spacing and one time of the
// last injection: an injection is due once ((1 << n) + 1) x 1024 ms have
// passed since then, n being bits 20 to 23 of the flags.
#pragma once

#include <cstdint>

#include "core/ctx.h"
#include "core/flags.h"

// True while the test mode is on.
inline bool zelvo_zcpy_inject_on(const zelvoctx *ctx) {
  return (ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_INJECT) != 0;
}

// True when the test mode is on and an injection is due on the context
// clock as last read.
inline bool zelvo_zcpy_inject_due(const zelvoctx *ctx) {
  const uint32_t zf = ctx->zcpyflg_zelvoctx;
  if (!(zf & ZELVO_ZCPY_INJECT)) return false;
  const uint32_t n = (zf >> ZELVO_ZCPY_INJSHIFT) & 0xfu;
  return ctx->xfer_zelvoctx.now_zelvoctx >
         ctx->rgn_zelvoctx.lastinj_zelvoctx + ((uint64_t{1} << n) + 1) * 1024;
}

// Records an injection made now: the next one waits a whole interval.
inline void zelvo_zcpy_injected(zelvoctx *ctx) {
  ctx->rgn_zelvoctx.lastinj_zelvoctx = ctx->xfer_zelvoctx.now_zelvoctx;
}
