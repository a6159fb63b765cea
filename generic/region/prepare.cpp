// Preparation of buffers in mapped regions and its undoing. A prepare
// takes a descriptor, gives it a new sequence number, charges it to a
// region port and fills the 64-byte buffer id a peer copies into the
// buffer with; a plain prepare also arms the caller's request as the
// region update that completes when a copy lands. The unprepare gives the
// descriptor back and hands the armed request back to the caller.
#include <cstring>

#include "zelvo_pal.h"
#include "core/alloc.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/port_ids.h"
#include "core/error.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "core/lookup.h"
#include "diag/diag.h"
#include "region/entry.h"
#include "region/map.h"
#include "region/rdma.h"
#include "transfer/segment.h"
#include "transfer/window.h"

namespace {

constexpr uint64_t kPlainMaxLen = 32768;
constexpr uint64_t kRpcMaxLen = 1048576;
constexpr uint32_t kMupdhBuckets = 101;
constexpr uint32_t kUnprKeyOk = 0x1;             // unprepare flag: the key is released normally

zelvorgnstate &state(zelvoctx *ctx) { return ctx->rgn_zelvoctx.rgnst_zelvoctx; }

int no_more_bids(zelvooserr *err) {
  oserrFillErr(err, ZELVO_ERR_NOBIDS, 0, "no more bids", "zelvomprp1");
  return ZELVO_FAIL;
}

// The region's kind is fixed by its first prepare. 1, or 2 with err filled.
int region_kind(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, bool rpc) {
  const uint16_t want = rpc ? ZELVO_RGN_RPC : ZELVO_RGN_PLAIN;
  const uint16_t have = rgn->flags_zelvorgn & (ZELVO_RGN_RPC | ZELVO_RGN_PLAIN);
  if (have == want) return ZELVO_SUCC;
  if (have != 0) {
    oserrFillInt(err, "zelvoimprp:rpc0");
    return ZELVO_FAIL;
  }
  if (rpc && ctx->rgn_zelvoctx.mupdhtbl_zelvoctx == nullptr) {
    zelvo_err_clear(err);
    auto *t = static_cast<szelvoq *>(zelvo_alloci(err, ctx, sizeof(szelvoq) * kMupdhBuckets, 0,
                                                  "zelvomem:mupdhtbl:19260", 19260));
    if (t == nullptr) return ZELVO_FAIL;
    for (uint32_t i = 0; i < kMupdhBuckets; i++) szelvoq_init(&t[i]);
    ctx->rgn_zelvoctx.mupdhtbl_zelvoctx = t;
  }
  rgn->flags_zelvorgn |= want;
  return ZELVO_SUCC;
}

// Arms a plain prepare's request as the region update of its buffer.
void arm(zelvoctx *ctx, zelvorgn *rgn, zelvobid *bid, zelvorqh *rqh, uint64_t addr, uint64_t len,
         uint32_t flags) {
  std::memset(static_cast<void *>(rqh), 0, 256);
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  rqh->type_zelvorqh = zelvorqtypMUPD;
  zelvorqs &s = rqh->rqs_zelvorqh;
  s.type_zelvorqs = zelvorqtypMUPD;
  s.zelvorqsstatus = ZELVO_INPROGRESS;
  rqh->flags_zelvorqh = flags;
  s.zelvorqsflg = flags;
  rqh->ctx_zelvorqh = ctx;
  rqh->serial_zelvorqh = ++x.rqserial_zelvoctx;
  rqh->crround_zelvorqh = ctx->clk_zelvoctx;
  rqh->crtime_zelvorqh = x.now_zelvoctx;
  rqh->bid_zelvorqh = bid;
  s.cval_zelvorqs = addr;
  s.len_zelvorqs = 0;
  // The status block's pointer slot names the region for a region update.
  s.bid_zelvorqs = reinterpret_cast<zelvobid *>(rgn);
  rqh->rgn_zelvorqh = rgn;
  std::memset(&rqh->err_zelvorqh, 0, sizeof rqh->err_zelvorqh);
  s.err_zelvorqs = &rqh->err_zelvorqh;
  rqh->peerpid_zelvorqh = rqh->peerip_zelvorqh = 0;
  rqh->peerport_zelvorqh = 0;
  rqh->cnh_zelvorqh = nullptr;
  rqh->rpc_zelvorqh = nullptr;
  rqh->bphandle_zelvorqh = nullptr;
  rqh->mupstate_zelvorqh = ZELVO_MUPD_PENDING;
  const zelvosegv buf{reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), len};
  zelvosegformat_rqh(ctx, rqh, 1, &buf, nullptr, 0, rqh->imd_zelvorqh,
                     sizeof rqh->imd_zelvorqh);
  zelvomhdr &h = rqh->mhdr_zelvorqh;
  h.rgnid_zelvomhdr = rgn->id_zelvorgn;
  h.bsconno_zelvomhdr = rgn->key_zelvorgn;
  h.acqn_zelvomhdr = 0;
}

