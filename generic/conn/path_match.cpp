// Whether a peer's addresses fit the station map one by one: as many as
// the admin port has, ascending, peer address i in the network of the admin
// port's member i. The answer only decides a path-set flag and serves the
// monitor's port registration, so a misfit is traced and never an error.
#include <arpa/inet.h>

#include "core/ctx.h"
#include "conn/path.h"
#include "core/wire_dump.h"
#include "diag/diag.h"
#include "netcfg/nsmtrc.h"

namespace {

constexpr uint32_t kMaxBits = 32;

const zelvoaggpt *admin_port(zelvoctx *ctx) { return &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot; }

// The admin member that peer address i is compared with: the one at the
// used-address index of member i.
const zelvoaggmem *admin_member(const zelvoaggpt *adm, uint32_t i) {
  const uint32_t u = adm->pt_zelvoaggpt[i].lidx_zelvoaggmem;
  return &adm->pt_zelvoaggpt[u < ZELVO_MAXPT ? u : i];
}

void dump_both(zelvoctx *ctx, const zelvoaggpid *peer, uint32_t cat, uint32_t level) {
  zelvo_dmpaggpid(ctx, peer, cat, level);
  zelvo_dmpaggpt(ctx, admin_port(ctx), cat, level);
}

// Count and order, common to both layouts: 1 when peer address i may be
// compared, else 0 (traced and dumped). c16a selects the texts.
int count_ok(zelvoctx *ctx, const zelvoaggpid *peer, uint32_t cat, uint32_t level, bool c16a) {
  const uint32_t cnt = peer->ptcnt_zelvoaggpid & 0x7u;
  if (cnt == zelvo_aggpt_count(admin_port(ctx)) && cnt <= ZELVO_MAXPT) return 1;
  if (c16a)
    ZELVO_NSM_DTRACE(ctx, cat, level, ZELVO_LBL_CONST,
                     "ZELVO:[%llx.%lld]{%s}: zelvo_match_portid:c16a: ip count mismatch\n");
  else
    ZELVO_NSM_DTRACE(ctx, cat, level, ZELVO_LBL_CONST,
                     "ZELVO:[%llx.%lld]{%s}: zelvo_match_portid: ip count mismatch\n");
  dump_both(ctx, peer, cat, level);
  return 0;
}

int sorted_ok(zelvoctx *ctx, const zelvoaggpid *peer, uint32_t i, uint32_t prev, uint32_t cat,
              uint32_t level, bool c16a) {
  if (ntohl(peer->ip_zelvoaggpid[i]) > prev) return 1;
  if (c16a)
    ZELVO_NSM_DTRACE(ctx, cat, level, ZELVO_LBL_CONST,
                     "ZELVO:[%llx.%lld]{%s}: zelvo_match_portid:c16a: peer IPs not sorted\n");
  else
    ZELVO_NSM_DTRACE(ctx, cat, level, ZELVO_LBL_CONST,
                     "ZELVO:[%llx.%lld]{%s}: zelvo_match_portid: peer IPs not sorted\n");
  zelvo_dmpaggpid(ctx, peer, cat, level);
  return 0;
}

int mismatch(zelvoctx *ctx, const zelvoaggpid *peer, uint32_t i, uint32_t cat, uint32_t level) {
  ZELVO_NSM_DTRACE(ctx, cat, level, ZELVO_LBL_VAR,
                   "ZELVO:[%llx.%lld]{%s}: zelvo_match_portid: network mismatch at idx %d\n",
                   static_cast<int>(i));
  dump_both(ctx, peer, cat, level);
  return 0;
}

}  // namespace

int ZELVO_MATCH_PORTID_NORMAL(zelvoctx *ctx, const zelvoaggpid *peer, uint32_t cat,
                              uint32_t level) {
  if (!count_ok(ctx, peer, cat, level, false)) return 0;
  const nsm *map = zelvonsm_ctxmap(ctx);
  const zelvoaggpt *adm = admin_port(ctx);
  const uint32_t cnt = peer->ptcnt_zelvoaggpid & 0x7u;
  uint32_t prev = 0;
  for (uint32_t i = 0; i < cnt; i++) {
    if (!sorted_ok(ctx, peer, i, prev, cat, level, false)) return 0;
    const uint32_t h = ntohl(peer->ip_zelvoaggpid[i]);
    prev = h;
    const uint32_t bits = peer->mask_zelvoaggpid[i];
    const uint32_t ni = zelvo_nsmid_netidx(admin_member(adm, i)->nsmid_zelvoaggmem);
    // A mask length or a station id the map cannot index is no match.
    if (map == nullptr || bits > kMaxBits || ni >= ZELVO_NSM1_NETS ||
        ni >= map->n1_nsm.netcnt_nsm1 || (h & zelvo_match_mask(bits)) != map->n1_nsm.net_nsm1[ni])
      return mismatch(ctx, peer, i, cat, level);
  }
  return 1;
}

int ZELVO_MATCH_PORTID_CIDR16A(zelvoctx *ctx, const zelvoaggpid *peer, uint32_t cat,
                               uint32_t level) {
  if (!count_ok(ctx, peer, cat, level, true)) return 0;
  const zelvoaggpt *adm = admin_port(ctx);
  const uint32_t cnt = peer->ptcnt_zelvoaggpid & 0x7u;
  uint32_t prev = 0;
  for (uint32_t i = 0; i < cnt; i++) {
    if (!sorted_ok(ctx, peer, i, prev, cat, level, true)) return 0;
    const uint32_t h = ntohl(peer->ip_zelvoaggpid[i]);
    prev = h;
    const uint32_t bits = peer->mask_zelvoaggpid[i];
    if (bits > kMaxBits || zelvo_match_mask(bits) != ZELVO_NSM16A_NETMASK) {
      ZELVO_NSM_DTRACE(ctx, cat, level, ZELVO_LBL_VAR,
                       "ZELVO:[%llx.%lld]{%s}: zelvo_match_portid:c16a: network mismatch at idx "
                       "%d\n",
                       static_cast<int>(i));
      return 0;
    }
    const uint32_t own = ntohl(admin_member(adm, i)->pt_zelvoaggmem.ip_szelvot);
    if ((h & ZELVO_NSM16A_NETMASK) != (own & ZELVO_NSM16A_NETMASK))
      return mismatch(ctx, peer, i, cat, level);
  }
  return 1;
}

int zelvo_match_portid(zelvoctx *ctx, const zelvoaggpid *peer, uint32_t, uint32_t level) {
  switch (zelvo_nsm_type(ctx)) {
    case ZELVO_NSM_NORMALANT:
      return ZELVO_MATCH_PORTID_NORMAL(ctx, peer, ZELVO_TRC_CON, level);
    case ZELVO_NSM_IPBASED:
      return 0;
    case ZELVO_NSM_CIDR16A:
      return ZELVO_MATCH_PORTID_CIDR16A(ctx, peer, ZELVO_TRC_CON, level);
    default:
      ZELVO_NSM_BAD_TYPE(ctx, "zelvo_match_portid", "zelvo_match_portid: map type");
  }
}
