// The no-path pass and the check of one RPC connection: the peer-liveness
// callback on every pass, the timer check on its schedule (or on every
// pass when only the monitor being off allows it), the liveness of a peer
// process on this node, and the close with its reason.
#include <algorithm>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "conn/disconnect.h"
#include "core/lookup.h"
#include "conn/nopath.h"
#include "transfer/window.h"
#include "core/connection.h"
#include "core/port_rec.h"
#include "diag/diag.h"
#include "core/ctx_health.h"
#include "core/region_hooks.h"
#include "core/rpc.h"
#include "osd/proc.h"
#include "core/clock.h"
#include "core/request_rec.h"
#include "zelvo_pal.h"

namespace {

// The timer check runs after the first query and after every eighth.
constexpr uint32_t kQueryTimerEvery = 8;
constexpr uint32_t kCloseSubcode = 2;

zelvocnh *cnh_of_xmitq(szelvoq *q) {
  return static_cast<zelvocnh *>(SZELVOQ_ENTRY(q, zelvocnhf, xmitq_zelvocnh));
}

bool is_rpc(const zelvocnh *cnh) { return (cnh->flags_zelvocnh & ZELVORPC) != 0; }

// The RPC timeout in force, seconds.
uint64_t rpc_timeout_secs(const zelvoctx *ctx) {
  const zelvoctxant &a = ctx->ant_zelvoctx;
  return (a.aflags_zelvoctx & ANT_OFF) ? a.antoffrpctmo_zelvoctx : a.rpctmo_zelvoctx;
}

// The peer lives on this node when a path to it leaves from a local port
// of the peer's own address.
bool peer_is_local(zelvocnh *cnh) {
  zelvoaggpt *paths = zelvo_aggpt_count(&cnh->paths_zelvocnh) > 0 ? &cnh->paths_zelvocnh
                                                                  : &cnh->admpaths_zelvocnh;
  for (uint32_t i = 0; i < zelvo_aggpt_count(paths); ++i) {
    const szelvot *dest = zelvo_aggpt_os(paths, i);
    if (dest->local_szelvot != nullptr && dest->local_szelvot->ip_szelvot == dest->ip_szelvot)
      return true;
  }
  return false;
}

// Whether the peer's process is known to be gone. A process id of 0 or
// below names no single process and is never signalled: unknown.
bool peer_process_gone(zelvoctx *ctx, const zelvocnh *cnh) {
  const auto pid = static_cast<int32_t>(cnh->peer_zelvocnh.pid_zelvoid);
  if (pid <= 0) return false;
  uint32_t alive = 1;
  return szelvo_alive(zelvo_osctx(ctx), pid, &alive) == SZELVO_SUCC && alive == 0;
}

void record_bits(zelvoctx *ctx, zelvocnh *cnh, uint32_t bits) {
  const uint64_t due = ctx->ant_zelvoctx.nopathnext_zelvoctx;
  cnh->npbits_zelvocnh[0] |= bits;
  if (cnh->npival_zelvocnh == due) {
    cnh->npbits_zelvocnh[1] |= bits;
  } else {
    cnh->npbits_zelvocnh[1] = bits;
    cnh->npival_zelvocnh = due;
  }
  cnh->npbits_zelvocnh[2] = bits;
}

// The request the check watches and how long it has waited.
struct watched {
  bool rpc;
  zelvorpcwatch rw;
  zelvorqh *rqh;
  uint64_t age;
  uint64_t deadline;
};

watched watch(zelvoctx *ctx, zelvocnh *cnh, uint64_t now, uint32_t *bits) {
  watched w{};
  if (zelvorpc_cnh_first(ctx, cnh, &w.rw)) {
    w.rpc = true;
    w.rqh = w.rw.rqh_zelvorpcwatch;
    if (w.rw.start_zelvorpcwatch != 0 && now > w.rw.start_zelvorpcwatch)
      w.age = now - w.rw.start_zelvorpcwatch;
    w.deadline = w.rw.deadline_zelvorpcwatch;
    return w;
  }
  ZELVO_ASSERTX(ctx, "zelvo_check_no_path_cnh0",
                cnh->win_zelvocnh.state_zelvoswin == ZELVOCON_CONN_SENT,
                "cnh->state == ZELVOCON_CONN_SENT");
  ZELVO_ASSERTX(ctx, "zelvo_check_no_path_cnh1", cnh->crqh_zelvocnh != nullptr,
                "cnh->crqh_zelvocnh");
  w.rqh = cnh->crqh_zelvocnh;
  if (now > w.rqh->crtime_zelvorqh) w.age = now - w.rqh->crtime_zelvorqh;
  w.deadline = w.rqh->expt_zelvorqh;
  *bits |= ZELVO_NP_CONNECT;
  return w;
}

// A watched request past its deadline has really timed out: the RPC side
// decides for an RPC; a pending connect has when it started more than
// min(T, 30 s) before the wait loop last completed a round.
bool really_timed_out(zelvoctx *ctx, const watched &w) {
  if (w.rpc) return zelvorpc_check_timeout_real(ctx, w.rw.rpc_zelvorpcwatch) != 0;
  const uint64_t lim = std::min<uint64_t>(rpc_timeout_secs(ctx) * 1000, ZELVO_NP_CONMAX_MS);
  return w.rqh->crtime_zelvorqh + lim < ctx->xfer_zelvoctx.roundtm_zelvoctx;
}

void close_cnh(zelvoctx *ctx, zelvocnh *cnh, uint32_t status, const char *reason, uint64_t now,
               uint32_t *bits) {
  zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_SND, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVORPCNOPATH cnh %p closed. %s rval=%d (curts "
              "%u).\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid),
              static_cast<void *>(cnh), reason, 0, static_cast<uint32_t>(now >> 10));
  zelvooserr err{};
  oserrFillErr(&err, 1, 0, "rpc update timed out", "zelvo_path");
  *bits |= ZELVO_NP_CLOSED;
  zelvocnhcncl(ctx, cnh, status, kCloseSubcode, nullptr, &err);
  if (ctx->zcpyflg_zelvoctx & ZELVO_ZCPY_NPCLOSE) zelvosndmcnc(ctx, cnh);
}

}  // namespace

