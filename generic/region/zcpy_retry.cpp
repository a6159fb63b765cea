// The retry pass of the zero-copy pass: over the plain copies, the
// memory-copy handles and the accept handles with pending zero-copy work,
// it issues again what the drain marked for reissue and sends the key
// queries that are due. A request or handle that fails on the way is left
// behind and the walk goes on with what followed it.
#include "core/accept_handle.h"
#include "core/assert.h"
#include "core/conn_events.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/lookup.h"
#include "core/port_rec.h"
#include "core/region_hooks.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "region/rdma_query.h"
#include "region/zcpy.h"
#include "transfer/complete.h"

namespace {

void push_tail(szelvoq *h, szelvoq *e) {
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, e);
}

// A transfer waiting for a fresh key: still marked issued, decided 110,
// no query out yet. (A receive completed by copy on the same list may
// carry a stale status from an earlier use; it is not issued.)
bool query_due(zelvorqh *rqh) {
  const uint32_t f = zelvo_zflags(rqh);
  return rqh->zb_zelvorqh.rqstatus_zelvozblk == ZELVO_RDMA_RETRY && (f & ZELVO_ZF_ISSUED) &&
         !(f & (ZELVO_ZF_QRY_SENT | ZELVO_ZF_DUE));
}

void *zslot(zelvorqh *rqh) { return &rqh->zb_zelvorqh.zreq_zelvozblk; }

// One copy of either queue: true when it failed and left its queue.
bool retry_mcpy(zelvoctx *ctx, zelvorqh *rqh, zelvomcph *m) {
  uint32_t &f = rqh->mcpy_flags_zelvorqh;
  if (!(f & ZELVO_ZF_RESUBMIT)) {
    if (query_due(rqh)) zelvosndrdmaqry(ctx, rqh, ZELVO_RDMA_RETRY);
    return false;
  }
  const int r = zelvo_rdma_push(ctx, rqh);
  if (r == ZELVO_SUCC) {
    f = (f & ~ZELVO_ZF_RESUBMIT) | ZELVO_ZF_ISSUED | ZELVO_ZF_DUE;
    if (m == nullptr)
      zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: submitted(retry) mcpy rqh(%p) zreq(%p)\n",
                  static_cast<void *>(rqh), zslot(rqh));
    else
      zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: submitted(retry) rpc mcpy mcph(%p) "
                  "rqh(%p) zreq(%p)\n",
                  static_cast<void *>(m), static_cast<void *>(rqh), zslot(rqh));
    return false;
  }
  if (r == ZELVO_RDMA_RETRY) return false;
  if (r != ZELVO_FAIL)
    zelvo_assert(ctx, m == nullptr ? "zelvo_check_zcpy:badmcprval" : "zelvo_check_zcpy:badmcphrval",
                 "FALSE", __LINE__);
  const int sts = static_cast<int>(rqh->zb_zelvorqh.rqstatus_zelvozblk);
  if (m == nullptr)
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: failed(retry) mcpy rqh(%p) zreq(%p) "
                "sts(%d)\n",
                static_cast<void *>(rqh), zslot(rqh), sts);
  else
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: failed(retry) rpc mcpy mcph(%p) rqh(%p) "
                "zreq(%p) sts(%d)\n",
                static_cast<void *>(m), static_cast<void *>(rqh), zslot(rqh), sts);
  rqh->rqs_zelvorqh.len_zelvorqs = 0;
  zelvorqhcomplete(ctx, rqh, ZELVO_FAIL, 1, 1);
  if (m != nullptr) zelvo_close_mcph(ctx, m);
  return true;
}

