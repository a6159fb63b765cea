// Release of RPC records and the failing of one RPC. Before a bid of an
// RPC is given back its descriptor is looked up by the bid's locator: an
// unmap may have taken the descriptor away (or handed it to another
// buffer) and the region record may be the client's memory again, so the
// bid is unprepared only while the descriptor still carries its sequence
// number and the descriptor's slot still holds the RPC's region.
#include "core/alloc.h"
#include "core/assert.h"
#include "core/connection.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/region.h"
#include "core/trace.h"
#include "core/rpc.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "region/map.h"
#include "region/rpc.h"
#include "transfer/complete.h"
#include "transfer/recv.h"

namespace {

constexpr uint32_t kSiteBadRgn = 3074;
constexpr uint32_t kSiteMisacct = 3090;

// True when bid still names a prepared descriptor of rgn (compared by
// pointer, never read).
bool still_prepared(zelvoctx *ctx, const zelvorgn *rgn, const zelvobid &bid) {
  const zelvorgnstate &st = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  const zelvorbd *bd = zelvo_findbd_by_locator(ctx, bid.locator_zelvobid, 0);
  if (bd == nullptr || bd->used_zelvorbd == 0 || bid.seqno_zelvobid == 0 ||
      bd->seqno_zelvorbd != bid.seqno_zelvobid)
    return false;
  if (st.mapped_rgns_zelvorgnstate == nullptr || bd->rgn_zelvorbd >= st.nslots_zelvorgnstate ||
      bd->rgn_zelvorbd >= ZELVO_MAX_RGNS)
    return false;
  return st.mapped_rgns_zelvorgnstate[bd->rgn_zelvorbd] == rgn;
}

void unprepare_one(zelvoctx *ctx, zelvorgn *rgn, zelvobid *bid, uint32_t flags) {
  if (!still_prepared(ctx, rgn, *bid)) return;
  zelvooserr scratch{};
  zelvoimunpr(&scratch, ctx, rgn, nullptr, bid, nullptr, flags);
}

void region_accounting(zelvoctx *ctx, zelvorgn *given, zelvocnh *cnh, zelvorpc *rpc) {
  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  if (cnh == nullptr) cnh = rpc->cnh_zelvorpc;
  zelvorgn *rgn = given;
  if (rgn == nullptr)
    rgn = zelvorpc_get_rgn(ctx, rpc->rgnidx_zelvorpc, rpc->rgnno_zelvorpc, rpc->rgnkey_zelvorpc);
  if (given == nullptr && (rgn == nullptr || rgn != rpc->wrgn_zelvorpc)) {
    if (!(d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOBADRGN))
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: RDSMRDIAG UNEXPECTED rpcbadrgn rpc {rgn=%p idx=%u "
                  "rgnno=%u key=%u} rgn {rgn=%p idx=%u rgnno=%u key=%u}\n",
                  static_cast<void *>(rpc->wrgn_zelvorpc), unsigned{rpc->rgnidx_zelvorpc},
                  unsigned{rpc->rgnno_zelvorpc}, rpc->rgnkey_zelvorpc, static_cast<void *>(rgn),
                  rgn != nullptr ? unsigned{rgn->idx_zelvorgn} : 0u,
                  rgn != nullptr ? unsigned{rgn->id_zelvorgn} : 0u,
                  rgn != nullptr ? rgn->key_zelvorgn : 0u);
    zelvorpc_record_event(ctx, nullptr, nullptr, ZELVO_EVT_BADRGN, kSiteBadRgn);
    return;
  }
  if (rgn->nrpc_zelvorgn != 0) {
    rgn->nrpc_zelvorgn--;
    return;
  }
  if (!(d.evt_zelvorpcdiag & ZELVO_EVT_MISACCT) && !(d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOBADRGN))
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: RDSMRDIAG UNEXPECTED rgnrpcmisacct %u\n", 0u);
  zelvorpc_record_event(ctx, rgn, cnh, ZELVO_EVT_MISACCT, kSiteMisacct);
}

}  // namespace

void zelvorpc_unprepare_bids(zelvoctx *ctx, zelvorpc *rpc, uint32_t flags) {
  if (!(rpc->iflg_zelvorpc & ZELVO_RPCI_BIDS)) return;
  unprepare_one(ctx, rpc->wrgn_zelvorpc, &rpc->wbid_zelvorpc, flags);
  if (rpc->iflg_zelvorpc & ZELVO_RPCI_RBID)
    unprepare_one(ctx, rpc->rrgn_zelvorpc, &rpc->rbid_zelvorpc, flags);
  rpc->iflg_zelvorpc &= ~(ZELVO_RPCI_BIDS | ZELVO_RPCI_RBID);
}

void zelvorpc_release(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh, zelvorpc *rpc) {
  // However the RPC ended, the update handle whose window holds fragments
  // of its reply forgets the request: it is the caller's memory again.
  if (zelvorqh *rqh = rpc->rqh_zelvorpc; rqh != nullptr && rqh->type_zelvorqh == zelvorqtypMUPD) {
    if (zelvoswin *w = zelvo_mupdh_window(static_cast<zelvomupdh *>(rqh->bphandle_zelvorqh)))
      zelvo_window_forget(w, rqh);
    rqh->bphandle_zelvorqh = nullptr;
  }
  if (ctx->rgn_zelvoctx.rpcd_zelvoctx.ena_zelvorpcdiag & ZELVO_RPCENA_IDLE)
    region_accounting(ctx, rgn, cnh, rpc);
  szelvoq_remove(&rpc->link_zelvorpc);
  rpc->status_zelvorpc = ZELVO_RPC_FREE;
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_FREECLOSED) {
    zelvo_freei(ctx, rpc, "zelvomem:(rpc):3120", 3120);
    return;
  }
  szelvoq *fq = &ctx->rgn_zelvoctx.rpcfree_zelvoctx;
  if (fq->next_szelvoq == nullptr) szelvoq_init(fq);
  szelvoq_push_tail(fq, &rpc->link_zelvorpc);
}

void zelvofailrpc(zelvoctx *ctx, zelvorpc *rpc, uint32_t subcode) {
  ZELVO_ASSERTX(ctx, "zelvofailrpc0",
                rpc->sendrqh_zelvorpc.rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS,
                "sendrqh->rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS");
  zelvorpc_unprepare_bids(ctx, rpc, 0);
  zelvorqh *rqh = rpc->rqh_zelvorpc;
  zelvorqhcomplete(ctx, rqh, ZELVO_FAIL, subcode, 0);
  rqh->rpc_zelvorqh = nullptr;
  zelvorpc_release(ctx, nullptr, nullptr, rpc);
}
