// RPC send: the client's request is armed as the region update of the
// write buffer (it completes when the reply lands there), the record is
// taken and linked on the connection, and the request message goes out
// through the record's own send request. Its buffer ids are prepared when
// the send path first transmits it.
#include <cstring>

#include "core/aggport_rec.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "conn/disconnect.h"
#include "conn/nopath.h"
#include "core/rpc.h"
#include "region/entry.h"
#include "region/map.h"
#include "region/rpc.h"
#include "transfer/window.h"
#include "transfer/segment.h"
#include "transfer/send.h"
#include "transfer/complete.h"
#include "core/clock.h"

namespace {

// Subcodes the client finds in its failed request: 2 when the peer cannot be reached, 4 when no
// RPC record could be taken.
constexpr uint32_t kSubNoPath = 2;
constexpr uint32_t kSubNoMem = 4;

using ull = unsigned long long;

bool own_zcopy(const zelvoctx *ctx) {
  return (ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot.flags_zelvoaggpt & ZELVO_APT_ZCOPYALL) != 0;
}

// The zero-copy fields are wiped before the completion call, so they are already empty when the
// request takes its final status.
void complete(zelvoctx *ctx, zelvorqh *rqh, uint32_t status, uint32_t subcode) {
  std::memset(rqh->zcpy_zelvorqh, 0, sizeof rqh->zcpy_zelvorqh);
  zelvorqhcomplete(ctx, rqh, status, subcode, 0);
}

// The peer is reachable: the connection is open, the client does not
// report the peer gone, and the reply region takes RPCs.
bool reachable(zelvoctx *ctx, zelvorgn *wrgn, zelvocnh *cnh) {
  if (cnh->win_zelvocnh.state_zelvoswin != ZELVOCON_OPEN) return false;
  // The client is asked only when it offers the query, and an answer of 0 means the peer is gone.
  // The idle check below therefore runs only for an open connection with a peer not reported gone.
  if (zelvo_peer_query_offered(ctx) && zelvo_peer_portid_query_int(ctx, &cnh->peer_zelvocnh) == 0)
    return false;
  return zelvorpc_check_idle(ctx, wrgn, cnh) == 0;
}

// What an RPC issued on an idle-marked or warned region costs.
void idle_accounting(zelvoctx *ctx, zelvorgn *wrgn, uint64_t rlen, uint64_t wlen) {
  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  const uint32_t marked = wrgn->idlemarked_zelvorgn;
  const bool warned = wrgn->rwidle_zelvorgn != 0;
  if (marked == 0 && !warned) return;
  d.accidle_zelvorpcdiag |= marked;
  d.accwarn_zelvorpcdiag |= warned ? 1u : 0u;
  uint64_t n = 0;
  if (zelvo_rds_on(ctx) && own_zcopy(ctx)) {
    const zelvoprmst &p = ctx->prm_zelvoctx;
    // Each direction that reaches its threshold adds one. With both thresholds at 8000, a wlen of
    // 9000 and an rlen of 100 give n = 1. Without RDS or the port's zero-copy flag n stays 0, yet
    // the RPC itself is still counted below.
    n = (wlen >= p.minzcpy_zelvoprmst ? 1 : 0) + (rlen >= p.minrpczcpy_zelvoprmst ? 1 : 0);
  }
  wrgn->accmr_zelvorgn += n;
  wrgn->mrqrpc_zelvorgn += 1;
  d.mrq_zelvorpcdiag += n;
  d.mrqrpc_zelvorpcdiag += 1;
}

}  // namespace

// The timeout is signed seconds, widened to 64 bits before the multiplication so that large values
// do not overflow. With now = 5000, 60 seconds give 65000; zero or a negative value gives 5000, a
// deadline already reached. The timeout check treats a negative value differently, as 30 seconds.
uint64_t zelvorpc_deadline(zelvoctx *ctx, uint64_t now) {
  const zelvoctxant &a = ctx->ant_zelvoctx;
  const auto secs = static_cast<int32_t>((a.aflags_zelvoctx & ANT_OFF) ? a.antoffrpctmo_zelvoctx
                                                                       : a.rpctmo_zelvoctx);
  const int64_t ms = int64_t{secs} * 1000;
  return ms > 0 ? now + static_cast<uint64_t>(ms) : now;
}

