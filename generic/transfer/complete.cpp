// Completion of requests: the final status goes into the status block and
// the request onto the context's completion list, from which the wait call
// hands requests out in the order they completed. Also the test for work
// still outstanding anywhere in the context.
#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "core/accept_handle.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "transfer/complete.h"
#include "core/request_rec.h"

namespace {

// Finishes requests and tells whether work is left. zelvorqhcomplete stores the outcome first,
// then either appends the request to the completion list or returns early for RPC sends, receives
// on RPC ports and cancelled requests. zelvorqhpending changes nothing and stops at the first sign
// of work. Work queues and the completion list share the request's one link, so a request must be
// off its old queue before it is appended.
bool nonempty(const szelvoq &h) { return !szelvoq_isempty(&h); }
}  // namespace

void zelvorqhcomplete(zelvoctx *ctx, zelvorqh *rqh, uint32_t status, uint32_t subcode,
                      uint32_t unlink) {
  // A null next pointer means the link is on no list, and removing it would follow that null.
  if (unlink && rqh->links_zelvorqh.next_szelvoq != nullptr) szelvoq_remove(&rqh->links_zelvorqh);
  rqh->rqs_zelvorqh.zelvorqsstatus = status;
  rqh->rqs_zelvorqh.subcode_zelvorqs = subcode;
  if (rqh->type_zelvorqh == zelvorqtypSND && (rqh->flags_zelvorqh & ZELVORQH_RPC)) return;
  if (rqh->type_zelvorqh == zelvorqtypRCV && rqh->port_zelvorqh != nullptr) {
    zelvot *pt = rqh->port_zelvorqh;
    if (status == ZELVO_CANCELED) {
      ZELVO_ASSERTX(ctx, "zelvorqhcomplete20", pt->nreqs_zelvot, "rqh->port_zelvorqh->nreqs_zelvot");
      // Only a cancelled receive is counted down here. cancel_receive lowers the same count itself
      // and does not call this function, so one cancel must not go through both.
      pt->nreqs_zelvot--;
      zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: Return rcv rqh %p from port %p @ %s:%d flags : %llx\n",
                  static_cast<void *>(rqh), static_cast<void *>(pt), "zelvorqhcomplete", __LINE__,
                  static_cast<unsigned long long>(rqh->rcv_flags_zelvorqh));
    }
    if (pt->flags_zelvot & ZELVORPC) {
      ZELVO_ASSERTX(ctx, "zelvorqhcomplete0", status == ZELVO_CANCELED, "status == ZELVO_CANCELED");
      // These receives skip the completion list, so the status block is filled in fully before
      // returning.
      rqh->rqs_zelvorqh.bid_zelvorqs = rqh->bid_zelvorqh;
      return;
    }
  }
  if (status == ZELVO_CANCELED) return;
  szelvoq *cq = &ctx->xfer_zelvoctx.complq_zelvoctx;
  // The list head is set up on first use; a null next pointer shows that this has not happened
  // yet.
  if (cq->next_szelvoq == nullptr) szelvoq_init(cq);
  szelvoq_push_tail(cq, &rqh->links_zelvorqh);
}

int zelvorqhpending(zelvoctx *ctx, zelvorqh *rqh) {
  // A null request skips this test and asks about the context alone.
  if (rqh != nullptr && rqh->rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS) return 1;
  const zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const zelvoctxrgn &r = ctx->rgn_zelvoctx;
  if (nonempty(x.ackq_zelvoctx)) return 1;
  if (nonempty(ctx->conn_zelvoctx.conq_zelvoctx)) return 1;
  if (nonempty(x.xmitq_zelvoctx)) return 1;
  if (nonempty(x.iscq_zelvoctx)) return 1;
  // A region with an armed region update.
  szelvoq *rh = &ctx->rgn_zelvoctx.rgnst_zelvoctx.rgnq_zelvorgnstate;
  if (nonempty(*rh)) {
    // The list is circular, so the walk ends on coming back to the head.
    for (szelvoq *q = rh->next_szelvoq; q != rh; q = q->next_szelvoq) {
      const zelvorgn *rgn = zelvo_rgn_of(q);
      if (nonempty(rgn->mupdq_zelvorgn)) return 1;
    }
  }
  if (nonempty(r.mcph_zelvoctx[0])) return 1;  // active memory-copy handles
  if (nonempty(r.mcph_zelvoctx[1])) return 1;  // the memory-copy handle list
  szelvoq *ph = &ctx->conn_zelvoctx.ports_zelvoctx;
  if (nonempty(*ph)) {
    for (szelvoq *q = ph->next_szelvoq; q != ph; q = q->next_szelvoq) {
      const zelvotf *pt = SZELVOQ_ENTRY(q, zelvotf, links_zelvot);
      // The count is tested as well as the queue because receives on the port's empty queue are
      // counted in nreqs_zelvot but are not on rcvq_zelvot.
      if (nonempty(pt->rcvq_zelvot) || pt->nreqs_zelvot != 0) return 1;
    }
  }
  if (nonempty(r.pzcpy_mcpyq_zelvoctx) || nonempty(r.pzcpy_mcphq_zelvoctx) ||
      nonempty(r.pzcpy_achq_zelvoctx))
    return 1;
  return 0;
}
