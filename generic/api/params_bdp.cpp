// Reload function of the "BDP" diagnostics entry: the RPC diagnostics force
// threshold, flags and switch from the three spare parameters.
#include "core/ctx.h"
#include "api/params.h"

namespace {
constexpr uint64_t kForceDefaultMs = 23000;
constexpr uint64_t kForceMinMs = 5000;
constexpr uint64_t kLongWaitMs = 1800000;
}  // namespace

void zelvorpc_reload_params(zelvoctx *ctx, zelvodbgst *st, uint32_t, uint32_t *) {
  zelvorpcdiag &r = ctx->prm_zelvoctx.rpcdiag_zelvoprmst;
  const uint32_t p1 = st->p1_zelvodbgst;
  r.force_zelvorpcdiag =
      (p1 == ZELVO_PRM_UNSET || p1 < kForceMinMs) ? kForceDefaultMs : static_cast<uint64_t>(p1);
  const uint32_t p2 = st->p2_zelvodbgst == ZELVO_PRM_UNSET ? 0 : st->p2_zelvodbgst;
  r.flags_zelvorpcdiag = p2;
  r.longwait_zelvorpcdiag = (p2 & ZELVO_RPCENA_PERIODIC) != 0 ? kLongWaitMs : 0;
  r.on_zelvorpcdiag = st->p3_zelvodbgst == ZELVO_PRM_UNSET ? 0 : st->p3_zelvodbgst;
  r.idle_zelvorpcdiag[0] = 0;
  r.idle_zelvorpcdiag[1] = 0;
}
