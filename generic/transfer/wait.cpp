// The wait loop: all progress happens inside it. A wait hands out one
// completed request at a time; otherwise it turns rounds until its
// deadline, each round polling the admin sockets, receiving and
// dispatching admin messages and sending the connects whose time has come.
// The receive of user data, the send service and the periodic work of the
// other subsystems join the round as they are built.
#include <cstdlib>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "conn/connect_request.h"
#include "conn/lookup.h"
#include "transfer/window.h"
#include "core/connection.h"
#include "conn/admin.h"
#include "core/port.h"
#include "region/region_ops.h"
#include "osd/clock.h"
#include "osd/poll.h"
#include "transfer/complete.h"
#include "transfer/extfd.h"
#include "transfer/post.h"
#include "transfer/wait.h"
#include "core/request.h"
#include "transfer/transfer.h"

namespace {

// Wait flags.
constexpr uint32_t kNoPostEnd = 0x1;
constexpr uint32_t kTwoPolls = 0x400;
constexpr uint32_t kInternal = 0x8000;
constexpr uint32_t kMoreData = 0x400000;
constexpr uint32_t kDumpPeer = 0x10000000;

constexpr uint32_t kTrcWait = 0x200000;
constexpr uint32_t kTrcPost = 0x800000;
constexpr uint32_t kTimeoutTrace = 1024;
constexpr uint32_t kPollCap = ZELVO_MAXPT + 1;  // the admin sockets and the post socket
constexpr uint32_t kDataCap = 16;

const char *kind_name(uint32_t k) {
  switch (k) {
    case zelvorqtypCON: return "CON";
    case zelvorqtypISC: return "ISC";
    case zelvorqtypSND: return "SND";
    case zelvorqtypMUPD: return "MUPD";
    case zelvorqtypRCV: return "RCV";
    case zelvorqtypMCPY: return "MCPY";
    default: return "invalid rqh type";
  }
}

const char *status_name(uint32_t s) {
  static constexpr const char *names[] = {"INVALID",    "SUCC",     "FAIL",     "TIMEDOUT",
                                          "POSTED",     "INPROGRESS", "CANCELED", "NOTFOUND",
                                          "BUSY",       "DONE",     "MOREDATA"};
  return s < sizeof names / sizeof names[0] ? names[s] : "invalid status code";
}

uint32_t kind_cat(uint32_t k) {
  switch (k) {
    case zelvorqtypCON:
    case zelvorqtypISC: return 0x40000;
    case zelvorqtypSND: return 0x80000;
    case zelvorqtypMUPD: return 0x8000000;
    case zelvorqtypRCV: return 0x100000;
    case zelvorqtypMCPY: return 0x4000000;
    default: return 0;
  }
}

struct waitargs {
  zelvot *port;
  zelvorqh **rqp;
  uint32_t flags;
};

zelvorqh *wanted(const waitargs &w) { return w.rqp != nullptr ? *w.rqp : nullptr; }

bool on_complq(zelvoctx *ctx, const zelvorqh *rqh) {
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  if (szelvoq_isempty(h)) return false;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq)
    if (q == &rqh->links_zelvorqh) return true;
  return false;
}

