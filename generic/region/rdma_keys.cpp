// RDS registration keys of prepared buffers: registered on the member
// socket of the buffer's region port at prepare, released at unprepare,
// renewed when a peer reports a key unusable. An RPC reply buffer's bid
// also tells the copier which of its paths to take (the route hint).
#include <arpa/inet.h>

#include "core/assert.h"
#include "core/clock.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/region.h"
#include "core/region_hooks.h"
#include "region/map.h"
#include "core/request_rec.h"
#include "core/rpc.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "osd/ipstr.h"
#include "osd/rdma.h"
#include "region/rdma.h"

namespace {

constexpr uint32_t kDisNoRgnMissed = 0x200;  // leaked keys are not counted per region

// A link counts as unqueued when it was never set up (null) or when it points to itself, as a lone
// initialized link does.
bool on_queue(const szelvoq *e) { return e->next_szelvoq != nullptr && e->next_szelvoq != e; }

// Reports the missing key and dumps the region, but stops nothing: both callers go on with a key
// of zero.
void null_key(zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd, const char *what) {
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: %s rgn: %p rbd=%p bididx: %d\n",
              what, static_cast<void *>(rgn), static_cast<void *>(bd),
              static_cast<int>(bd->index_zelvorbd));
  zelvodmprgnstate(ctx, &ctx->rgn_zelvoctx.rgnst_zelvoctx, 0, 0);
  zelvodmprgn_int(ctx, rgn, 0, 0, 0);
}

// The connection whose RPC the descriptor's request serves, or null.
zelvocnh *rpc_cnh(const zelvorbd *bd) {
  // A descriptor without a request, or whose request serves no RPC, has no connection to take
  // routes from; route_hint then leaves the bid without a hint.
  const zelvorqh *rqh = bd->rqh_zelvorbd;
  if (rqh == nullptr || rqh->rpc_zelvorqh == nullptr) return nullptr;
  return static_cast<const zelvorpc *>(rqh->rpc_zelvorqh)->cnh_zelvorpc;
}

