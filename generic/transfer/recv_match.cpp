// Choice of the receive an arriving data fragment lands in: the receive
// already bound to the accept handle for this message, else the one the
// caller took beforehand, else the port's first pending receive. When
// every receive of the port is bound to messages that cannot complete,
// bound receives are released back to the port once.
#include "core/accept_handle.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "transfer/give_back.h"
#include "transfer/recv.h"

namespace {

// The take's line, formatted out of line: the hot path only tests the
// filter.
[[gnu::noinline, gnu::cold]] void trace_using(zelvoctx *ctx, zelvorqh *rqh, zelvot *pt,
                                              int line) {
  zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: Using rcv rqh %p on port %p @ %s:%d flgs: %llx rcv_flags : "
              "%llx\n",
              static_cast<void *>(rqh), static_cast<void *>(pt), "zelvo_find_recvrqh", line,
              static_cast<unsigned long long>(rqh ? rqh->flags_zelvorqh : 0),
              static_cast<unsigned long long>(rqh ? rqh->rcv_flags_zelvorqh : 0));
}

// The caller's request goes back to the port by the one give-back rule:
// an empty or DDP-waiting receive to the tail of the empty-receive queue,
// any other to the head of the pending-receive queue.
void give_back_head(zelvoctx *ctx, zelvot *, zelvorqh *rqh) {
  zelvo_give_back_rqh(ctx, rqh, true, "zelvo_find_recvrqh", __LINE__);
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
  if (zelvo_trace_on(ctx, ZELVO_TRC_RCV, 5)) [[unlikely]]
    trace_using(ctx, rqh, pt, __LINE__);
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
