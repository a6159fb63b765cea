// Accept-handle reaping: handles idle longer than the reaping period are
// checked with the client's reconfiguration callback. A peer reported gone
// has its handle closed at once; a current one is asked about through a
// process query to its node (a full pass only). A full pass is cut after
// 15 s of work and resumes at the same bucket; a fast check looks at the
// first 126 buckets unless it closes something, and lowers the watermarks
// of the open-handle count.
#include "conn/reap.h"

#include "core/accept_handle.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "conn/accept_close.h"
#include "conn/control_send.h"
#include "core/clock.h"
#include "transfer/window.h"

namespace {

constexpr uint64_t kBudget = 15000;        // ms of work per pass
constexpr uint32_t kFastBuckets = 126;     // a fast check that closes nothing stops after these
constexpr uint32_t kLowFloor = 1000;

struct tally {
  int iter = 0, checks = 0, msgs = 0, closed = 0;
};

// Looks at one handle; false when it was closed.
void visit(zelvoctx *ctx, zelvoach *a, bool fast, uint64_t threshold, tally &t) {
  t.iter++;
  if (a->reap_zelvoach == 0) return;
  zelvoswin &w = a->win_zelvoach;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  const uint32_t idle =
      static_cast<uint32_t>(now) - static_cast<uint32_t>(w.inactive_time_zelvoswin);
  if (idle <= threshold) return;
  if (!fast) w.inactive_time_zelvoswin = now;
  // Receives outstanding: the handle is in use.
  if (w.credits_zelvoswin != w.tot_cdts_zelvoswin) return;
  t.checks++;
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(w.peerpid_zelvoswin);
  const int inst = static_cast<int>(a->inst_zelvoach), inc = static_cast<int>(a->inc_zelvoach),
            birth = static_cast<int>(a->birth_zelvoach);
  if (ctx->svc_zelvoctx.reconfig_zelvoclientsvc(a->inst_zelvoach, a->inc_zelvoach,
                                                a->birth_zelvoach) == 0) {
    zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOREAPACH: RECONFIGURATION associated with "
                "ach %p checking inst(%d) incarnation(%d) binc(%d) REAPING\n",
                me, peer, static_cast<void *>(a), inst, inc, birth);
    t.closed++;
    zelvocloseach(ctx, a, ZELVO_ACH_CLOSE_REUSE, "reconfig");
    return;
  }
  zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOREAPACH: no reconfiguration associated with "
              "ach %p checking inst(%d) incarnation(%d) binc(%d) %s\n",
              me, peer, static_cast<void *>(a), inst, inc, birth, fast ? "checkonly" : "snd query");
  if (!fast) {
    t.msgs++;
    zelvosndmpquery(ctx, a);
  }
}

void lower_marks(zelvoctx *ctx) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  if (c.ach_count_zelvoctx >= c.achlowm_zelvoctx) return;
  const uint32_t ol = c.achlowm_zelvoctx, oh = c.achhiwm_zelvoctx;
  uint32_t nl = ol / 2, nh = nl * 4;
  if (nl < kLowFloor) {
    nl = 0;
    nh = ZELVO_ACH_HIWM0;
  }
  c.achlowm_zelvoctx = nl;
  c.achhiwm_zelvoctx = nh;
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: adjust ach watermarks down [%u,%u] => [%u,%u] (count: %d)\n",
              ol, oh, nl, nh, static_cast<int>(c.ach_count_zelvoctx));
}

}  // namespace

void zelvoreapach(zelvoctx *ctx, uint32_t fastflag) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  if (ctx->svc_zelvoctx.reconfig_zelvoclientsvc == nullptr) return;
  auto *tbl = static_cast<szelvoq *>(c.achtbl_zelvoctx);
  if (tbl == nullptr) return;
  const bool fast = fastflag != 0;
  uint64_t threshold = uint64_t{ctx->prm_zelvoctx.achreap_zelvoprmst} * 60000;
  if (fast) threshold /= 16;
  const uint64_t start = zelvo_now(ctx);
  // A fast check always starts at the first bucket.
  const uint32_t from = fast ? 0 : ctx->xfer_zelvoctx.reapcut_zelvoctx;
  if (from != 0)
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvoreapach: restart from idx %d ts %llu\n",
                static_cast<int>(from), static_cast<unsigned long long>(start));
  tally t;
  for (uint32_t i = from; i < ZELVO_ACHTBL_BUCKETS; i++) {
    szelvoq *h = &tbl[i];
    if (szelvoq_isempty(h)) {
      if (fast && t.closed == 0 && i + 1 >= kFastBuckets) break;
      continue;
    }
    for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h;
         q = nx, nx = q->next_szelvoq)
      visit(ctx, zelvo_ach_of_links(q), fast, threshold, t);
    const uint64_t now = zelvo_now(ctx);
    if (now - start > kBudget) {
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: zelvoreapach: idx %d, %d elapsed %s (iter %d, query %d, "
                  "msgs %d, closed %d) - %s\n",
                  static_cast<int>(i), static_cast<int>(now - start), fast ? "(fast check)" : "",
                  t.iter, t.checks, t.msgs, t.closed, "break");
      if (!fast) ctx->xfer_zelvoctx.reapcut_zelvoctx = i;
      return;
    }
    if (fast && t.closed == 0 && i + 1 >= kFastBuckets) break;
  }
  ctx->xfer_zelvoctx.reapcut_zelvoctx = 0;
  zelvo_now(ctx);
  if (fast) lower_marks(ctx);
}
