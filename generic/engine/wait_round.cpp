// One pass of the wait loop. As the pass begins it runs the pass-start
// services (accept-handle reaping, keep-alive, the interface check and
// heart beats), whose due times bound the pass; it then turns rounds until
// its deadline. Each round runs the checks before the poll (heart-beat
// expiry, early notification, the no-path checks, response expiry, and the
// due times of waiting data and pending connects), whose due times bound
// the poll; hands out a completed request when the caller can take one;
// polls every socket of the context and every external descriptor; then
// runs the serving services in turn: descriptor events, admin receive,
// posts, region and user receives, connect retransmission, the send
// service, zero-copy completions and memory-copy sends; and answers the
// port queries. The services and their order are core's table.
//
// The same pass serves the send path's back-pressure wait: a send whose
// connection has more messages queued than the window lets fly runs, every
// so many sends, an internal pass of no timeout that ends after its polls.
// The sender gets no completion from it (nothing is handed out, a wake or a
// post asked for is kept for the client's next wait); what it does get is
// one round of the serving services, so acknowledgements already waiting
// are read, their credits come back and the send service moves the queue.
// Without it a client that only sends would grow the queue without bound
// between its waits.
#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/service_table.h"
#include "core/wait_hooks.h"
#include "core/whist_rec.h"
#include "conn/control_send.h"
#include "osd/clock.h"
#include "osd/poll.h"
#include "transfer/complete.h"
#include "transfer/wait_services.h"
#include "conn/wait_services.h"
#include "region/wait_services.h"
#include "health/wait_services.h"
#include "engine/wait.h"

