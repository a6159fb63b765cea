// Interface-status requests: the client queues a request handle, and the
// wait loop completes the first one queued when the working map or an
// early notification changed. The request is the client's only signal of
// monitor events.
#include <cstddef>
#include <cstring>

#include "core/ctx.h"
#include "core/lookup.h"
#include "health/entry.h"
#include "core/request_rec.h"
#include "zelvo_pal.h"

namespace {

bool on_isc_queue(zelvoctx *ctx, const zelvorqh *rqh) {
  szelvoq *h = &ctx->xfer_zelvoctx.iscq_zelvoctx;
  if (szelvoq_isempty(h)) return false;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq)
    if (q == &rqh->links_zelvorqh) return true;
  return false;
}

}  // namespace

int zelvoiqueueisc(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh) {
  // Clearing the header of a handle still on a list would cut that list.
  if (rqh == nullptr || zelvo_rqh_busy(rqh) || zelvo_rqh_linked(ctx, rqh) ||
      on_isc_queue(ctx, rqh)) {
    oserrFillInt(err, "zelvoqueueisc:rqh");
    oserrOtherInfo(err, "interface-status request handle is still in use");
    return ZELVO_FAIL;
  }
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  std::memset(static_cast<void *>(rqh), 0, offsetof(zelvorqhf, zcpy_zelvorqh));
  rqh->type_zelvorqh = zelvorqtypISC;
  rqh->flags_zelvorqh = 0;
  rqh->ctx_zelvorqh = ctx;
  rqh->crtime_zelvorqh = x.now_zelvoctx;
  rqh->crround_zelvorqh = ctx->clk_zelvoctx;
  rqh->serial_zelvorqh = ++x.rqserial_zelvoctx;
  rqh->bphandle_zelvorqh = nullptr;
  std::memset(&rqh->err_zelvorqh, 0, sizeof rqh->err_zelvorqh);
  zelvorqs &s = rqh->rqs_zelvorqh;
  s.type_zelvorqs = zelvorqtypISC;
  s.err_zelvorqs = &rqh->err_zelvorqh;
  s.zelvorqsstatus = ZELVO_INPROGRESS;
  szelvoq *h = &x.iscq_zelvoctx;
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, &rqh->links_zelvorqh);
  return ZELVO_SUCC;
}