void dump_region(zelvoctx *ctx, zelvorgn *rgn) {
  zelvodmprgnstate(ctx, &state(ctx), 0, 0);
  zelvodmprgn_int(ctx, rgn, 0, 0, 0);
}

}  // namespace

int zelvoimprp(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvobid *bid, zelvorqh *rqh,
               uint64_t addr, uint64_t len, void *, void *, uint32_t flags, zelvorpc *rpc,
               uint32_t zcopy, uint8_t read) {
  // Caller errors first: nothing of the region is touched before these.
  if (ctx == nullptr || !zelvo_rgn_mapped(ctx, rgn)) {
    oserrFillErr(err, 1, 0, "bad rgn", "zelvomprp");
    return ZELVO_FAIL;
  }
  if (bid == nullptr) {
    oserrFillInt(err, "zelvomprp:bid");
    oserrOtherInfo(err, "bid");
    return ZELVO_FAIL;
  }
  if (rqh == nullptr || (rpc == nullptr && zelvo_rqh_linked(ctx, rqh))) {
    oserrFillInt(err, "zelvomprp:rqh");
    oserrOtherInfo(err, rqh == nullptr ? "rqh" : "rqh is queued");
    return ZELVO_FAIL;
  }
  if (region_kind(err, ctx, rgn, rpc != nullptr) != ZELVO_SUCC) return ZELVO_FAIL;
  // addr - base <= size - len, in that form so that no sum wraps.
  if (addr < rgn->base_zelvorgn || len > rgn->size_zelvorgn ||
      addr - rgn->base_zelvorgn > rgn->size_zelvorgn - len)
    return zelvo_err(err, 0, "invalid range", "zelvomprp");
  if (len > (rpc != nullptr ? kRpcMaxLen : kPlainMaxLen))
    return zelvo_err(err, 0, "invalid length", "zelvomprp");
  if (len > rgn->largest_zelvorgn) rgn->largest_zelvorgn = static_cast<uint32_t>(len);

  zelvorgnstate &st = state(ctx);
  if (rgn->nusedbd_zelvorgn > rgn->maxbids_zelvorgn) return no_more_bids(err);
  // At the pool's limit a free descriptor is still taken.
  if (uint64_t{st.nfreebd_zelvorgnstate} + st.nusedbd_zelvorgnstate > zelvo_bd_cap(ctx) &&
      st.nfreebd_zelvorgnstate == 0)
    return no_more_bids(err);
  zelvorbd *bd = zelvo_take_bd(ctx, rgn);
  if (bd == nullptr) return no_more_bids(err);

  bd->buffer_zelvorbd = addr;
  bd->len_zelvorbd = static_cast<uint32_t>(len);
  uint16_t seq = static_cast<uint16_t>(st.bseqno_zelvorgnstate + 1);
  if (seq == 0) seq = 1;
  st.bseqno_zelvorgnstate = seq;
  bd->seqno_zelvorbd = seq;
  bd->rqh_zelvorbd = rqh;
  // The low two bits of the descriptor's flags are the library's.
  bd->flags_zelvorbd = flags & ~ZELVO_RBD_LIBFLAGS;
  if (bd->zkey_zelvorbd != 0) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: key set on mprp: rgn=%p rbd=%p bididx=%d\n",
                static_cast<void *>(rgn), static_cast<void *>(bd),
                static_cast<int>(bd->index_zelvorbd));
    dump_region(ctx, rgn);
  }
  bd->rpcrcv_zelvorbd = read;
  bd->zpick_zelvorbd = zcopy ? ZELVO_RBD_ZCOPY : ZELVO_RBD_DGRAM;
  bd->rnet_zelvorbd = ZELVO_RBD_DGRAM;
  bd->zkey_zelvorbd = 0;

  std::memset(bid, 0, sizeof *bid);
  bid->estr_zelvobid = ZELVO_ESTR;
  bid->vers_zelvobid = ZELVOBID_VERSION;
  bid->mupdproto_zelvobid = 1;
  if (rpc != nullptr) {
    bid->flags_zelvobid |= ZELVOBID_FLAGS_RPC;
    if (flags & ZELVORPC_LINKMTU) bid->flags_zelvobid |= ZELVOBID_FLAGS_LINKMTU;
  }
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF)) bid->flags_zelvobid |= ZELVOBID_FLAGS_ANT;
  bid->locator_zelvobid = bd->index_zelvorbd;
  bid->rgnno_zelvobid = rgn->id_zelvorgn;
  bid->seqno_zelvobid = seq;
  bid->admno_zelvobid = ctx->admno_zelvoctx;
  bid->crepid_zelvobid = zelvo_ospid(ctx);
  zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOMPRP: rgn %p id: %d prepared bid 0x%p rqh 0x%p index "
              "%d\n",
              static_cast<void *>(rgn), static_cast<int>(rgn->id_zelvorgn),
              static_cast<void *>(bid), static_cast<void *>(rqh),
              static_cast<int>(bd->index_zelvorbd));

  zelvorgn_port_normalize(err, ctx, ZELVO_RGNPT_PREPARE, rgn, bd, len);
  const zelvorgnport *rp = zelvo_rgnport_of(ctx, rgn, bd);
  bid->aggpid_zelvobid = rp->bidaggpid_zelvorgnport;
  // Narrowed only to a position the list has.
  const uint32_t count = bid->aggpid_zelvobid.ptcnt_zelvoaggpid & 0x7u;
  if ((bd->flags_zelvorbd & ZELVO_RBD_SRCSEL) && bd->rnet_zelvorbd < count) {
    zelvo_aggpid_narrow(bid->aggpid_zelvobid, bd->rnet_zelvorbd);
    bd->flags_zelvorbd |= ZELVO_RBD_ONEADDR;
  } else if (!(bd->flags_zelvorbd & ZELVO_RBD_SRCSEL) && bd->zpick_zelvorbd < ZELVO_MAXPT) {
    // A large zero copy rotates over every member of the port, also onto
    // one whose address follows the listed ones uncounted. Its bid is cut
    // down to that address, so that the position it names is one it lists
    // and the copier's write reaches the socket the key is registered on;
    // the pick becomes that position, which the registration maps back.
    const uint8_t pos = rp->bidmap_zelvorgnport[bd->zpick_zelvorbd];
    if (pos >= count && pos < ZELVO_MAXPT && bid->aggpid_zelvobid.ip_zelvoaggpid[pos] != 0) {
      zelvo_aggpid_narrow(bid->aggpid_zelvobid, pos);
      bd->flags_zelvorbd |= ZELVO_RBD_ONEADDR;
      bd->zpick_zelvorbd = bd->rnet_zelvorbd = pos;
    }
  }

  if (bd->zpick_zelvorbd != ZELVO_RBD_DGRAM) {
    const bool readbuf = rpc != nullptr && read != 0;
    const int rr = zelvo_register_mem(err, ctx, rgn, bd, bid, readbuf ? 1 : 0);
    if (rr != ZELVO_SUCC) {
      zelvooserr scratch{};
      zelvorgn_port_normalize(&scratch, ctx, ZELVO_RGNPT_UNPREPARE, rgn, bd, 0);
      zelvo_clear_bd(bd);
      zelvo_release_usedbd(ctx, rgn, bd);
      return rr;
    }
    szelvoq_push_tail(&rgn->zlnkq_zelvorgn, &bd->zlnk_zelvorbd);
    ZELVO_ASSERTX(ctx, "zelvomprp: bad key", bd->zkey_zelvorbd != 0, "bd->zkey_zelvorbd");
  } else {
    bid->zkey_zelvobid = rgn->key_zelvorgn;
    if (zelvo_rds_on(ctx) && bd->rnet_zelvorbd < ZELVO_MAXPT) {
      const uint32_t pos =
          (bd->flags_zelvorbd & ZELVO_RBD_ONEADDR) ? 0 : rp->bidmap_zelvorgnport[bd->rnet_zelvorbd];
      bid->flags_zelvobid |= static_cast<uint8_t>(((pos << ZELVO_BID_NETSHIFT) & ZELVO_BID_NETBITS) |
                                                  ZELVOBID_FLAGS_NETGIVEN);
    }
  }

  if (rpc == nullptr) arm(ctx, rgn, bid, rqh, addr, len, flags);
  szelvoq_push_tail(&rgn->mupdq_zelvorgn, &rqh->links_zelvorqh);
  return ZELVO_SUCC;
}