// Takes rqh off the completion list and gives it to the caller: 1, or 10
// when the caller accepts it and more are queued.
int give(zelvoctx *ctx, const waitargs &w, zelvorqh *rqh, bool fast) {
  if (rqh->type_zelvorqh == zelvorqtypMUPD) rqh->mupstate_zelvorqh = ZELVO_MUPD_RETURNED;
  szelvoq_remove(&rqh->links_zelvorqh);
  if (rqh->type_zelvorqh == zelvorqtypRCV && rqh->port_zelvorqh != nullptr) {
    zelvot *pt = rqh->port_zelvorqh;
    ZELVO_ASSERTX(ctx, fast ? "zelvowait20" : "zelvowait24", pt->nreqs_zelvot,
                  "rqh->port_zelvorqh->nreqs_zelvot");
    pt->nreqs_zelvot--;
  }
  const uint32_t k = rqh->type_zelvorqh;
  const uint32_t cat = kind_cat(k) | kTrcWait;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  if (fast) {
    zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOWAIT: complete rqh 0x%x done type %s status %s "
                "timeouts %d\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(rqh)), kind_name(k),
                status_name(rqh->rqs_zelvorqh.zelvorqsstatus), static_cast<int>(x.tmocnt_zelvoctx));
    ctx->mstat_zelvoctx->fastreaps_zelvomstat++;
  } else {
    const bool out = k == zelvorqtypCON || k == zelvorqtypSND;
    zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d %s %d)ZELVOWAIT: complete rqh %p done type %s status "
                "%s timeouts %d\n",
                static_cast<int>(zelvo_ospid(ctx)), out ? "->" : "<-",
                static_cast<int>(rqh->peerpid_zelvorqh), static_cast<void *>(rqh), kind_name(k),
                status_name(rqh->rqs_zelvorqh.zelvorqsstatus), static_cast<int>(x.tmocnt_zelvoctx));
  }
  x.tmocnt_zelvoctx = 0;
  if (w.rqp != nullptr) *w.rqp = rqh;
  return (w.flags & kMoreData) && !szelvoq_isempty(&x.complq_zelvoctx) ? ZELVO_MOREDATA : ZELVO_SUCC;
}

// The request a wait may hand out now, or null.
zelvorqh *pick(zelvoctx *ctx, const waitargs &w) {
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  if (szelvoq_isempty(h)) return nullptr;
  if (w.port != nullptr) {
    ZELVO_ASSERTX(ctx, "zelvowait5", wanted(w) == nullptr, "!rqh");
    for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
      zelvorqh *r = zelvo_rqh_of(q);
      if (r->port_zelvorqh != nullptr && r->port_zelvorqh->ptno_zelvot == w.port->ptno_zelvot)
        return r;
    }
    return nullptr;
  }
  if (zelvorqh *r = wanted(w)) return on_complq(ctx, r) ? r : nullptr;
  return zelvo_rqh_of(h->next_szelvoq);
}

// The admin sockets, each asked for reading, and for writing when a
// connect is due so that the poll returns at once.
uint32_t poll_set(zelvoctx *ctx, szelvot **socks, uint32_t cap, uint64_t now, uint64_t *due) {
  bool write = false;
  szelvoq *cq = &ctx->conn_zelvoctx.conq_zelvoctx;
  if (!szelvoq_isempty(cq)) {
    for (szelvoq *q = cq->next_szelvoq; q != cq; q = q->next_szelvoq) {
      zelvorqh *r = zelvo_rqh_of(q);
      const zelvoconmsg *m = r->cnh_zelvorqh != nullptr
                                 ? &r->cnh_zelvorqh->conmsg_zelvocnh
                                 : zelvo_mcph_conmsg(static_cast<zelvomcph *>(r->mcph_zelvorqh));
      const uint64_t d = m->slot_zelvoconmsg.due_zelvoswslot;
      if (!(r->cflags_zelvorqh & ZELVORQH_CON_XMITTED) || d <= now) write = true;
      if (d > now && d < *due) *due = d;
    }
  }
  zelvoaggpt *adm = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  uint32_t n = 0;
  // Posts: the post socket comes first, read interest only.
  if ((ctx->iflags_zelvoctx & ZELVO_IFL_POSTPT) && n < cap) {
    szelvot *pp = &ctx->conn_zelvoctx.postpt_zelvoctx;
    pp->flags_szelvot |= SZELVOT_READPENDING;
    socks[n++] = pp;
  }
  for (uint32_t i = 0; i < zelvo_aggpt_count(adm) && n < cap; i++) {
    szelvot *pt = zelvo_aggpt_os(adm, i);
    pt->flags_szelvot |= SZELVOT_READPENDING;
    if (write)
      pt->flags_szelvot |= SZELVOT_WRITEPENDING;
    else
      pt->flags_szelvot &= static_cast<uint8_t>(~SZELVOT_WRITEPENDING);
    socks[n++] = pt;
  }
  return n;
}

