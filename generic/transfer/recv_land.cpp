// The completion run over a port's accept handles that have
// acknowledgements due, and the RDS close-wait finish. The landing of a
// data fragment for an accept handle is in recv_window.cpp, where the
// window landing is in line with it.
#include "core/accept_handle.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "transfer/recv.h"
#include "transfer/window.h"

namespace {

// The accept handle whose ack-list links are q. The handle embeds a window
// and so is not standard layout; the offset is still fixed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
zelvoach *ach_of_ackl(szelvoq *q) { return SZELVOQ_ENTRY(q, zelvoach, ackl_zelvoach); }
#pragma GCC diagnostic pop

}  // namespace

void zelvopstprcrcv1(zelvoctx *ctx, zelvot *pt) {
  szelvoq *h = &pt->ackq_zelvot;
  if (szelvoq_isempty(h)) return;
  zelvopstat *ps = zelvo_pstat(pt);
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvoach *ach = ach_of_ackl(q);
    const uint32_t n = zelvo_window_completions(ctx, &ach->win_zelvoach, ach);
    if (ps != nullptr) {
      ps->succ_zelvopstat += n;
      ps->rbufs_zelvopstat -= n;
    }
  }
}

bool zelvo_rds_finish_due(zelvoctx *ctx, zelvoach *ach, const char **reason) {
  if (!ach->rdsfin_zelvoach) return false;
  ach->rdsfin_zelvoach = 0;
  if (reason != nullptr)
    *reason = ach->clwround_zelvoach == ctx->xfer_zelvoctx.nselect_zelvoctx ? nullptr : "rds finish";
  return true;
}
