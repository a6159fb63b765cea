// Interface report of a peer (admin kind 19): a station of the working map
// declared up or down. A report is taken only from an address of the
// station it names: the named address itself, or another address of a
// watched port that holds it. Reports from anywhere else are counted and
// change nothing. The reports that mark a station down are counted, and
// the lines of a stream of reports go through the throttle, with the count
// of those not traced.
#include <arpa/inet.h>

#include "conn/admin_body.h"
#include "core/ctx.h"
#include "core/monitor_rec.h"
#include "core/trace.h"
#include "health/report_throttle.h"
#include "health/station_data.h"
#include "netcfg/nsm.h"

namespace {

bool holds(const zelvome *me, uint32_t ip) {
  const zelvoaggpid &p = me->pid_zelvome.aggpid_zelvoid;
  const uint32_t n = me->nparts_zelvome < ZELVO_ME_PARTS ? me->nparts_zelvome : ZELVO_ME_PARTS;
  for (uint32_t i = 0; i < n; ++i)
    if (p.ip_zelvoaggpid[i] == ip) return true;
  return false;
}

bool on_one_port(szelvoq *head, uint32_t a, uint32_t b) {
  if (szelvoq_isempty(head)) return false;
  for (szelvoq *q = head->next_szelvoq; q != head; q = q->next_szelvoq) {
    const zelvome *me = zelvo_me_of(q);
    if (holds(me, a) && holds(me, b)) return true;
  }
  return false;
}

// The sender is an address of the station at ip (both network order).
bool from_station(zelvoctx *ctx, uint32_t ip, uint32_t from) {
  if (from == ip) return true;
  zelvoctxant &a = ctx->ant_zelvoctx;
  return on_one_port(&a.meq_zelvoctx, ip, from) || on_one_port(&a.nopath_zelvoctx, ip, from);
}

}  // namespace

void zelvodoifstatcng(zelvooserr *, zelvoctx *ctx, const szelvoptid *from) {
  auto *w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  // Without a working map there is no station to change.
  if (w == nullptr || (ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF)) return;
  zelvoctxant &a = ctx->ant_zelvoctx;
  const zelvomschg b = zelvoadm::body_as<zelvomschg>(ctx);
  const rnsmdata d{b.net_zelvomschg, b.station_zelvomschg, 0, 0};
  const uint32_t ip = htonl(b.net_zelvomschg | b.station_zelvomschg);
  const uint32_t nsmid = zelvornsmdata_to_nsmid(ctx, w, &d, 0, "zelvodomschg");
  const bool valid = zelvo_is_nsmid_valid(ctx, w, nsmid) != 0;
  if (valid && !from_station(ctx, ip, from->ip_szelvoptid)) {
    if (zelvo_ant_line_due(ctx, a.ifrptforeign_zelvoctx, "ZELVODOIFSTATCNG", "foreign reports"))
      zelvo_trace_ip(ctx, 0u, 0u,
                     "ZELVO:[%llx.%lld]{%s}: ZELVODOIFSTATCNG: report on ip %s from %s, not an "
                     "address of that station: ignored (%llu so far)\n",
                     "ZELVO:[%llx.%lld]{%s}: ZELVODOIFSTATCNG: report on ip %s(redacted) from "
                     "%s(redacted), not an address of that station: ignored (%llu so far)\n",
                     ZELVO_IPTXT(ip), ZELVO_IPTXT(from->ip_szelvoptid),
                     static_cast<unsigned long long>(a.ifrptforeign_zelvoctx.count_zelvoantthr));
    return;
  }
  const bool print = zelvo_ant_line_due(ctx, a.ifrpt_zelvoctx, "ZELVODOIFSTATCNG", "reports");
  if (!valid) {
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
  a.aflags_zelvoctx |= ZELVO_ANT_MAPCHG;
  if (!up) a.ifrptdown_zelvoctx++;
  if (print)
    zelvo_trace_ip(ctx, 0u, 0u, "ZELVO:[%llx.%lld]{%s}: ZELVODOIFSTATCNG: marking ip %s %s, from %s\n",
                   "ZELVO:[%llx.%lld]{%s}: ZELVODOIFSTATCNG: marking ip %s(redacted) %s, from "
                   "%s(redacted)\n",
                   ZELVO_IPTXT(ip), up ? "UP" : "DOWN", ZELVO_IPTXT(from->ip_szelvoptid));
}
