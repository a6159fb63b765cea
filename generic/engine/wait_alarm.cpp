// The timed-wait alarm: every few seconds SIGALRM arrives; when no library
// call is in progress one non-blocking pass of the wait loop runs, so
// acknowledgements, retransmissions and admin messages keep flowing while
// the client is busy elsewhere. While a call is in progress the alarm only
// counts, and warns once a minute of being blocked.
#include <cerrno>

#include "core/ctx.h"
#include "core/error.h"
#include "core/trace.h"
#include "core/wait_hooks.h"
#include "core/whist_rec.h"
#include "engine/wait.h"
#include "engine/wait_history.h"

namespace {
constexpr uint32_t kBlockedSecs = 60;

// Restores errno of the code the signal interrupted, on every return path.
class errno_keeper {
 public:
  errno_keeper() : saved_(errno) {}
  ~errno_keeper() { errno = saved_; }
  errno_keeper(const errno_keeper &) = delete;
  errno_keeper &operator=(const errno_keeper &) = delete;

 private:
  int saved_;
};

void rearm(zelvoctx *ctx) {
  zelvooserr local{};
  szelvo_alarm_set(&local, zelvo_osctx(ctx), &ctx->xfer_zelvoctx.alarm_zelvoctx,
                   ctx->prm_zelvoctx.twait_zelvoprmst);
}
}  // namespace

void zelvo_twait(void *, void *arg) {
  errno_keeper keep;
  auto *ctx = static_cast<zelvoctx *>(arg);
  if (ctx == nullptr) return;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  ctx->mstat_zelvoctx->twaitcalled_zelvomstat++;
  const uint32_t secs = ctx->prm_zelvoctx.twait_zelvoprmst;
  if (zelvo_asserting(ctx) || secs == 0) return;

  if (zelvo_call_in_progress(ctx)) {
    ctx->mstat_zelvoctx->twaitblocked_zelvomstat++;
    const uint32_t n = x.twbusy_zelvoctx + 1;
    if (n * secs < kBlockedSecs) {
      x.twbusy_zelvoctx = n;
    } else {
      zelvo_trace(ctx, ZELVO_TRC_WAIT, 2, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: ZELVO_TWAIT: blocked for more than a minute\n");
      x.twbusy_zelvoctx = 0;
    }
    rearm(ctx);
    return;
  }

  zelvo_trace(ctx, ZELVO_TRC_WAIT, 2, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: ZELVO_TWAIT: called\n");
  const uint64_t start = zelvo_now(ctx);
  zelvo_whistst_event(ctx, ZELVO_WHEV_ALARM);
  zelvooserr local{};
  zelvorqh *none = nullptr;
  const int res = zelvoiwait(&local, ctx, nullptr, &none, 0, nullptr, ZELVO_WAIT_INTERNAL);
  const uint64_t end = zelvo_now(ctx);
  const uint64_t last = x.lastwait_zelvoctx;
  zelvo_whist_add(ctx, ZELVO_WHIST_ALARM, res, ctx->mstat_zelvoctx->fastreaps_zelvomstat,
                  end - start, start > last ? start - last : 0);
  x.twbusy_zelvoctx = 0;
  rearm(ctx);
}