// Rebuilds the request from scratch as a pending update of rgn, so it must not be in use by an
// earlier operation. No descriptor is prepared and nothing is sent here.
void zelvorpc_arm(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *rqh, zelvorgn *rgn, void *buf,
                  uint64_t len, void *imd, uint32_t imdlen, uint32_t flags) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  // Only the first 256 bytes are cleared; a field beyond them keeps its old value unless it is set
  // explicitly below.
  std::memset(static_cast<void *>(rqh), 0, 256);
  rqh->ctx_zelvorqh = ctx;
  rqh->type_zelvorqh = zelvorqtypMUPD;
  rqh->flags_zelvorqh = flags | ZELVORQH_RPC;
  zelvorqs &s = rqh->rqs_zelvorqh;
  s.type_zelvorqs = zelvorqtypMUPD;
  rqh->crtime_zelvorqh = x.now_zelvoctx;
  rqh->crround_zelvorqh = ctx->clk_zelvoctx;
  rqh->serial_zelvorqh = ++x.rqserial_zelvoctx;
  rqh->bphandle_zelvorqh = nullptr;
  rqh->mupstate_zelvorqh = 0;
  std::memset(&rqh->err_zelvorqh, 0, sizeof rqh->err_zelvorqh);
  s.err_zelvorqs = &rqh->err_zelvorqh;
  rqh->peerpid_zelvorqh = cnh->peer_zelvocnh.pid_zelvoid;
  rqh->peerip_zelvorqh = cnh->peer_zelvocnh.aggpid_zelvoid.ip_zelvoaggpid[0];
  rqh->peerport_zelvorqh = cnh->peer_zelvocnh.aggpid_zelvoid.port_zelvoaggpid[0];
  rqh->cnh_zelvorqh = cnh;
  rqh->rpc_zelvorqh = nullptr;
  rqh->bid_zelvorqh = nullptr;
  rqh->expt_zelvorqh = zelvorpc_deadline(ctx, zelvo_now(ctx));
  for (uint32_t &c : rqh->loss_zelvorqh) c = 0;
  s.zelvorqsstatus = ZELVO_INPROGRESS;
  // The reply buffer's address is kept here; for a region not marked for RPC, landing compares it
  // with the descriptor's buffer.
  s.cval_zelvorqs = reinterpret_cast<uintptr_t>(buf);
  s.len_zelvorqs = 0;
  // The status block's pointer slot names the region of a region update.
  s.bid_zelvorqs = reinterpret_cast<zelvobid *>(rgn);
  s.zelvorqsflg = flags;
  std::memset(rqh->zcpy_zelvorqh, 0, sizeof rqh->zcpy_zelvorqh);
  const zelvosegv one{buf, len};
  zelvosegformat_rqh(ctx, rqh, 1, &one, nullptr, 0, imd, imdlen);
  rqh->rgn_zelvorqh = rgn;
  // Set only after the format is built: landing refuses a request in any other state, so a
  // half-built one is never taken as waiting.
  rqh->mupstate_zelvorqh = ZELVO_MUPD_PENDING;
  zelvomhdr &h = rqh->mhdr_zelvorqh;
  // The request's own header carries the region's key and id, the same two fields landing checks
  // in an arriving update.
  h.bsconno_zelvomhdr = rgn->key_zelvorgn;
  h.rgnid_zelvomhdr = rgn->id_zelvorgn;
  h.acqn_zelvomhdr = 0;
}

