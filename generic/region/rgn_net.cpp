// The network of a buffer prepared on RDS: which member socket of its
// region port the peer's update is to reach. In turn over the port's
// affinity members when it keeps them, else over all members per size
// bucket; an RPC reply buffer is then steered to an address that the
// connection's update routes still allow.
#include "core/assert.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/region.h"
#include "region/map.h"
#include "core/request_rec.h"
#include "core/rpc.h"
#include "core/trace.h"

namespace {

constexpr uint64_t kLargeZcopy = 65536;  // zero copies this large rotate over all members

zelvocnh *rpc_cnh(const zelvorbd *bd) {
  const zelvorqh *rqh = bd->rqh_zelvorbd;
  if (rqh == nullptr || rqh->rpc_zelvorqh == nullptr) return nullptr;
  return static_cast<const zelvorpc *>(rqh->rpc_zelvorqh)->cnh_zelvorpc;
}

bool wants_source(const zelvorbd *bd) { return bd->rpcrcv_zelvorbd == 0 && rpc_cnh(bd) != nullptr; }

// The first position below the bid's address count that holds ip, or -1.
int position_of(const zelvoaggpid &b, uint32_t ip) {
  const uint32_t n = b.ptcnt_zelvoaggpid & 0x7u;
  for (uint32_t p = 0; p < n && p < 4; p++)
    if (b.ip_zelvoaggpid[p] != 0 && b.ip_zelvoaggpid[p] == ip) return static_cast<int>(p);
  return -1;
}

}  // namespace

uint8_t zelvo_get_next_affinity_ip(zelvoctx *ctx, zelvoaggpt *apt) {
  const uint32_t prev = apt->affiprover_zelvoaggpt++;
  const uint32_t n = apt->affipcnt_zelvoaggpt < ZELVO_MAXPT ? apt->affipcnt_zelvoaggpt : ZELVO_MAXPT;
  if (n == 0) zelvo_assert(ctx, "ZELVO:Affinity port count zero!", "affipcnt", __LINE__);
  return apt->affips_zelvoaggpt[prev % n];
}

void zelvo_select_optimal_source_for_upd(zelvoctx *ctx, zelvorbd *bd, const zelvoaggpid *bidaggpid,
                                         const zelvoaggpt *apt, uint32_t fromaffinity) {
  bd->flags_zelvorbd &= ~ZELVO_RBD_SRCSEL;
  zelvocnh *cnh = rpc_cnh(bd);
  if (!zelvo_rds_on(ctx) || cnh == nullptr) return;
  const zelvoaggpt &ra = cnh->admpaths_zelvocnh;
  if (!(ra.flags_zelvoaggpt & ZELVO_APT_ROUTES)) return;
  if ((cnh->peer_zelvocnh.aggpid_zelvoid.ptcnt_zelvoaggpid & 0x7u) > 2) return;
  if ((cnh->iflags_zelvocnh & (ZELVOCNH_UPDADJUSTED | ZELVOCNH_UPDCLEARED)) !=
      (ZELVOCNH_UPDADJUSTED | ZELVOCNH_UPDCLEARED))
    return;

  // The network as a position of the bid's list, then as an admin-port
  // member when one has that address.
  const zelvoaggpt &adm = ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  const uint32_t nadm = zelvo_aggpt_count(&adm);
  uint32_t k = bd->rnet_zelvorbd;
  if (k < 4) {
    const uint32_t ip = bidaggpid->ip_zelvoaggpid[k];
    for (uint32_t j = 0; j < nadm; j++)
      if (zelvo_aggpt_os(&adm, j)->ip_szelvot == ip) {
        k = j;
        break;
      }
  }

  const uint32_t nmem = zelvo_aggpt_count(apt);
  auto take = [&](int p) {
    if (p < 0) return;
    bd->rnet_zelvorbd = static_cast<uint8_t>(p);
    bd->flags_zelvorbd |= ZELVO_RBD_SRCSEL;
  };
  if (fromaffinity == 0 && (ra.flags_zelvoaggpt & ZELVO_APT_RTMASK)) {
    const zelvoctxnet &n = ctx->net_zelvoctx;
    const uint32_t nips = n.nips_zelvoctxnet < 64 ? n.nips_zelvoctxnet : 64;
    const uint64_t used = nips >= 64 ? ~uint64_t{0} : ((uint64_t{1} << ((nips + 7) / 8 * 8)) - 1);
    for (uint32_t r = 0; r < 2 && nips != 0; r++) {
      if ((ra.ipsroutes_upd_zelvoaggpt[r] & used) == 0) continue;
      for (uint32_t t = 0; t < nips; t++) {
        const uint32_t m = (k + t) % nips;
        if (!((ra.ipsroutes_zelvoaggpt[r] >> m) & 1u)) continue;
        // A member index at or past the port's count names no socket.
        if (m < nmem) take(position_of(*bidaggpid, zelvo_aggpt_os(apt, m)->ip_szelvot));
        return;
      }
    }
  }

  const uint32_t npaths = zelvo_aggpt_count(&ra);
  for (uint32_t p = 0; p < npaths; p++) {
    const uint8_t mask = ra.pt_zelvoaggpt[p].route_upd_zelvoaggmem;
    if (mask == 0) continue;
    for (uint32_t t = 0; t < 8; t++) {
      const uint32_t b = (k + t) % 8;
      if (!((mask >> b) & 1u)) continue;
      if (b < nadm) take(position_of(*bidaggpid, zelvo_aggpt_os(&adm, b)->ip_szelvot));
      return;
    }
    return;
  }
}

