// Buffer ids of an RPC, prepared when the send path is about to transmit
// its request message: the write bid (the reply lands there) and, when the
// message carries one, the read bid. Without room the message waits at the
// head of its connection's send queue for a later pass.
#include <cstring>

#include "core/aggport_rec.h"
#include "core/assert.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "conn/disconnect.h"
#include "core/rpc.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "region/map.h"
#include "region/rpc.h"
#include "transfer/window.h"
#include "transfer/complete.h"

namespace {

constexpr uint32_t kSubSendFailed = 1;
constexpr uint32_t kSubRpcFailed = 2;

bool own_zcopy(const zelvoctx *ctx) {
  return (ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot.flags_zelvoaggpt & ZELVO_APT_ZCOPYALL) != 0;
}

// Makes sure reserve descriptors are free, growing the pool by the rule
// of the prepare (its limit and the 16-bit locators).
bool descriptors_free(zelvoctx *ctx, uint32_t reserve) {
  zelvorgnstate &st = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  if (st.nfreebd_zelvorgnstate >= reserve) return true;
  if (!zelvo_bd_pool_may_grow(ctx)) return false;
  return zelvo_add_newbdchunk(ctx) != nullptr && st.nfreebd_zelvorgnstate >= reserve;
}

void convert(zelvoctx *ctx, const zelvobid &from, zelvobid &to) {
  std::memcpy(&to, &from, sizeof to);
  zelvotransform_int(ctx, &to, nullptr, sizeof to, meblordan_convert_zelvobid, nullptr, 0, 0, 1,
                     __LINE__);
}

// The RPC fails: its send request ends (it is compared, never read, once
// the record is released), the client request fails and the connection is
// cancelled.
int fail(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *snd, zelvorpc *rpc) {
  zelvorqh *client = rpc->rqh_zelvorpc;
  zelvorqhcomplete(ctx, snd, ZELVO_FAIL, kSubSendFailed, 1);
  if (cnh->sndqlen_zelvocnh != 0) cnh->sndqlen_zelvocnh--;
  zelvofailrpc(ctx, rpc, kSubRpcFailed);
  zelvocnhcncl(ctx, cnh, ZELVO_FAIL, kSubRpcFailed, snd, &client->err_zelvorqh);
  if (ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_NPCLOSE) zelvosndmcnc(ctx, cnh);
  return ZELVO_FAIL;
}

}  // namespace