szelvoq *complq_tail(zelvoctx *ctx) {
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  return szelvoq_isempty(h) ? nullptr : h->prev_szelvoq;
}

}  // namespace

int zelvoiwait(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t timeout, void *,
               uint32_t flags) {
  const waitargs w{static_cast<zelvot *>(a2), static_cast<zelvorqh **>(a3), flags};
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  int result = ZELVO_TIMEDOUT;
  zelvorqh *want = wanted(w);
  if (want != nullptr && want->cnh_zelvorqh != nullptr && (flags & kDumpPeer)) {
    zelvosndmdctx(ctx, want->cnh_zelvorqh);
    return ZELVO_TIMEDOUT;
  }
  uint64_t period = timeout;
  const uint32_t ifchk = ctx->prm_zelvoctx.ifdetect_zelvoprmst;
  if (ifchk != 0 && uint64_t{ifchk} * 1000 < period) period = uint64_t{ifchk} * 1000;
  // Posts and external descriptors: a registration or update that asked
  // for a wake makes this pass one round that returns 4. An internal pass
  // (alarm, back-pressure) drops a 4, so it leaves the wake, the posted
  // flag and reaped descriptor events to the client's next wait.
  const bool internal = (flags & kInternal) != 0;
  bool posted_pass = false;
  if (!internal && (x.efdwake_zelvoctx & 0x1)) {
    x.efdwake_zelvoctx &= ~0x1u;
    period = 0;
    posted_pass = true;
  }
  uint64_t now = zelvo_now(ctx);
  uint64_t deadline = now + period;
  ZELVO_ASSERTX(ctx, "zelvowait1", ctx->flags_zelvoctx & ZELVO_INITED,
                "bit(ctx->flags_zelvoctx, ZELVO_INITED)");
  uint32_t polls = 0;

  for (;;) {
    now = zelvo_now(ctx);
    x.rounds_zelvoctx++;
    uint64_t remaining = deadline > now ? deadline - now : 0;
    ZELVO_ASSERTX(ctx, "zelvowait_ticks", remaining <= timeout, "ticks <= timeout");
    const bool pending_con = !szelvoq_isempty(&ctx->conn_zelvoctx.conq_zelvoctx);
    if (!szelvoq_isempty(&x.ackq_zelvoctx) || !szelvoq_isempty(&x.xmitq_zelvoctx))
      remaining = remaining < kDataCap ? remaining : kDataCap;
    if (pending_con) {
      const uint64_t cap = zelvo_rds_on(ctx) ? ZELVO_WAIT_CONCAP_RDS : ZELVO_WAIT_CONCAP_UDP;
      remaining = remaining < cap ? remaining : cap;
    }

    // Hand-out.
    if (!(flags & kInternal)) {
      if (zelvorqh *r = pick(ctx, w)) {
        // A wake or descriptor event this pass was to report waits for
        // the next wait.
        if (posted_pass) x.efdwake_zelvoctx |= 0x1;
        return give(ctx, w, r, false);
      }
    } else if (!szelvoq_isempty(&x.complq_zelvoctx)) {
      result = ZELVO_SUCC;
      remaining = 0;
      deadline = now;
    }
    if (want != nullptr) {
      if (want->rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS) {
        result = ZELVO_NOTFOUND;
        deadline = now;
        remaining = 0;
      }
    } else if (!zelvorqhpending(ctx, nullptr)) {
      result = ZELVO_NOTFOUND;
      deadline = now;
      remaining = 0;
    }

    // Poll. A retransmission due before the cap ends the poll in time.
    szelvot *socks[kPollCap];
    uint64_t due = UINT64_MAX;
    const uint32_t n = poll_set(ctx, socks, kPollCap, now, &due);
    if (due != UINT64_MAX && due - now < remaining) remaining = due - now;
    szelvoq *tail = complq_tail(ctx);
    if (ctx->prm_zelvoctx.dbg_zelvoprmst[ZELVO_DBG_POST_TIMING]) x.pollus_zelvoctx = szelvo_getmicrosecs();
    const int pr = szelvo_selectex(err, zelvo_osctx(ctx), socks, n, static_cast<uint32_t>(remaining),
                                   x.efdpt_zelvoctx, x.nextfds_zelvoctx);
    if (pr == SFAIL) return ZELVO_FAIL;
    x.nselect_zelvoctx++;
    polls++;
    now = zelvo_now(ctx);
    // External descriptors the poll found ready end the pass with 4.
    if (pr == SZELVO_SUCC && x.nextfds_zelvoctx != 0 && zelvoi_fd_postpoll(ctx)) {
      if (internal)
        x.efdwake_zelvoctx |= 0x1;
      else
        posted_pass = true;
    }

    if (zelvoradm(err, ctx) == 2) return ZELVO_FAIL;
    if ((ctx->iflags_zelvoctx & ZELVO_IFL_POSTPT) && zelvorpost(err, ctx) == 2) return ZELVO_FAIL;
    if (!szelvoq_isempty(&ctx->conn_zelvoctx.conq_zelvoctx)) zelvosadm(ctx);
    x.rounds_zelvoctx++;

    // Posts: a set posted flag ends the pass, unless the caller's timeout
    // was 0 (the flag then stays for the next wait).
    if (!(flags & kNoPostEnd) && !internal && (ctx->flags_zelvoctx & ZELVO_CTX_POSTED)) {
      ctx->flags_zelvoctx &= ~ZELVO_CTX_POSTED;
      return ZELVO_POSTED;
    }
    if (posted_pass) {
      result = ZELVO_POSTED;
      deadline = now;
    }

    if (now < deadline) {
      if ((flags & kTwoPolls) && polls >= 2) break;
      continue;
    }
    // At the deadline: one more round only to hand out what this round
    // completed.
    if (complq_tail(ctx) == tail || (flags & kInternal)) break;
  }
  if (result == ZELVO_TIMEDOUT && ++x.tmocnt_zelvoctx % kTimeoutTrace == 0)
    zelvo_trace(ctx, kTrcWait, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOWAIT: %d timeouts since last completion\n",
                static_cast<int>(x.tmocnt_zelvoctx));
  return result;
}

