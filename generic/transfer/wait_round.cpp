// One pass of the wait loop. On entry the pass runs the periodic work whose
// time has come (accept-handle reaping, keep-alive, the interface check
// and heart beats); it then turns rounds until its deadline. Each round
// runs the due health and no-path checks, hands out a completed request
// when the caller can take one, polls every socket of the context and
// every external descriptor, and then calls the service of each mechanism
// in turn: admin receive, posts, region and user receives, connect
// retransmission, the send service, zero-copy completions, memory-copy
// sends and the port queries. Services that keep timers report when they
// are next due, and those times bound the poll.
#include <algorithm>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "core/connection.h"
#include "core/ctx_health.h"
#include "core/port.h"
#include "core/request.h"
#include "core/whist.h"
#include "conn/admin.h"
#include "conn/connect_request.h"
#include "conn/nopath.h"
#include "conn/reap.h"
#include "health/monitor.h"
#include "osd/clock.h"
#include "osd/poll.h"
#include "region/region_ops.h"
#include "transfer/complete.h"
#include "transfer/extfd.h"
#include "transfer/post.h"
#include "transfer/transfer.h"
#include "transfer/wait.h"
#include "transfer/whist.h"

namespace {

constexpr uint32_t kTrcWait = 0x200000;
constexpr uint32_t kTrcErr = 0x2000000;
constexpr uint32_t kTimeoutTrace = 1024;
constexpr uint64_t kDataCap = 16;
constexpr uint64_t kEarlyCap = 100;
constexpr uint64_t kIfRetry = 1000;
constexpr uint64_t kReapRetry = 60000;
constexpr uint32_t kAntEarly = ZELVO_ANT_MASTER | ZELVO_ANTF_EARLYNFY;

constexpr uint32_t kWake = 0x1;  // efdwake_zelvoctx

// A wake or descriptor event the pass was to report while it hands out a
// request waits for the next wait.
int give_keeping_wake(zelvoctx *ctx, const zelvowaitargs &w, zelvorqh *r, bool posted) {
  if (posted) ctx->xfer_zelvoctx.efdwake_zelvoctx |= kWake;
  return zelvo_wait_give(ctx, w, r, false);
}

void cap(uint64_t *remaining, uint64_t v) { *remaining = std::min(*remaining, v); }

bool nonempty(const szelvoq &h) { return !szelvoq_isempty(&h); }

szelvoq *complq_tail(zelvoctx *ctx) {
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  return szelvoq_isempty(h) ? nullptr : h->prev_szelvoq;
}

bool rdma_pending(const zelvoctx *ctx) {
  const zelvoctxrgn &r = ctx->rgn_zelvoctx;
  return nonempty(r.pzcpy_mcpyq_zelvoctx) || nonempty(r.pzcpy_mcphq_zelvoctx) ||
         nonempty(r.pzcpy_achq_zelvoctx);
}

// Interface checks and heart beats run for a context made with init flag
// 0x2 and for the monitor's master, inside a client call.
bool ifcheck_on(const zelvoctx *ctx, bool inlib) {
  return inlib && ctx->prm_zelvoctx.ifdetect_zelvoprmst != 0 &&
         ((ctx->flags_zelvoctx & ZELVO_FLG_BIGSND) ||
          (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER));
}

void reaping(zelvoctx *ctx, uint64_t now) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const uint32_t minutes = ctx->prm_zelvoctx.achreap_zelvoprmst;
  if (minutes == 0 || c.achtbl_zelvoctx == nullptr) return;
  if (now >= c.nextreap_zelvoctx) {
    c.nextreap_zelvoctx = now + uint64_t{minutes} * 60000;
    ctx->flags_zelvoctx &= ~ZELVO_FLG_FASTREAP;
    zelvoreapach(ctx, 0);
    if (x.reapcut_zelvoctx) c.nextreap_zelvoctx = now + kReapRetry;
  } else if (!x.reapcut_zelvoctx && (ctx->flags_zelvoctx & ZELVO_FLG_FASTREAP) &&
             ctx->svc_zelvoctx.reconfig_zelvoclientsvc != nullptr) {
    ctx->flags_zelvoctx &= ~ZELVO_FLG_FASTREAP;
    const uint32_t before = c.ach_count_zelvoctx;
    zelvoreapach(ctx, 1);
    if (c.ach_count_zelvoctx < before)
      zelvo_trace(ctx, kTrcErr, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: fast reaped %d handles (count: %d)\n",
                  static_cast<int>(before - c.ach_count_zelvoctx),
                  static_cast<int>(c.ach_count_zelvoctx));
  }
}

