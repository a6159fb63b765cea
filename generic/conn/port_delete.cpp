// Port deletion: the port leaves the context at once; its acknowledgement
// list is dropped, its posted and empty receives end as cancelled (none is
// handed out by a wait), its kept accept handles are freed, its requests
// leave the completion list, every accept handle it owns is closed, and its
// sockets are closed.
#include "core/alloc.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "core/accept_handle.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "conn/accept_close.h"
#include "conn/aggport.h"
#include "core/lookup.h"
#include "conn/port.h"
#include "transfer/complete.h"
#include "core/clock.h"
#include "transfer/window.h"

namespace {

zelvopstat *stats_of(zelvot *pt) { return static_cast<zelvopstat *>(pt->stats_zelvot); }

void drop_acks(zelvot *pt) {
  while (szelvoq *q = szelvoq_pop_head(&pt->ackq_zelvot))
    zelvo_ach_of_ack(q)->onackl_zelvoach = 0;
}

// Every receive of a queue ends as cancelled (zelvorqhcomplete lowers the
// port's request count and queues none of them).
void cancel_queue(zelvoctx *ctx, zelvot *pt, szelvoq *h, uint32_t *len, uint64_t *column) {
  zelvopstat *st = stats_of(pt);
  while (!szelvoq_isempty(h)) {
    zelvorqh *r = zelvo_rqh_of(h->next_szelvoq);
    zelvorqhcomplete(ctx, r, ZELVO_CANCELED, 0, 1);
    st->cncl_zelvopstat++;
    if (*len) --*len;
    if (*column) --*column;
  }
}

void free_kept_handles(zelvoctx *ctx, zelvot *pt) {
  while (szelvoq *q = szelvoq_pop_head(&pt->freeach_zelvot)) {
    auto *ach = zelvo_ach_of_link(q);
    ZELVO_ASSERTX(ctx, "zelvopdel2", !ach->onpbundle_zelvoach, "ach->onpbundle_zelvoach == FALSE");
    if (pt->nfreeach_zelvot) pt->nfreeach_zelvot--;
    zelvo_freei(ctx, ach, "zelvomem:(ach):12906", 12906);
  }
}

// Requests of this port already completed never reach a wait.
void withdraw_completions(zelvoctx *ctx, zelvot *pt) {
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  if (szelvoq_isempty(h)) return;
  for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h; q = nx, nx = q->next_szelvoq) {
    zelvorqh *r = zelvo_rqh_of(q);
    if (r->port_zelvorqh != pt) continue;
    ZELVO_ASSERTX(ctx, "zelvopdel20", pt->nreqs_zelvot, "rqh->port_zelvorqh->nreqs_zelvot");
    pt->nreqs_zelvot--;
    zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: Return rcv rqh %p from port %p @ %s:%d flags : %llx\n",
                static_cast<void *>(r), static_cast<void *>(pt), "zelvoipdel", __LINE__,
                static_cast<unsigned long long>(r->rcv_flags_zelvorqh));
    stats_of(pt)->cncl_zelvopstat++;
    szelvoq_remove(q);
  }
}

void close_handles(zelvoctx *ctx, zelvot *pt) {
  auto *tbl = static_cast<szelvoq *>(ctx->conn_zelvoctx.achtbl_zelvoctx);
  ZELVO_ASSERTX(ctx, "zelvopdel1", tbl != nullptr, "(ctx->ach_zelvoctx != (zelvoq *) NULL)");
  for (unsigned b = 0; b < ZELVO_ACHTBL_BUCKETS; ++b) {
    szelvoq *h = &tbl[b];
    if (szelvoq_isempty(h)) continue;
    for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h;
         q = nx, nx = q->next_szelvoq) {
      auto *ach = zelvo_ach_of_link(q);
      if (ach->port_zelvoach != pt) continue;
      zelvo_trace(ctx, ZELVO_TRC_RCV | ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: \tpdel free ach %p (%d <- %d) accono 0x%x\n",
                  static_cast<void *>(ach), static_cast<int>(zelvo_ospid(ctx)),
                  static_cast<int>(ach->win_zelvoach.peerpid_zelvoswin),
                  ach->win_zelvoach.aconno_zelvoswin);
      zelvocloseach(ctx, ach, ZELVO_ACH_CLOSE_FREE, nullptr);
    }
  }
}

}  // namespace

int zelvoipdel(zelvooserr *err, zelvoctx *ctx, zelvot *port, void *, uint32_t) {
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVOPDEL port 0x%0lx\n",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(port)));
  zelvoctxconn &c = ctx->conn_zelvoctx;
  szelvoq_remove(&port->links_zelvot);
  zelvo_pollset_changed(ctx);
  if (c.npt_zelvoctx) c.npt_zelvoctx--;
  port->ctx_zelvot = nullptr;  // no longer open: receives and a second deletion are refused

  drop_acks(port);
  zelvopstat *st = stats_of(port);
  cancel_queue(ctx, port, &port->rcvq_zelvot, &port->free_rbufs_zelvot, &st->free_rbufs_zelvopstat);
  cancel_queue(ctx, port, &port->emptyq_zelvot, &port->nempty_zelvot, &st->empty_rbufs_zelvopstat);
  free_kept_handles(ctx, port);
  withdraw_completions(ctx, port);
  close_handles(ctx, port);
  if (port->hashtbl != nullptr) {
    zelvo_freei(ctx, port->hashtbl, "zelvomem:(hashtbl):12968", 12968);
    port->hashtbl = nullptr;
  }
  const int closed = zelvo_deleteport(err, ctx, &port->addr_zelvot);
  st->dtime_zelvopstat = zelvo_now(ctx);
  return closed == 1 ? 1 : 2;
}