// Route hint of an RPC reply (or read) buffer registered on address s.
void route_hint(zelvoctx *ctx, zelvorbd *bd, zelvobid *bid, uint32_t s, bool readbuf) {
  // A bid narrowed to one address leaves the copier no choice of path, so it gets no hint.
  if (bd->flags_zelvorbd & ZELVO_RBD_ONEADDR) return;
  zelvocnh *cnh = rpc_cnh(bd);
  if (cnh == nullptr) return;
  zelvoaggpt &ra = cnh->admpaths_zelvocnh;
  if (!(ra.flags_zelvoaggpt & ZELVO_APT_ROUTES)) return;
  // The low three bits hold the peer's address count. The hint has just two bits, one for each of
  // two paths, so a peer with more addresses gets none.
  if ((cnh->peer_zelvocnh.aggpid_zelvoid.ptcnt_zelvoaggpid & 0x7u) > 2) return;

  // Which bit of a path says it may be used from s: an admin-port member,
  // else (with source sets) a context address.
  const zelvoaggpt &adm = ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  int member = -1, addr = -1;
  for (uint32_t j = 0; j < zelvo_aggpt_count(&adm); j++)
    if (zelvo_aggpt_os(&adm, j)->ip_szelvot == s) {
      member = static_cast<int>(j);
      break;
    }
  if (member < 0 && (ra.flags_zelvoaggpt & ZELVO_APT_RTMASK)) {
    const zelvoctxnet &n = ctx->net_zelvoctx;
    // The context addresses are matched against 64-bit sets, so an address past the 64th would
    // have no bit to test.
    const uint32_t nips = n.nips_zelvoctxnet < 64 ? n.nips_zelvoctxnet : 64;
    for (uint32_t k = 0; k < nips; k++)
      if (n.ips_zelvoctxnet[k] == s) {
        addr = static_cast<int>(k);
        break;
      }
  }
  if (member < 0 && addr < 0) {
    // An address found in neither list is reported once per context. The flag keeps each further
    // registration from repeating the dumps; the key itself stays valid and just lacks a hint.
    if (!(ctx->iflags_zelvoctx & ZELVO_IFLG_NOKEYRPT)) {
      ctx->iflags_zelvoctx |= ZELVO_IFLG_NOKEYRPT;
      zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 2,
                     "ZELVO:[%llx.%lld]{%s}: ZELVO_REG_MEM: ZCPY IP %s not present in ctx\n",
                     "ZELVO:[%llx.%lld]{%s}: ZELVO_REG_MEM: ZCPY IP(redacted) %s not present in "
                     "ctx\n",
                     ZELVO_IPTXT(s));
      zelvodmpbid(ctx, bid, "", ZELVO_TRC_ERR, 2);
      zelvo_dmpaggpt(ctx, &adm, ZELVO_TRC_ERR, 2);
      zelvo_dmpaggpt(ctx, &ra, ZELVO_TRC_ERR, 2);
    }
    return;
  }
  // Tells whether path p may be used from the source found above. With member 1 and a route mask
  // of 0x2, bit 1 is set and the path is allowed. Read buffers and updated buffers have masks of
  // their own. The context address sets are consulted for the first two paths only.
  auto allowed = [&](uint32_t p) {
    if (member >= 0) {
      const zelvoaggmem &m = ra.pt_zelvoaggpt[p];
      const uint8_t mask = readbuf ? m.route_zelvoaggmem : m.route_upd_zelvoaggmem;
      return ((mask >> member) & 1u) != 0;
    }
    if (p >= 2) return false;
    const uint64_t set = readbuf ? ra.ipsroutes_zelvoaggpt[p] : ra.ipsroutes_upd_zelvoaggpt[p];
    return ((set >> addr) & 1u) != 0;
  };
  const uint32_t n = zelvo_aggpt_count(&ra);
  if (n == 0) return;
  int chosen = -1;
  // Tries each path at most once, starting where the connection's counter stands, so successive
  // buffers spread over the allowed paths. With two paths and the counter at 5, path 1 is tried
  // first and then path 0, which leaves the counter at 7.
  for (uint32_t t = 0; t < n && chosen < 0; t++) {
    const uint32_t p = ra.rtrover_zelvoaggpt++ % n;
    if (allowed(p)) chosen = static_cast<int>(p);
  }
  // No path is allowed from this source: the bits cleared by the caller stay clear, and the copier
  // falls back on its own choice.
  if (chosen < 0) return;
  uint8_t &hint = bid->aggpid_zelvobid.ptcnt_zelvoaggpid;
  if (n == 1) {
    hint |= ZELVO_BID_ROUTE1;
    return;
  }
  const uint32_t p = static_cast<uint32_t>(chosen);
  // The hint names a path by the rank of its address, not by its position in this set. The
  // addresses are brought to host order so that they compare as numbers: if the chosen one is 9
  // and the other 7, the bid gets the second route bit.
  const uint32_t mine = ntohl(zelvo_aggpt_os(&ra, p)->ip_szelvot);
  const uint32_t other = ntohl(zelvo_aggpt_os(&ra, (p + 1) % 2)->ip_szelvot);
  hint |= mine < other ? ZELVO_BID_ROUTE1 : ZELVO_BID_ROUTE2;
  if (!zelvo_trace_on(ctx, ZELVO_TRC_MUPD, 3)) return;
  const unsigned long long key = bd->zkey_zelvorbd;
  zelvo_trace(ctx, ZELVO_TRC_MUPD, 3, ZELVO_LBL_CLEAR,
              "ZELVO:[%llx.%lld]{%s}: zelvo_register_mem: %u <-> %u route: %x my source IP: %x "
              "dest IP: %x key: %llu\n",
              zelvo_ospid(ctx), cnh->peerpid_zelvocnh, static_cast<unsigned>(hint), s, mine, key);
  // The same line again with the addresses redacted. The destination was turned to host order for
  // the comparison and is turned back before it is redacted.
  zelvo_trace(ctx, ZELVO_TRC_MUPD, 3, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvo_register_mem: %u <-> %u route: %x my source "
              "IP(redacted): %llX  dest IP(redacted): %llX key: %llu\n",
              zelvo_ospid(ctx), cnh->peerpid_zelvocnh, static_cast<unsigned>(hint),
              static_cast<unsigned long long>(szelvo_rawip_redact(s)),
              static_cast<unsigned long long>(szelvo_rawip_redact(htonl(mine))), key);
}

}  // namespace

uint32_t zelvo_rbd_member(zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd, zelvorgnport **rpp,
                          const char *who) {
  zelvorgnport *rp = zelvo_rgnport_of(ctx, rgn, bd);
  *rpp = rp;
  const zelvoaggpt &pt = rp->pt_zelvorgnport;
  const uint32_t n = zelvo_aggpt_count(&pt);
  uint32_t m = bd->zpick_zelvorbd;
  // Normally zpick is the member index itself. For a narrowed bid it is a position in the bid's
  // address list, and the map is searched backwards: with a map of {2, 0} and a pick of 0, the key
  // lives on member 1.
  if ((bd->flags_zelvorbd & ZELVO_RBD_ONEADDR) && (pt.flags_zelvoaggpt & ZELVO_APT_ALLIPS)) {
    uint32_t i = 0;
    while (i < n && rp->bidmap_zelvorgnport[i] != bd->zpick_zelvorbd) i++;
    if (i >= n) zelvo_assert(ctx, who, "i < aggpt->ptcnt_zelvoaggpt", __LINE__);
    m = i;
  }
  if (m >= n) zelvo_assert(ctx, who, "i < aggpt->ptcnt_zelvoaggpt", __LINE__);
  return m;
}

