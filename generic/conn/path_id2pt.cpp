// The path set to a peer: for each path a destination record for one peer
// address, reached through one member of a local aggregated port. With as
// many addresses on both sides path k joins member k with peer address k;
// otherwise the larger side is covered and the local members are taken in
// turn from the local port's round-robin counter.
#include <arpa/inet.h>

#include <cstring>

#include "core/ctx.h"
#include "core/error.h"
#include "core/trace.h"
#include "conn/path.h"
#include "core/ctx_health.h"
#include "osd/oserr.h"
#include "osd/port.h"
#include "osd/proc.h"

namespace {

constexpr uint32_t kMaxRouteMembers = 2;  // a route mask is kept only up to this many addresses

// How many paths: enough for the larger side, unless the smaller count
// (above 1) does not divide both, when each address is used once.
uint32_t path_target(uint32_t p, uint32_t l, uint32_t single, bool rds) {
  const uint32_t mn = p < l ? p : l;
  uint32_t target = p > l ? p : l;
  if (mn != 1 && (l % mn != 0 || p % mn != 0)) target = mn;
  if (single != 0 && rds) target = 1;
  return target;
}

// The round-robin counter of the local port: its value before the step.
uint32_t next_rr(zelvoaggpt *local) { return local->rtrover_zelvoaggpt++; }

// The local member of path k towards peer address j.
uint32_t choose_member(zelvoaggpt *local, uint32_t l, uint32_t k, uint32_t target, uint8_t route) {
  if (route != 0) {
    const uint32_t rr = next_rr(local);
    const uint32_t start = (l == 1) ? 0 : rr % l;
    for (uint32_t t = 0; t < l; t++) {
      const uint32_t m = (start + t) % l;
      if (route & (1u << m)) return m;
    }
    // No bit names a member: the round-robin choice stands.
    return start;
  }
  if (target == l) return k;
  return next_rr(local) % l;
}

void trace_path(zelvoctx *ctx, uint32_t level, uint32_t k, const szelvot *dst, const szelvot *src,
                uint32_t ridx, uint32_t nsmid) {
  zelvo_trace_ip(ctx, ZELVO_TRC_CON, level,
                 "ZELVO:[%llx.%lld]{%s}:   id2pt: aggpt[%d] %s:%d -> %s:%d (r:%d,nsm:0x%x)\n",
                 "ZELVO:[%llx.%lld]{%s}:   id2pt: aggpt[%d] %s(redacted):%d -> %s(redacted):%d "
                 "(r:%d,nsm:0x%x)\n",
                 static_cast<int>(k), ZELVO_IPTXT(dst->ip_szelvot),
                 static_cast<int>(ntohs(dst->port_szelvot)), ZELVO_IPTXT(src->ip_szelvot),
                 static_cast<int>(ntohs(src->port_szelvot)), static_cast<int>(ridx), nsmid);
}

}  // namespace

