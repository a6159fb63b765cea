// Completion of an RPC whose reply has landed in the caller's reply
// buffer: the request message's own send is settled (on UDP the reply may
// overtake its acknowledgement: the reply acknowledges it), the buffer ids
// are given back, the completion is counted, the client's request goes to
// the completion list with the landing's outcome, and the record is
// released.
#include "core/assert.h"
#include "core/connection.h"
#include "core/alloc.h"
#include "core/ctx.h"
#include "core/flags.h"
#include "core/request_rec.h"
#include "core/rpc.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "region/rpc.h"
#include "core/trace.h"
#include "transfer/ack.h"
#include "transfer/dgram_send.h"
#include "transfer/complete.h"
#include "transfer/recv.h"
#include "transfer/segment.h"
#include "transfer/send.h"
#include "transfer/send_result.h"
#include "transfer/window.h"

namespace {

constexpr uint64_t kEvtAheadOfAck = uint64_t{1} << 32;
constexpr uint32_t kSiteAhead = 3599;
constexpr uint32_t kSatur = 0xFFFFFFFFu;

int me(const zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }

void count(zelvonpstat &s, uint64_t d) {
  s.nps_zelvonpstat++;
  s.cu_zelvonpstat += d;
  const auto d32 = static_cast<uint32_t>(d);
  if (d32 > s.max_zelvonpstat) s.max_zelvonpstat = d32;
  if (d < 3 && s.hist_zelvonpstat[d] != kSatur) s.hist_zelvonpstat[d]++;
}

}  // namespace

void zelvorpc_handle_rpc_complete(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh, zelvorpc *rpc) {
  const zelvorpcdiag &dg = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  const uint64_t d = ctx->xfer_zelvoctx.nopathruns_zelvoctx - rpc->npid_zelvorpc;
  if (!(dg.dis_zelvorpcdiag & ZELVO_RPCDIS_NOSUMMARY)) {
    if (rgn != nullptr) count(rgn->np_zelvorgn, d);
    if (cnh != nullptr) count(cnh->np_zelvocnh, d);
    count(ctx->rgn_zelvoctx.np_zelvoctx, d);
  }
  if (rgn != nullptr && rpc->snd_ts_zelvorpc > rgn->last_sub_zelvorgn)
    rgn->last_sub_zelvorgn = rpc->snd_ts_zelvorpc;
  if (cnh == nullptr) return;
  const zelvorqh &s = rpc->sendrqh_zelvorpc;
  const uint64_t stamp = s.crround_zelvorqh;
  if (stamp <= cnh->sucstamp_zelvocnh) return;
  cnh->sucstamp_zelvocnh = stamp;
  cnh->succreat_zelvocnh = s.crtime_zelvorqh;
  cnh->sucdone_zelvocnh = ctx->xfer_zelvoctx.now_zelvoctx;
  // The newest acknowledged request's stamp.
  const uint64_t ackstamp = cnh->rpcord_zelvocnh[0];
  if (zelvo_rds_on(ctx) && ackstamp == 0) return;
  if (stamp > ackstamp) {
    zelvorpc_record_event(ctx, rgn, cnh, kEvtAheadOfAck, kSiteAhead);
    cnh->sucnt_zelvocnh++;
  }
}

