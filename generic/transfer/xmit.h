// Transmission of a connection's send queue: each fragment takes the next
// sequence number and the window slot of that number. On UDP a fragment
// costs a credit, and a message waits on the pending-ack queue once its
// last fragment is out; over RDS the kernel delivers reliably, so a message
// is one fragment in slot 0 and completes as soon as the kernel takes it.
// The pass is inline so that a send runs it without a call; zelvoxmit
// (transfer/send.h) is the same out of line.
#pragma once

#include "core/assert.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/request_rec.h"
#include "core/stats_conn.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "core/conn_events.h"
#include "core/lookup.h"
#include "diag/diag.h"
#include "core/region_hooks.h"
#include "core/rpc.h"
#include "transfer/segment.h"
#include "transfer/send.h"
#include "transfer/frag_send.h"
#include "transfer/complete.h"
#include "core/clock.h"
#include "core/zcpy_inject.h"
#include "transfer/window.h"

namespace zelvo_xmit {

inline constexpr uint32_t kSubFailed = 2;

inline uint32_t *mcpy_flags(zelvorqh *rqh) { return &rqh->mcpy_flags_zelvorqh; }

// Appends e to a list whose head may never have been set up.
inline void push_tail(szelvoq *head, szelvoq *e) {
  if (head->next_szelvoq == nullptr) szelvoq_init(head);
  szelvoq_push_tail(head, e);
}

// The request leaves the send queue: every fragment of it is out.
[[gnu::always_inline]] inline void leave_sndq(zelvocnh *cnh, zelvorqh *rq) {
  szelvoq_remove(&rq->links_zelvorqh);
  if (cnh->sndqlen_zelvocnh != 0) cnh->sndqlen_zelvocnh--;
  cnh->backp_zelvocnh = 0;
  if (zelvocstat *cs = cnh->cstat_zelvocnh; cs != nullptr && cs->xmit_q_zelvocstat != 0)
    cs->xmit_q_zelvocstat--;
}

// The next fragment of a request into the window slot of the window's next
// number, and its first send. rds: the context runs over RDS.
[[gnu::always_inline]] inline zelvosndres next_fragment(zelvoctx *ctx, bool rds, zelvorqh *rqh,
                                                        zelvoswin *win, uint32_t *rtt,
                                                        uint32_t ackdelay, zelvoaggpt *dst,
                                                        uint32_t *flen, uint32_t *congested) {
  const uint32_t type = rqh->type_zelvorqh;
  if (type != zelvorqtypSND && type != zelvorqtypMCPY)
    zelvo_assert(ctx, "zelvo_send_next_fragment:invl_rq_type", "invl_rq_type", __LINE__);
  const uint16_t seq = win->seqnxt_zelvoswin;
  const uint32_t idx = rds ? 0 : seq & (win->tot_cdts_zelvoswin - 1);
  ZELVO_ASSERTX(ctx, "zelvo_send_next_fragment1",
                win->status_zelvoswin[idx] == ZELVO_SWIN_SLOT_FREE,
                "zelvoswin_status(swin, index) == ZELVO_SWIN_SLOT_FREE");
  zelvoswslot &slot = win->slots_zelvoswin[idx];

  // Fragment index of this number in its message; a message whose numbers
  // wrapped has skipped 0.
  zelvosegfmt &f = rqh->seg_zelvorqh;
  uint32_t fragidx = 0;
  if (f.first_seqn_zelvosegfmt != 0) {
    fragidx = static_cast<uint16_t>(seq - f.first_seqn_zelvosegfmt);
    if (seq < f.first_seqn_zelvosegfmt) fragidx = static_cast<uint16_t>(fragidx - 1);
  }
  zelvoseg_send(ctx, rqh, &slot.seg_zelvoswslot, fragidx, &slot.fhdr_zelvoswslot);
  *flen = slot.seg_zelvoswslot.dlen_zelvoseg;
  slot.rqh_zelvoswslot = rqh;
  slot.seqn_zelvoswslot = seq;
  slot.ntx_zelvoswslot = 0;
  for (uint8_t &c : slot.pathtx_zelvoswslot) c = 0;
  slot.sent_zelvoswslot = 0;
  slot.due_zelvoswslot = 0;

  const bool zcpy = type == zelvorqtypMCPY && (f.fset_zelvosegfmt & zelvo_slotbit(ZELVOSEGSLOT_ZCPY));
  if (win->transform_side_zelvoswin) [[unlikely]]
    zelvotransform_int(ctx, &slot.fhdr_zelvoswslot, nullptr, sizeof slot.fhdr_zelvoswslot,
                       meblordan_convert_zelvofhdr, nullptr, 0, 0, 1, __LINE__);
  if (zcpy) [[unlikely]] {
    // The data go by RDMA write; the message carries the fragment's headers.
    rqh->zfhdr_zelvorqh = slot.fhdr_zelvoswslot;
    if (zelvo_zcpy_inject_due(ctx)) zelvo_xmit_inject(ctx, rqh);
    const int r = zelvo_rdma_push(ctx, rqh);
    if (r == ZELVO_SUCC) {
      *mcpy_flags(rqh) |= ZELVO_RQH_MCPY_SENT | ZELVO_ZF_DUE;
      return zelvosndres::SENT;
    }
    if (r == ZELVO_RDMA_RETRY) {
      f.nxt_frag_no_zelvosegfmt = static_cast<uint16_t>(fragidx);
      return zelvosndres::HELD;
    }
    // Any other result of the push is passed on as it is (2: failed).
    return static_cast<zelvosndres>(r);
  }

  zelvocnh *cnh = type == zelvorqtypSND ? rqh->cnh_zelvorqh : nullptr;
  // The slot's fragment is fresh: its transmission count was cleared above.
  const zelvosndres r = zelvo_frag_send<true>(
      &rqh->err_zelvorqh, ctx, cnh, dst, &slot.seg_zelvoswslot, &slot, seq, rtt[0], ackdelay,
      win->peerpid_zelvoswin, win->transform_side_zelvoswin, win->estat_zelvoswin,
      rqh->loss_zelvorqh, congested);
  if (rds && r == zelvosndres::HELD) f.nxt_frag_no_zelvosegfmt = static_cast<uint16_t>(fragidx);
  return r;
}

}  // namespace zelvo_xmit