int zelvoimunpr(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd, zelvobid *bid,
                void *rqhp, uint32_t flags) {
  zelvorgnstate &st = state(ctx);
  if (bid != nullptr) {
    ZELVO_ASSERTX(ctx, "zelvomunpr1", bid->locator_zelvobid <= st.bdhiwater_zelvorgnstate,
                  "index <= zelvoctx_bd_hiwater_mark(ctx)");
    bd = zelvo_findbd_by_locator(ctx, bid->locator_zelvobid, 1);
    ZELVO_ASSERTX(ctx, "zelvomunpr1a", bd != nullptr, "bd != NULL");
    ZELVO_ASSERTX(ctx, "zelvomunpr2", rgn->idx_zelvorgn == bd->rgn_zelvorbd,
                  "rgn->idx_zelvorgn == bd->rgn_zelvorbd");
    ZELVO_ASSERTX(ctx, "zelvomunpr3", bd->seqno_zelvorbd == bid->seqno_zelvobid,
                  "bd->seqno_zelvorbd == bid->seqno_zelvobid");
  } else {
    ZELVO_ASSERTX(ctx, "zelvomunpr4", bd != nullptr, "bd");
  }
  zelvorqh *rqh = bd->rqh_zelvorbd;
  // A plain request handed back and armed again for another buffer since
  // is no longer this descriptor's: it is left alone.
  if (rqh != nullptr && rqh->type_zelvorqh == zelvorqtypMUPD &&
      !(rgn->flags_zelvorgn & ZELVO_RGN_RPC) &&
      (rqh->rgn_zelvorqh != rgn || rqh->rqs_zelvorqh.cval_zelvorqs != bd->buffer_zelvorbd))
    rqh = nullptr;
  if (rqh != nullptr) {
    zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOMUNPR: rgn %p id: %d prepared bid %p rqh %p index "
                "%d\n",
                static_cast<void *>(rgn), static_cast<int>(rgn->id_zelvorgn),
                static_cast<void *>(bid), static_cast<void *>(rqh),
                static_cast<int>(bd->index_zelvorbd));
    if ((rqh->mupstate_zelvorqh == ZELVO_MUPD_PENDING ||
         rqh->mupstate_zelvorqh == ZELVO_MUPD_RPCDONE) &&
        rqh->links_zelvorqh.next_szelvoq != nullptr)
      szelvoq_remove(&rqh->links_zelvorqh);
    rqh->mupstate_zelvorqh = 0;
  }
  if (bd->zkey_zelvorbd != 0) {
    szelvoq_remove(&bd->zlnk_zelvorbd);
    const uint32_t dis = ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag;
    if (!(dis & ZELVO_RPCDIS_NOLEAK) && !(flags & kUnprKeyOk)) zelvorpc_leak_mr(ctx, rgn);
    zelvooserr scratch{};
    zelvo_unregister_mem(&scratch, ctx, rgn, bd);
  }
  zelvorgn_port_normalize(err, ctx, ZELVO_RGNPT_UNPREPARE, rgn, bd, 0);
  zelvo_clear_bd(bd);
  zelvo_release_usedbd(ctx, rgn, bd);
  if (rqhp != nullptr) *static_cast<zelvorqh **>(rqhp) = rqh;
  return ZELVO_SUCC;
}

