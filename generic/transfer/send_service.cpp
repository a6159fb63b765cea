// Send service of a wait round. For every connection on the transmit list
// it offers each unacknowledged fragment, oldest first, to the fragment
// send, which retransmits those whose time has come, and resumes the
// transmission of queued sends while credits allow; then every port's
// accept handles whose acknowledgement is due get one.
#include "core/accept_handle.h"
#include "core/assert.h"
#include "core/connection.h"
#include "core/port_rec.h"
#include "core/ctx.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "core/conn_events.h"
#include "transfer/dgram_send.h"
#include "transfer/send.h"
#include "transfer/ack.h"
#include "transfer/complete.h"
#include "transfer/window.h"

namespace {

constexpr uint32_t kSubRetrans = 1;

zelvocnh *cnh_of_xmit(szelvoq *q) {
  return static_cast<zelvocnh *>(SZELVOQ_ENTRY(q, zelvocnhf, xmitq_zelvocnh));
}

// Offers the run of used slots from the oldest unacknowledged number, at
// most once around the window; a failed retransmission fails the request
// and the connection and ends the walk.
void retransmit(zelvoctx *ctx, zelvocnh *cnh) {
  zelvoswin &w = cnh->win_zelvocnh;
  const uint32_t mask = w.tot_cdts_zelvoswin - 1;
  uint16_t s = w.last_ack_zelvoswin != 0 ? w.last_ack_zelvoswin : 1;
  const uint32_t i0 = s & mask;
  while (w.status_zelvoswin[s & mask] == ZELVO_SWIN_SLOT_INUSE) {
    zelvoswslot &slot = w.slots_zelvoswin[s & mask];
    zelvorqh *rq = slot.rqh_zelvoswslot;
    rq->mhdr_zelvorqh.bsconno_zelvomhdr = 0;
    rq->mhdr_zelvorqh.acqn_zelvomhdr = 0;
    const zelvosndres r = zelvofragsnd(&rq->err_zelvorqh, ctx, cnh, &cnh->paths_zelvocnh,
                                       &slot.seg_zelvoswslot, &slot, s, cnh->rto_zelvocnh,
                                       cnh->ackdelay_zelvocnh, w.peerpid_zelvoswin,
                                       w.transform_side_zelvoswin, w.estat_zelvoswin,
                                       rq->loss_zelvorqh, &cnh->congested_zelvocnh);
    if (r == zelvosndres::FAILED) {
      const int me = static_cast<int>(zelvo_ospid(ctx));
      zelvo_trace(ctx, ZELVO_TRC_SND | ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: retransmit segment failed error:%d\n",
                  static_cast<int>(rq->err_zelvorqh.oserrno_zelvooserr));
      zelvo_trace(ctx, ZELVO_TRC_CON | ZELVO_TRC_SND, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOSUSR: clearing send slot: cnh_seqno: %u "
                  "seqno: %u\n",
                  me, static_cast<int>(w.peerpid_zelvoswin),
                  static_cast<uint32_t>(w.seqnxt_zelvoswin), static_cast<uint32_t>(s));
      w.status_zelvoswin[s & mask] = ZELVO_SWIN_SLOT_FREE;
      zelvorqhcomplete(ctx, rq, ZELVO_FAIL, kSubRetrans, 1);
      zelvocnhcncl(ctx, cnh, ZELVO_FAIL, ZELVO_FAIL, rq, &rq->err_zelvorqh);
      return;
    }
    if (slot.ntx_zelvoswslot > 1) cnh->resends_zelvocnh++;
    s = static_cast<uint16_t>(s + 1);
    if (s == 0) s = 1;
    if ((s & mask) == i0) break;
  }
}

// Sends the acknowledgement of a receive window: every number before the
// next expected one has arrived. The window's prepared datagram (headers
// and message, already in the peer's byte order) is sent as it is but for
// the acknowledged number set here. No error record is kept: the outcome
// is only traced.
[[gnu::always_inline]] inline void send_ack(zelvoctx *ctx, zelvoswin *win, zelvoseg *seg,
                                            zelvomadm *msg, zelvoaggpt *dst) {
  const bool user = win->kind_zelvoswin == ZELVO_SWIN_USER;
  const uint32_t cat = user ? ZELVO_TRC_RCV : ZELVO_TRC_MUPD;
  const uint16_t a = win->seqnxt_zelvoswin;
  uint16_t v = a;
  if (win->transform_side_zelvoswin) [[unlikely]] {
    v = __builtin_bswap16(a);
    zelvo_trace(ctx, cat | ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOSNDACK: %s_seqno: %u trans_seqno: %u\n",
                static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(win->peerpid_zelvoswin),
                user ? "ach" : "mupdh", static_cast<uint32_t>(a), static_cast<uint32_t>(v));
  }
  msg->body_zelvomadm.ack_zelvomadm.ackseq_zelvomack = v;
  zelvo_trace(ctx, cat, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOSNDACK: %s sconno 0x%x ack sequence %d "
              "(segment seqno: %d)\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(win->peerpid_zelvoswin),
              user ? "ach" : "mupdh", win->sconno_zelvoswin, static_cast<int>(a),
              static_cast<int>(v));
  const zelvosndres r = zelvosegsnda(nullptr, ctx, dst, seg, win->transform_side_zelvoswin,
                                     win->peerpid_zelvoswin);
  if (r != zelvosndres::SENT) [[unlikely]] {
    if (r == zelvosndres::HELD)
      zelvo_trace(ctx, cat | ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOSNDACK: %s No OS resources to send "
                  "acknowlegment seqment\n",
                  static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(win->peerpid_zelvoswin),
                  user ? "ach" : "mupdh");
    else if (r == zelvosndres::FAILED)
      zelvo_trace(ctx, cat | ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOSNDACK: %s send acknowlegment segment "
                  "failed (%d)\n",
                  static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(win->peerpid_zelvoswin),
                  user ? "ach" : "mupdh", static_cast<int>(r));
  }
}

// Every port's accept handles whose acknowledgement is due get one; in
// delayed mode only once their time has come.
void ack_pass(zelvoctx *ctx) {
  szelvoq *ph = &ctx->conn_zelvoctx.ports_zelvoctx;
  if (szelvoq_isempty(ph)) return;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  for (szelvoq *p = ph->next_szelvoq; p != ph; p = p->next_szelvoq) {
    zelvot *pt = static_cast<zelvot *>(SZELVOQ_ENTRY(p, zelvotf, links_zelvot));
    szelvoq *h = &pt->ackq_zelvot;
    if (szelvoq_isempty(h)) continue;
    for (szelvoq *q = h->next_szelvoq, *next = nullptr; q != h; q = next) {
      next = q->next_szelvoq;
      zelvoach *ach = zelvo_ach_of_ack(q);
      ZELVO_ASSERTX(ctx, "zelvopstprcrcv2:not_do_ack", ach->doack_zelvoach, "ach->doack_zelvoach");
      if (ach->flags_zelvoach & ZELVOACH_DELAYACK) {
        ZELVO_ASSERTX(ctx, "zelvopstprcrcv2:ttack", ach->ttack_zelvoach, "ach->ttack_zelvoach");
        if (ach->ttack_zelvoach > now) continue;
      }
      auto *msg = reinterpret_cast<zelvomadm *>(ach->ackmsg_zelvoach);
      // The counter travels in the peer's byte order once converted.
      uint64_t &sent = msg->body_zelvomadm.ack_zelvomadm.w0_zelvomack[3];
      sent = ach->win_zelvoach.transform_side_zelvoswin ? __builtin_bswap64(__builtin_bswap64(sent) + 1)
                                                        : sent + 1;
      send_ack(ctx, &ach->win_zelvoach, &ach->ackseg_zelvoach, msg, &ach->dest_zelvoach);
      ach->ttack_zelvoach = 0;
      ach->doack_zelvoach = 0;
      szelvoq_remove(&ach->ackl_zelvoach);
      ach->onackl_zelvoach = 0;
    }
  }
}

}  // namespace

void zelvo_send_ack(zelvoctx *ctx, zelvoswin *win, zelvoseg *seg, zelvomadm *msg, void *,
                    zelvoaggpt *dst) {
  send_ack(ctx, win, seg, msg, dst);
}

void zelvosusr(zelvoctx *ctx) {
  szelvoq *h = &ctx->xfer_zelvoctx.xmitq_zelvoctx;
  const bool rds = zelvo_rds_on(ctx);
  if (!szelvoq_isempty(h)) {
    for (szelvoq *q = h->next_szelvoq, *next = nullptr; q != h; q = next) {
      next = q->next_szelvoq;
      zelvocnh *cnh = cnh_of_xmit(q);
      retransmit(ctx, cnh);
      const zelvoswin &w = cnh->win_zelvocnh;
      if (w.state_zelvoswin == ZELVOCON_OPEN && !szelvoq_isempty(&cnh->sndq_zelvocnh) &&
          (rds || w.credits_zelvoswin > 0))
        zelvoxmit(ctx, cnh);
    }
  }
  if (rds) return;
  ack_pass(ctx);
}