// Caps of the health checks before the poll: early notification (master),
// no-path service, heart-beat response expiry (master).
void health_caps(zelvoctx *ctx, uint64_t now, bool ifon, uint64_t *remaining) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const uint32_t af = ctx->ant_zelvoctx.aflags_zelvoctx;
  if ((af & kAntEarly) == kAntEarly) {
    const uint64_t ref = x.lastearly_zelvoctx != 0 ? x.lastearly_zelvoctx : x.lastwait_zelvoctx;
    const uint64_t since = now > ref ? now - ref : 0;
    if (since >= kEarlyCap) {
      if (!zelvo_isc_pending(ctx)) {
        zelvo_check_early_nfy_hb_miss(ctx);
        x.lastearly_zelvoctx = now;
        cap(remaining, kEarlyCap);
      }
    } else {
      cap(remaining, kEarlyCap - since);
    }
  }
  uint64_t due = UINT64_MAX;
  zelvo_nopath_service(ctx, now, &due);
  if (due != UINT64_MAX) cap(remaining, due > now ? due - now : 0);
  if ((af & ZELVO_ANT_MASTER) && ifon) {
    uint64_t exp = UINT64_MAX;
    zelvo_check_for_heart_beat_response_expire(ctx, &exp);
    if (exp != UINT64_MAX) cap(remaining, exp > now ? exp - now : 0);
  }
}

// The poll set's buffer: the context's port array, or a local one.
struct pollbuf {
  szelvot *local[ZELVO_WAIT_LOCAL_POLLSET];
  szelvot **socks;
  uint32_t cap;
};

