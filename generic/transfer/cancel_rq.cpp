// Request cancel: the client withdraws a request that has not completed.
// Queued receives, sends and connects go straight to CANCELED. A send of
// which a fragment has gone out is not withdrawn: freeing its slots would
// leave sequence numbers the peer never receives and acknowledgements
// that meet free slots, so it answers busy and completes normally, as a
// receive bound to an accept handle does.
#include <cstring>

#include "core/accept_handle.h"
#include "core/assert.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_conn.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "core/lookup.h"
#include "diag/diag.h"
#include "transfer/give_back.h"
#include "transfer/cancel_rq.h"

namespace {

// Withdraws a request after working out how far it has got. zelvoicncl settles finished, cancelled
// and zero statuses itself and passes the others to the handler for the request's type. Each
// handler looks the request up on the queue it should be on before unlinking it, then sets
// ZELVO_CANCELED and corrects the state tied to that queue. A cancelled request is not put on the
// completion list here, so the return value is the caller's answer.
bool on_list(szelvoq *h, zelvorqh *rqh) { return zelvofindrqh(h, rqh) != nullptr; }

int cancel_connect(zelvoctx *ctx, zelvorqh *rqh) {
  if (!on_list(&ctx->conn_zelvoctx.conq_zelvoctx, rqh)) return ZELVO_NOTFOUND;
  szelvoq_remove(&rqh->links_zelvorqh);
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
  if (zelvocnh *cnh = rqh->cnh_zelvorqh) {
    cnh->win_zelvocnh.state_zelvoswin = 0;
    // The connection may name a different connect request by now, and that pointer must survive.
    if (cnh->crqh_zelvocnh == rqh) cnh->crqh_zelvocnh = nullptr;
    if (cnh->pbach_zelvocnh != nullptr) {
      // Both directions of the link are cut, but the accept handle's side only while it still
      // names this connection.
      if (cnh->pbach_zelvocnh->pbcnh_zelvoach == cnh) cnh->pbach_zelvocnh->pbcnh_zelvoach = nullptr;
      cnh->pbach_zelvocnh = nullptr;
    }
  }
  return ZELVO_SUCC;
}

int cancel_send(zelvoctx *ctx, zelvorqh *rqh) {
  zelvocnh *cnh = rqh->cnh_zelvorqh;
  if (cnh == nullptr) return ZELVO_NOTFOUND;
  const zelvoswin &w = cnh->win_zelvocnh;
  const uint32_t room = zelvo_rds_on(ctx) ? ZELVO_SWIN_SLOTS_RDS : ZELVO_SWIN_SLOTS_UDP;
  // The scan covers the smaller of the credits and the transport's slot room: with 16 credits and
  // a larger room, slots 0 to 15 are examined.
  const uint32_t n = w.tot_cdts_zelvoswin < room ? w.tot_cdts_zelvoswin : room;
  const zelvoswslot *slots = zelvo_cnh_slots(cnh);
  // The slots are searched before the send queue: a send that has left the queue but still holds a
  // slot must answer ZELVO_BUSY, not ZELVO_NOTFOUND.
  for (uint32_t i = 0; i < n; i++)
    if (w.status_zelvoswin[i] == ZELVO_SWIN_SLOT_INUSE && slots[i].rqh_zelvoswslot == rqh)
      return ZELVO_BUSY;
  if (!on_list(&cnh->sndq_zelvocnh, rqh)) return ZELVO_NOTFOUND;
  // Part of the message went out already (its fragments may all have been
  // acknowledged): the rest must follow.
  if (rqh->seg_zelvorqh.first_seqn_zelvosegfmt != 0) return ZELVO_BUSY;
  szelvoq_remove(&rqh->links_zelvorqh);
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
  // The zero tests here and below keep a count from wrapping round to a huge value.
  if (cnh->sndqlen_zelvocnh != 0) cnh->sndqlen_zelvocnh--;
  if (zelvocstat *cs = cnh->cstat_zelvocnh) {
    if (cs->xmit_q_zelvocstat != 0) cs->xmit_q_zelvocstat--;
    cs->num_cncl_zelvocstat++;
  }
  return ZELVO_SUCC;
}

int cancel_receive(zelvoctx *ctx, zelvorqh *rqh) {
  zelvot *pt = rqh->port_zelvorqh;
  if (pt == nullptr) return ZELVO_NOTFOUND;
  auto *st = static_cast<zelvopstat *>(pt->stats_zelvot);
  const bool empty = (rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_EMPTY_RQH) != 0;
  bool from_empty = false;
  // The flag alone does not decide: a flagged request that is not on the empty queue is still
  // looked for on the receive queue. from_empty records where it was found, because the two queues
  // have separate buffer counts.
  if (empty && on_list(&pt->emptyq_zelvot, rqh))
    from_empty = true;
  else if (!on_list(&pt->rcvq_zelvot, rqh))
    return rqh->bphandle_zelvorqh != nullptr ? ZELVO_BUSY : ZELVO_NOTFOUND;
  szelvoq_remove(&rqh->links_zelvorqh);
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
  ZELVO_ASSERTX(ctx, "zelvocncl20", pt->nreqs_zelvot != 0, "rqh->port_zelvorqh->nreqs_zelvot");
  // This count covers receives from either queue, so it drops in both cases, unlike the buffer
  // counts below.
  pt->nreqs_zelvot--;
  zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: Return rcv rqh %p from port %p @ %s:%d flags : %llx\n",
              static_cast<void *>(rqh), static_cast<void *>(pt), "zelvoicncl", __LINE__,
              static_cast<unsigned long long>(rqh->rcv_flags_zelvorqh));
  if (from_empty) {
    if (pt->nempty_zelvot != 0) pt->nempty_zelvot--;
    if (st != nullptr && st->empty_rbufs_zelvopstat != 0) st->empty_rbufs_zelvopstat--;
  } else {
    if (pt->free_rbufs_zelvot != 0) pt->free_rbufs_zelvot--;
    if (st != nullptr && st->free_rbufs_zelvopstat != 0) st->free_rbufs_zelvopstat--;
  }
  zelvo_clear_ddp_marks(rqh);
  if (st != nullptr) st->cncl_zelvopstat++;
  return ZELVO_SUCC;
}

}  // namespace

