// Finding the memory-copy connect handle of a buffer id, and parking idle
// handles. One handle serves every copy into one region of one owner: it
// is named by the owner's admin number and process id, the region id and
// the addresses of the region's port. A parked (inactive) handle found
// again is made active; once enough handles are parked, the oldest one
// without zero-copy work is closed at each parking.
#include <cstring>

#include "core/assert.h"
#include "core/alloc.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "core/region_hooks.h"
#include "region/handles.h"

namespace {

bool matches(const zelvoctx *ctx, const zelvomcph *m, const zelvobid *bid) {
  return m->rgnno_zelvomcph == bid->rgnno_zelvobid &&
         m->swin_zelvomcph.aadmno_zelvoswin == bid->admno_zelvobid &&
         m->swin_zelvomcph.peerpid_zelvoswin == bid->crepid_zelvobid &&
         zelvo_mcph_bid_match_full(ctx, m, bid);
}

}  // namespace

void zelvo_mcph_reactivate(zelvoctx *ctx, zelvomcph *m) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  m->flags_zelvomcph &= static_cast<uint8_t>(~ZELVOMCPH_INACTIVE);
  if (r.mcph_inactive_cnt_zelvoctx != 0) r.mcph_inactive_cnt_zelvoctx--;
  szelvoq_remove(&m->links_zelvomcph);
  szelvoq_push_tail(&r.mcph_zelvoctx[ZELVO_MCPHQ_ACTIVE], &m->links_zelvomcph);
}

bool zelvo_mcph_bid_match_full(const zelvoctx *, const zelvomcph *m, const zelvobid *bid) {
  const zelvoaggpid &a = m->admpid_zelvomcph;
  const zelvoaggpid &b = bid->aggpid_zelvobid;
  return (a.ptcnt_zelvoaggpid & 0x7u) == (b.ptcnt_zelvoaggpid & 0x7u) &&
         std::memcmp(a.ip_zelvoaggpid, b.ip_zelvoaggpid, sizeof a.ip_zelvoaggpid) == 0;
}

zelvomcph *zelvo_lookup_mcph(zelvoctx *ctx, const zelvobid *bid) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  if (szelvoq *tbl = r.mcphtbl_zelvoctx) {
    szelvoq *h = &tbl[bid->admno_zelvobid % ZELVO_MCPHTBL_BUCKETS];
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
      zelvomcph *m = zelvo_mcph_of_hash(q);
      if (!matches(ctx, m, bid)) continue;
      if (m->flags_zelvomcph & ZELVOMCPH_INACTIVE) zelvo_mcph_reactivate(ctx, m);
      return m;
    }
    return nullptr;
  }
  for (unsigned l : {ZELVO_MCPHQ_ACTIVE, ZELVO_MCPHQ_INACTIVE, ZELVO_MCPHQ_PENDING}) {
    szelvoq *h = &r.mcph_zelvoctx[l];
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
      zelvomcph *m = zelvo_mcph_of_links(q);
      if (!matches(ctx, m, bid)) continue;
      if (l == ZELVO_MCPHQ_INACTIVE) {
        if (!(m->flags_zelvomcph & ZELVOMCPH_INACTIVE)) {
          zelvodmpmcph(ctx, m, 0, 0, 0);
          zelvo_assert(ctx, "zelvo_lookup_mcph:!inactive",
                       "bit(mcph->flags_zelvomcph, ZELVOMCPH_INACTIVE)", __LINE__);
        }
        zelvo_mcph_reactivate(ctx, m);
      }
      return m;
    }
  }
  return nullptr;
}

void zelvo_check_mcph_cleanup(zelvoctx *ctx) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  if (r.mcph_thresh_zelvoctx == 0 || r.mcph_thresh_zelvoctx > r.mcph_inactive_cnt_zelvoctx) return;
  szelvoq *h = &r.mcph_zelvoctx[ZELVO_MCPHQ_INACTIVE];
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvomcph *m = zelvo_mcph_of_links(q);
    if (m->flags_zelvomcph & ZELVOMCPH_ON_PZCPY_LIST) continue;
    zelvo_trace(ctx, ZELVO_TRC_MCPY, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_check_mcph_cleanup: closing mcph %p (inactive %u)\n",
                static_cast<void *>(m), r.mcph_inactive_cnt_zelvoctx);
    zelvo_close_mcph(ctx, m);
    return;
  }
}
