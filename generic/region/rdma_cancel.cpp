// The end of an RDMA: the completion callback records the report in the
// request's zero-copy slot and queues the slot for the wait loop's
// zero-copy pass; the cancel stops a transfer still in flight and waits,
// within a bound, until its completion came in, which it takes off the
// queue so that no one else decides it.
#include <arpa/inet.h>

#include "core/accept_handle.h"
#include "core/assert.h"
#include "core/clock.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "core/wait_hooks.h"
#include "core/whist_rec.h"
#include "core/window_rec.h"
#include "diag/diag.h"
#include "osd/poll.h"
#include "osd/recv.h"
#include "osd/send.h"
#include "region/rdma.h"

namespace {

constexpr uint32_t kLatencyFloor = 2;         // ms a first attempt must take to be counted
constexpr uint64_t kCancelBound = 20000;      // ms the cancel waits at most
constexpr uint32_t kWaitMs = 1000;            // one wait of the cancel
constexpr uint32_t kMaxTries = 20;            // waits of kWaitMs in the bound
// Turns of the cancel loop at most, whatever the clock does.
constexpr uint32_t kMaxTurns = 4 * kMaxTries;
constexpr uint32_t kDrainMax = 100;           // datagrams drained before a wait
constexpr uint32_t kOsRetries = 3;            // OS cancels asked again after "try again"

// The completion trace's category follows the request type: a receive or memory copy that
// succeeded is filed under its own category, a failed one also under the error category. Any other
// type goes to the error category whatever its state.
uint32_t category(const zelvorqh *rqh, uint32_t state) {
  uint32_t c = ZELVO_TRC_ERR;
  if (rqh->type_zelvorqh == zelvorqtypRCV) c = ZELVO_TRC_RCV;
  else if (rqh->type_zelvorqh == zelvorqtypMCPY) c = ZELVO_TRC_MCPY;
  else return c;
  if (state != ZELVO_ZREQ_SUCCESS) c |= ZELVO_TRC_ERR;
  return c;
}

// The endpoint statistics of the handle a request belongs to.
uint64_t *estat_of(zelvorqh *rqh) {
  // A receive is counted in the window of its accept handle, a memory copy in the send window of
  // its own handle. Null means there is no handle to charge, and zelvo_rdma_done then skips the
  // latency figures.
  if (rqh->type_zelvorqh == zelvorqtypRCV) {
    auto *ach = static_cast<zelvoach *>(rqh->bphandle_zelvorqh);
    return ach != nullptr ? static_cast<uint64_t *>(ach->win_zelvoach.estat_zelvoswin) : nullptr;
  }
  if (rqh->type_zelvorqh == zelvorqtypMCPY && rqh->mcph_zelvorqh != nullptr)
    return static_cast<uint64_t *>(
        static_cast<zelvomcph *>(rqh->mcph_zelvorqh)->swin_zelvomcph.estat_zelvoswin);
  return nullptr;
}

// Looks for this exact slot by the address of its link. The guard ends the walk after 16777216
// steps, so a damaged ring that no longer leads back to its head cannot hold the caller forever.
bool on_zcompq(zelvoctx *ctx, zelvozreq *z) {
  szelvoq *h = &ctx->rgn_zelvoctx.zcompq_zelvoctx;
  if (szelvoq_isempty(h)) return false;
  uint32_t guard = 0;
  for (szelvoq *q = h->next_szelvoq; q != h && guard < (1u << 24); q = q->next_szelvoq, guard++)
    if (q == &z->link_zelvozreq) return true;
  return false;
}

// The tail serves as a change marker. zelvo_rdma_done appends at the tail, so a tail that differs
// from a remembered one tells the cancel loop that some completion arrived, though not whose.
szelvoq *last_of(zelvoctx *ctx) {
  szelvoq *h = &ctx->rgn_zelvoctx.zcompq_zelvoctx;
  return szelvoq_isempty(h) ? nullptr : h->prev_szelvoq;
}

// A cancel that got no completion: traced and dumped; the slot no longer
// belongs to the transfer, so a late report is dropped.
int give_up(zelvoctx *ctx, zelvorqh *rqh, zelvozreq *z) {
  zelvoctxrgn &rs = ctx->rgn_zelvoctx;
  rs.cnclfail_zelvoctx++;
  zelvodmprqh_int(ctx, rqh, "", 0, 0);
  if (szelvot *os = rqh->zb_zelvorqh.ospt_zelvozblk) zelvo_dmpsspt(ctx, os, 0, 0);
  // The state is left as in flight, so the cleared tag alone makes zelvo_rdma_done turn a late
  // report away.
  z->tag_zelvozreq = 0;
  return ZELVO_FAIL;
}

}  // namespace

