// The expiry sweep: UP stations whose expiry has come are marked down,
// except the context's own stations, which never expire.
#include "core/assert.h"
#include "core/ctx.h"
#include "health/station_entry.h"

namespace {

bool own_station(const zelvoctx *ctx, uint32_t nsmid) {
  const zelvoaggpt &own = ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  for (uint32_t i = 0; i < zelvo_aggpt_count(&own); ++i)
    if (own.pt_zelvoaggpt[i].nsmid_zelvoaggmem == nsmid) return true;
  return false;
}

}  // namespace

void zelvo_check_for_heart_beat_expire(zelvoctx *ctx) {
  auto *mcb = static_cast<zelvomcb *>(ctx->ant_zelvoctx.mcb_zelvoctx);
  if (mcb == nullptr) return;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  szelvoq *head = &mcb->up_zelvomcb;
  // The successor is taken first: a station marked down moves to the other list.
  for (szelvoq *q = head->next_szelvoq, *nx = nullptr; q != head; q = nx) {
    nx = q->next_szelvoq;
    zelvomcbe *e = SZELVOQ_ENTRY(q, zelvomcbe, link_zelvomcbe);
    if (own_station(ctx, e->nsmid_zelvomcbe)) {
      if (e->status_zelvomcbe != ZELVO_STATUS_UP)
        zelvo_assert(ctx, "zelvo_check_for_heart_beat_expire0",
                     "mcbe->status_zelvomcbe == ZELVO_STATUS_UP", __LINE__);
      continue;
    }
    if (e->expiry_zelvomcbe <= now) zelvo_markdown_mcbe(ctx, e, "ZELVOHEARTBEATEXP");
  }
}