namespace {

constexpr uint32_t kTimeoutTrace = 1024;

// A wake or descriptor event the pass was to report while it hands out a
// request waits for the next wait.
int give_keeping_wake(zelvoctx *ctx, const zelvowaitargs &w, zelvorqh *r, bool posted) {
  if (posted) ctx->xfer_zelvoctx.efdwake_zelvoctx |= ZELVO_EFDWAKE_POST;
  return zelvo_wait_give(ctx, w, r, false);
}

void cap(uint64_t *remaining, uint64_t v) { *remaining = std::min(*remaining, v); }

// The time left until due, none when nothing is due.
void cap_due(uint64_t *remaining, uint64_t due, uint64_t now) {
  if (due != UINT64_MAX) cap(remaining, due > now ? due - now : 0);
}

bool nonempty(const szelvoq &h) { return !szelvoq_isempty(&h); }

szelvoq *complq_tail(zelvoctx *ctx) {
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  return szelvoq_isempty(h) ? nullptr : h->prev_szelvoq;
}

// A service whose subsystem says it has nothing to do this round is not
// called: the call would return 1 and lower no due time. A service whose
// work this round is only to lower the due time has it done inline. The
// test is true when the service is done with; services without one are
// always called.
template <zelvosvcfn F>
bool svc_quick(const zelvoctx *, uint64_t, uint64_t *) { return false; }
#define ZELVO_SVC_IDLE(fn, test)                                           \
  template <>                                                              \
  bool svc_quick<fn>(const zelvoctx * c, uint64_t, uint64_t *) { return test(c); }
ZELVO_SVC_IDLE(zelvo_svc_hbexpire, zelvo_svc_hbexpire_idle)
ZELVO_SVC_IDLE(zelvo_svc_earlynfy, zelvo_svc_earlynfy_idle)
ZELVO_SVC_IDLE(zelvo_svc_nopath, zelvo_svc_nopath_idle)
ZELVO_SVC_IDLE(zelvo_svc_hbresp, zelvo_svc_hbresp_idle)
ZELVO_SVC_IDLE(zelvo_svc_condue, zelvo_svc_conq_idle)
ZELVO_SVC_IDLE(zelvo_svc_extfd, zelvo_svc_extfd_idle)
ZELVO_SVC_IDLE(zelvo_svc_post, zelvo_svc_post_idle)
ZELVO_SVC_IDLE(zelvo_svc_rgnrecv, zelvo_svc_rgnrecv_idle)
ZELVO_SVC_IDLE(zelvo_svc_connect, zelvo_svc_conq_idle)
ZELVO_SVC_IDLE(zelvo_svc_zcpy, !zelvo_rdma_wanted)
ZELVO_SVC_IDLE(zelvo_svc_mcpysend, zelvo_svc_mcpy_idle)
#undef ZELVO_SVC_IDLE
template <>
bool svc_quick<zelvo_svc_reap>(const zelvoctx *c, uint64_t now, uint64_t *) {
  return zelvo_svc_reap_idle(c, now);
}
template <>
bool svc_quick<zelvo_svc_keepalive>(const zelvoctx *c, uint64_t now, uint64_t *) {
  return zelvo_svc_keepalive_idle(c, now);
}
template <>
bool svc_quick<zelvo_svc_ifcheck>(const zelvoctx *c, uint64_t now, uint64_t *due) {
  return zelvo_svc_ifcheck_quick(c, now, due);
}
template <>
bool svc_quick<zelvo_svc_mcpydue>(const zelvoctx *c, uint64_t now, uint64_t *due) {
  zelvo_svc_mcpydue_bound(c, now, due);
  return true;
}
template <>
bool svc_quick<zelvo_svc_senddue>(const zelvoctx *c, uint64_t now, uint64_t *due) {
  zelvo_svc_senddue_bound(c, now, due);
  return true;
}

// Runs the services of one phase in the table's order, each lowering *due.
// A failure records the service's history event and ends the pass with 2.
// A post asked for ends the wait with 4; an internal pass (alarm,
// back-pressure) cannot return it to the client and leaves it to the
// client's next wait as a wake. The table is known to the compiler, so
// each phase is its services called one after the other, without a walk
// over the table or a call through a pointer.
template <std::size_t K>
bool run_service(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *due, bool internal,
                 bool *posted) {
  constexpr zelvosvcfn fn = zelvo_waitsvcs[K].service_zelvowaitsvc;
  if (svc_quick<fn>(ctx, now, due)) return true;
  const int r = fn(err, ctx, now, due);
  if (r == ZELVO_FAIL) [[unlikely]] {
    zelvo_whistst_event(ctx, zelvo_waitsvcs[K].failev_zelvowaitsvc);
    return false;
  }
  if (r == ZELVO_POSTED) {
    if (internal)
      ctx->xfer_zelvoctx.efdwake_zelvoctx |= ZELVO_EFDWAKE_POST;
    else
      *posted = true;
  }
  return true;
}

template <uint8_t Phase, std::size_t... I>
int run_services(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *due, bool internal,
                 bool *posted, std::index_sequence<I...>) {
  constexpr std::size_t b = zelvo_waitsvc_begins[Phase];
  const bool ok = (run_service<b + I>(err, ctx, now, due, internal, posted) && ...);
  return ok ? ZELVO_SUCC : ZELVO_FAIL;
}

template <uint8_t Phase>
int run_phase(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *due, bool internal,
              bool *posted) {
  constexpr std::size_t n = zelvo_waitsvc_begins[Phase + 1u] - zelvo_waitsvc_begins[Phase];
  static_assert(n == zelvo_waitsvc_phase(Phase).size());
  return run_services<Phase>(err, ctx, now, due, internal, posted, std::make_index_sequence<n>{});
}

// The poll set's buffer: the context's port array, or a local one.
struct pollbuf {
  szelvot *local[ZELVO_WAIT_LOCAL_POLLSET];
  szelvot **socks;
  uint32_t cap;
};

// The kept set's array; a local one only when none could be made, and
// then the set is built every round.
void pollbuf_init(zelvoctx *ctx, pollbuf *b) {
  b->socks = zelvo_pollset_array(ctx, &b->cap);
  if (b->socks == nullptr) {
    b->socks = b->local;
    b->cap = ZELVO_WAIT_LOCAL_POLLSET;
  }
}

// Every port: bit 0 says no receive is pending; the dropped-data mark is
// cleared for this round's receive.
void mark_ports(zelvoctx *ctx) {
  szelvoq *ph = &ctx->conn_zelvoctx.ports_zelvoctx;
  if (szelvoq_isempty(ph)) return;
  for (szelvoq *q = ph->next_szelvoq; q != ph; q = q->next_szelvoq) {
    zelvot *pt = zelvo_port_of(q);
    if (szelvoq_isempty(&pt->rcvq_zelvot))
      pt->flags_zelvot |= ZELVO_PT_NORCV;
    else
      pt->flags_zelvot &= ~ZELVO_PT_NORCV;
    pt->flags_zelvot &= ~ZELVO_PT_DROPPED;
  }
}

}  // namespace

