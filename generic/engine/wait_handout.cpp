// Hand-out of completed requests by the wait, and the interface-status
// hand-over that completes a queued interface-status request when the
// network map or an early notification changed, publishing the new map.
#include <cstring>
#include <utility>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "core/ctx_health.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/lookup.h"
#include "health/entry.h"
#include "netcfg/nsm.h"
#include "engine/wait.h"
#include "zelvo_pal.h"

// Compares link addresses from the head on, so the cost grows with the queue, and nothing stored
// in the request is read.
bool zelvo_wait_on_complq(zelvoctx *ctx, const zelvorqh *rqh) {
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  if (szelvoq_isempty(h)) return false;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq)
    if (q == &rqh->links_zelvorqh) return true;
  return false;
}

// The request must be on the completion list when this is called, since it is unlinked here. With
// ZELVO_WAIT_MOREDATA set and two requests queued, the first call returns ZELVO_MOREDATA and the
// second ZELVO_SUCC.
int zelvo_wait_give(zelvoctx *ctx, const zelvowaitargs &w, zelvorqh *rqh, bool fast) {
  if (rqh->type_zelvorqh == zelvorqtypMUPD) rqh->mupstate_zelvorqh = ZELVO_MUPD_RETURNED;
  // Unlinking comes before the emptiness test at the return, so the request being handed out does
  // not count as more data.
  szelvoq_remove(&rqh->links_zelvorqh);
  if (rqh->type_zelvorqh == zelvorqtypRCV && rqh->port_zelvorqh != nullptr) {
    zelvot *pt = rqh->port_zelvorqh;
    // The port's count must still include this receive, or the decrement would take it below zero.
    ZELVO_ASSERTX(ctx, fast ? "zelvowait20" : "zelvowait24", pt->nreqs_zelvot,
                  "rqh->port_zelvorqh->nreqs_zelvot");
    pt->nreqs_zelvot--;
    zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: Return rcv rqh %p from port %p @ %s:%d flags : %llx\n",
                static_cast<void *>(rqh), static_cast<void *>(pt), fast ? "zelvowaiti" : "zelvoiwait",
                __LINE__, static_cast<unsigned long long>(rqh->rcv_flags_zelvorqh));
  }
  const uint32_t k = rqh->type_zelvorqh;
  const uint32_t cat = zelvo_rqh_kindcat(k) | ZELVO_TRC_WAIT;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  if (fast) {
    zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOWAIT: complete rqh 0x%lx done type %s status %s "
                "timeouts %d\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rqh)), zelvorqht2str(k),
                zelvorqhstat2str(rqh->rqs_zelvorqh.zelvorqsstatus),
                static_cast<int>(x.tmocnt_zelvoctx));
    // The count builds up until zelvowaiti records a pass in the wait history and zeroes it; an
    // alarm pass records it without clearing it.
    ctx->mstat_zelvoctx->fastreaps_zelvomstat++;
  } else {
    const bool out = k == zelvorqtypCON || k == zelvorqtypSND;
    zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d %s %d)ZELVOWAIT: complete rqh %p done type %s status "
                "%s timeouts %d\n",
                static_cast<int>(zelvo_ospid(ctx)), out ? "->" : "<-",
                static_cast<int>(rqh->peerpid_zelvorqh), static_cast<void *>(rqh), zelvorqht2str(k),
                zelvorqhstat2str(rqh->rqs_zelvorqh.zelvorqsstatus),
                static_cast<int>(x.tmocnt_zelvoctx));
  }
  // Cleared only after the traces above have printed it.
  x.tmocnt_zelvoctx = 0;
  // From here zelvo_wait_wanted returns this request, and zelvowaiti reads the non-null pointer as
  // a completion when it closes the pass.
  if (w.rqp != nullptr) *w.rqp = rqh;
  return (w.flags & ZELVO_WAIT_MOREDATA) && !szelvoq_isempty(&x.complq_zelvoctx) ? ZELVO_MOREDATA
                                                                                 : ZELVO_SUCC;
}

// Leaves the request it finds on the list; zelvo_wait_give unlinks it. A named port takes
// precedence over a named request, and ports match by number, not by address.
zelvorqh *zelvo_wait_pick_search(zelvoctx *ctx, const zelvowaitargs &w) {
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  if (w.port != nullptr) {
    // Sends, connects, interface-status requests and memory copies have
    // no port: they wait for a wait that names none.
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
      zelvorqh *r = zelvo_rqh_of(q);
      if (r->port_zelvorqh != nullptr && r->port_zelvorqh->ptno_zelvot == w.port->ptno_zelvot)
        return r;
    }
    return nullptr;
  }
  // Not null when reached through zelvo_wait_pick, which serves a wait naming neither port nor
  // request itself.
  zelvorqh *r = zelvo_wait_wanted(w);
  return zelvo_wait_on_complq(ctx, r) ? r : nullptr;
}

void zelvo_isc_handover(zelvoctx *ctx) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  uint32_t &af = ctx->ant_zelvoctx.aflags_zelvoctx;
  szelvoq *q = szelvoq_pop_head(&x.iscq_zelvoctx);
  // With no request queued the flags stay as they are, so a changed map remains marked for a later
  // call.
  if (q == nullptr) return;
  zelvorqh *r = zelvo_rqh_of(q);
  r->rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
  if (af & ZELVO_ANT_NFYCHG) {
    zelvo_check_me_with_pending_nfy(ctx, r);
  } else {
    // Without a changed notification, the value and flag are reset so the request reports none.
    r->rqs_zelvorqh.cval_zelvorqs = 0;
    r->rqs_zelvorqh.zelvorqsflg &= ~ZELVO_RQS_EARLYNFY;
  }
  szelvoq *cq = &x.complq_zelvoctx;
  // A null link means the list head was never set up, which must happen before the push.
  if (cq->next_szelvoq == nullptr) szelvoq_init(cq);
  szelvoq_push_tail(cq, &r->links_zelvorqh);
  if (af & ZELVO_ANT_MAPCHG) {
    zelvo_publish_wmap(ctx);
    // Clears this bit alone; ZELVO_ANT_NFYCHG is not cleared here.
    af &= ~ZELVO_ANT_MAPCHG;
  }
}

// A null err skips only the error details; the result is the same.
int zelvo_wait_refuse(zelvooserr *err, const char *tag) {
  if (err != nullptr) {
    oserrFillInt(err, tag);
    oserrOtherInfo(err, tag);
  }
  return ZELVO_FAIL;
}
