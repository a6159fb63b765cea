// The no-path checks on their schedule: a pass every period, and between
// passes the client's peer query, whose nonzero answer asks for a pass at
// once.
#include "core/ctx.h"
#include "core/ctx_health.h"
#include "conn/nopath.h"

void zelvo_nopath_service(zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  zelvoctxant &a = ctx->ant_zelvoctx;
  if (!(ctx->iflags_zelvoctx & ZELVO_IFLG_RPCCON) || a.nopathint_zelvoctx == 0) return;
  const uint64_t period = uint64_t{a.nopathint_zelvoctx} * 1000;
  const bool query = zelvo_peer_query_offered(ctx);
  uint64_t &lastq = ctx->xfer_zelvoctx.lastpq_zelvoctx;
  if (now >= a.nopathnext_zelvoctx) {
    zelvo_check_no_path_portid(ctx);
    a.nopathnext_zelvoctx = now + period;
  } else if (query && now - lastq >= ZELVO_NP_QUERY_MS) {
    const int ask = zelvo_peer_portid_query_int(ctx, nullptr);
    lastq = now;
    if (ask != 0) zelvo_check_no_path_portid(ctx);
  }
  uint64_t due = a.nopathnext_zelvoctx;
  if (query && lastq + ZELVO_NP_QUERY_MS < due) due = lastq + ZELVO_NP_QUERY_MS;
  if (due < *next_due) *next_due = due;
}
