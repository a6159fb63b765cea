// Lookups of the admin handlers: connection handles in the connection hash,
// ports and requests on a list. Each returns the object or none and never
// creates one.
#include "core/ctx.h"
#include "core/region.h"
#include "core/lookup.h"
#include "core/connection.h"
#include "core/request_rec.h"
#include "core/port_rec.h"

namespace {

szelvoq *bucket(zelvoctx *ctx, uint32_t sconno) { return zelvo_cnhash_bucket(ctx, sconno); }

bool on_list(const szelvoq *head, const szelvoq *e) {
  if (szelvoq_isempty(head)) return false;
  for (const szelvoq *q = head->next_szelvoq; q != head; q = q->next_szelvoq)
    if (q == e) return true;
  return false;
}

}  // namespace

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

zelvorqh *zelvofindrqh(szelvoq *head, zelvorqh *rqh) {
  return on_list(head, &rqh->links_zelvorqh) ? rqh : nullptr;
}

void zelvo_cnhash_insert(zelvoctx *ctx, zelvocnh *cnh) {
  szelvoq *h = bucket(ctx, cnh->win_zelvocnh.sconno_zelvoswin);
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, &cnh->links_zelvocnh);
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
  if (on_list(&ctx->conn_zelvoctx.conq_zelvoctx, &rqh->links_zelvorqh) ||
      on_list(&ctx->xfer_zelvoctx.complq_zelvoctx, &rqh->links_zelvorqh))
    return true;
  // Region updates armed in a mapped region.
  szelvoq *rh = &ctx->rgn_zelvoctx.rgnst_zelvoctx.rgnq_zelvorgnstate;
  if (szelvoq_isempty(rh)) return false;
  for (szelvoq *q = rh->next_szelvoq; q != rh; q = q->next_szelvoq)
    if (on_list(&zelvo_rgn_of(q)->mupdq_zelvorgn, &rqh->links_zelvorqh)) return true;
  return false;
}