// One receive of an accept handle: true when it failed and the handle
// was closed.
bool retry_rcv(zelvoctx *ctx, zelvoach *ach, zelvorqh *rqh) {
  uint32_t &f = rqh->rcv_flags_zelvorqh;
  zelvot *pt = rqh->port_zelvorqh;
  if (!(f & ZELVO_ZF_RESUBMIT)) {
    if (!query_due(rqh)) return false;
    // While it waits for a fresh key its DDP buffers serve someone else.
    if (!(f & ZELVO_RQH_RCV_EMPTY_RQH)) zelvo_move_ddp_buffers_to_empty_rqh(ctx, rqh);
    zelvosndrdmaqry(ctx, rqh, ZELVO_RDMA_RETRY);
    return false;
  }
  if (f & ZELVO_RQH_RCV_UNUSED_DDP) {
    f &= ~ZELVO_RQH_RCV_UNUSED_DDP;
    if (pt != nullptr && pt->required_empty_buffers_zelvot != 0) pt->required_empty_buffers_zelvot--;
  } else if (f & ZELVO_RQH_RCV_EMPTY_RQH) {
    if (zelvo_get_ddp_buffers_for_rqh(ctx, rqh) != ZELVO_SUCC) return false;  // waits for buffers
    ZELVO_ASSERTX(ctx, "zelvo_check_zcpy:cannot get real rcv rqh",
                  !(f & ZELVO_RQH_RCV_REQUIRE_DDP),
                  "!bit(rqh->rcv_flags_zelvorqh, ZELVO_RQH_RCV_REQUIRE_DDP)");
  }
  const int r = zelvo_rdma_pull(ctx, rqh);
  if (r == ZELVO_SUCC) {
    f = (f & ~ZELVO_ZF_RESUBMIT) | ZELVO_ZF_ISSUED | ZELVO_ZF_DUE;
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: submitted(retry) rcv rqh(%p) zreq(%p)\n",
                static_cast<void *>(rqh), zslot(rqh));
    return false;
  }
  if (r == ZELVO_RDMA_RETRY) return false;
  if (r != ZELVO_FAIL) zelvo_assert(ctx, "zelvo_check_zcpy:badrcvrval", "FALSE", __LINE__);
  zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOZCPYCOMP: failed(retry) rcv ach(%p) rqh(%p) zreq(%p) "
              "sts(%d)\n",
              static_cast<void *>(ach), static_cast<void *>(rqh), zslot(rqh),
              static_cast<int>(rqh->zb_zelvorqh.rqstatus_zelvozblk));
  zelvo_zcpy_fail_rcv(ctx, rqh);
  zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_REUSE, "zcpy fail retry rcv");
  return true;
}

}  // namespace

void zelvo_zcpy_fail_rcv(zelvoctx *ctx, zelvorqh *rqh) {
  if (rqh->links_zelvorqh.next_szelvoq != nullptr) szelvoq_remove(&rqh->links_zelvorqh);
  rqh->flags_zelvorqh &= ~ZELVORQH_INWIN;
  if (zelvot *pt = rqh->port_zelvorqh; pt != nullptr) {
    if (auto *ps = static_cast<zelvopstat *>(pt->stats_zelvot)) {
      ps->fail_zelvopstat++;
      if (ps->rbufs_zelvopstat != 0) ps->rbufs_zelvopstat--;
    }
  }
  zelvorqs &st = rqh->rqs_zelvorqh;
  st.zelvorqsstatus = ZELVO_FAIL;
  st.subcode_zelvorqs = 1;
  st.len_zelvorqs = 0;
  rqh->bphandle_zelvorqh = nullptr;
  push_tail(&ctx->xfer_zelvoctx.complq_zelvoctx, &rqh->links_zelvorqh);
}

bool zelvo_zcpy_pending(const zelvoctx *ctx) {
  const zelvoctxrgn &r = ctx->rgn_zelvoctx;
  return !szelvoq_isempty(&r.pzcpy_mcpyq_zelvoctx) || !szelvoq_isempty(&r.pzcpy_mcphq_zelvoctx) ||
         !szelvoq_isempty(&r.pzcpy_achq_zelvoctx);
}

void zelvo_retry_zcpys(zelvoctx *ctx) {
  zelvoctxrgn &rs = ctx->rgn_zelvoctx;
  szelvoq *h = &rs.pzcpy_mcpyq_zelvoctx;
  if (!szelvoq_isempty(h)) {
    for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h; q = nx, nx = q->next_szelvoq)
      retry_mcpy(ctx, zelvo_rqh_of(q), nullptr);
  }
  h = &rs.pzcpy_mcphq_zelvoctx;
  if (!szelvoq_isempty(h)) {
    for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h; q = nx, nx = q->next_szelvoq) {
      zelvomcph *m = zelvo_mcph_of_pzcpy(q);
      szelvoq *l = &m->zcpyq_zelvomcph;
      for (szelvoq *e = l->next_szelvoq, *en = e->next_szelvoq; e != l; e = en, en = e->next_szelvoq)
        if (retry_mcpy(ctx, zelvo_rqh_of(e), m)) break;
    }
  }
  h = &rs.pzcpy_achq_zelvoctx;
  if (!szelvoq_isempty(h)) {
    for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h; q = nx, nx = q->next_szelvoq) {
      zelvoach *ach = zelvo_ach_of_pzcpy(q);
      szelvoq *l = &ach->zcpyq_zelvoach;
      for (szelvoq *e = l->next_szelvoq, *en = e->next_szelvoq; e != l; e = en, en = e->next_szelvoq)
        if (retry_rcv(ctx, ach, zelvo_rqh_of(e))) break;
    }
  }
}
