// What a connect's extension asks of the paths: the route list (which
// local addresses reach which peer address) and the admin QoS choice.
#include <cstring>

#include "core/ctx.h"
#include "core/error.h"
#include "core/trace.h"
#include "conn/connect.h"
#include "transfer/window.h"
#include "core/wire_dump.h"
#include "core/connection.h"
#include "conn/qos.h"
#include "diag/diag.h"
#include "core/ctx_health.h"
#include "core/region_hooks.h"
#include "zelvo_pal.h"

namespace {

// Turns the optional extension of a connect into path choices. zelvoicon_routes translates
// addresses into positions: a route's peer address becomes an index, and its local addresses
// become bits stored at that index, in one table for the admin port's OS ports and in another for
// the context's address list. zelvoicon_qos settles QoS type, size class and level for the whole
// context on its first success, and later connects must ask for the same pair. Both fail through
// route_fail, which leaves a tag in err.
constexpr uint32_t kRouteLocals = 4;     // local addresses of one route entry
constexpr uint32_t kMaskHalves = 2;      // peer addresses a route mask covers
// Recorded as the level when no QoS type was asked for. It lies outside ZELVO_QOS_LEVELS, so it
// must not be used to index qos_port_zelvoctx.
constexpr uint8_t kNoQosLevel = 255;

int route_fail(zelvooserr *err, const char *tag) {
  oserrFillInt(err, tag);
  return ZELVO_FAIL;
}

// QoS level of a type and message size class.
uint8_t qos_level(zelvoctx *ctx, uint8_t t, uint8_t s) {
  // Under this flag the size class is ignored and nothing alternates.
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_QOS2LANE) return t == 1 ? 3 : 0;
  if (t == 1 && s == 1) {
    // Alternate between the two small VIP lanes across contexts.
    const uint8_t lvl = ctx->mcpyalt_zelvoctx == 2 ? 5 : 2;
    // Stored so that the next call takes the other lane: starting from 0, successive calls give 2,
    // 5, 2.
    ctx->mcpyalt_zelvoctx = lvl;
    return lvl;
  }
  if (t == 1) return 3;
  if (t == 2 && s == 1) return 4;
  return 0;
}

}  // namespace

