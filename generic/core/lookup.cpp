// Lookups of the admin handlers: connection handles in the connection hash,
// ports, memory-copy handles, pending connects and requests on a list. Each
// returns the object or none and never creates one.
#include "core/ctx.h"
#include "core/lookup.h"
#include "core/connection.h"
#include "region/region_ops.h"
#include "core/request.h"
#include "core/port.h"
#include "core/assert.h"
#include "core/trace.h"
#include "diag/diag.h"

namespace {

szelvoq *bucket(zelvoctx *ctx, uint32_t sconno) {
  return &ctx->conn_zelvoctx.cnlookup_zelvoctx[sconno % ZELVO_CNHASH_BUCKETS];
}

bool on_list(const szelvoq *head, const szelvoq *e) {
  if (szelvoq_isempty(head)) return false;
  for (const szelvoq *q = head->next_szelvoq; q != head; q = q->next_szelvoq)
    if (q == e) return true;
  return false;
}

}  // namespace

zelvocnh *zelvolookupcnh(zelvoctx *ctx, uint32_t sconno) {
  szelvoq *h = bucket(ctx, sconno);
  if (szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvocnh *cnh = zelvo_cnh_of(q);
    if (cnh->win_zelvocnh.sconno_zelvoswin == sconno) return cnh;
  }
  return nullptr;
}

zelvocnh *zelvolookupascn(zelvoctx *ctx, uint32_t sconno, uint32_t admno, uint32_t aconno) {
  szelvoq *h = bucket(ctx, sconno);
  if (szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    const zelvoswin &w = zelvo_cnh_of(q)->win_zelvocnh;
    if (w.sconno_zelvoswin == sconno && w.aadmno_zelvoswin == admno &&
        w.aconno_zelvoswin == aconno)
      return zelvo_cnh_of(q);
  }
  return nullptr;
}

zelvot *zelvolookuppt(zelvoctx *ctx, uint32_t ptno) {
  szelvoq *h = &ctx->conn_zelvoctx.ports_zelvoctx;
  if (szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvot *pt = static_cast<zelvot *>(SZELVOQ_ENTRY(q, zelvotf, links_zelvot));
    if (pt->ptno_zelvot == ptno) return pt;
  }
  return nullptr;
}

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

zelvorqh *zelvofindrqh(szelvoq *head, zelvorqh *rqh) {
  return on_list(head, &rqh->links_zelvorqh) ? rqh : nullptr;
}

void zelvo_cnhash_insert(zelvoctx *ctx, zelvocnh *cnh) {
  szelvoq *h = bucket(ctx, cnh->win_zelvocnh.sconno_zelvoswin);
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, &cnh->links_zelvocnh);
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

bool zelvo_cnh_linked(zelvoctx *ctx, zelvocnh *cnh) {
  szelvoq *h = &ctx->conn_zelvoctx.conq_zelvoctx;
  if (!szelvoq_isempty(h)) {
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq)
      if (zelvo_rqh_of(q)->cnh_zelvorqh == cnh) return true;
  }
  // A hashed handle sits in the bucket of its own sconno; whatever the
  // memory holds, only a pointer match counts.
  return on_list(bucket(ctx, cnh->win_zelvocnh.sconno_zelvoswin), &cnh->links_zelvocnh);
}

bool zelvo_rqh_linked(zelvoctx *ctx, zelvorqh *rqh) {
  return on_list(&ctx->conn_zelvoctx.conq_zelvoctx, &rqh->links_zelvorqh) ||
         on_list(&ctx->xfer_zelvoctx.complq_zelvoctx, &rqh->links_zelvorqh);
}
