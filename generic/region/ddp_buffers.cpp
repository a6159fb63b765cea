// DDP buffers of the receives of a zero-copy RPC port move to whoever can
// use them: a receive that waits for a fresh key lends its buffers to an
// empty receive, and an empty receive about to pull again takes the
// buffers of a posted one. Without a partner the request is marked and
// counted on its port, and the next suitable post completes the exchange.
// A port never counts requests waiting for buffers and requests holding
// idle ones at the same time: a waiter is always served before a holder
// would be marked, and the other way round.
#include "core/assert.h"
#include "core/ctx.h"
#include "core/lookup.h"
#include "core/port_rec.h"
#include "core/region_hooks.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "transfer/recv.h"

namespace {

zelvopstat *pstat(zelvot *pt) { return static_cast<zelvopstat *>(pt->stats_zelvot); }

// The buffers that travel together: the DDP buffer and its capacity, and
// the client's value of the receive extension that belongs to it.
void take_buffers(zelvorqh *to, zelvorqh *from) {
  zelvosegfmt &t = to->seg_zelvorqh;
  zelvosegfmt &f = from->seg_zelvorqh;
  t.ddp_zelvosegfmt = f.ddp_zelvosegfmt;
  t.ddplen_zelvosegfmt = f.ddplen_zelvosegfmt;
  t.slot_zelvosegfmt[ZELVOSEGSLOT_DDP].size_zelvosegslot =
      f.slot_zelvosegfmt[ZELVOSEGSLOT_DDP].size_zelvosegslot;
  to->rqs_zelvorqh.cval_zelvorqs = from->rqs_zelvorqh.cval_zelvorqs;
  f.ddp_zelvosegfmt = nullptr;
  f.ddplen_zelvosegfmt = 0;
  f.slot_zelvosegfmt[ZELVOSEGSLOT_DDP].size_zelvosegslot = 0;
  from->rqs_zelvorqh.cval_zelvorqs = 0;
  to->rcv_flags_zelvorqh &= ~ZELVO_RQH_RCV_EMPTY_RQH;
  from->rcv_flags_zelvorqh |= ZELVO_RQH_RCV_EMPTY_RQH;
}

void trace_rqh(zelvoctx *ctx, const char *what, zelvorqh *rqh, zelvot *pt, const char *op,
               int line) {
  zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: %s rcv rqh %p on port %p @ %s:%d flgs: %llx rcv_flags : %llx\n",
              what, static_cast<void *>(rqh), static_cast<void *>(pt), op, line,
              static_cast<unsigned long long>(rqh ? rqh->flags_zelvorqh : 0),
              static_cast<unsigned long long>(rqh ? rqh->rcv_flags_zelvorqh : 0));
}

}  // namespace

int zelvo_get_ddp_buffers_for_rqh(zelvoctx *ctx, zelvorqh *rqh) {
  ZELVO_ASSERTX(ctx, "zelvo_get_ddp_buffers_for_rqh", rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_EMPTY_RQH,
                "bit(rqh->rcv_flags_zelvorqh, ZELVO_RQH_RCV_EMPTY_RQH)");
  zelvot *pt = rqh->port_zelvorqh;
  // A posted receive with buffers, parked ones released first when the
  // port has nothing else to give.
  zelvorqh *donor = zelvo_take_recvrqh(ctx, pt);
  trace_rqh(ctx, "Using", donor, pt, "zelvo_get_ddp_buffers_for_rqh", __LINE__);
  const bool posted = donor != nullptr;
  if (!posted) {
    if (pt->required_empty_buffers_zelvot == 0) {
      if (!(rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_REQUIRE_DDP)) {
        rqh->rcv_flags_zelvorqh |= ZELVO_RQH_RCV_REQUIRE_DDP;
        pt->required_ddp_buffers_zelvot++;
      }
      return ZELVO_RDMA_RETRY;
    }
    donor = zelvo_get_rqh_from_pzcpy(ctx, pt, ZELVO_RQH_RCV_UNUSED_DDP);
    ZELVO_ASSERTX(ctx, "zelvo_get_ddp_buffers_for_rqh", donor != nullptr, "new_rqh");
  }
  take_buffers(rqh, donor);
  if (rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_REQUIRE_DDP) {
    rqh->rcv_flags_zelvorqh &= ~ZELVO_RQH_RCV_REQUIRE_DDP;
    pt->required_ddp_buffers_zelvot--;
  }
  if (!posted) {
    ZELVO_ASSERTX(ctx, "zelvo_get_ddp_buffers_for_rqh",
                  donor->rcv_flags_zelvorqh & ZELVO_RQH_RCV_UNUSED_DDP,
                  "bit(new_rqh->rcv_flags_zelvorqh, ZELVO_RQH_RCV_UNUSED_DDP)");
    donor->rcv_flags_zelvorqh &= ~ZELVO_RQH_RCV_UNUSED_DDP;
    pt->required_empty_buffers_zelvot--;
    return ZELVO_SUCC;
  }
  szelvoq_push_tail(zelvo_ptq(&pt->emptyq_zelvot), &donor->links_zelvorqh);
  pt->nempty_zelvot++;
  if (zelvopstat *ps = pstat(pt)) ps->empty_rbufs_zelvopstat++;
  return ZELVO_SUCC;
}