zelvorgn *zelvo_munpr_region(zelvooserr *err, zelvoctx *ctx, const zelvobid *bid) {
  zelvorgnstate &st = state(ctx);
  zelvorbd *bd = zelvo_findbd_by_locator(ctx, bid->locator_zelvobid, 0);
  if (bd == nullptr) {
    oserrFillInt(err, "zelvomunpr: no locator bd");
    return nullptr;
  }
  if (bd->rgn_zelvorbd >= st.max_rgns_mapped_zelvorgnstate ||
      bd->rgn_zelvorbd >= st.nslots_zelvorgnstate) {
    oserrFillInt(err, "zelvomunpr1a");
    return nullptr;
  }
  zelvorgn *rgn = st.mapped_rgns_zelvorgnstate[bd->rgn_zelvorbd];
  if (rgn == nullptr) {
    oserrFillInt(err, "zelvomunpr2");
    return nullptr;
  }
  if (bid->locator_zelvobid > st.bdhiwater_zelvorgnstate) {
    oserrFillInt(err, "zelvomunpr1");
    return nullptr;
  }
  // A free descriptor has sequence number 0 and no charge: neither it nor
  // a stale bid may reach the unprepare.
  if (bid->seqno_zelvobid == 0 || bid->seqno_zelvobid != bd->seqno_zelvorbd ||
      bd->used_zelvorbd == 0) {
    oserrFillInt(err, "zelvomunpr3");
    return nullptr;
  }
  // An RPC's buffers are unprepared by the RPC itself.
  if (rgn->flags_zelvorgn & ZELVO_RGN_RPC) {
    oserrFillInt(err, "zelvomunpr:rpc");
    oserrOtherInfo(err, "buffer of an RPC region");
    return nullptr;
  }
  return rgn;
}
