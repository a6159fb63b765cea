// Per-endpoint statistics of a connection: the record the client
// registered for the peer's endpoint id, else the context's default.
#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "conn/accept.h"
#include "core/port_ids.h"
#include "core/window_rec.h"

void zelvo_set_ep_stats_ptr(zelvoctx *ctx, const zelvoepid *epid, zelvoswin *win) {
  szelvoq *h = &ctx->conn_zelvoctx.epelems_zelvoctx;
  if (szelvoq_isempty(h)) return;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvoepelem *e = SZELVOQ_ENTRY(q, zelvoepelem, links_zelvoepelem);
    if (std::memcmp(&e->epid_zelvoepelem, epid, sizeof *epid) != 0) continue;
    ZELVO_ASSERTX(ctx, "zelvo_set_ep_stats_ptr0", e->stats_zelvoepelem, "epe->stats_zelvoepelem");
    win->estat_zelvoswin = e->stats_zelvoepelem;
    return;
  }
}
