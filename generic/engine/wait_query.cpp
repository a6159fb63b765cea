// Port queries of the wait, at the end of each round. Kind 24 reports what
// receives each port needs and hands back every queued empty receive;
// kind 20 reports the ports that dropped data for lack of a receive, which
// ends the wait at the next round.
#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/lookup.h"
#include "engine/wait.h"

namespace {

// An empty receive leaves its port's queue and goes to the completion
// list as cancelled, marked as handed back by a query.
void hand_back_empty(zelvoctx *ctx, zelvot *pt) {
  szelvoq *cq = &ctx->xfer_zelvoctx.complq_zelvoctx;
  if (cq->next_szelvoq == nullptr) szelvoq_init(cq);
  while (szelvoq *q = szelvoq_pop_head(&pt->emptyq_zelvot)) {
    zelvorqh *r = zelvo_rqh_of(q);
    if (pt->nempty_zelvot) pt->nempty_zelvot--;
    auto *st = static_cast<zelvopstat *>(pt->stats_zelvot);
    if (st != nullptr && st->empty_rbufs_zelvopstat) st->empty_rbufs_zelvopstat--;
    r->bphandle_zelvorqh = nullptr;
    r->rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
    r->rqs_zelvorqh.subcode_zelvorqs = 0;
    r->rqs_zelvorqh.zelvorqsflg |= ZELVO_RQS_EMPTYBACK;
    szelvoq_push_tail(cq, &r->links_zelvorqh);
  }
}

uint32_t needs(zelvoctx *ctx, zelvowaitptrec *recs, uint32_t cap) {
  if (recs != nullptr && cap != 0) std::memset(recs, 0, sizeof(*recs) * cap);
  uint32_t n = 0;
  szelvoq *ph = &ctx->conn_zelvoctx.ports_zelvoctx;
  for (szelvoq *q = ph->next_szelvoq; q != ph; q = q->next_szelvoq) {
    zelvot *pt = zelvo_port_of(q);
    ZELVO_ASSERTX(ctx, "zelvowait_needs",
                  !(pt->required_empty_buffers_zelvot && pt->required_ddp_buffers_zelvot),
                  "!(required_empty_buffers && required_ddp_buffers)");
    uint32_t need = 0, count = 0;
    bool drop = false;
    if (pt->required_empty_buffers_zelvot) {
      need = ZELVO_WAITQRY_NEED_EMPTY;
      count = pt->required_empty_buffers_zelvot;
    } else if (pt->required_ddp_buffers_zelvot) {
      need = ZELVO_WAITQRY_NEED_BUFS;
      count = pt->required_ddp_buffers_zelvot;
    } else if (pt->flags_zelvot & ZELVO_PT_DROPPED) {
      need = ZELVO_WAITQRY_NEED_BUFS;
      count = 1;
      drop = true;
    }
    if (need != 0 && recs != nullptr && n < cap) {
      if (drop) pt->flags_zelvot &= ~ZELVO_PT_DROPPED;
      recs[n++] = zelvowaitptrec{pt, need, count};
    }
    if (!szelvoq_isempty(&pt->emptyq_zelvot)) hand_back_empty(ctx, pt);
  }
  return n;
}

uint32_t dropped(zelvoctx *ctx, zelvot **ports, uint32_t cap) {
  uint32_t n = 0;
  szelvoq *ph = &ctx->conn_zelvoctx.ports_zelvoctx;
  for (szelvoq *q = ph->next_szelvoq; q != ph && ports != nullptr && n < cap; q = q->next_szelvoq) {
    zelvot *pt = zelvo_port_of(q);
    if (!(pt->flags_zelvot & ZELVO_PT_DROPPED)) continue;
    pt->flags_zelvot &= ~ZELVO_PT_DROPPED;
    ports[n++] = pt;
  }
  return n;
}

}  // namespace

bool zelvo_wait_port_queries(zelvoctx *ctx, const zelvowaitargs &w, uint32_t capacity) {
  zelvowaitqry *qry = w.qry;
  if (qry == nullptr || szelvoq_isempty(&ctx->conn_zelvoctx.ports_zelvoctx)) return false;
  if ((w.flags & ZELVO_WAIT_QNEEDS) && qry->kind_zelvowaitqry == ZELVO_WAITQRY_NEEDS) {
    qry->count_zelvowaitqry =
        needs(ctx, static_cast<zelvowaitptrec *>(qry->arr_zelvowaitqry), capacity);
  }
  if ((w.flags & ZELVO_WAIT_QDROPPED) && qry->kind_zelvowaitqry == ZELVO_WAITQRY_DROPPED) {
    qry->count_zelvowaitqry = dropped(ctx, static_cast<zelvot **>(qry->arr_zelvowaitqry), capacity);
    return qry->count_zelvowaitqry != 0;
  }
  return false;
}
