// The client's wait: hands out a completed request at once when it can
// (a fast reap), otherwise runs passes of the wait loop while they time out
// with time left, each pass recorded in the wait history. Also the pass a
// send runs when its connection's queue backs up.
#include <sys/times.h>

#include <cstdlib>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "core/request_rec.h"
#include "core/lookup.h"
#include "health/wait_services.h"
#include "engine/wait.h"
#include "engine/wait_history.h"

namespace {

constexpr uint64_t kLongGap = 60000;
constexpr uint32_t kBackpressureWait = ZELVO_WAIT_INTERNAL | ZELVO_WAIT_TWOPOLLS;

// Process user and system ticks: which 0 before a pass, 1 at the wait's end.
void sample_times(zelvoctx *ctx, int which) {
  if ((ctx->flags1_zelvoctx & ZELVO_F1_PROCTIMES) == 0) return;
  tms t{};
  szelvo_times(&t);
  uint32_t *p = &ctx->xfer_zelvoctx.ptimes_zelvoctx[2 * which];
  p[0] = static_cast<uint32_t>(t.tms_utime);
  p[1] = static_cast<uint32_t>(t.tms_stime);
}

// Port queries answer nothing when the wait is served at once.
void clear_query(const zelvowaitargs &w) {
  if (w.qry == nullptr) return;
  const uint32_t k = w.qry->kind_zelvowaitqry;
  if (((w.flags & ZELVO_WAIT_QDROPPED) && k == ZELVO_WAITQRY_DROPPED) ||
      ((w.flags & ZELVO_WAIT_QNEEDS) && k == ZELVO_WAITQRY_NEEDS))
    w.qry->count_zelvowaitqry = 0;
}

}  // namespace

int zelvowaiti(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t timeout, void *a5,
               uint32_t flags) {
  // A wait from inside the assertion routine's dump cannot be served.
  if (zelvo_asserting(ctx)) std::abort();
  const zelvowaitargs w{static_cast<zelvot *>(a2), static_cast<zelvorqh **>(a3), flags,
                        static_cast<zelvowaitqry *>(a5)};
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  if (zelvo_isc_waiting(ctx)) zelvo_isc_handover(ctx);

  // Fast path: any request will do and one is queued.
  if (w.port == nullptr && zelvo_wait_wanted(w) == nullptr && !szelvoq_isempty(&x.complq_zelvoctx)) {
    if (flags & ZELVO_WAIT_INTERNAL) return ZELVO_SUCC;
    const int res = zelvo_wait_give(ctx, w, zelvo_rqh_of(x.complq_zelvoctx.next_szelvoq), true);
    clear_query(w);
    if (res == ZELVO_MOREDATA) {
      zelvowhistst_done(ctx, 0, 0, 0);
      return res;
    }
    const uint64_t end = zelvo_now(ctx);
    const uint64_t gap = end > x.lastwait_zelvoctx ? end - x.lastwait_zelvoctx : 0;
    x.lastwait_zelvoctx = end;
    zelvowhistst_done(ctx, end, gap, 1);
    return res;
  }

  if (timeout == 0) flags |= ZELVO_WAIT_NOPOSTEND;
  uint32_t left = timeout;
  if (ctx->flags_zelvoctx & ZELVO_FLG_POSTED) {
    zelvo_trace(ctx, ZELVO_TRC_POST, 1, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: ZELVOWAIT: post from previous wait setting timeout to 0\n");
    left = 0;
  }
  const uint32_t orig = left;
  bool first = true;
  int r;
  for (;;) {
    const uint64_t start = zelvo_now(ctx);
    const uint64_t gap = start > x.lastwait_zelvoctx ? start - x.lastwait_zelvoctx : 0;
    zelvowhistst_start(ctx, start, gap, first ? 1 : 0);
    if (first && gap > kLongGap)
      zelvo_trace(ctx, ZELVO_TRC_WAIT, 3, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOWAIT: wait delta %d sec current ts 0x%llx last ts "
                  "0x%llx\n",
                  static_cast<int>(gap / 1000), static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(x.lastwait_zelvoctx));
    sample_times(ctx, 0);
    uint64_t end = ZELVO_WAIT_NOW_UNREAD;
    r = zelvoiwait(err, ctx, a2, a3, left, a5, flags, start, &end);
    if (end == ZELVO_WAIT_NOW_UNREAD) end = zelvo_now(ctx);
    x.lastwait_zelvoctx = end;
    const uint64_t spent = end - start;
    zelvowhistst_finish(ctx, end, spent, w.rqp != nullptr && *w.rqp != nullptr ? 1 : 0);
    zelvo_whist_add(ctx, ZELVO_WHIST_NORMAL, r, ctx->mstat_zelvoctx->fastreaps_zelvomstat, spent,
                    gap);
    ctx->mstat_zelvoctx->fastreaps_zelvomstat = 0;
    first = false;
    if (r != ZELVO_TIMEDOUT || spent >= left) break;
    // A peer-dump request ends the wait with its pass, which returned at
    // once: repeating it would only spin until the timeout.
    zelvorqh *want = zelvo_wait_wanted(w);
    if ((flags & ZELVO_WAIT_DUMPPEER) && want != nullptr && want->cnh_zelvorqh != nullptr) break;
    left -= static_cast<uint32_t>(spent);
    ZELVO_ASSERTX(ctx, "timeout_orig >= timeout", orig >= left, "timeout_orig >= timeout");
    if (left == 0) break;
  }
  sample_times(ctx, 1);
  ctx->flags1_zelvoctx = x.flags1sv_zelvoctx;
  return r;
}

void zelvo_wait_backpressure(zelvoctx *ctx) {
  zelvooserr own{};
  zelvowaiti(&own, ctx, nullptr, nullptr, 0, nullptr, kBackpressureWait);
}