// The slot argument is the cookie zelvo_do_rdma passed with the send: the address of the request's
// zero-copy slot. The tag is read through it, so the request's memory must still be readable when
// a late report arrives.
void zelvo_rdma_done(void *hdl, szelvot *, uint64_t slot, uint32_t state, uint32_t) {
  auto *ctx = static_cast<zelvoctx *>(hdl);
  auto *z = reinterpret_cast<zelvozreq *>(static_cast<uintptr_t>(slot));
  if (ctx == nullptr || z == nullptr) return;
  // Only a slot whose transfer is in flight takes a report: a late one
  // after a cancel, or one for a request that moved on, is dropped.
  if (z->tag_zelvozreq != ZELVO_ZREQ_TAG || z->state_zelvozreq != ZELVO_ZREQ_INFLIGHT) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVORDMACOMP: stale completion cookie %llx tag 0x%x state "
                "%u status %u dropped\n",
                static_cast<unsigned long long>(slot), z->tag_zelvozreq, z->state_zelvozreq, state);
    return;
  }
  zelvorqh *rqh = zelvo_rqh_of_zreq(z);
  // Storing the reported status also takes the slot out of the in-flight state. A second report
  // for the same transfer then fails the check above, which keeps the slot from being linked into
  // the queue twice.
  z->state_zelvozreq = state;
  const uint32_t cat = category(rqh, state);
  zelvozblk &zb = rqh->zb_zelvorqh;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  // Retried transfers are left out because ts_zelvozblk[0] holds the first issue, so their
  // difference would include the waiting between attempts. For one issued at 1000, a completion at
  // 1001 is not counted, while one at 1002 adds 2 ms and one operation. The comparisons also keep
  // the unsigned subtraction from wrapping if the cached clock is behind.
  if (zb.retries_zelvozblk == 0 && state == ZELVO_ZREQ_SUCCESS && now >= zb.ts_zelvozblk[1] &&
      now >= zb.ts_zelvozblk[0] + kLatencyFloor) {
    if (uint64_t *e = estat_of(rqh)) {
      const bool rd = rqh->type_zelvorqh == zelvorqtypRCV;
      e[rd ? ZELVO_ESTAT_RDMA_RD_LAT : ZELVO_ESTAT_RDMA_WR_LAT] += now - zb.ts_zelvozblk[0];
      e[rd ? ZELVO_ESTAT_RDMA_RD_OPS : ZELVO_ESTAT_RDMA_WR_OPS]++;
    }
  }
  zelvo_trace_ip(ctx, cat, 2,
                 "ZELVO:[%llx.%lld]{%s}: ZELVORDMACOMP: rqh %p dest %s:%d cookie %llx status %u "
                 "type %u\n",
                 "ZELVO:[%llx.%lld]{%s}: ZELVORDMACOMP: rqh %p dest(redacted) %s:%d cookie %llx "
                 "status %u type %u\n",
                 static_cast<void *>(rqh), ZELVO_IPTXT(rqh->peerip_zelvorqh),
                 static_cast<int>(ntohs(rqh->peerport_zelvorqh)),
                 static_cast<unsigned long long>(slot), state, rqh->type_zelvorqh);
  zelvo_whistst_event(ctx, state == ZELVO_ZREQ_SUCCESS ? ZELVO_WHEV_RDMAOK : ZELVO_WHEV_RDMAFAIL);
  szelvoq *q = &ctx->rgn_zelvoctx.zcompq_zelvoctx;
  // The queue head may still be all zero when the first completion comes in, so it is made a valid
  // empty ring here before anything is appended.
  if (q->next_szelvoq == nullptr) szelvoq_init(q);
  // Appending at the tail keeps the completions in order of arrival, and it is what last_of relies
  // on to notice a new one.
  szelvoq_push_tail(q, &z->link_zelvozreq);
}

