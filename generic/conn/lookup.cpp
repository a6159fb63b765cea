// Connection-hash and pending-connect lookups.
#include "core/ctx.h"
#include "conn/lookup.h"
#include "core/connection.h"
#include "region/region_ops.h"
#include "core/request.h"

namespace {

// Insertion and lookup both pick the list here, so a handle's sconno must not change while it is
// hashed, or it would be sought in the wrong bucket.
szelvoq *bucket(zelvoctx *ctx, uint32_t sconno) {
  return &ctx->conn_zelvoctx.cnlookup_zelvoctx[sconno % ZELVO_CNHASH_BUCKETS];
}

// Compares addresses and does not read through e, so e may point to memory that is no longer a
// live element.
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
    // Different numbers can share a bucket, so the full sconno is compared.
    if (cnh->win_zelvocnh.sconno_zelvoswin == sconno) return cnh;
  }
  return nullptr;
}

void zelvo_cnhash_insert(zelvoctx *ctx, zelvocnh *cnh) {
  szelvoq *h = bucket(ctx, cnh->win_zelvocnh.sconno_zelvoswin);
  // Buckets are set up on first use; initialising one again would drop the handles already linked.
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, &cnh->links_zelvocnh);
}

zelvorqh *zelvolookupscon(zelvoctx *ctx, uint32_t sconno, uint32_t mcpy) {
  szelvoq *h = &ctx->conn_zelvoctx.conq_zelvoctx;
  if (szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvorqh *rqh = zelvo_rqh_of(q);
    if (mcpy) {
      // Pending requests without a memory-copy handle are passed over.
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
  // The pending connects are compared by pointer first; the bucket search then reads sconno from
  // cnh, so its memory must still be readable.
  if (!szelvoq_isempty(h)) {
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq)
      if (zelvo_rqh_of(q)->cnh_zelvorqh == cnh) return true;
  }
  // A hashed handle sits in the bucket of its own sconno; whatever the
  // memory holds, only a pointer match counts.
  return on_list(bucket(ctx, cnh->win_zelvocnh.sconno_zelvoswin), &cnh->links_zelvocnh);
}

bool zelvo_rqh_linked(zelvoctx *ctx, zelvorqh *rqh) {
  // One link field serves both lists, so a request can be on just one of them at a time.
  return on_list(&ctx->conn_zelvoctx.conq_zelvoctx, &rqh->links_zelvorqh) ||
         on_list(&ctx->xfer_zelvoctx.complq_zelvoctx, &rqh->links_zelvorqh);
}