int zelvo_id2pt_rte(zelvoctx *ctx, const zelvoaggpid *peer, zelvoaggpt *local, zelvoaggpt *paths,
                    zelvooserr *err, uint32_t single, uint32_t check, const uint8_t *routes,
                    uint32_t nroutes, const uint64_t *rtmask, const char *tag) {
  // An empty set first, so that a refusal leaves no stale paths.
  std::memset(static_cast<void *>(paths), 0, sizeof *paths);
  paths->rtrover_zelvoaggpt = szelvo_rand(zelvo_osctx(ctx));

  // The peer's id comes from the network: its counts and masks are checked
  // before they index or shift anything.
  if (zelvo_check_peer_aggpid(err, ctx, peer, tag) != ZELVO_SUCC) return ZELVO_FAIL;
  const uint32_t p = peer->ptcnt_zelvoaggpid & 0x7u;
  const uint32_t l = zelvo_aggpt_count(local);
  if (l == 0) {
    szelvoFillErr(err, 1, 0, "check local port", "zelvoid2pt", "Local port has no members (%s)",
                  tag);
    return ZELVO_FAIL;
  }

  // The map, and whether the monitor checks the peer.
  nsm *map = zelvonsm_ctxmap(ctx);
  const bool antcheck = check != 0 && !zelvo_nsm_antoff(ctx);

  // A route mask counts when it has a bit and the admin port has at
  // most two addresses.
  const zelvoaggpt *adm = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  const bool keepmask = rtmask != nullptr && (rtmask[0] != 0 || rtmask[1] != 0) &&
                        adm->ptcnt_zelvoaggpt <= kMaxRouteMembers;

  // Counts and the level of the path traces.
  const uint32_t mn = p < l ? p : l;
  const uint32_t target = path_target(p, l, single, zelvo_rds_on(ctx));
  const uint32_t plevel = (single != 0 || p != l || l > 1 || target != l) ? 2u : 4u;
  if (p != l || l > 1)
    zelvo_trace(ctx, ZELVO_TRC_CON, 3u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}:   id2pt: bqcnt: %d source: %d min: %d target: %d\n",
                static_cast<int>(l), static_cast<int>(p), static_cast<int>(mn),
                static_cast<int>(target));

  // The monitor's check of every peer address.
  if (antcheck) {
    for (uint32_t i = 0; i < p; i++) {
      zelvogpid a{};
      a.ip_zelvogpid = peer->ip_zelvoaggpid[i];
      a.port_zelvogpid = peer->port_zelvoaggpid[i];
      a.mask_zelvogpid = peer->mask_zelvoaggpid[i];
      const int r = ZELVO_ANT_CHECK_GPID(err, ctx, map, &a, "id2pt");
      if (r != ZELVO_SUCC) return r;
    }
  }

  // The paths.
  bool badnsm = false;
  for (uint32_t k = 0; k < target; k++) {
    const uint32_t j = k % p;
    const uint8_t route = (routes != nullptr && j < nroutes) ? routes[j] : 0;
    const uint32_t m = choose_member(local, l, k, target, route);
    zelvoaggmem &pm = paths->pt_zelvoaggpt[k];
    const uint32_t ip = peer->ip_zelvoaggpid[j];
    const uint32_t nsmid = map != nullptr ? ZELVO_MAP_IP_TO_NSMID(ctx, map, ip, tag)
                                          : ZELVO_NSMID_INVALID;
    pm.nsmid_zelvoaggmem = nsmid;
    pm.idx_zelvoaggmem = static_cast<uint8_t>(k);
    pm.lidx_zelvoaggmem = local->pt_zelvoaggpt[m].lidx_zelvoaggmem;
    pm.route_zelvoaggmem = route;
    pm.route_upd_zelvoaggmem = route;
    if (route != 0) paths->flags_zelvoaggpt |= ZELVO_APT_ROUTES;
    if ((ctx->iflags_zelvoctx & ZELVO_IFLG_ANTIPB) && !zelvo_is_nsmid_valid(ctx, map, nsmid))
      badnsm = true;

    szelvot *src = zelvo_aggpt_os(local, m);
    const szelvoptid dest{ip, peer->port_zelvoaggpid[j], 0};
    if (szelvo_id2pt(zelvo_osctx(ctx), &dest, src, &pm.pt_zelvoaggmem) != SZELVO_SUCC) {
      zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 2u,
                     "ZELVO:[%llx.%lld]{%s}: zelvo_id2pt: osd failed to map %s to local ip %s\n",
                     "ZELVO:[%llx.%lld]{%s}: zelvo_id2pt: osd failed to map %s(redacted) to local "
                     "ip(redacted) %s\n",
                     ZELVO_IPTXT(ip), ZELVO_IPTXT(src->ip_szelvot));
      zelvo_err(err, 0, "szelvo_id2pt", "zelvoid2pt");
      return ZELVO_FAIL;
    }
    trace_path(ctx, plevel, k, &pm.pt_zelvoaggmem, src, m, nsmid);
  }
  if (keepmask) {
    for (unsigned h = 0; h < 2; h++)
      paths->ipsroutes_zelvoaggpt[h] = paths->ipsroutes_upd_zelvoaggpt[h] = rtmask[h];
    paths->flags_zelvoaggpt |= ZELVO_APT_RTMASK;
  }

  // Count and flags.
  paths->ptcnt_zelvoaggpt = target;
  if (local->flags_zelvoaggpt & ZELVO_APT_ZCOPY1) paths->flags_zelvoaggpt |= ZELVO_APT_ZCOPY1;
  if (local == adm && target == l && zelvo_match_portid(ctx, peer, ZELVO_TRC_CON, 4) == 1)
    paths->flags_zelvoaggpt |= ZELVO_APT_ORDINARY;
  if (check != 0)
    paths->flags_zelvoaggpt |= badnsm ? (ZELVO_APT_MONON | ZELVO_APT_BADNSM) : ZELVO_APT_MONON;
  return ZELVO_SUCC;
}
