// Applying one change (an address and its status) to the working map. A
// NORMALANT or CIDR16A map sets or clears the station's bit in the network
// that holds the address; an IPBASED map the bit of the station with that
// address, or takes an unknown address in as a new active station and
// copies the result into the current map at once. On the master a change
// marks the map changed, so the wait loop publishes it.
#include <arpa/inet.h>

#include <cstring>

#include "core/ctx.h"
#include "core/ctx_health.h"
#include "core/error.h"
#include "core/monitor_hooks.h"
#include "health/entry.h"
#include "core/trace.h"
#include "health/netmap.h"
#include "netcfg/nsmtrc.h"
#include "osd/oserr.h"
#include "zelvo_pal.h"

namespace {

constexpr uint32_t kProgress = ZELVO_TRC_CON;
constexpr const char *kLoc = "zelvonpl";
constexpr uint32_t kNsm2bLayout = sizeof(nsm2b);   // the IPBASED fields of a map

int refuse(zelvooserr *err, const char *loc, const char *text) {
  oserrFillInt(err, loc);
  oserrOtherInfo(err, text);
  return ZELVO_FAIL;
}

void mark_changed(zelvoctx *ctx) {
  uint32_t &af = ctx->ant_zelvoctx.aflags_zelvoctx;
  if (af & ZELVO_ANT_MASTER) af |= ZELVO_ANT_MAPCHG;
}

void set_bit(uint8_t *vec, uint32_t s, bool on) {
  const auto bit = static_cast<uint8_t>(1u << (s % 8));
  if (on)
    vec[s / 8] |= bit;
  else
    vec[s / 8] &= static_cast<uint8_t>(~bit);
}

void dump_netmap(zelvoctx *ctx, const char *what) {
  if (!zelvo_trace_on(ctx, kProgress, 4)) return;
  zelvo_trace(ctx, kProgress, 4, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: %s\n", what);
  zelvodmpnetstatmap(ctx, ctx->net_zelvoctx.netmap_zelvoctxnet, kProgress, 4);
}

}  // namespace

int ZELVO_ANT_NEW_NETWORK_NORMAL(zelvooserr *err, zelvoctx *ctx, nsm *, uint32_t net, uint32_t) {
  zelvo_trace_ip(ctx, 0, 0,
                 "ZELVO:[%llx.%lld]{%s}: zelvo_ant_new_network: UNSUPPORTED CONFIGURATION - peer "
                 "has an IP on a different subnet than ours (%s)\n",
                 "ZELVO:[%llx.%lld]{%s}: zelvo_ant_new_network: UNSUPPORTED CONFIGURATION - peer "
                 "has an IP on a different subnet than ours (%s(redacted))\n",
                 ZELVO_IPTXT(htonl(net)));
  oserrOtherInfo(err, "unsupported config: peer on different subnet");
  return zelvo_err(err, 0, "add_network", "zelvoantnn3");
}

int ZELVOINETMAPAPPLY_NORMAL(zelvooserr *err, zelvoctx *ctx, nsm *map, uint32_t bits,
                             const zelvonetapply &w, const zelvonetmapchg *chg) {
  const uint32_t ip = chg->ip_zelvonetmapchg;
  uint32_t k = 0;
  while (k < w.count && (w.masks[k] & ip) != w.nets[k]) ++k;
  if (k == w.count) {
    // No network can be added: the address is refused.
    ZELVO_ANT_NEW_NETWORK_NORMAL(err, ctx, map, ip & 0, 0);
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: zelvonetmapapply: could not add new network\n");
    return ZELVO_FAIL;
  }
  const uint32_t s = ip & ~w.masks[k];
  // A mask wider than the vector would put the station past it.
  if (s >= bits) return refuse(err, "zelvoantnmc", "station out of range");
  set_bit(w.vecs + static_cast<size_t>(k) * (bits / 8), s, chg->status_zelvonetmapchg != 0);
  mark_changed(ctx);
  return ZELVO_SUCC;
}

int ZELVOINETMAPAPPLY_IPBASED(zelvooserr *err, zelvoctx *ctx, nsm *map,
                              const zelvonetmapchg *chg) {
  nsm2b *m = &map->n2b_nsm;
  const uint32_t ip = chg->ip_zelvonetmapchg;
  const uint32_t cnt = zelvonsm2b_numip(m);
  const uint32_t i = ZELVO_FIND_STATION_IPBASED(ctx, map, htonl(ip));
  if (i < cnt) {
    set_bit(m->stations_nsm2b, i, chg->status_zelvonetmapchg != 0);
  } else {
    if (cnt >= ZELVON2B_MAX_NODES) return zelvo_err(err, 0, "too many ips", "zelvomapplyi");
    // A new station starts active, whatever the status says.
    const zelvonsmaddr a{htonl(ip), 0, ZELVO_NSM2B_MASKBITS, 0};
    uint32_t id = ZELVO_NSMID_INVALID;
    if (ZELVO_MAP_ADD_IP(err, ctx, map, &a, &id, "netmapapply") == 0) return ZELVO_FAIL;
  }
  mark_changed(ctx);
  return ZELVO_SUCC;
}

int zelvoinetmapapply(zelvooserr *err, zelvoctx *ctx, void *change) {
  if (change == nullptr) return refuse(err, kLoc, "network map apply needs a change record");
  const auto *chg = static_cast<const zelvonetmapchg *>(change);
  const uint32_t nip = htonl(chg->ip_zelvonetmapchg);
  const int status = static_cast<int>(chg->status_zelvonetmapchg);
  zelvo_trace_ip(ctx, kProgress, 2, "ZELVO:[%llx.%lld]{%s}: netmapapply: ip %s status %d\n",
                 "ZELVO:[%llx.%lld]{%s}: netmapapply: ip %s(redacted) status %d\n",
                 ZELVO_IPTXT(nip), status);
  dump_netmap(ctx, "apply before");

  int r;
  auto *w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  if (zelvo_nsm_antoff(ctx)) {
    zelvo_err_clear(err);
    szelvoFillErr(err, 1, 0, "ant_off", kLoc, "Network map apply not valid with ANT_OFF option");
    r = ZELVO_FAIL;
  } else if (w == nullptr) {
    // A client-role context keeps no working map to apply to.
    r = refuse(err, kLoc, "no working map");
  } else {
    switch (zelvo_nsm_type(ctx)) {
      case ZELVO_NSM_NORMALANT: {
        nsm1 &m = w->n1_nsm;
        const uint32_t nc = m.netcnt_nsm1 < ZELVO_NSM1_NETS ? m.netcnt_nsm1 : ZELVO_NSM1_NETS;
        const zelvonetapply a{m.net_nsm1, m.mask_nsm1, nc, m.stations_nsm1[0]};
        r = ZELVOINETMAPAPPLY_NORMAL(err, ctx, w, ZELVO_NSM1_STATIONS, a, chg);
        break;
      }
      case ZELVO_NSM_CIDR16A: {
        nsm16a &m = w->n16a_nsm;
        const uint32_t mask = ZELVO_NSM16A_NETMASK;
        const zelvonetapply a{&m.net_nsm16a, &mask, 1, m.stations_nsm16a};
        r = ZELVOINETMAPAPPLY_NORMAL(err, ctx, w, ZELVO_NSM16A_STATIONS, a, chg);
        break;
      }
      case ZELVO_NSM_IPBASED: {
        r = ZELVOINETMAPAPPLY_IPBASED(err, ctx, w, chg);
        if (nsm *cur = zelvonsm_curmap(ctx)) std::memcpy(cur, w, kNsm2bLayout);
        break;
      }
      default:
        ZELVO_NSM_BAD_TYPE(ctx, "zelvoinetmapapply", "zelvoinetmapapply: map type");
    }
  }

  if (r != ZELVO_SUCC) {
    zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 2,
                   "ZELVO:[%llx.%lld]{%s}: netmapapply: failed - ip %s status %d\n",
                   "ZELVO:[%llx.%lld]{%s}: netmapapply: failed - ip %s(redacted) status %d\n",
                   ZELVO_IPTXT(nip), status);
  } else {
    dump_netmap(ctx, "apply after");
  }
  return r;
}
