// Marks up every address of an aggregated port id: each address joins the
// working map, an unknown station is configured, then every station is
// marked up (a DOWN one comes back, every expiry is renewed).
#include <cstring>

#include "core/ctx.h"
#include "core/error.h"
#include "health/entry.h"
#include "health/station_entry.h"
#include "core/trace.h"
#include "core/wire_dump.h"
#include "netcfg/nsm.h"
#include "netcfg/setup.h"
#include "zelvo_pal.h"

namespace {

// Checks a port id's address count and uniqueness, then walks the addresses twice: the first loop
// turns each into a station id kept in ids, the second marks those ids up. Both refusals come
// before the working map is touched. Without a monitor control block or a working map the call
// succeeds and does nothing.
int refuse(zelvooserr *err, const char *why) {
  oserrOtherInfo(err, why);
  return zelvo_err(err, 0, "add_network", "zelvonetma0");
}

}  // namespace

int zelvo_markup_portid(zelvooserr *err, zelvoctx *ctx, const zelvoaggpid *aggpid) {
  auto *w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  if (ctx->ant_zelvoctx.mcb_zelvoctx == nullptr || w == nullptr) return ZELVO_SUCC;
  // The three low bits can count up to 7, while ips and ids hold ZELVO_MAXPT entries, so the limit
  // must be tested before either is filled. A count of 0 passes and marks nothing.
  const uint32_t cnt = aggpid->ptcnt_zelvoaggpid & 0x7u;
  if (cnt > ZELVO_MAXPT) return refuse(err, "peer has more than 4 IPs");

  uint32_t ips[ZELVO_MAXPT];
  // Sorting is done on a copy because the address at i belongs with the port and mask at i in the
  // port id. Three addresses {A, B, A} leave 2 unique ones, and 2 < 3 refuses the peer.
  std::memcpy(ips, aggpid->ip_zelvoaggpid, sizeof ips);
  if (zelvo_sort_ip_unique(ips, cnt) < cnt) {
    zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: zelvo_markup_portid: Peer did not have unique IPs\n");
    zelvo_dmpaggpid(ctx, aggpid, 0, 0);
    return refuse(err, "peer did not have unique IPs");
  }

  uint32_t ids[ZELVO_MAXPT] = {};
  for (uint32_t i = 0; i < cnt; ++i) {
    zelvonsmaddr a{};
    a.ip_zelvonsmaddr = aggpid->ip_zelvoaggpid[i];
    a.port_zelvonsmaddr = aggpid->port_zelvoaggpid[i];
    a.maskbits_zelvonsmaddr = aggpid->mask_zelvoaggpid[i];
    // A failure here returns with earlier addresses already added and perhaps configured, but with
    // none marked up, since that waits for the second loop.
    if (ZELVO_MAP_ADD_IP(err, ctx, w, &a, &ids[i], "markup_portid") == 0) return ZELVO_FAIL;
    const zelvomcbe *e = ZELVOMCBE_FROM_NSMID(ctx, w, ids[i]);
    if (e->status_zelvomcbe == ZELVO_STATUS_UNCONFIGURED) {
      zelvo_trace_ip(ctx, ZELVO_TRC_CON, 2u,
                     "ZELVO:[%llx.%lld]{%s}: ZELVONETMONADD: nsmid 0x%x ip %s now CONFIGURED\n",
                     "ZELVO:[%llx.%lld]{%s}: ZELVONETMONADD: nsmid 0x%x ip(redacted) %s now "
                     "CONFIGURED\n",
                     ids[i], ZELVO_IPTXT(a.ip_zelvonsmaddr));
      zelvo_configure_mcbe(ctx, ids[i], 0, "ZELVONETMONADD");
    }
  }
  for (uint32_t i = 0; i < cnt; ++i) zelvo_markup_mcbe(ctx, ids[i], "ZELVONETMONADD");
  return ZELVO_SUCC;
}
