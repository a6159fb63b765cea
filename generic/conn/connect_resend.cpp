// Transmission and retransmission of pending connects. Connect requests
// are the only admin messages this system sends again: the fragment send
// keeps each one's schedule in its pseudo slot (first after 1000 ms, then
// every 1024 ms), and the wait loop offers every pending connect in each
// round until the accept arrives, a send fails or the connect is
// cancelled.
#include "conn/connect.h"
#include "conn/connect_request.h"
#include "core/lookup.h"
#include "core/assert.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/ctx_health.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "core/monitor_hooks.h"
#include "core/region_hooks.h"
#include "transfer/send.h"
#include "transfer/complete.h"
#include "transfer/window.h"

namespace {

constexpr uint32_t kAntStalled = ZELVO_APT_MONON | ZELVO_APT_BADNSM;

struct conref {
  zelvocnh *cnh;
  zelvomcph *mcph;
  zelvoswin *win;
  zelvoaggpt *paths;
  zelvoconmsg *msg;
};

conref ref_of(zelvorqh *rqh) {
  conref r{rqh->cnh_zelvorqh, static_cast<zelvomcph *>(rqh->mcph_zelvorqh), nullptr, nullptr,
           nullptr};
  if (r.cnh != nullptr) {
    r.win = &r.cnh->win_zelvocnh;
    r.paths = &r.cnh->admpaths_zelvocnh;
    r.msg = &r.cnh->conmsg_zelvocnh;
  } else if (r.mcph != nullptr) {
    r.win = &r.mcph->swin_zelvomcph;
    r.paths = &r.mcph->admpt_zelvomcph;
    r.msg = zelvo_mcph_conmsg(r.mcph);
  }
  return r;
}

void trace_xmit(zelvoctx *ctx, const conref &r, uint32_t level, uint16_t seq, const char *tail) {
  zelvo_trace(ctx, tail[0] ? 0 : ZELVO_TRC_CON, tail[0] ? 0 : level, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOSCRQ: xmit for cnh %p (or) mcph %p seqno %u "
              "sconno %x aconno %x admno %x%s\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(r.win->peerpid_zelvoswin),
              static_cast<void *>(r.cnh), static_cast<void *>(r.mcph), static_cast<unsigned>(seq),
              r.win->sconno_zelvoswin, r.win->aconno_zelvoswin, r.win->aadmno_zelvoswin, tail);
}

uint16_t bswap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

}  // namespace