void zelvorpccomplete(zelvoctx *ctx, zelvorpc *rpc, uint32_t) {
  zelvorqh *snd = &rpc->sendrqh_zelvorpc;
  zelvorqh *rqh = rpc->rqh_zelvorpc;
  // The connection is taken before the record is released.
  zelvocnh *cnh = rpc->cnh_zelvorpc;
  zelvorgn *wrgn = rpc->wrgn_zelvorpc;
  const zelvorpcdiag &dg = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  // 1. The reply acknowledges the request message it answers.
  if (snd->rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS && cnh != nullptr) {
    ZELVO_ASSERTX(ctx, "zelvorpccomplete0", !zelvo_rds_on(ctx), "!zelvo_rds_on(ctx)");
    const auto seq = static_cast<uint16_t>(snd->seg_zelvorqh.last_seqn_zelvosegfmt + 1);
    zelvo_trace(ctx, ZELVO_TRC_SND, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVORPCMP: complete internal send rqh %p mupd "
                "rqh: %p sconno 0x%x seq %d\n",
                me(ctx), static_cast<int>(cnh->peerpid_zelvocnh), static_cast<void *>(snd),
                static_cast<void *>(rqh), cnh->win_zelvocnh.sconno_zelvoswin, static_cast<int>(seq));
    // Only a request whose last fragment went out can be acknowledged.
    if (snd->seg_zelvorqh.last_seqn_zelvosegfmt != 0) zelvodoack(ctx, cnh, nullptr, seq, 0, nullptr);
  }
  // 2. The send is done now. A reply to a request not yet sent whole
  // cannot be the peer's answer: the RPC is left to its time-out.
  if (snd->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) {
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_SND, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVORPCMP: reply before its request was sent: rqh %p "
                "send status %u\n",
                static_cast<void *>(rqh), snd->rqs_zelvorqh.zelvorqsstatus);
    return;
  }
  const uint32_t uflags = (dg.dis_zelvorpcdiag & 0x8000) ? 0 : 1;
  // The landing's outcome is kept (a reply longer than the buffer fails).
  const uint32_t status =
      rqh->rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS ? ZELVO_SUCC : rqh->rqs_zelvorqh.zelvorqsstatus;
  const uint32_t subcode = status == ZELVO_SUCC ? 0 : rqh->rqs_zelvorqh.subcode_zelvorqs;
  // 3. The write bid (this also disarms the client's request).
  if (rpc->iflg_zelvorpc & ZELVO_RPCI_BIDS)
    zelvoimunpr(&rqh->err_zelvorqh, ctx, wrgn, nullptr, &rpc->wbid_zelvorpc, nullptr, uflags);
  // 4. Statistics.
  zelvorpc_handle_rpc_complete(ctx, wrgn, cnh, rpc);
  // 5. The read bid.
  if (rpc->iflg_zelvorpc & ZELVO_RPCI_RBID) {
    zelvoimunpr(&rqh->err_zelvorqh, ctx, rpc->rrgn_zelvorpc, nullptr, &rpc->rbid_zelvorpc, nullptr,
                uflags);
    rpc->iflg_zelvorpc &= ~ZELVO_RPCI_RBID;
  }
  rpc->iflg_zelvorpc &= ~ZELVO_RPCI_BIDS;
  // 6. The client's request.
  rqh->mupstate_zelvorqh = ZELVO_MUPD_RPCDONE;
  if (rqh->links_zelvorqh.next_szelvoq != nullptr && !szelvoq_isempty(&rqh->links_zelvorqh))
    szelvoq_remove(&rqh->links_zelvorqh);
  zelvorqhcomplete(ctx, rqh, status, subcode, 0);
  zelvo_trace(ctx, ZELVO_TRC_MUPD, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVORPCCMP: RPC MUPD rqh(%x) completed w/NOTIF\n",
              me(ctx), static_cast<int>(rqh->peerpid_zelvorqh),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(rqh)));
  // 7. The record.
  zelvorpc_release(ctx, wrgn, nullptr, rpc);
  rqh->rpc_zelvorqh = nullptr;
  // 8. The connection leaves the reply queue with its last RPC.
  if (cnh != nullptr && (cnh->iflags_zelvocnh & ZELVOCNH_ONREPLY_Q) &&
      szelvoq_isempty(&cnh->rpcq_zelvocnh)) {
    szelvoq_remove(&cnh->xmitq_zelvocnh);
    szelvoq_init(&cnh->xmitq_zelvocnh);
    cnh->iflags_zelvocnh &= ~ZELVOCNH_ONREPLY_Q;
  }
}
