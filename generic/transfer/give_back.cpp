// A bound receive going back to its port: the one rule by which a
// receive that leaves an accept handle returns to the port's queues, and
// its counterpart when the port is going away.
#include "transfer/give_back.h"

#include "core/assert.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"

namespace {

zelvopstat *pstat_of(zelvot *pt) { return static_cast<zelvopstat *>(pt->stats_zelvot); }

}  // namespace

// Each mark stands for one unit in a port count, so the flag and its count drop together. A second
// call on the same receive finds the flags gone and changes nothing. A count already at 0 stays
// there, and a receive with no port only loses its flags.
void zelvo_clear_ddp_marks(zelvorqh *rqh) {
  zelvot *pt = rqh->port_zelvorqh;
  if (rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_REQUIRE_DDP) {
    rqh->rcv_flags_zelvorqh &= ~ZELVO_RQH_RCV_REQUIRE_DDP;
    if (pt != nullptr && pt->required_ddp_buffers_zelvot != 0) pt->required_ddp_buffers_zelvot--;
  }
  if (rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_UNUSED_DDP) {
    rqh->rcv_flags_zelvorqh &= ~ZELVO_RQH_RCV_UNUSED_DDP;
    if (pt != nullptr && pt->required_empty_buffers_zelvot != 0)
      pt->required_empty_buffers_zelvot--;
  }
}

bool zelvo_give_back_rqh(zelvoctx *ctx, zelvorqh *rqh, bool head, const char *op, int line) {
  zelvot *pt = rqh->port_zelvorqh;
  ZELVO_ASSERTX(ctx, "zelvo_give_back_rqh", pt != nullptr, "rqh->port_zelvorqh");
  zelvopstat *st = pstat_of(pt);
  // This is decided before zelvo_clear_ddp_marks runs at the end, because REQUIRE_DDP is one of
  // the two marks that choose the queue.
  const bool empty =
      (rqh->rcv_flags_zelvorqh & (ZELVO_RQH_RCV_EMPTY_RQH | ZELVO_RQH_RCV_REQUIRE_DDP)) != 0;
  if (empty) {
    // A receive that came here on REQUIRE_DDP alone loses that mark below; EMPTY_RQH is then what
    // still tells that it sits on the empty queue. The head argument has no effect in this branch.
    rqh->rcv_flags_zelvorqh |= ZELVO_RQH_RCV_EMPTY_RQH;
    rqh->seg_zelvorqh.ddp_zelvosegfmt = nullptr;
    rqh->seg_zelvorqh.ddplen_zelvosegfmt = 0;
    szelvoq_push_tail(zelvo_ptq(&pt->emptyq_zelvot), &rqh->links_zelvorqh);
    pt->nempty_zelvot++;
    if (st != nullptr) st->empty_rbufs_zelvopstat++;
  } else {
    szelvoq *q = zelvo_ptq(&pt->rcvq_zelvot);
    if (head)
      szelvoq_push_head(q, &rqh->links_zelvorqh);
    else
      szelvoq_push_tail(q, &rqh->links_zelvorqh);
    pt->free_rbufs_zelvot++;
    if (st != nullptr) st->free_rbufs_zelvopstat++;
  }
  zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: Queing rcv rqh %p on port %p @ %s:%d flgs: %llx rcv_flags : "
              "%llx\n",
              static_cast<void *>(rqh), static_cast<void *>(pt), op, line,
              static_cast<unsigned long long>(rqh->flags_zelvorqh),
              static_cast<unsigned long long>(rqh->rcv_flags_zelvorqh));
  // Clearing comes after the trace, so the traced rcv_flags still show the marks the receive
  // arrived with.
  zelvo_clear_ddp_marks(rqh);
  return empty;
}

// The receive is not linked anywhere here, so it stays with the caller. The marks are cleared
// before the port is asserted, which works because the clearing accepts a null port. The assertion
// precedes the decrement, so nreqs_zelvot is not taken below 0.
void zelvo_hand_back_rqh(zelvoctx *ctx, zelvorqh *rqh, const char *tag, const char *op, int line) {
  zelvot *pt = rqh->port_zelvorqh;
  zelvo_clear_ddp_marks(rqh);
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
  ZELVO_ASSERTX(ctx, tag, pt != nullptr && pt->nreqs_zelvot != 0,
                "rqh->port_zelvorqh->nreqs_zelvot");
  pt->nreqs_zelvot--;
  zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: Return rcv rqh %p from port %p @ %s:%d flags : %llx\n",
              static_cast<void *>(rqh), static_cast<void *>(pt), op, line,
              static_cast<unsigned long long>(rqh->rcv_flags_zelvorqh));
}