int zelvo_snd_con_req(zelvoctx *ctx, zelvorqh *rqh) {
  ZELVO_ASSERTX(ctx, "zelvoscrq1", rqh && rqh->type_zelvorqh == zelvorqtypCON,
                "conrqh && conrqh->type_zelvorqh == zelvorqtypCON");
  const conref r = ref_of(rqh);
  ZELVO_ASSERTX(ctx, "zelvoscrq1", r.win != nullptr, "conrqh->cnh_zelvorqh || conrqh->mcph_zelvorqh");
  zelvoswslot &slot = r.msg->slot_zelvoconmsg;
  const uint16_t seq = slot.seqn_zelvoswslot;
  const bool xmitted = (rqh->cflags_zelvorqh & ZELVORQH_CON_XMITTED) != 0;

  // The transmission line and, at its level, the paths.
  const uint32_t level = seq >= 3 ? 3 : 2;
  trace_xmit(ctx, r, level, seq, "");
  if (zelvo_trace_on(ctx, ZELVO_TRC_CON, level)) zelvo_dmpaggpt(ctx, r.paths, ZELVO_TRC_CON, level);
  const uint32_t ntx = slot.ntx_zelvoswslot;

  // A stalled path to a monitored peer is checked again first; while it
  // stays stalled the connect is held.
  bool stalled = false;
  if ((ctx->iflags_zelvoctx & ZELVO_IFLG_ANTIPB) &&
      (r.paths->flags_zelvoaggpt & kAntStalled) == kAntStalled) {
    if (zelvoid2pt_recheckant(ctx, r.paths) != 0) {
      trace_xmit(ctx, r, 0, seq, " ANT_FIXED");
    } else {
      if (!xmitted) trace_xmit(ctx, r, 0, seq, " ANT_STALLED");
      stalled = true;
    }
  }
  zelvosndres res = zelvosndres::HELD;
  if (!stalled) {
    // On RDS every pass tries until a first send has been taken.
    if (zelvo_rds_on(ctx) && !xmitted) slot.due_zelvoswslot = 0;
    // The sequence number in the peer's byte order.
    slot.fhdr_zelvoswslot.seqn_zelvofhdr = r.win->transform_side_zelvoswin ? bswap16(seq) : seq;
    res = zelvofragsnd(&rqh->err_zelvorqh, ctx, r.cnh, r.paths, &slot.seg_zelvoswslot, &slot, seq,
                       ZELVO_CONREQ_RTT, 0, r.win->peerpid_zelvoswin,
                       r.win->transform_side_zelvoswin, ctx->xfer_zelvoctx.defestat_zelvoctx,
                       nullptr, nullptr);
  }
  // A first send marks the request; an unsent one is timed again.
  if (res == zelvosndres::SENT) {
    rqh->cflags_zelvorqh |= ZELVORQH_CON_XMITTED;
  } else if (!xmitted) {
    zelvo_snd_con_req_adjust_unxmit_ttrt_post(ctx, rqh, &slot.due_zelvoswslot,
                                              static_cast<int>(res));
  }
  // A failed send ends the connect.
  if (res == zelvosndres::FAILED) {
    if (r.cnh != nullptr) {
      r.win->state_zelvoswin = ZELVOCON_CLOSED;
      r.cnh->crqh_zelvocnh = nullptr;
      zelvorqhcomplete(ctx, rqh, ZELVO_FAIL, 1, 1);
    } else {
      zelvo_close_mcph(ctx, r.mcph);
    }
    return ZELVO_FAIL;
  }
  // Counted; a sent fragment moves the slot to the next sequence number and
  // the window to connect-sent.
  ctx->mstat_zelvoctx->snt_con_msg_zelvomstat++;
  if (slot.ntx_zelvoswslot != ntx) {
    uint16_t next = static_cast<uint16_t>(seq + 1);
    if (next == 0) next = 1;
    slot.seqn_zelvoswslot = next;
  }
  if (r.win->state_zelvoswin == ZELVOCON_START) r.win->state_zelvoswin = ZELVOCON_CONN_SENT;
  ZELVO_ASSERTX(ctx, "zelvoscrq2", r.win->state_zelvoswin == ZELVOCON_CONN_SENT,
                "swin->state_zelvoswin == ZELVOCON_CONN_SENT");
  return ZELVO_SUCC;
}

void zelvosadm(zelvoctx *ctx) {
  zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: ZELVOSADM: start\n");
  szelvoq *h = &ctx->conn_zelvoctx.conq_zelvoctx;
  if (!szelvoq_isempty(h)) {
    // The successor is taken first: a failed connect leaves the queue.
    for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h; q = nx, nx = q->next_szelvoq)
      zelvo_snd_con_req(ctx, zelvo_rqh_of(q));
  }
  zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: ZELVOSADM: end\n");
}

void zelvo_conn_due(zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  szelvoq *h = &ctx->conn_zelvoctx.conq_zelvoctx;
  if (szelvoq_isempty(h)) return;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvorqh *r = zelvo_rqh_of(q);
    const conref c = ref_of(r);
    if (c.msg == nullptr) continue;
    uint64_t d = c.msg->slot_zelvoconmsg.due_zelvoswslot;
    if (!(r->cflags_zelvorqh & ZELVORQH_CON_XMITTED) || d < now) d = now;
    if (d < *next_due) *next_due = d;
  }
}
