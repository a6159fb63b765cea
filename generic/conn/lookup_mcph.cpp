// Lookups that read memory-copy handles, whose layout the region side
// keeps: the pending connect of a connection number (a connection's or a
// memory-copy handle's) and the memory-copy handle of an acceptor's admin
// number, which transfer reaches through core/conn_hooks.h.
#include "conn/lookup_mcph.h"
#include "core/conn_hooks.h"
#include "core/ctx.h"
#include "core/lookup.h"
#include "core/request_rec.h"
#include "core/assert.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "core/copy_handles.h"

zelvomcph *zelvolookupmcph(zelvoctx *ctx, uint32_t admno, uint32_t sconno) {
  szelvoq *tbl = ctx->rgn_zelvoctx.mcphtbl_zelvoctx;
  if (tbl != nullptr) {
    // The whole bucket is searched: a second match is a broken table.
    szelvoq *h = &tbl[admno % ZELVO_MCPHTBL_BUCKETS];
    if (szelvoq_isempty(h)) return nullptr;
    zelvomcph *found = nullptr;
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
      // The bucket link is the handle's second field, after its list link.
      auto *m = reinterpret_cast<zelvomcph *>(reinterpret_cast<char *>(q) - sizeof(szelvoq));
      if (m->swin_zelvomcph.sconno_zelvoswin != sconno ||
          m->swin_zelvomcph.aadmno_zelvoswin != admno)
        continue;
      if (found != nullptr) {
        zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: zelvolooupmcph: duplicate in hash for sconno %x admno "
                    "%x\n",
                    sconno, admno);
        zelvodmpmcph(ctx, found, 0, 0, 0);
        zelvodmpmcph(ctx, m, 0, 0, 0);
        zelvoidmpctx(ctx, nullptr, 2, 0, 0, 0);
        zelvo_assert(ctx, "zelvolookupmcph: duplicate in hash", "FALSE", __LINE__);
      }
      found = m;
    }
    return found;
  }
  // Without the table: the active handles, then the inactive ones.
  for (unsigned l = 0; l < 2; l++) {
    szelvoq *h = &ctx->rgn_zelvoctx.mcph_zelvoctx[l];
    if (szelvoq_isempty(h)) continue;
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
      auto *m = reinterpret_cast<zelvomcph *>(q);   // the list link comes first
      if (m->swin_zelvomcph.sconno_zelvoswin == sconno) return m;
    }
  }
  return nullptr;
}

zelvorqh *zelvolookupscon(zelvoctx *ctx, uint32_t sconno, uint32_t mcpy) {
  szelvoq *h = &ctx->conn_zelvoctx.conq_zelvoctx;
  if (szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvorqh *rqh = zelvo_rqh_of(q);
    if (mcpy) {
      auto *m = static_cast<zelvomcph *>(rqh->mcph_zelvorqh);
      if (m != nullptr && m->swin_zelvomcph.sconno_zelvoswin == sconno) return rqh;
    } else if (rqh->cnh_zelvorqh != nullptr &&
               rqh->cnh_zelvorqh->win_zelvocnh.sconno_zelvoswin == sconno) {
      return rqh;
    }
  }
  return nullptr;
}