// Returns ZELVO_SUCC on every path; a failure is reported only through the status, subcode and
// error record of rqh.
int zelvoivrpc(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, void *bufv, zelvorgn *rrgn,
               void *rbuf, uint64_t rlen, zelvorgn *wrgn, void *wbuf, uint64_t wlen, void *imd,
               uint32_t imdlen, zelvorqh *rqh, uint32_t flags) {
  // Arming comes first so that each early failure below has an initialised request to complete.
  zelvorpc_arm(ctx, cnh, rqh, wrgn, wbuf, wlen, imd, imdlen, flags);
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid);
  zelvo_trace(ctx, ZELVO_TRC_MUPD, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOVRPC: rqh %p flags 0x%x cnh %p nbuf %d rrgn "
              "%p [%p(%u)] wrgn %p [%p(%u)]\n",
              me, peer, static_cast<void *>(rqh), flags, static_cast<void *>(cnh),
              static_cast<int>(nbufs), static_cast<void *>(rrgn), rbuf,
              static_cast<uint32_t>(rlen), static_cast<void *>(wrgn), wbuf,
              static_cast<uint32_t>(wlen));

  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  const uint32_t peerip = cnh->peer_zelvocnh.aggpid_zelvoid.ip_zelvoaggpid[0];
  if (!(d.dis_zelvorpcdiag & ZELVO_RPCDIS_NOCIP) && wrgn->cip_zelvorgn == 0)
    wrgn->cip_zelvorgn = peerip;

  // The answer is kept while the region and the idle counters are updated, so an RPC that then
  // fails as unreachable is still counted.
  const bool ok = reachable(ctx, wrgn, cnh);
  zelvorpc_cnh_rgn_set(ctx, wrgn, cnh);
  if (d.ti_zelvorpcdiag != 0) zelvorpc_flush_stats(ctx, 0);
  idle_accounting(ctx, wrgn, rlen, wlen);

  zelvoswin &w = cnh->win_zelvocnh;
  if (!ok) {
    zelvo_trace_ip(ctx, (ZELVO_TRC_ERR | ZELVO_TRC_SND), 2,
                   "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOVRPC: peer %s no longer reachable : "
                   "sconno = %x, cnh = %p, rqhp = %p state = %u\n",
                   "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOVRPC: peer(redacted) %s no longer "
                   "reachable : sconno = %x, cnh = %p, rqhp = %p state = %u\n",
                   me, peer, ZELVO_IPTXT(peerip), w.sconno_zelvoswin, static_cast<void *>(cnh),
                   static_cast<void *>(rqh), static_cast<uint32_t>(w.state_zelvoswin));
    // Only a handle that is connecting or connected has anything to cancel.
    if (w.state_zelvoswin == ZELVOCON_OPEN || w.state_zelvoswin == ZELVOCON_CONN_SENT)
      zelvocnhcncl(ctx, cnh, ZELVO_FAIL, kSubNoPath, nullptr, nullptr);
    // No record links this request to the connection yet, so it is completed here by hand, after
    // the cancel.
    oserrFillErr(&rqh->err_zelvorqh, 1, 0, "no_path", "zelvovrpc1");
    complete(ctx, rqh, ZELVO_FAIL, kSubNoPath);
    return ZELVO_SUCC;
  }

  zelvorpc *rpc = zelvorpc_take(&rqh->err_zelvorqh, ctx);
  if (rpc == nullptr) {
    complete(ctx, rqh, ZELVO_FAIL, kSubNoMem);
    return ZELVO_SUCC;
  }
  rpc->status_zelvorpc = ZELVO_INPROGRESS;
  rpc->cnh_zelvorpc = cnh;
  rpc->wrgn_zelvorpc = wrgn;
  rpc->rrgn_zelvorpc = rrgn;
  rpc->flg_zelvorpc = flags | (cnh->flags_zelvocnh & ZELVO_RPCF_WINDOW);
  // No buffer ids are prepared yet; while this is zero, zelvorpc_unprepare_bids() returns at once.
  rpc->iflg_zelvorpc = 0;
  rpc->rqh_zelvorpc = rqh;
  szelvoq *rq = &cnh->rpcq_zelvocnh;
  // A null next pointer marks a queue head that was never initialised, so it is set up on first
  // use.
  if (rq->next_szelvoq == nullptr) szelvoq_init(rq);
  szelvoq_push_tail(rq, &rpc->link_zelvorpc);
  rqh->rpc_zelvorqh = rpc;
  // This points into the record, so it is valid only until the record is released.
  rqh->bid_zelvorqh = &rpc->wbid_zelvorpc;
  rpc->snd_c_zelvorpc = rpc->snd_ts_zelvorpc = 0;
  rpc->init_c_zelvorpc = ++ctx->clk_zelvoctx;
  rpc->npid_zelvorpc = ctx->xfer_zelvoctx.nopathruns_zelvoctx;
  rpc->np_zelvorpc = rpc->edc_zelvorpc = 0;
  // Index, id and key are copied so that the region can later be looked up by value, without
  // reading a region record that may have been unmapped.
  rpc->rgnidx_zelvorpc = wrgn->idx_zelvorgn;
  rpc->rgnno_zelvorpc = wrgn->id_zelvorgn;
  rpc->rgnkey_zelvorpc = wrgn->key_zelvorgn;
  // Zero has a meaning to the timeout check: no exchange yet, which rules out the quiesced
  // verdict, and no earlier check, which makes the next one the first.
  rpc->xchg_c_zelvorpc = rpc->xchg_ts_zelvorpc = rpc->chk_ts_zelvorpc = 0;
  // Counted before the send, because a send that fails the RPC may release the record, and
  // region_accounting() reports a miscount when it finds zero.
  wrgn->nrpc_zelvorgn++;

  zelvorqh *snd = &rpc->sendrqh_zelvorpc;
  const int r = zelvoivsnd(ctx, cnh, nbufs, bufv, rrgn, rbuf, rlen, nullptr, snd, nullptr,
                           rpc->flg_zelvorpc, rpc);
  // The send may have failed the RPC and released the record already: only
  // the client request tells whether the record is still this RPC's.
  if (r == ZELVO_SUCC) {
    if (rqh->rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS)
      rpc->iflg_zelvorpc |= ZELVO_RPCI_HANDED;
    return ZELVO_SUCC;
  }
  // Error, status and subcode are copied out before the release, since snd lies inside the record
  // and the release may free it.
  std::memcpy(&rqh->err_zelvorqh, &snd->err_zelvorqh, sizeof rqh->err_zelvorqh);
  const uint32_t status = snd->rqs_zelvorqh.zelvorqsstatus;
  const uint32_t subcode = snd->rqs_zelvorqh.subcode_zelvorqs;
  // Passing wrgn spares the accounting its lookup by index, id and key. The release still reads
  // the client's request through the record, so the request is completed only afterwards.
  zelvorpc_release(ctx, wrgn, cnh, rpc);
  rqh->rpc_zelvorqh = nullptr;
  complete(ctx, rqh, status, subcode);
  return ZELVO_SUCC;
}