// The transmit pass sends from the head of the send queue while the window
// has credit. Each fragment is cut once, into the window slot its sequence
// number selects, and stays there until it is acknowledged: the slot holds
// the header, the cut and the retransmission schedule, so a resend goes out
// as it was first sent without cutting the message again. With one
// fragment per slot, credits count the slots free to take a number, and the
// pass cannot overwrite a slot whose fragment is still in flight. The pass
// stops at the first fragment it cannot place (no
// credit, RDS without kernel room, an RPC still waiting for buffer ids) and
// leaves the rest queued for the send service of a later round, so one busy
// connection cannot hold the caller in a send.
[[gnu::always_inline]] inline void zelvo_xmit_pass(zelvoctx *ctx, zelvocnh *cnh) {
  using namespace zelvo_xmit;
  zelvoswin &w = cnh->win_zelvocnh;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const bool rds = zelvo_rds_on(ctx);
  szelvoq *q = &cnh->sndq_zelvocnh;
  bool pinged = false;
  while (!szelvoq_isempty(q)) {
    if (!rds && w.credits_zelvoswin == 0) break;
    // Sequence numbers skip 0; the receiver counts the skipped number as a
    // slot, so on UDP it takes a credit.
    if (w.seqnxt_zelvoswin == 0) {
      w.seqnxt_zelvoswin = 1;
      if (!rds) w.credits_zelvoswin--;
      continue;
    }
    zelvorqh *rq = zelvo_rqh_of(q->next_szelvoq);
    zelvosegfmt &f = rq->seg_zelvorqh;
    if (rq->rpc_zelvorqh != nullptr && f.first_seqn_zelvosegfmt == 0) {
      const int rv = zelvo_prepare_vrpc_bids(ctx, cnh, rq);
      if (rv == ZELVO_BIDS_NONE) break;
      if (rv == ZELVO_FAIL) return;
      ZELVO_ASSERTX(ctx, "zelvoxmit5", rv == ZELVO_SUCC, "rval == ZELVO_SUCC");
    }
    if (f.total_frags_zelvosegfmt == 1) leave_sndq(cnh, rq);
    if (zelvocstat *cs = cnh->cstat_zelvocnh) cs->on_wire_zelvocstat++;
    rq->mhdr_zelvorqh.bsconno_zelvomhdr = 0;
    rq->mhdr_zelvorqh.acqn_zelvomhdr = 0;
    // The context clock as the send's segment set-up or the wait round
    // last read it: the fragments of one call share that reading.
    const uint64_t now = x.now_zelvoctx;

    if (!pinged) {
      pinged = true;
      if ((cnh->flags_zelvocnh & ZELVORPC) && (ctx->iflags_zelvoctx & ZELVO_IFLG_RPCCON) &&
          !(ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag & ZELVO_RPCDIS_NOPING))
        zelvorpc_cnh_ipt_pingi(ctx, cnh, 1, 0x10, ~uint64_t{0});
    }

    const uint16_t seq = w.seqnxt_zelvoswin;
    uint32_t flen = 0;
    const zelvosndres r =
        next_fragment(ctx, rds, rq, &w, zelvo_cnh_rtt(cnh), cnh->ackdelay_zelvocnh,
                      &cnh->paths_zelvocnh, &flen, &cnh->congested_zelvocnh);
    if (r == zelvosndres::SENT || (r == zelvosndres::HELD && !rds)) {
      // The fragment owns its slot and number either way: one the OS did
      // not take goes out again at its retransmission time.
      cnh->nfrags_zelvocnh++;
      w.seqnxt_zelvoswin = static_cast<uint16_t>(seq + 1);
      if ((rq->flags_zelvorqh & ZELVORQH_RPC) && (cnh->flags_zelvocnh & ZELVORPC))
        zelvorpc_first_send(ctx, static_cast<zelvorpc *>(rq->rpc_zelvorqh), now);
      if (!rds) {
        w.credits_zelvoswin--;
        if (f.first_seqn_zelvosegfmt == 0) f.first_seqn_zelvosegfmt = seq;
        if (f.nxt_frag_no_zelvosegfmt >= f.total_frags_zelvosegfmt) {
          f.last_seqn_zelvosegfmt = seq;
          if (f.total_frags_zelvosegfmt > 1) leave_sndq(cnh, rq);
          push_tail(&x.ackq_zelvoctx, &rq->links_zelvorqh);
        }
        w.status_zelvoswin[seq & (w.tot_cdts_zelvoswin - 1)] = ZELVO_SWIN_SLOT_INUSE;
        continue;
      }
      zelvo_trace(ctx, ZELVO_TRC_SND, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVORDS: snd completed rqh %p cnh %p sconno %x aconno "
                  "%x seqno %d\n",
                  static_cast<void *>(rq), static_cast<void *>(cnh), w.sconno_zelvoswin,
                  w.aconno_zelvoswin, static_cast<int>(seq));
      rq->rqs_zelvorqh.len_zelvorqs = f.ulen_zelvosegfmt;
      zelvorqhcomplete(ctx, rq, ZELVO_SUCC, 0, 1);
      if (szelvoq_isempty(q) && (cnh->iflags_zelvocnh & ZELVOCNH_ONPQ)) {
        szelvoq_remove(&cnh->xmitq_zelvocnh);
        cnh->iflags_zelvocnh &= ~ZELVOCNH_ONPQ;
        if (!szelvoq_isempty(&cnh->rpcq_zelvocnh)) {
          ZELVO_ASSERTX(ctx, "zelvoxmit:in_reply_q", !(cnh->iflags_zelvocnh & ZELVOCNH_ONREPLY_Q),
                        "!bit(cnh->iflags_zelvocnh, ZELVOCNH_ONREPLY_Q)");
          push_tail(&x.replyq_zelvoctx, &cnh->xmitq_zelvocnh);
          cnh->iflags_zelvocnh |= ZELVOCNH_ONREPLY_Q;
        }
      }
      continue;
    }
    if (r == zelvosndres::HELD) {
      // RDS: the kernel had no room; the message waits at the head.
      szelvoq_push_head(q, &rq->links_zelvorqh);
      cnh->sndqlen_zelvocnh++;
      if (zelvocstat *cs = cnh->cstat_zelvocnh) cs->xmit_q_zelvocstat++;
      zelvo_trace(ctx, ZELVO_TRC_SND, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVORDS: xmit nobufs rqh %p cnh %p sconno %x aconno %x "
                  "seqno %d\n",
                  static_cast<void *>(rq), static_cast<void *>(cnh), w.sconno_zelvoswin,
                  w.aconno_zelvoswin, static_cast<int>(seq));
      break;
    }
    if (r == zelvosndres::FAILED) {
      if (f.total_frags_zelvosegfmt > 1) leave_sndq(cnh, rq);
      zelvorqhcomplete(ctx, rq, ZELVO_FAIL, kSubFailed, 1);
      zelvocnhcncl(ctx, cnh, ZELVO_FAIL, kSubFailed, rq, &rq->err_zelvorqh);
      if (ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_NPCLOSE) zelvosndmcnc(ctx, cnh);
      return;
    }
    zelvo_assert(ctx, "zelvoxmit1", "0", __LINE__);
  }
}