// The count is raised only at the end, so after a failure it is still 0, although bits from
// earlier entries may remain set.
int zelvoicon_routes(zelvoctx *ctx, zelvocnh *cnh, const zelvoextcon *ext, zelvooserr *err) {
  std::memset(cnh->routes_zelvocnh, 0, sizeof cnh->routes_zelvocnh);
  cnh->rtmask_zelvocnh[0] = cnh->rtmask_zelvocnh[1] = 0;
  cnh->nroutes_zelvocnh = 0;
  // The version is tested before the route fields are read; a version 2 extension simply yields no
  // routes, which counts as success.
  if (ext == nullptr || ext->version_zelvoextcon < 3 || ext->nroutes_zelvoextcon == 0 ||
      ext->routes_zelvoextcon == nullptr)
    return ZELVO_SUCC;
  const zelvoaggpid &peer = cnh->peer_zelvocnh.aggpid_zelvoid;
  const uint32_t pcnt = peer.ptcnt_zelvoaggpid & 0x7u;
  const zelvoaggpt &adm = ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  const zelvoctxnet &net = ctx->net_zelvoctx;
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int other = static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid);

  for (uint32_t e = 0; e < ext->nroutes_zelvoextcon; e++) {
    const zelvoconroute &r = ext->routes_zelvoextcon[e];
    uint32_t j = 0;
    while (j < pcnt && j < ZELVO_MAXPT && peer.ip_zelvoaggpid[j] != r.rip_zelvoconroute) j++;
    // j indexes the handle's tables below, so it must be a real position in the peer's address
    // list.
    if (j >= pcnt || j >= ZELVO_MAXPT) {
      zelvo_trace_ip(ctx, 0, 0,
                     "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: Route info to dest IP %s "
                     "provided. But IP not present in port ID\n",
                     "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: Route info to dest "
                     "IP(redacted) %s provided. But IP not present in port ID\n",
                     me, other, ZELVO_IPTXT(r.rip_zelvoconroute));
      zelvo_dmproute(ctx, ext->routes_zelvoextcon, ext->nroutes_zelvoextcon, 0, 0);
      zelvo_dmpaggpid(ctx, &peer, 0, 0);
      return route_fail(err, "zelvocon: route rem_ip not found");
    }
    const uint32_t n = r.nlcl_zelvoconroute < kRouteLocals ? r.nlcl_zelvoconroute : kRouteLocals;
    for (uint32_t k = 0; k < n; k++) {
      const uint32_t lip = r.lip_zelvoconroute[k];
      bool found = false;
      // A match sets bit m for peer address j: if the peer address is at index 1 and the local one
      // on OS port 2, routes_zelvocnh[1] gains 0x04. Bits are ORed, so repeated entries for one
      // peer address add up.
      for (uint32_t m = 0; m < zelvo_aggpt_count(&adm) && !found; m++) {
        if (zelvo_aggpt_os(&adm, m)->ip_szelvot == lip) {
          cnh->routes_zelvocnh[j] |= static_cast<uint8_t>(1u << m);
          found = true;
        }
      }
      // Searched only when the admin port lacks the address. A match counts as found for any j,
      // but a bit is kept only for j 0 and 1.
      for (uint32_t q = 0; q < net.nips_zelvoctxnet && q < ZELVO_MAX_IPS && !found; q++) {
        if (net.ips_zelvoctxnet[q] == lip) {
          if (j < kMaskHalves) cnh->rtmask_zelvocnh[j] |= uint64_t{1} << q;
          found = true;
        }
      }
      // One unknown local address rejects the whole route list.
      if (!found) {
        zelvo_trace_ip(ctx, 0, 0,
                       "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: Route info has source IP %s "
                       "for dest IP: %s provided. But IP not present in ctx\n",
                       "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVODOCON: Route info has source "
                       "IP(redacted) %s for dest IP(redacted): %s provided. But IP not present "
                       "in ctx\n",
                       me, other, ZELVO_IPTXT(lip), ZELVO_IPTXT(r.rip_zelvoconroute));
        zelvo_dmpaggpt(ctx, &adm, 0, 0);
        return route_fail(err, "zelvocon: route lcl_ip not found");
      }
    }
  }
  const uint32_t cnt = ext->nroutes_zelvoextcon;
  // Counts extension entries, not distinct peer addresses.
  cnh->nroutes_zelvocnh = static_cast<uint8_t>(cnt < ZELVO_MAXPT ? cnt : ZELVO_MAXPT);
  return ZELVO_SUCC;
}

// Without an extension, or before version 2, the request is type 0 and size 0, and that pair binds
// later connects like any other.
int zelvoicon_qos(zelvoctx *ctx, const zelvoextcon *ext, zelvooserr *err) {
  uint8_t t = 0, s = 0;
  if (ext != nullptr && ext->version_zelvoextcon >= 2) {
    t = ext->qostype_zelvoextcon;
    s = ext->qosmsgsz_zelvoextcon;
  }
  zelvoctxconn &c = ctx->conn_zelvoctx;
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_ADMQOS) {
    if (c.adm_qos_type_zelvoctx != t) return route_fail(err, "zelvocon: qos incompat");
    if (c.adm_qos_msgsz_zelvoctx != s) return route_fail(err, "zelvocon: msgsz incompat");
    return ZELVO_SUCC;
  }
  uint8_t level = kNoQosLevel;
  // Type 0 skips the lane lookup altogether, keeping kNoQosLevel away from the array.
  if (t != 0) {
    level = qos_level(ctx, t, s);
    // A lane that already has its port (the admin port's own QoS) is the
    // client's choice clashing with the context's, not a broken invariant.
    if (c.qos_port_zelvoctx[level] != nullptr) return route_fail(err, "zelvocon: qos already set");
    if (!(ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS))
      zelvo_set_qos_pt(ctx, &c.port_zelvoctx.apt_zelvot, level);
  }
  c.adm_qos_type_zelvoctx = t;
  c.adm_qos_msgsz_zelvoctx = s;
  c.adm_qos_level_zelvoctx = level;
  // Set last, so a rejected choice leaves the context open for a later connect to settle it.
  ctx->iflags_zelvoctx |= ZELVO_IFLG_ADMQOS;
  return ZELVO_SUCC;
}