// Returns ZELVO_SUCC when nothing was due, when the request was already decided or when its
// completion was taken off the queue, and ZELVO_FAIL through give_up otherwise. Success says that
// the transfer is over, not that it was stopped: the reported status is not looked at.
int zelvo_cancelrdma(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh) {
  zelvooserr own{};
  // The error record is read further down for the OS error number, so a caller that passes none
  // gets a local one.
  if (err == nullptr) err = &own;
  const uint64_t begin = zelvo_now(ctx);
  zelvomstat *ms = zelvo_rdma_mstat(ctx);
  ms->rdma_cancelled_ops_zelvomstat++;

  const uint32_t type = rqh->type_zelvorqh;
  uint32_t cat = 0;
  if (type == zelvorqtypRCV) {
    // Without the due bit no RDMA is outstanding for the request, so there is nothing to wait for.
    // Such a call has already been counted as cancelled above, but not in the OS cancel counter
    // below.
    if (!(rqh->rcv_flags_zelvorqh & ZELVO_ZF_DUE)) return ZELVO_SUCC;
    ZELVO_ASSERTX(ctx, "cancel: invalid rcv state",
                  (rqh->rcv_flags_zelvorqh & ZELVO_RQH_RCV_PENDING_ZCPY) != 0,
                  "bit(rqh->rcv_flags_zelvorqh, ZELVO_RQH_RCV_PENDING_ZCPY)");
    cat = ZELVO_TRC_RCV;
  } else if (type == zelvorqtypMCPY) {
    if (!(rqh->mcpy_flags_zelvorqh & ZELVO_ZF_DUE)) return ZELVO_SUCC;
    ZELVO_ASSERTX(ctx, "cancel: invalid mcpy state",
                  (rqh->mcpy_flags_zelvorqh & ZELVO_RQH_MCPY_SENT) != 0,
                  "bit(rqh->mcpy_flags_zelvorqh, ZELVO_RQH_MCPY_SENT)");
    cat = ZELVO_TRC_MCPY;
  } else {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_cancelrdma(%p) - invalid type = %d\n",
                static_cast<void *>(rqh), static_cast<int>(type));
    zelvo_assert(ctx, "cancel: invalid type", "FALSE", __LINE__);
  }
  ms->rdma_osd_cncled_ops_zelvomstat++;

  zelvozblk &zb = rqh->zb_zelvorqh;
  zelvozreq *z = &zb.zreq_zelvozblk;
  // zelvo_do_rdma sets this status to zero at each issue, so a nonzero value means the request was
  // decided since. A slot still in flight contradicts that, hence the dump and the assertion.
  // Otherwise the tag is dropped and the cancel is done without asking the OS.
  if (zb.rqstatus_zelvozblk != 0) {
    if (z->state_zelvozreq == ZELVO_ZREQ_INFLIGHT) {
      zelvodmprqh_int(ctx, rqh, "", 0, 0);
      zelvo_assert(ctx, "ZELVORDMACNCL: status set", "FALSE", __LINE__);
    }
    zelvo_trace(ctx, cat | ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVORDMACNCL: rqh not in progress  zcpy - req(%p) "
                "status(%d)\n",
                static_cast<void *>(z), static_cast<int>(z->state_zelvozreq));
    zelvodmprqh_int(ctx, rqh, "", cat | ZELVO_TRC_ERR, 2);
    z->tag_zelvozreq = 0;
    return ZELVO_SUCC;
  }

  szelvoctx *os = zelvo_osctx(ctx);
  // This is the socket recorded when push or pull chose the path. The cancel has to go to the same
  // one the transfer was sent from.
  szelvot *port = zb.ospt_zelvozblk;
  uint32_t tries = 0, delays = 0;
  uint64_t t0 = begin;
  for (uint32_t turn = 0;; turn++) {
    const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
    // The time bound is the normal end, at 1000 ms a wait. The turn bound of 80 covers a clock
    // that stands still, and turns that pass without a wait because other requests' completions
    // keep changing the tail.
    if (now - begin > kCancelBound || turn >= kMaxTurns) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVORDMACNCL: could not cancel rdma in %d tries "
                  "max_tries %d time_per_wait: %u msec begin_time: %llu current_time: %llu\n",
                  static_cast<int>(tries), static_cast<int>(kMaxTries), kWaitMs,
                  static_cast<unsigned long long>(begin), static_cast<unsigned long long>(now));
      return give_up(ctx, rqh, z);
    }
    // Checked at the head of each turn, so a completion queued before the call ends the cancel
    // without an OS request. Unlinking the slot here keeps the wait loop's pass from deciding a
    // request its owner is giving up.
    if (on_zcompq(ctx, z)) {
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVO_CANCELRDMA: cancelled zreq %p and received "
                  "completion (tries=%d)\n",
                  static_cast<void *>(z), static_cast<int>(tries));
      szelvoq_remove(&z->link_zelvozreq);
      z->tag_zelvozreq = 0;
      return ZELVO_SUCC;
    }
    // The marker is taken before the OS cancel, so a completion delivered during that call already
    // shows as a changed tail and the drain and wait below are skipped.
    szelvoq *last = last_of(ctx);
    if (port == nullptr) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVORDMACNCL: rdma cancel %p failed with srval %d(osdep "
                  "%d)\n",
                  static_cast<void *>(rqh), SFAIL, 0);
      return give_up(ctx, rqh, z);
    }
    // The OS is asked on the first turn; later turns just collect completions. The request names a
    // destination, not a slot, so the queue check above is what tells that this transfer has
    // ended.
    if (turn == 0) {
      t0 = zelvo_now(ctx);
      zelvo_whistst_event(ctx, ZELVO_WHEV_RDMACNCL);
      zelvo_err_clear(err);
      int r = szelvo_cancel_dest(err, os, port, &zb.dst_zelvozblk);
      // With the first call this makes at most four attempts. Any result but success after that
      // ends the cancel, since no completion can be counted on.
      for (uint32_t k = 0; r == SRETRY && k < kOsRetries; k++) {
        zelvo_err_clear(err);
        r = szelvo_cancel_dest(err, os, port, &zb.dst_zelvozblk);
      }
      if (r != SZELVO_SUCC) {
        zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVORDMACNCL: rdma cancel %p failed with srval "
                    "%d(osdep %d)\n",
                    static_cast<void *>(rqh), r, static_cast<int>(err->oserrno_zelvooserr));
        return give_up(ctx, rqh, z);
      }
      const uint64_t took = zelvo_now(ctx) - t0;
      if (took > kWaitMs) {
        zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVORDMACNCL: rdma cancel dest took %d ms (cur %llu "
                    "trcnt = %d)\n",
                    static_cast<int>(took),
                    static_cast<unsigned long long>(ctx->xfer_zelvoctx.now_zelvoctx),
                    static_cast<int>(delays));
        delays++;
      }
    }
    if (last_of(ctx) == last) {
      // When the RDMA port is the admin port, ordinary datagrams arrive there too. They are peeked
      // at, so that they stay for the normal receive path.
      const bool peek = (ctx->iflags_zelvoctx & ZELVO_CTX_RDMAPT_IS_ADMPT) != 0;
      for (uint32_t k = 0; k < kDrainMax && (port->flags_szelvot & SZELVOT_READ); k++) {
        uint8_t b[4];
        iovec v{b, sizeof b};
        int64_t n = 0;
        zelvooserr e{};
        szelvo_rcvmsg(&e, os, port, nullptr, &v, 1,
                      peek ? SZELVO_RCV_PEEK | SZELVO_RCV_PEEKCMSG : 0, &n);
        if (peek && n == 0) break;
        // Any new completion ends the drain, even another request's. The next turn looks whether
        // it was the one wanted and, if not, starts over with the new tail as marker.
        if (last_of(ctx) != last) break;
      }
      const uint64_t cur = zelvo_now(ctx);
      if (cur - t0 > kWaitMs) {
        zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVORDMACNCL: rdma cancel loop took %d ms (cur %llu "
                    "trcnt %d)\n",
                    static_cast<int>(cur - t0), static_cast<unsigned long long>(cur),
                    static_cast<int>(delays));
        delays++;
        // The measurement starts anew after each report, so one long delay is not reported again
        // on later turns.
        t0 = cur;
      }
      if (last_of(ctx) == last) {
        // The port is marked as waiting for input and not for output, so that room to send does
        // not end the wait below early.
        port->flags_szelvot =
            static_cast<uint8_t>((port->flags_szelvot | SZELVOT_READPENDING) & ~SZELVOT_WRITEPENDING);
        tries++;
        zelvooserr e{};
        szelvot *one[1] = {port};
        szelvo_selectex(&e, os, one, 1, kWaitMs, nullptr, 0);
      }
    }
    // The result is not used here: the call refreshes the cached time that the loop head compares
    // with the bound.
    zelvo_now(ctx);
  }
}