int zelvo_move_ddp_buffers_to_empty_rqh(zelvoctx *ctx, zelvorqh *rqh) {
  ZELVO_ASSERTX(ctx, "zelvo_move_ddp_buffers_to_empty_rqh",
                !(rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_EMPTY_RQH),
                "!bit(rqh->rcv_flags_zelvorqh, ZELVO_RQH_RCV_EMPTY_RQH)");
  zelvot *pt = rqh->port_zelvorqh;
  zelvorqh *taker = nullptr;
  if (szelvoq *q = szelvoq_pop_head(zelvo_ptq(&pt->emptyq_zelvot))) {
    taker = zelvo_rqh_of(q);
    pt->nempty_zelvot--;
    if (zelvopstat *ps = pstat(pt)) ps->empty_rbufs_zelvopstat--;
    taker->bphandle_zelvorqh = nullptr;
  }
  const bool posted = taker != nullptr;
  if (!posted) {
    if (pt->required_ddp_buffers_zelvot == 0) {
      if (!(rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_UNUSED_DDP)) {
        rqh->rcv_flags_zelvorqh |= ZELVO_RQH_RCV_UNUSED_DDP;
        pt->required_empty_buffers_zelvot++;
      }
      return ZELVO_RDMA_RETRY;
    }
    taker = zelvo_get_rqh_from_pzcpy(ctx, pt, ZELVO_RQH_RCV_REQUIRE_DDP);
    ZELVO_ASSERTX(ctx, "zelvo_move_ddp_buffers_to_empty_rqh", taker != nullptr, "empty_rqh");
  }
  if (rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_UNUSED_DDP) {
    rqh->rcv_flags_zelvorqh &= ~ZELVO_RQH_RCV_UNUSED_DDP;
    pt->required_empty_buffers_zelvot--;
  }
  take_buffers(taker, rqh);
  if (!posted) {
    ZELVO_ASSERTX(ctx, "zelvo_move_ddp_buffers_to_empty_rqh",
                  taker->rcv_flags_zelvorqh & ZELVO_RQH_RCV_REQUIRE_DDP,
                  "bit(empty_rqh->rcv_flags_zelvorqh, ZELVO_RQH_RCV_REQUIRE_DDP)");
    taker->rcv_flags_zelvorqh &= ~ZELVO_RQH_RCV_REQUIRE_DDP;
    pt->required_ddp_buffers_zelvot--;
    return ZELVO_SUCC;
  }
  trace_rqh(ctx, "Queing", rqh, pt, "zelvo_move_ddp_buffers_to_empty_rqh", __LINE__);
  szelvoq_push_tail(zelvo_ptq(&pt->rcvq_zelvot), &taker->links_zelvorqh);
  pt->free_rbufs_zelvot++;
  if (zelvopstat *ps = pstat(pt)) ps->free_rbufs_zelvopstat++;
  return ZELVO_SUCC;
}