void zelvo_rgnport_choose_net(zelvoctx *ctx, zelvorbd *bd, zelvorgnport *rp, uint32_t bkt,
                              uint64_t len, bool shared) {
  zelvorgnstate &st = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  zelvoaggpt &pt = rp->pt_zelvorgnport;
  const uint32_t n = zelvo_aggpt_count(&pt);
  const bool affinity = (pt.flags_zelvoaggpt & ZELVO_APT_ALLIPS) != 0;
  const bool zcopy = bd->zpick_zelvorbd == ZELVO_RBD_ZCOPY;
  // The selection reads and writes a bid position; a network it chose
  // stays one (the prepare narrows the bid to it, the registration maps it
  // back to its member), one it left is the member again.
  auto as_position = [&](uint32_t m) {
    return static_cast<uint8_t>(m < ZELVO_MAXPT ? rp->bidmap_zelvorgnport[m] : m);
  };
  if (affinity && !(zcopy && len >= kLargeZcopy)) {
    const uint8_t m = zelvo_get_next_affinity_ip(ctx, &pt);
    bd->rnet_zelvorbd = m;
    if (wants_source(bd)) {
      bd->rnet_zelvorbd = as_position(m);
      zelvo_select_optimal_source_for_upd(ctx, bd, &rp->bidaggpid_zelvorgnport, &pt, 1);
      if (!(bd->flags_zelvorbd & ZELVO_RBD_SRCSEL)) bd->rnet_zelvorbd = m;
    }
    if (zcopy) bd->zpick_zelvorbd = bd->rnet_zelvorbd;
    zelvo_trace(ctx, ZELVO_TRC_MUPD, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: prepare1 size %u rnet %d zpick %d max %d\n",
                static_cast<unsigned>(len), static_cast<int>(bd->rnet_zelvorbd),
                static_cast<int>(bd->zpick_zelvorbd), static_cast<int>(pt.ptcnt_zelvoaggpt));
  } else {
    const uint32_t r = st.netrovers_zelvorgnstate[bkt]++;
    const uint8_t m = static_cast<uint8_t>(n != 0 ? r % n : 0);
    bd->rnet_zelvorbd = m;
    if (wants_source(bd)) {
      bd->rnet_zelvorbd = as_position(m);
      zelvo_select_optimal_source_for_upd(ctx, bd, &rp->bidaggpid_zelvorgnport, &pt, 0);
      if (!(bd->flags_zelvorbd & ZELVO_RBD_SRCSEL)) bd->rnet_zelvorbd = m;
    }
    if (zcopy) bd->zpick_zelvorbd = bd->rnet_zelvorbd;
    zelvo_trace(ctx, ZELVO_TRC_MUPD, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: prepare2 size %u rnet %d zpick %d max %d bucket %d rover %d "
                "lthres %u full %d\n",
                static_cast<unsigned>(len), static_cast<int>(bd->rnet_zelvorbd),
                static_cast<int>(bd->zpick_zelvorbd), static_cast<int>(pt.ptcnt_zelvoaggpt),
                static_cast<int>(bkt), static_cast<int>(r), static_cast<unsigned>(kLargeZcopy),
                affinity ? 1 : 0);
  }
  const uint32_t last = ctx->net_zelvoctx.nusedif_zelvoctxnet;
  if (shared && last != 0 && bd->rnet_zelvorbd == last - 1) st.rovers_zelvorgnstate[bkt]++;
}