int zelvoicncl(zelvooserr *, zelvoctx *ctx, zelvorqh *rqh, void *, uint32_t) {
  zelvo_trace(ctx, ZELVO_TRC_CNCL, 1, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVOCNCL: rqh %p\n",
              static_cast<void *>(rqh));
  // Tested before the first field is read; the trace above prints only the pointer.
  if (rqh == nullptr) return ZELVO_NOTFOUND;
  if (ctx->trc_zelvoctx.trcflags_zelvoctx & ZELVO_TRC_CNCL) zelvodmprqh_int(ctx, rqh, "", ZELVO_TRC_CNCL, 1);
  const uint32_t status = rqh->rqs_zelvorqh.zelvorqsstatus;
  switch (status) {
    case 0:
      zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_CNCL, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOCNCL: rqh appears corrupt status %d\n",
                  static_cast<int>(status));
      return ZELVO_NOTFOUND;
    // Cancelling twice succeeds without touching queues or counters again.
    case ZELVO_CANCELED:
      return ZELVO_SUCC;
    // As a status ZELVO_SUCC means the request finished well; as the return value of this function
    // it means the request is cancelled.
    case ZELVO_SUCC:
    case ZELVO_FAIL:
    case ZELVO_TIMEDOUT:
      // A finished request still on the completion list is too late to cancel and answers
      // ZELVO_DONE; once off that list it is no longer known here.
      if (on_list(&ctx->xfer_zelvoctx.complq_zelvoctx, rqh)) return ZELVO_DONE;
      zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_CNCL, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOCNCL: rqh %p at terminal status %d but not on "
                  "doneq\n",
                  static_cast<void *>(rqh), static_cast<int>(status));
      return ZELVO_NOTFOUND;
    default:
      break;
  }
  switch (rqh->type_zelvorqh) {
    case zelvorqtypCON:
      return cancel_connect(ctx, rqh);
    case zelvorqtypSND:
      return cancel_send(ctx, rqh);
    case zelvorqtypRCV:
      return cancel_receive(ctx, rqh);
    default:
      // Interface-status, region-update and memory-copy requests are not
      // withdrawn.
      zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_CNCL, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOCNCL: rqh %p of type %d cannot be cancelled\n",
                  static_cast<void *>(rqh), static_cast<int>(rqh->type_zelvorqh));
      return ZELVO_NOTFOUND;
  }
}