int zelvo_prepare_vrpc_bids(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *snd) {
  auto *rpc = static_cast<zelvorpc *>(snd->rpc_zelvorqh);
  zelvorgn *W = rpc->wrgn_zelvorpc;
  zelvorgn *R = rpc->rrgn_zelvorpc;
  zelvorqh *client = rpc->rqh_zelvorpc;
  const bool rd = (rpc->iflg_zelvorpc & ZELVO_RPCI_CARRIES_RBID) != 0;
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid);

  // Room: a write bid, and with a read bid one more in its region.
  uint32_t reserve = 1;
  bool room = W->nusedbd_zelvorgn < W->maxbids_zelvorgn;
  if (rd) {
    reserve = R == W ? 2 : 1;
    room = room && (R == nullptr || R->nusedbd_zelvorgn + reserve <= R->maxbids_zelvorgn);
  }
  if (room) room = descriptors_free(ctx, reserve);
  if (!room) {
    zelvo_trace(ctx, (ZELVO_TRC_MCPY | ZELVO_TRC_SND), 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVORPCBIDS: No free bids for read and/or "
                "write rdma: reserve %u wused %u wlim %u rd? %u\n",
                me, peer, reserve, W->nusedbd_zelvorgn, W->maxbids_zelvorgn, rd ? 1u : 0u);
    return ZELVO_BIDS_NONE;
  }

  const uint32_t zc = own_zcopy(ctx) ? 1 : 0;
  const zelvosegv &wbuf = client->seg_zelvorqh.ubuf_zelvosegfmt[0];
  zelvo_err_clear(&client->err_zelvorqh);
  int r = zelvoimprp(&client->err_zelvorqh, ctx, W, &rpc->wbid_zelvorpc, client,
                     reinterpret_cast<uintptr_t>(wbuf.ptr_zelvosegv), wbuf.len_zelvosegv, nullptr,
                     nullptr, rpc->flg_zelvorpc, rpc, zc, 0);
  if (r != ZELVO_SUCC) {
    zelvo_trace(ctx, (ZELVO_TRC_MCPY | ZELVO_TRC_ERR | ZELVO_TRC_SND), 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVORPCBIDS: FAILED to prepare write rdma bid\n",
                me, peer);
    if (r == ZELVO_RDMA_RETRY && (ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_RETRYWRITE)) {
      zelvo_err_clear(&client->err_zelvorqh);
      return ZELVO_BIDS_NONE;
    }
    return fail(ctx, cnh, snd, rpc);
  }

  if (rd) {
    zelvorqh *rq = &rpc->rbidrqh_zelvorpc;
    void *rbuf = snd->seg_zelvorqh.ddp_zelvosegfmt;
    zelvorpc_arm(ctx, cnh, rq, R, rbuf, snd->rlen_zelvorqh, nullptr, 0, rpc->flg_zelvorpc);
    rq->rpc_zelvorqh = rpc;
    rq->bid_zelvorqh = &rpc->rbid_zelvorpc;
    zelvo_err_clear(&client->err_zelvorqh);
    r = zelvoimprp(&client->err_zelvorqh, ctx, R, &rpc->rbid_zelvorpc, rq,
                   reinterpret_cast<uintptr_t>(rbuf), snd->rlen_zelvorqh, nullptr, nullptr,
                   rpc->flg_zelvorpc, rpc, zc, 1);
    if (r != ZELVO_SUCC) {
      zelvo_trace(ctx, (ZELVO_TRC_MCPY | ZELVO_TRC_ERR | ZELVO_TRC_SND), 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVORPCBIDS: FAILED to prepare read rdma "
                  "bid\n",
                  me, peer);
      zelvooserr scratch{};
      zelvoimunpr(&scratch, ctx, W, nullptr, &rpc->wbid_zelvorpc, nullptr, 0);
      if (r == ZELVO_RDMA_RETRY && (ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_RETRYREAD)) {
        zelvo_err_clear(&client->err_zelvorqh);
        client->mupstate_zelvorqh = ZELVO_MUPD_PENDING;
        return ZELVO_BIDS_NONE;
      }
      return fail(ctx, cnh, snd, rpc);
    }
    rpc->iflg_zelvorpc |= ZELVO_RPCI_RBID;
  } else {
    std::memset(&rpc->rbid_zelvorpc, 0, sizeof rpc->rbid_zelvorpc);
  }

  if (cnh->win_zelvocnh.transform_side_zelvoswin) {
    convert(ctx, rpc->wbid_zelvorpc, rpc->wbidx_zelvorpc);
    convert(ctx, rpc->rbid_zelvorpc, rpc->rbidx_zelvorpc);
  }
  rpc->iflg_zelvorpc |= ZELVO_RPCI_BIDS;

  // The next RPC would find no bid: the other connections go first.
  const zelvorgnstate &st = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  if (W->nusedbd_zelvorgn >= W->maxbids_zelvorgn ||
      (rd && R != nullptr && R->nusedbd_zelvorgn >= R->maxbids_zelvorgn) ||
      szelvoq_isempty(&st.freebdq_zelvorgnstate)) {
    ZELVO_ASSERTX(ctx, "zelvo_prepare_vrpc_bids:cnhNotInPendingQ",
                  cnh->iflags_zelvocnh & ZELVOCNH_ONPQ, "bit(cnh->iflags_zelvocnh, ZELVOCNH_ONPQ)");
    szelvoq_remove(&cnh->xmitq_zelvocnh);
    szelvoq_push_tail(&ctx->xfer_zelvoctx.xmitq_zelvoctx, &cnh->xmitq_zelvocnh);
  }
  return ZELVO_SUCC;
}
