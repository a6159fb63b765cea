// RPC records: taken from the context's free list (oldest released first)
// or allocated, and what the send path and the no-path check read of them.
#include <cstring>

#include "core/alloc.h"
#include "core/assert.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/lookup.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "core/rpc.h"
#include "region/entry.h"
#include "region/rpc.h"

zelvorpc *zelvorpc_take(zelvooserr *err, zelvoctx *ctx) {
  if (szelvoq *q = szelvoq_pop_head(&ctx->rgn_zelvoctx.rpcfree_zelvoctx)) {
    zelvorpc *rpc = zelvo_rpc_of(q);
    ZELVO_ASSERTX(ctx, "zelvovrpc2", rpc->status_zelvorpc == ZELVO_RPC_FREE,
                  "rpc->status_zelvorpc == ZELVO_INVALID");
    return rpc;
  }
  zelvo_err_clear(err);
  auto *rpc = static_cast<zelvorpc *>(
      zelvo_alloci(err, ctx, sizeof(zelvorpc), 1, "zelvomem:rpc:14807", 14807));
  if (rpc == nullptr) return nullptr;
  szelvoq_init(&rpc->link_zelvorpc);
  rpc->status_zelvorpc = ZELVO_RPC_FREE;
  return rpc;
}

void zelvorpc_free_all(zelvoctx *ctx) {
  // Records still queued on a connection when the context goes: the
  // client's request ends as cancelled, the record is freed.
  for (szelvoq &b : ctx->conn_zelvoctx.cnlookup_zelvoctx) {
    if (b.next_szelvoq == nullptr || szelvoq_isempty(&b)) continue;
    for (szelvoq *c = b.next_szelvoq; c != &b; c = c->next_szelvoq) {
      szelvoq *rq = &zelvo_cnh_of(c)->rpcq_zelvocnh;
      if (rq->next_szelvoq == nullptr) continue;
      while (szelvoq *q = szelvoq_pop_head(rq)) {
        zelvorpc *rpc = zelvo_rpc_of(q);
        if (zelvorqh *r = rpc->rqh_zelvorpc;
            r != nullptr && r->rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS)
          r->rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
        zelvo_freei(ctx, rpc, "zelvomem:(rpc):3120", 3120);
      }
    }
  }
  szelvoq *h = &ctx->rgn_zelvoctx.rpcfree_zelvoctx;
  while (szelvoq *q = szelvoq_pop_head(h))
    zelvo_freei(ctx, zelvo_rpc_of(q), "zelvomem:(rpc):3120", 3120);
}

bool zelvorpc_rqh_busy(zelvocnh *cnh, const zelvorqh *rqh) {
  szelvoq *h = &cnh->rpcq_zelvocnh;
  if (szelvoq_isempty(h)) return false;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq)
    if (zelvo_rpc_of(q)->rqh_zelvorpc == rqh) return true;
  return false;
}