int zelvowaiti(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t timeout, void *a5,
               uint32_t flags) {
  // A wait from inside the assertion routine's dump cannot be served.
  if (ctx->asserting_zelvoctx) std::abort();
  const waitargs w{static_cast<zelvot *>(a2), static_cast<zelvorqh **>(a3), flags};
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  if (w.port == nullptr && wanted(w) == nullptr && !szelvoq_isempty(&x.complq_zelvoctx)) {
    if (flags & kInternal) return ZELVO_SUCC;
    zelvorqh *r = zelvo_rqh_of(x.complq_zelvoctx.next_szelvoq);
    const int res = give(ctx, w, r, true);
    if (res == ZELVO_SUCC) x.lastwait_zelvoctx = zelvo_now(ctx);
    return res;
  }
  if (timeout == 0) flags |= kNoPostEnd;
  // Posts: one that arrived during an earlier wait ends this one after a
  // round.
  if (ctx->flags_zelvoctx & ZELVO_CTX_POSTED) {
    zelvo_trace(ctx, kTrcPost, 1, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: ZELVOWAIT: post from previous wait setting timeout to 0\n");
    timeout = 0;
  }
  uint32_t left = timeout;
  for (;;) {
    const uint64_t start = zelvo_now(ctx);
    const int r = zelvoiwait(err, ctx, a2, a3, left, a5, flags);
    const uint64_t end = zelvo_now(ctx);
    x.lastwait_zelvoctx = end;
    const uint64_t spent = end - start;
    if (r != ZELVO_TIMEDOUT || spent >= left) return r;
    left -= static_cast<uint32_t>(spent);
    ZELVO_ASSERTX(ctx, "timeout_orig >= timeout", left <= timeout, "timeout_orig >= timeout");
    if (left == 0) return r;
  }
}