int zelvoiwait(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t timeout, void *a5,
               uint32_t flags, uint64_t start, uint64_t *end) {
  const zelvowaitargs w{static_cast<zelvot *>(a2), static_cast<zelvorqh **>(a3), flags,
                        static_cast<zelvowaitqry *>(a5)};
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  zelvorqh *want = zelvo_wait_wanted(w);
  // A port and a request together cannot both be waited for.
  if (w.port != nullptr && want != nullptr) return zelvo_wait_refuse(err, "zelvowait5");

  pollbuf pb;
  pollbuf_init(ctx, &pb);
  int result = ZELVO_TIMEDOUT;
  uint32_t qcap = 0;
  if (w.qry != nullptr) {
    qcap = w.qry->count_zelvowaitqry;
    w.qry->count_zelvowaitqry = 0;
  }
  if (want != nullptr && want->cnh_zelvorqh != nullptr && (flags & ZELVO_WAIT_DUMPPEER)) {
    zelvosndmdctx(ctx, want->cnh_zelvorqh);
    return ZELVO_TIMEDOUT;
  }

  // The pass-start services; their due times bound the pass.
  const bool internal = (flags & ZELVO_WAIT_INTERNAL) != 0;
  bool posted = false;
  uint64_t now = start != ZELVO_WAIT_NOW_UNREAD ? start : zelvo_now(ctx);
  const bool inlib = zelvo_call_in_progress(ctx);
  uint64_t passdue = UINT64_MAX;
  if (run_phase<ZELVO_SVC_PASS>(err, ctx, now, &passdue, internal, &posted) == ZELVO_FAIL)
    return ZELVO_FAIL;
  uint64_t period = timeout;
  cap_due(&period, passdue, now);
  // A registration or update that asked for a wake makes this pass one
  // round that returns 4. An internal pass (alarm, back-pressure) cannot
  // return 4 to the client: it leaves the wake, the posted flag and reaped
  // descriptor events to the client's next wait.
  if (!internal && (x.efdwake_zelvoctx & ZELVO_EFDWAKE_POST)) {
    x.efdwake_zelvoctx &= ~ZELVO_EFDWAKE_POST;
    period = 0;
    posted = true;
  }
  uint64_t deadline = now + period;
  ZELVO_ASSERTX(ctx, "zelvowait1", ctx->flags_zelvoctx & ZELVO_INITED,
                "bit(ctx->flags_zelvoctx, ZELVO_INITED)");

  uint32_t polls = 0;
  bool iscdone = false;
  bool reported = false;
  bool extra = false;
  uint64_t served = UINT64_MAX;   // due times the serving services left for the next poll

  x.enterw_zelvoctx = ctx->clk_zelvoctx;
  // The first round takes the pass's reading of the clock: only the
  // pass-start services ran since. Later rounds read it themselves.
  bool fresh = true;
  bool ownread = false;
  for (;;) {
    if (!fresh) now = zelvo_now(ctx);
    ownread = !fresh;
    fresh = false;
    x.roundno_zelvoctx++;
    x.loopc_zelvoctx = ++ctx->clk_zelvoctx;
    x.loopts_zelvoctx = now;
    uint64_t remaining = deadline > now ? deadline - now : 0;
    ZELVO_ASSERTX(ctx, "zelvowait_ticks", remaining <= timeout, "ticks <= timeout");

    // The checks before the poll; their due times bound it.
    uint64_t due = served;
    if (run_phase<ZELVO_SVC_CHECK>(err, ctx, now, &due, internal, &posted) == ZELVO_FAIL)
      return ZELVO_FAIL;
    cap_due(&remaining, due, now);

    // Hand-out.
    bool handout = w.port != nullptr || nonempty(x.complq_zelvoctx);
    if (zelvo_isc_waiting(ctx) && !iscdone) {
      if (w.port == nullptr && (want == nullptr || want->type_zelvorqh == zelvorqtypISC)) {
        remaining = 0;
        iscdone = true;
      }
      handout = true;
    }
    if (handout) {
      if (!(flags & ZELVO_WAIT_INTERNAL) || w.port != nullptr || want != nullptr) {
        if (zelvorqh *r = zelvo_wait_pick(ctx, w)) {
          if (ownread && end != nullptr) *end = x.now_zelvoctx;
          return give_keeping_wake(ctx, w, r, posted);
        }
      } else if (nonempty(x.complq_zelvoctx)) {
        result = ZELVO_SUCC;
        remaining = 0;
        deadline = now;
      }
    }

    // Is there anything to wait for?
    if (want != nullptr) {
      if (!zelvo_wait_on_complq(ctx, want)) {
        if (want->type_zelvorqh == zelvorqtypMUPD && !(want->flags_zelvorqh & ZELVORQH_RPC) &&
            want->mupstate_zelvorqh != ZELVO_MUPD_PENDING)
          return zelvo_wait_refuse(err, "wait_mupdrq");
        if (want->rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS) {
          result = ZELVO_NOTFOUND;
          deadline = now;
          remaining = 0;
        }
      }
    } else if (!zelvorqhpending(ctx, nullptr)) {
      result = ZELVO_NOTFOUND;
      deadline = now;
      remaining = 0;
    }
    if (reported) return ZELVO_TIMEDOUT;

    // Poll.
    const uint32_t n = zelvo_pollset(ctx, pb.socks, pb.cap, pb.socks != pb.local);
    mark_ports(ctx);
    if (w.qry != nullptr) w.qry->count_zelvowaitqry = 0;
    const uint32_t ne = x.nextfds_zelvoctx;
    szelvoq *tail = complq_tail(ctx);
    if (ctx->prm_zelvoctx.dbg_zelvoprmst[ZELVO_DBG_POST_TIMING])
      x.pollus_zelvoctx = szelvo_getmicrosecs();
    const int pr = szelvo_selectex(err, zelvo_osctx(ctx), pb.socks, std::min(n, pb.cap),
                                   static_cast<uint32_t>(remaining), x.efdpt_zelvoctx, ne);
    if (pr == SFAIL) {
      zelvo_whistst_event(ctx, ZELVO_WHEV_POLLFAIL);
      return ZELVO_FAIL;
    }
    if (pr != STIMEDOUT || remaining != 0) now = zelvo_now(ctx);
    x.nselect_zelvoctx++;
    polls++;

    // The serving services, in order.
    served = UINT64_MAX;
    if (run_phase<ZELVO_SVC_SERVE>(err, ctx, now, &served, internal, &posted) == ZELVO_FAIL)
      return ZELVO_FAIL;
    reported = w.qry != nullptr && zelvo_wait_port_queries(ctx, w, qcap);

    // The round is complete.
    x.roundno_zelvoctx++;
    if (inlib) x.clround_zelvoctx = x.roundno_zelvoctx;
    x.rounds_zelvoctx++;
    x.roundtm_zelvoctx = now;

    if (!(flags & ZELVO_WAIT_NOPOSTEND) && !internal && (ctx->flags_zelvoctx & ZELVO_FLG_POSTED)) {
      ctx->flags_zelvoctx &= ~ZELVO_FLG_POSTED;
      return ZELVO_POSTED;
    }
    if (posted) {
      result = ZELVO_POSTED;
      deadline = now;
    }
    if (zelvo_isc_waiting(ctx)) {
      szelvoq *before = complq_tail(ctx);
      zelvo_isc_handover(ctx);
      if (complq_tail(ctx) != before && !internal)
        if (zelvorqh *r = zelvo_wait_pick(ctx, w)) return give_keeping_wake(ctx, w, r, posted);
    }

    if (now < deadline) {
      if ((flags & ZELVO_WAIT_TWOPOLLS) && polls >= 2) break;
      continue;
    }
    // Past the deadline at most one more round runs, to hand out what
    // this round completed; completions that keep arriving for others
    // cannot hold the wait.
    if (complq_tail(ctx) == tail || (flags & ZELVO_WAIT_INTERNAL) || extra) break;
    extra = true;
  }
  if (result == ZELVO_TIMEDOUT && ++x.tmocnt_zelvoctx % kTimeoutTrace == 0)
    zelvo_trace(ctx, ZELVO_TRC_WAIT, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOWAIT: %d timeouts since last completion\n",
                static_cast<int>(x.tmocnt_zelvoctx));
  return result;
}