void pollbuf_init(zelvoctx *ctx, pollbuf *b) {
  if (ctx->conn_zelvoctx.ptarr_zelvoctx != nullptr) {
    b->socks = static_cast<szelvot **>(ctx->conn_zelvoctx.ptarr_zelvoctx);
    b->cap = zelvo_ptarr_entries(ctx->net_zelvoctx.nusedif_zelvoctxnet);
  } else {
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
               uint32_t flags) {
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

  // Per-call work.
  const uint64_t ifper = uint64_t{ctx->prm_zelvoctx.ifdetect_zelvoprmst} * 1000;
  uint64_t period = ifper != 0 ? std::min<uint64_t>(ifper, timeout) : timeout;
  uint64_t now = zelvo_now(ctx);
  const bool inlib = zelvo_call_in_progress(ctx);
  if (inlib) reaping(ctx, now);
  // Keep-alive: first due one interval after creation.
  if (x.kanext_zelvoctx == 0) x.kanext_zelvoctx = ctx->crtime_zelvoctx + ZELVO_KEEPALIVE_MS;
  if (ctx->conn_zelvoctx.kalive_zelvoctx[0] != 0 && now >= x.kanext_zelvoctx) {
    x.kanext_zelvoctx = now + ZELVO_KEEPALIVE_MS;
    zelvo_keep_alive(ctx);
  }
  const bool ifon = ifcheck_on(ctx, inlib);
  const bool master = (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER) != 0;
  bool hbsent = false;
  if (ifon) {
    if (x.nextifchk_zelvoctx > now) {
      if (master) period = std::min(period, x.nextifchk_zelvoctx - now);
    } else {
      uint32_t &af = ctx->ant_zelvoctx.aflags_zelvoctx;
      af &= ~ZELVO_ANTF_IFPROB;
      zelvo_detect_interface_problems(ctx);
      x.nextifchk_zelvoctx = now + ifper;
      if ((af & ZELVO_ANTF_IFPROB) && now + kIfRetry < x.nextifchk_zelvoctx)
        x.nextifchk_zelvoctx = now + kIfRetry;
      if (master) {
        zelvo_send_heart_beat(ctx, 0);
        hbsent = true;
      }
    }
  }
  // A registration or update that asked for a wake makes this pass one
  // round that returns 4. An internal pass (alarm, back-pressure) cannot
  // return 4 to the client: it leaves the wake, the posted flag and reaped
  // descriptor events to the client's next wait.
  const bool internal = (flags & ZELVO_WAIT_INTERNAL) != 0;
  bool posted = false;
  if (!internal && (x.efdwake_zelvoctx & kWake)) {
    x.efdwake_zelvoctx &= ~kWake;
    period = 0;
    posted = true;
  }
  uint64_t deadline = now + period;
  ZELVO_ASSERTX(ctx, "zelvowait1", ctx->flags_zelvoctx & ZELVO_INITED,
                "bit(ctx->flags_zelvoctx, ZELVO_INITED)");

  uint32_t polls = 0;
  bool hbchecked = false;
  bool iscdone = false;
  bool reported = false;
  bool extra = false;
  uint64_t condue = UINT64_MAX;
  zelvo_conn_due(ctx, now, &condue);

  x.enterw_zelvoctx = ctx->clk_zelvoctx;
  for (;;) {
    now = zelvo_now(ctx);
    x.roundno_zelvoctx++;
    x.loopc_zelvoctx = ++ctx->clk_zelvoctx;
    x.loopts_zelvoctx = now;
    uint64_t remaining = deadline > now ? deadline - now : 0;
    ZELVO_ASSERTX(ctx, "zelvowait_ticks", remaining <= timeout, "ticks <= timeout");

    // Health checks and the caps of the waiting work.
    if (hbsent && !hbchecked) {
      zelvo_check_for_heart_beat_expire(ctx);
      hbchecked = true;
    }
    health_caps(ctx, now, ifon, &remaining);
    const zelvoctxrgn &rg = ctx->rgn_zelvoctx;
    if (nonempty(rg.mcph_zelvoctx[0]) || nonempty(x.ackq_zelvoctx) || nonempty(x.xmitq_zelvoctx))
      cap(&remaining, kDataCap);
    if (nonempty(ctx->conn_zelvoctx.conq_zelvoctx)) {
      cap(&remaining, zelvo_rds_on(ctx) ? ZELVO_WAIT_CONCAP_RDS : ZELVO_WAIT_CONCAP_UDP);
      if (condue != UINT64_MAX) cap(&remaining, condue > now ? condue - now : 0);
    }

    // Hand-out.
    bool handout = w.port != nullptr || nonempty(x.complq_zelvoctx);
    if (zelvo_isc_pending(ctx) && !iscdone) {
      if (w.port == nullptr && (want == nullptr || want->type_zelvorqh == zelvorqtypISC)) {
        remaining = 0;
        iscdone = true;
      }
      handout = true;
    }
    if (handout) {
      if (!(flags & ZELVO_WAIT_INTERNAL) || w.port != nullptr || want != nullptr) {
        if (zelvorqh *r = zelvo_wait_pick(ctx, w)) return give_keeping_wake(ctx, w, r, posted);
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
    const uint32_t n = zelvo_enumerate_ports(ctx, 1, pb.socks, pb.cap, nullptr, 0);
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
    if (pr == SZELVO_SUCC && ne != 0 && zelvoi_fd_postpoll(ctx) != 0) {
      if (internal)
        x.efdwake_zelvoctx |= kWake;
      else
        posted = true;
    }
    x.nselect_zelvoctx++;
    polls++;

    // The services, in order.
    if (zelvoradm(err, ctx) == 2) {
      zelvo_whistst_event(ctx, ZELVO_WHEV_ADMFAIL);
      return ZELVO_FAIL;
    }
    if ((ctx->iflags_zelvoctx & ZELVO_IFL_POSTPT) && zelvorpost(err, ctx) == 2) {
      zelvo_whistst_event(ctx, ZELVO_WHEV_POSTFAIL);
      return ZELVO_FAIL;
    }
    zelvorrgn(ctx);
    zelvorusr(ctx);
    condue = UINT64_MAX;
    zelvo_conn_service(ctx, now, &condue);
    zelvosusr(ctx);
    if ((ctx->iflags_zelvoctx & EXPORT_FDS) || rdma_pending(ctx)) zelvo_check_zcpys(ctx);
    if (nonempty(ctx->rgn_zelvoctx.mcph_zelvoctx[0])) zelvosrgn(ctx);
    reported = zelvo_wait_port_queries(ctx, w, qcap);

    // The round is complete.
    x.roundno_zelvoctx++;
    if (inlib) x.clround_zelvoctx = x.roundno_zelvoctx;
    x.rounds_zelvoctx++;
    x.roundtm_zelvoctx = now;

    if (!(flags & ZELVO_WAIT_NOPOSTEND) && !internal && (ctx->flags_zelvoctx & ZELVO_CTX_POSTED)) {
      ctx->flags_zelvoctx &= ~ZELVO_CTX_POSTED;
      return ZELVO_POSTED;
    }
    if (posted) {
      result = ZELVO_POSTED;
      deadline = now;
    }
    if (zelvo_isc_pending(ctx)) {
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
    zelvo_trace(ctx, kTrcWait, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOWAIT: %d timeouts since last completion\n",
                static_cast<int>(x.tmocnt_zelvoctx));
  return result;
}
