// Endpoint statistics: the client registers a statistics record for a
// peer's end point, named by its endpoint id; connections set up to that
// end point afterwards count into the record. Ids are compared in this
// machine's byte order, whichever order they were written in.
#include <cstring>

#include "core/alloc.h"
#include "core/ctx.h"
#include "core/port_ids.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "conn/endpoint_id.h"
#include "zelvo_pal.h"
#include "core/assert.h"
#include "conn/accept.h"
#include "core/window_rec.h"

namespace {

// A copy of id in this machine's byte order; false when its marker reads
// 0x01020304 in neither order.
bool local_copy(zelvoctx *ctx, const zelvoepid *id, zelvoepid *out) {
  return zelvotransform_int(ctx, const_cast<zelvoepid *>(id), out, sizeof *out,
                            meblordan_convert_zelvoepid, nullptr, 1, 1, 0, __LINE__) == 1;
}

}  // namespace

int zelvoi_collect_epid_stats(zelvooserr *err, zelvoctx *ctx, const zelvoepid *epid,
                              void *stats) {
  zelvoepid id{};
  if (!local_copy(ctx, epid, &id)) {
    oserrFillInt(err, "bad_epid");
    return 2;
  }
  szelvoq *h = &ctx->conn_zelvoctx.epelems_zelvoctx;
  if (!szelvoq_isempty(h)) {
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
      const zelvoepelem *e = SZELVOQ_ENTRY(q, zelvoepelem, links_zelvoepelem);
      if (std::memcmp(&e->epid_zelvoepelem, &id, sizeof id) == 0) {
        oserrFillInt(err, "duplicate_ent");
        return 2;
      }
    }
  }
  if (err != nullptr) err->code_zelvooserr = 0;
  auto *e = static_cast<zelvoepelem *>(
      zelvo_alloci(err, ctx, sizeof(zelvoepelem), ZELVO_ALLOC_ZERO, "zelvomem:epelem:12461", 12461));
  if (e == nullptr) return 2;
  e->epid_zelvoepelem = id;
  e->stats_zelvoepelem = stats;
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, &e->links_zelvoepelem);
  return 1;
}

int zelvoi_epid_compare(zelvoctx *ctx, const zelvoepid *a, const zelvoepid *b) {
  zelvoepid x{}, y{};
  if (!local_copy(ctx, a, &x) || !local_copy(ctx, b, &y)) return 0;
  return std::memcmp(&x, &y, sizeof x) == 0 ? 1 : 0;
}

// Per-endpoint statistics of a connection: the record the client
// registered for the peer's endpoint id, else the context's default.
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
