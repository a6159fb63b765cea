// A local interface address changed state: the working map's bit of its
// station follows and the map counts as changed; the station entry is
// left as it is, so the expiry sweep keeps its own view.
#include "core/ctx.h"
#include "health/station_entry.h"
#include "core/trace.h"
#include "netcfg/nsm.h"

void zelvo_local_status_change(zelvoctx *ctx, uint32_t ip, uint32_t nsmid, uint16_t status) {
  zelvoctxant &a = ctx->ant_zelvoctx;
  if (a.aflags_zelvoctx & ANT_OFF) return;
  const char *st = status == 1 ? "UP" : "DOWN";
  zelvo_trace_ip(ctx, 0u, 0u,
                 "ZELVO:[%llx.%lld]{%s}: ZELVO_LOCAL_STATUS_CHANGE: reporting new status %s for "
                 "ip address %s\n,",
                 "ZELVO:[%llx.%lld]{%s}: ZELVO_LOCAL_STATUS_CHANGE: reporting new status %s for "
                 "ip address(redacted) %s\n,",
                 st, ZELVO_IPTXT(ip));
  auto *w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  // An address without a station of its own (not one of the used ones) or
  // a context without a working map has no bit to change.
  if (w == nullptr || !zelvo_is_nsmid_valid(ctx, w, nsmid)) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVO_LOCAL_STATUS_CHANGE: no station 0x%x to change\n",
                nsmid);
    return;
  }
  ZELVO_UPDATE_PORT_ACTIVE(ctx, w, nsmid, status == 1 ? 1 : 2);
  a.aflags_zelvoctx |= ZELVO_ANT_MAPCHG;
}
