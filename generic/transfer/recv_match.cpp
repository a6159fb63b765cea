// Choice of the receive an arriving data fragment lands in: the receive
// already bound to the accept handle for this message, else the one the
// caller took beforehand, else the port's first pending receive. When
// every receive of the port is bound to messages that cannot complete,
// bound receives are released back to the port once.
#include "core/accept_handle.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/port.h"
#include "core/request.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "transfer/recv.h"

namespace {

void rcv_trace(zelvoctx *ctx, const char *what, zelvorqh *rqh, zelvot *pt, int line) {
  zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: %s rcv rqh %p on port %p @ %s:%d flgs: %llx rcv_flags : %llx\n",
              what, static_cast<void *>(rqh), static_cast<void *>(pt), "zelvo_find_recvrqh", line,
              static_cast<unsigned long long>(rqh ? rqh->flags_zelvorqh : 0),
              static_cast<unsigned long long>(rqh ? rqh->rcv_flags_zelvorqh : 0));
}

// Clears the DDP marks of a receive with their port counts.
void clear_ddp_marks(zelvot *pt, zelvorqh *rqh) {
  if (rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_REQUIRE_DDP) {
    rqh->rcv_flags_zelvorqh &= ~ZELVO_RQH_RCV_REQUIRE_DDP;
    if (pt->required_ddp_buffers_zelvot != 0) pt->required_ddp_buffers_zelvot--;
  }
  if (rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_UNUSED_DDP) {
    rqh->rcv_flags_zelvorqh &= ~ZELVO_RQH_RCV_UNUSED_DDP;
    if (pt->required_empty_buffers_zelvot != 0) pt->required_empty_buffers_zelvot--;
  }
}

void init_if_zero(szelvoq *h) {
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
}

// The caller's request goes back to the port: an empty or DDP-waiting
// receive to the tail of the empty-receive queue, any other to the head
// of the pending-receive queue.
void give_back_head(zelvoctx *ctx, zelvot *pt, zelvorqh *rqh) {
  zelvopstat *ps = zelvo_pstat(pt);
  if (rqh->rcv_flags_zelvorqh & (ZELVO_RQH_RCV_EMPTY_RQH | ZELVO_RQH_RCV_REQUIRE_DDP)) {
    rqh->rcv_flags_zelvorqh |= ZELVO_RQH_RCV_EMPTY_RQH;
    rqh->seg_zelvorqh.ddp_zelvosegfmt = nullptr;
    rqh->seg_zelvorqh.ddplen_zelvosegfmt = 0;
    init_if_zero(&pt->emptyq_zelvot);
    szelvoq_push_tail(&pt->emptyq_zelvot, &rqh->links_zelvorqh);
    pt->nempty_zelvot++;
    if (ps != nullptr) ps->empty_rbufs_zelvopstat++;
  } else {
    init_if_zero(&pt->rcvq_zelvot);
    szelvoq_push_head(&pt->rcvq_zelvot, &rqh->links_zelvorqh);
    pt->free_rbufs_zelvot++;
    if (ps != nullptr) ps->free_rbufs_zelvopstat++;
  }
  zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: Queing rcv rqh %p on port %p @ %s:%d flgs: %llx rcv_flags : "
              "%llx\n",
              static_cast<void *>(rqh), static_cast<void *>(pt), "zelvo_find_recvrqh", __LINE__,
              static_cast<unsigned long long>(rqh->flags_zelvorqh),
              static_cast<unsigned long long>(rqh->rcv_flags_zelvorqh));
  clear_ddp_marks(pt, rqh);
}

zelvorqh *pop_pending(zelvoctx *ctx, zelvot *pt) {
  szelvoq *q = szelvoq_pop_head(&pt->rcvq_zelvot);
  zelvorqh *rqh = nullptr;
  if (q != nullptr) {
    rqh = reinterpret_cast<zelvorqh *>(SZELVOQ_ENTRY(q, zelvorqhf, links_zelvorqh));
    pt->free_rbufs_zelvot--;
    if (zelvopstat *ps = zelvo_pstat(pt)) ps->free_rbufs_zelvopstat--;
    rqh->bphandle_zelvorqh = nullptr;
  }
  rcv_trace(ctx, "Using", rqh, pt, __LINE__);
  return rqh;
}

}  // namespace

zelvorqh *zelvo_take_recvrqh(zelvoctx *ctx, zelvot *pt) {
  if (!szelvoq_isempty(&pt->rcvq_zelvot)) return pop_pending(ctx, pt);
  if (pt->nreqs_zelvot != 0 && szelvoq_isempty(&pt->ackq_zelvot) &&
      szelvoq_isempty(&ctx->xfer_zelvoctx.complq_zelvoctx)) {
    zelvo_release_ach_with_ram(ctx, pt);
    if (!szelvoq_isempty(&pt->rcvq_zelvot)) return pop_pending(ctx, pt);
  }
  ZELVO_ASSERTX(ctx, "zelvofreerbuf0", pt->free_rbufs_zelvot == 0,
                "rqh_lcl || (!pt_lcl->free_rbufs_zelvot)");
  return pop_pending(ctx, pt);
}

zelvorqh *zelvo_find_recvrqh(zelvoctx *ctx, zelvot *pt, zelvoach *ach, const zelvomhdr *,
                             const zelvofhdr *fhdr, zelvorqh *rqh) {
  szelvoq *h = &ach->winrq_zelvoach;
  if (!szelvoq_isempty(h)) {
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
      auto *b = reinterpret_cast<zelvorqh *>(SZELVOQ_ENTRY(q, zelvorqhf, links_zelvorqh));
      if (b->seg_zelvorqh.first_seqn_zelvosegfmt != fhdr->first_seqn_zelvofhdr) continue;
      if (rqh != nullptr && rqh != b) give_back_head(ctx, pt, rqh);
      return b;
    }
  }
  if (rqh != nullptr) return rqh;
  return zelvo_take_recvrqh(ctx, pt);
}
