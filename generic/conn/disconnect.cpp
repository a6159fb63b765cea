// The client's disconnect: cancels an open connection silently, tells the
// RPC side and the peer, and withdraws the connection's completed requests
// from the completion list so that no later wait hands them out.
#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "conn/disconnect.h"
#include "core/lookup.h"
#include "transfer/window.h"
#include "core/accept_handle.h"
#include "core/connection.h"
#include "core/port_rec.h"
#include "core/stats_conn.h"
#include "core/region_hooks.h"
#include "core/request_rec.h"
#include "zelvo_pal.h"

namespace {

// Checks that a completed request of the connection may be withdrawn: a
// finished connect request of either kind of connection; else completed
// sends on a plain connection, completed RPC region updates on an RPC one.
void check_withdrawn(zelvoctx *ctx, const zelvorqh *rq, bool rpc) {
  if (rq->type_zelvorqh == zelvorqtypCON) return;
  const uint32_t st = rq->rqs_zelvorqh.zelvorqsstatus;
  if (!rpc) {
    ZELVO_ASSERTX(ctx, "zelvodis9", rq->type_zelvorqh == zelvorqtypSND,
                  "rqh->type_zelvorqh == zelvorqtypSND");
    ZELVO_ASSERTX(ctx, "zelvodis10", st == ZELVO_SUCC || st == ZELVO_FAIL,
                  "rqstatus == ZELVO_SUCC || rqstatus == ZELVO_FAIL");
    return;
  }
  ZELVO_ASSERTX(ctx, "zelvodis11",
                rq->type_zelvorqh == zelvorqtypMUPD && (rq->flags_zelvorqh & ZELVORQH_RPC) != 0,
                "rqh->type_zelvorqh == zelvorqtypMUPD && bit(rqh->flags_zelvorqh, ZELVORQH_RPC)");
  ZELVO_ASSERTX(ctx, "zelvodis12", st == ZELVO_SUCC || st == ZELVO_FAIL || st == ZELVO_TIMEDOUT,
                "rqstatus == ZELVO_SUCC || rqstatus == ZELVO_FAIL || rqstatus == ZELVO_TIMEDOUT");
}

// Takes the connection's requests off the completion list; returns how many.
uint32_t withdraw_completed(zelvoctx *ctx, zelvocnh *cnh) {
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  if (szelvoq_isempty(h)) return 0;
  const bool rpc = (cnh->flags_zelvocnh & ZELVORPC) != 0;
  uint32_t n = 0;
  for (szelvoq *q = h->next_szelvoq, *next = nullptr; q != h; q = next) {
    next = q->next_szelvoq;
    zelvorqh *rq = zelvo_rqh_of(q);
    if (rq->cnh_zelvorqh != cnh) continue;
    check_withdrawn(ctx, rq, rpc);
    szelvoq_remove(q);
    ++n;
  }
  return n;
}

}  // namespace

int zelvoidis(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, void *, uint32_t) {
  const uint8_t state = cnh != nullptr ? cnh->win_zelvocnh.state_zelvoswin : 0;
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVODIS: cnh %p\n",
              static_cast<int>(zelvo_ospid(ctx)),
              cnh != nullptr ? static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid) : 0,
              static_cast<void *>(cnh));
  if (state != ZELVOCON_OPEN && state != ZELVOCON_CLOSED) {
    if (err != nullptr) oserrFillInt(err, state == ZELVOCON_CONN_SENT ? "dis7" : "dis8");
    return ZELVO_FAIL;
  }

  const uint64_t event = ++ctx->clk_zelvoctx;
  if (cnh->pbach_zelvocnh != nullptr) {
    cnh->pbach_zelvocnh->pbcnh_zelvoach = nullptr;
    cnh->pbach_zelvocnh = nullptr;
  }
  if (state == ZELVOCON_OPEN) {
    zelvocnhcncl(ctx, cnh, ZELVO_CANCELED, 0, nullptr, nullptr);
  } else {
    zelvo_trace(ctx, ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVODIS: cnh %p already closed\n",
                static_cast<int>(zelvo_ospid(ctx)),
                static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid), static_cast<void *>(cnh));
  }
  zelvorpc_handle_dis(ctx, cnh, event);
  zelvosndmcnc(ctx, cnh);

  const uint32_t withdrawn = withdraw_completed(ctx, cnh);
  if (zelvocstat *cs = cnh->cstat_zelvocnh; cs != nullptr) {
    cs->num_cncl_zelvocstat = static_cast<uint16_t>(cs->num_cncl_zelvocstat + withdrawn);
    std::memset(cs->state_zelvocstat, 0, sizeof cs->state_zelvocstat);
    std::memcpy(cs->state_zelvocstat, "CLOSED", 6);
    cs->xmit_q_zelvocstat = 0;
    cs->xmit_q_hwm_zelvocstat = 0;
    cs->on_wire_zelvocstat = 0;
  }
  return ZELVO_SUCC;
}