// The descriptor and the bid are changed after the OS has granted the key, so a failed call leaves
// the old key in both. The member is worked out again at release, so the pick and the one-address
// flag must not change while a key is held.
int zelvo_register_mem(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd,
                       zelvobid *bid, uint32_t readbuf) {
  zelvorgnport *rp = nullptr;
  const uint32_t m =
      zelvo_rbd_member(ctx, rgn, bd, &rp, "zelvo_register_mem:zcpy_rnet_not_in_rgn_aggpt");
  if (!(rgn->flags_zelvorgn & ZELVO_RGN_OWNPORT))
    ctx->rgn_zelvoctx.rgnst_zelvoctx.flags_zelvorgnstate |= ZELVO_RGNSTF_KEYS;

  uint32_t &zf = ctx->zcpyflg_zelvoctx;
  uint16_t kflags = 0;
  if (readbuf == 1 && (zf & ZELVO_ZCPY_READONLYRPC)) kflags |= SRBD_READONLY;
  // A key that is to be kept has to serve more than one transfer, so keeping keys rules out the
  // use-once flag just as the explicit switch does.
  if (!(zf & (ZELVO_ZCPY_NOUSEONCE | ZELVO_ZCPY_KEEPKEYS))) kflags |= SRBD_USEONCE;

  szelvot *os = zelvo_aggpt_os(&rp->pt_zelvorgnport, m);
  uint64_t key = 0;
  const int r = szelvo_register_mem(err, zelvo_osctx(ctx), &bd->srbd_zelvorbd,
                                    bd->buffer_zelvorbd, bd->len_zelvorbd, os, &key, kflags);
  zelvomstat *ms = zelvo_rdma_mstat(ctx);
  zelvoctxrgn &rs = ctx->rgn_zelvoctx;
  const uint64_t now = zelvo_now(ctx);
  if (r != SZELVO_SUCC) {
    ms->rdma_key_failures_zelvomstat++;
    // Running out of keys ends the keeping of keys for the whole context: from now on
    // zelvo_unregister_mem gives them back to the OS.
    zf &= ~ZELVO_ZCPY_KEEPKEYS;
    // Only the first failure of a row sets the time, and the next success adds the whole span.
    // Failures at 5000 and 5200 followed by a success at 5900 add 900 ms.
    if (rs.nokeytime_zelvoctx == 0) rs.nokeytime_zelvoctx = now;
    return r == SRETRY ? ZELVO_RDMA_RETRY : ZELVO_FAIL;
  }
  if (readbuf == 1) bd->srbd_zelvorbd.state_srbd |= SRBD_COMPLETED;
  if (rs.nokeytime_zelvoctx != 0) {
    ms->rdma_no_key_ms_zelvomstat += now - rs.nokeytime_zelvoctx;
    rs.nokeytime_zelvoctx = 0;
  }
  ms->rdma_keys_alloced_zelvomstat++;
  // Zero stands for "no key" in the release and refresh paths, so a granted key must not be zero.
  ZELVO_ASSERTX(ctx, "zelvo_register_mem: null key", key != 0, "key");
  bd->zkey_zelvorbd = key;

  bid->zkey_zelvobid = key;
  // The position tells the copier which address of the bid to send to, and zelvo_do_rdma reads it
  // back from the same bits. It has to name the member the key was registered on; a bid with one
  // address can only mean position 0.
  const uint32_t pos =
      (bd->flags_zelvorbd & ZELVO_RBD_ONEADDR) ? 0 : (rp->bidmap_zelvorgnport[m] & 0x3u);
  bid->flags_zelvobid = static_cast<uint8_t>((bid->flags_zelvobid & ~ZELVO_BID_NETBITS) |
                                             ZELVO_RDS_ZCOPY_BID | (pos << ZELVO_BID_NETSHIFT));
  // A renewal states the hint anew: the path of the old key does not stay.
  constexpr uint8_t kHintBits = ZELVO_BID_ROUTE1 | ZELVO_BID_ROUTE2;
  // The byte also carries the address count in its low bits, so just the two route bits are
  // cleared.
  bid->aggpid_zelvobid.ptcnt_zelvoaggpid &= static_cast<uint8_t>(~kHintBits);
  route_hint(ctx, bd, bid, os->ip_szelvot, readbuf == 1);
  return ZELVO_SUCC;
}

