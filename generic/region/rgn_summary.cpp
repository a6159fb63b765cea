// The RDSMRDIAG summary of the region RPC diagnostics: what accumulated
// since the last one, emitted when its period is over (or forced), after
// which a new period starts.
#include "core/ctx.h"
#include "core/trace.h"
#include "core/rpc.h"
#include "region/entry.h"

// Prints the counters gathered since the last summary and then zeroes them and restarts the
// period, unless summaries are disabled, or nothing was recorded and the periodic flag is off;
// force skips only the wait for the period, not those two checks.
void zelvorpc_flush_stats(zelvoctx *ctx, uint32_t force) {
  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  const bool active =
      d.mrqrpc_zelvorpcdiag != 0 || d.missed_zelvorpcdiag != 0 || d.acc_zelvorpcdiag != 0;
  if (d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOSUMMARY) return;
  if (!(d.ena_zelvorpcdiag & ZELVO_RPCENA_PERIODIC) && !active) return;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  // The period must be strictly exceeded: with a last summary at 1000 and an interval of 500, 1500
  // is too early and 1501 prints. A zero interval leaves forced summaries only.
  if (force == 0 && (d.ti_zelvorpcdiag == 0 || now <= d.lt_zelvorpcdiag + d.ti_zelvorpcdiag))
    return;
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: RDSMRDIAG summary %s%s ela=%llu saved=%llu (r %llu) "
              "forced=%llu ainval=%llu evt=%llx\n",
              d.accidle_zelvorpcdiag ? "P" : "", d.accwarn_zelvorpcdiag ? "W" : "",
              static_cast<unsigned long long>(now - d.lt_zelvorpcdiag),
              static_cast<unsigned long long>(d.mrq_zelvorpcdiag),
              static_cast<unsigned long long>(d.mrqrpc_zelvorpcdiag),
              static_cast<unsigned long long>(d.missed_zelvorpcdiag),
              static_cast<unsigned long long>(d.ainc_zelvorpcdiag),
              static_cast<unsigned long long>(d.acc_zelvorpcdiag));
  d.lt_zelvorpcdiag = now;
  d.accidle_zelvorpcdiag = d.accwarn_zelvorpcdiag = 0;
  d.mrq_zelvorpcdiag = d.mrqrpc_zelvorpcdiag = d.missed_zelvorpcdiag = 0;
  d.ainc_zelvorpcdiag = d.acc_zelvorpcdiag = 0;
}
