// Reload function of the "BDP" diagnostics entry: the connection-tracking
// expiry, the enable word and the disable word of the region RPC
// diagnostics from the three spare parameters.
#include "core/ctx.h"
#include "core/trace.h"
#include "api/params.h"

namespace {
constexpr uint64_t kCtkExpMinMs = 5000;
constexpr uint64_t kSummaryPeriodMs = 1800000;
}  // namespace

void zelvorpc_reload_params(zelvoctx *ctx, zelvodbgst *st, uint32_t initial, uint32_t *) {
  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  const uint32_t p1 = st->p1_zelvodbgst;
  const uint32_t p2 = st->p2_zelvodbgst;
  const uint32_t p3 = st->p3_zelvodbgst;
  d.ena_zelvorpcdiag = p2 == ZELVO_PRM_UNSET ? 0 : p2;
  d.ti_zelvorpcdiag = (d.ena_zelvorpcdiag & ZELVO_RPCENA_PERIODIC) != 0 ? kSummaryPeriodMs : 0;
  d.fidle_zelvorpcdiag = d.eidle_zelvorpcdiag = 0;
  d.dis_zelvorpcdiag = p3 == ZELVO_PRM_UNSET ? 0 : p3;
  d.ctkexp_zelvorpcdiag = (p1 != 0 && p1 != ZELVO_PRM_UNSET && p1 >= kCtkExpMinMs)
                              ? static_cast<uint64_t>(p1)
                              : ZELVO_RPCD_CTKEXP;
  if (initial == 0 && !(d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOPARAMLINE))
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: BDSDIAG param force %llu warn %llu ctrackexp %llu enable "
                "%x disable %x\n",
                0ULL, 0ULL, static_cast<unsigned long long>(d.ctkexp_zelvorpcdiag),
                d.ena_zelvorpcdiag, d.dis_zelvorpcdiag);
}