// Returns success whatever the OS answers. The key field of the descriptor is not cleared, so a
// caller that keeps the descriptor must do that itself.
int zelvo_unregister_mem(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd) {
  if (bd->zkey_zelvorbd == 0) null_key(ctx, rgn, bd, "null key to release");
  zelvorgnport *rp = nullptr;
  const uint32_t m =
      zelvo_rbd_member(ctx, rgn, bd, &rp, "zelvo_unregister_mem:zcpy_rnet_not_in_rgn_aggpt");
  zelvomstat *ms = zelvo_rdma_mstat(ctx);
  // The counter is unsigned, and the test keeps it from wrapping below zero.
  if (ms->rdma_keys_alloced_zelvomstat != 0) ms->rdma_keys_alloced_zelvomstat--;
  const uint32_t zf = ctx->zcpyflg_zelvoctx;
  zelvo_trace(ctx, ZELVO_TRC_MUPD, 3, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOMUNPR: rgn %p id: %d buf: %p buf_sz: %u prepared index "
              "%d zcpy_flags: 0x%x key: 0x%llx\n",
              static_cast<void *>(rgn), static_cast<int>(rgn->id_zelvorgn),
              reinterpret_cast<void *>(static_cast<uintptr_t>(bd->buffer_zelvorbd)),
              bd->len_zelvorbd, static_cast<int>(bd->index_zelvorbd), zf,
              static_cast<unsigned long long>(bd->zkey_zelvorbd));
  // When keys are kept, the release is booked in the statistics but the OS registration stays in
  // place.
  if (!(zf & ZELVO_ZCPY_KEEPKEYS))
    szelvo_unregister_mem(err, zelvo_osctx(ctx), &bd->srbd_zelvorbd,
                          zelvo_aggpt_os(&rp->pt_zelvorgnport, m), bd->zkey_zelvorbd);
  return ZELVO_SUCC;
}

// Replaces the key by releasing the old one and registering anew, even when keys are kept, because
// the old one is unusable. After a failure the descriptor has no key but the bid still shows the
// old one, so the bid may be sent again only after success.
int zelvo_refreshrdma(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd,
                      zelvobid *bid, uint32_t readbuf) {
  if (bd->zkey_zelvorbd == 0) null_key(ctx, rgn, bd, "null key to refresh:");
  zelvorgnport *rp = nullptr;
  const uint32_t m =
      zelvo_rbd_member(ctx, rgn, bd, &rp, "zelvo_refreshrdma:zcpy_rnet_not_in_rgn_aggpt");
  ZELVO_ASSERTX(ctx, "zelvo_rfrsh: bad bid", (bid->flags_zelvobid & ZELVO_RDS_ZCOPY_BID) != 0,
                "bit(bid->flags_zelvobid, ZELVO_RDS_ZCOPY_BID)");
  if (bd->zkey_zelvorbd != 0) {
    szelvo_unregister_mem(err, zelvo_osctx(ctx), &bd->srbd_zelvorbd,
                          zelvo_aggpt_os(&rp->pt_zelvorgnport, m), bd->zkey_zelvorbd);
    // The released key no longer counts as held.
    zelvomstat *ms = zelvo_rdma_mstat(ctx);
    if (ms->rdma_keys_alloced_zelvomstat != 0) ms->rdma_keys_alloced_zelvomstat--;
  }
  bd->zkey_zelvorbd = 0;
  // Whatever the release left in the error record is dropped, so that it describes the
  // registration alone.
  zelvo_err_clear(err);
  const int r = zelvo_register_mem(err, ctx, rgn, bd, bid, readbuf);
  if (r == ZELVO_SUCC) {
    // A descriptor already in the region's key queue stays where it is; linking it a second time
    // would break the ring.
    if (!on_queue(&bd->zlnk_zelvorbd)) szelvoq_push_tail(&rgn->zlnkq_zelvorgn, &bd->zlnk_zelvorbd);
    return ZELVO_SUCC;
  }
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: refresh failed!\n");
  // Without a key the descriptor must leave the queue of descriptors that hold one.
  if (on_queue(&bd->zlnk_zelvorbd)) szelvoq_remove(&bd->zlnk_zelvorbd);
  return r;
}

// The context total is counted in each case. The region's own count needs a region and can be
// switched off by its diagnostic bit.
void zelvorpc_leak_mr(zelvoctx *ctx, zelvorgn *rgn) {
  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  d.missed_zelvorpcdiag++;
  if (rgn != nullptr && !(d.dis_zelvorpcdiag & kDisNoRgnMissed)) rgn->missed_zelvorgn++;
}