void zelvo_check_no_path_cnh(zelvoctx *ctx, zelvocnh *cnh, uint64_t event) {
  const bool antoff = (ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF) != 0;
  const bool query = zelvo_peer_query_offered(ctx);
  // With the monitor on, only the callback may judge the peer.
  if (!query && !antoff) return;

  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  cnh->npchk_zelvocnh = now;
  uint32_t bits = antoff ? ZELVO_NP_ANTOFF : 0;
  const watched w = watch(ctx, cnh, now, &bits);

  bool timer = !query;
  bool gone = false;
  if (query) {
    const uint32_t before = cnh->npqry_zelvocnh++;
    if (before % kQueryTimerEvery == 0) {
      bits |= ZELVO_NP_QUERY | ZELVO_NP_QUERYTMR;
      timer = true;
    } else {
      bits |= ZELVO_NP_QUERY;
    }
    if (zelvo_peer_portid_query_int(ctx, &cnh->peer_zelvocnh) == 0) {
      bits |= ZELVO_NP_GONE;
      gone = true;
    } else {
      bits |= ZELVO_NP_ALIVE;
    }
  }

  if (timer) {
    bits |= ZELVO_NP_TIMER;
    zelvo_check_no_path_cnh_dump_check(ctx, cnh, w.rpc ? &w.rw : nullptr, w.rqh, &bits);
    if (now > w.deadline && really_timed_out(ctx, w)) {
      if (!(cnh->dmpnext_zelvocnh > now)) {
        zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: check_no_path_cnh: real timeout rqh %p\n",
                    static_cast<void *>(w.rqh));
        if (w.rpc) zelvodmprpconly(ctx, w.rw.rpc_zelvorpcwatch, "", ZELVO_TRC_ERR, 1);
        zelvodmprqh_int(ctx, w.rqh, "", ZELVO_TRC_ERR, 1);
        bits |= ZELVO_NP_TMOTRC;
      }
      bits |= ZELVO_NP_TIMEDOUT;
      close_cnh(ctx, cnh, ZELVO_TIMEDOUT, "ANT_OFF:TIMER_EXP_CHK", now, &bits);
      record_bits(ctx, cnh, bits);
      return;
    }
  }
  if (gone) {
    close_cnh(ctx, cnh, ZELVO_FAIL, "QUERY_CBK_CHK", now, &bits);
  } else if (peer_is_local(cnh) && peer_process_gone(ctx, cnh)) {
    bits |= ZELVO_NP_NOPROC;
    close_cnh(ctx, cnh, ZELVO_FAIL, "LOCAL_OSPID_CHK", now, &bits);
  } else {
    zelvorpc_cnh_nopath_diag(ctx, cnh, w.rqh, w.age, &bits, event);
  }
  record_bits(ctx, cnh, bits);
}

void zelvo_check_no_path_portid(zelvoctx *ctx) {
  const uint64_t event = ++ctx->clk_zelvoctx;
  ++ctx->xfer_zelvoctx.nopathruns_zelvoctx;
  zelvo_now(ctx);

  // Each walk reads the next element before the check, which may close the
  // connection and take it (or its connect request) off the list.
  szelvoq *h = &ctx->conn_zelvoctx.conq_zelvoctx;
  if (!szelvoq_isempty(h)) {
    for (szelvoq *q = h->next_szelvoq, *next = nullptr; q != h; q = next) {
      next = q->next_szelvoq;
      zelvocnh *cnh = zelvo_rqh_of(q)->cnh_zelvorqh;
      // Memory-copy connects have no connection; their handles come below.
      if (cnh != nullptr && is_rpc(cnh)) zelvo_check_no_path_cnh(ctx, cnh, event);
    }
  }
  for (szelvoq *qh : {&ctx->xfer_zelvoctx.xmitq_zelvoctx, &ctx->xfer_zelvoctx.replyq_zelvoctx}) {
    if (szelvoq_isempty(qh)) continue;
    for (szelvoq *q = qh->next_szelvoq, *next = nullptr; q != qh; q = next) {
      next = q->next_szelvoq;
      zelvocnh *cnh = cnh_of_xmitq(q);
      if (is_rpc(cnh)) zelvo_check_no_path_cnh(ctx, cnh, event);
    }
  }
  // Connecting memory-copy handles, then open ones.
  for (szelvoq *qh : {&ctx->rgn_zelvoctx.mcph_zelvoctx[2], &ctx->rgn_zelvoctx.mcph_zelvoctx[0]}) {
    if (szelvoq_isempty(qh)) continue;
    for (szelvoq *q = qh->next_szelvoq, *next = nullptr; q != qh; q = next) {
      next = q->next_szelvoq;
      // A handle is linked through its first field.
      zelvo_check_no_path_mcph(ctx, reinterpret_cast<zelvomcph *>(q));
    }
  }
}
