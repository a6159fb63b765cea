// Interface report of a peer (admin kind 19): a station of the working map
// declared up or down. Peers may report any station, so the reports that
// mark one down are counted, and the lines of a stream of reports go
// through the context's throttle rule, with the count of those not traced.
#include <arpa/inet.h>

#include "conn/admin_body.h"
#include "core/ctx.h"
#include "core/log_throttle.h"
#include "core/monitor.h"
#include "core/trace.h"
#include "health/rnsmdata.h"
#include "netcfg/nsm.h"

namespace {

// True when this report's line is printed (the shared throttle's rule);
// a line after reports that were not traced first says how many.
bool line_due(zelvoctx *ctx) {
  zelvoctxant &a = ctx->ant_zelvoctx;
  const uint64_t n = ++a.ifrptcount_zelvoctx;
  if (!zelvo_thr_grant(n, ctx->xfer_zelvoctx.now_zelvoctx, &a.ifrptdue_zelvoctx)) return false;
  const uint64_t quiet = n - 1 - a.ifrptshown_zelvoctx;
  if (quiet != 0)
    zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVODOIFSTATCNG: %llu reports not traced\n",
                static_cast<unsigned long long>(quiet));
  a.ifrptshown_zelvoctx = n;
  return true;
}

}  // namespace

void zelvodoifstatcng(zelvooserr *, zelvoctx *ctx, const szelvoptid *from) {
  auto *w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  // Without a working map there is no station to change.
  if (w == nullptr || (ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF)) return;
  const zelvomschg b = zelvoadm::body_as<zelvomschg>(ctx);
  const rnsmdata d{b.net_zelvomschg, b.station_zelvomschg, 0, 0};
  const uint32_t ip = htonl(b.net_zelvomschg | b.station_zelvomschg);
  const uint32_t nsmid = zelvornsmdata_to_nsmid(ctx, w, &d, 0, "zelvodomschg");
  const bool print = line_due(ctx);
  if (!zelvo_is_nsmid_valid(ctx, w, nsmid)) {
    if (print)
      zelvo_trace_ip(ctx, 0u, 0u,
                     "ZELVO:[%llx.%lld]{%s}: ZELVODOIFSTATCNG: no network found corresdong to %s "
                     "from %s\n,",
                     "ZELVO:[%llx.%lld]{%s}: ZELVODOIFSTATCNG: no network found corresdong to "
                     "%s(redacted) from %s(redacted)\n,",
                     ZELVO_IPTXT(ip), ZELVO_IPTXT(from->ip_szelvoptid));
    return;
  }
  const bool up = b.status_zelvomschg == 1;
  ZELVO_UPDATE_PORT_ACTIVE(ctx, w, nsmid, b.status_zelvomschg);
  ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_MAPCHG;
  if (!up) ctx->ant_zelvoctx.ifrptdown_zelvoctx++;
  if (print)
    zelvo_trace_ip(ctx, 0u, 0u, "ZELVO:[%llx.%lld]{%s}: ZELVODOIFSTATCNG: marking ip %s %s, from %s\n",
                   "ZELVO:[%llx.%lld]{%s}: ZELVODOIFSTATCNG: marking ip %s(redacted) %s, from "
                   "%s(redacted)\n",
                   ZELVO_IPTXT(ip), up ? "UP" : "DOWN", ZELVO_IPTXT(from->ip_szelvoptid));
}
