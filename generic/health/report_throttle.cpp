// The shared throttle over the count of one kind of monitor message.
#include "health/report_throttle.h"

#include "core/ctx.h"
#include "core/log_throttle.h"
#include "core/trace.h"

// Advances the kind's own count, asks the shared throttle about it, and reports the untraced
// backlog before the caller prints its line.
bool zelvo_ant_line_due(zelvoctx *ctx, zelvoantthr &t, const char *tag, const char *what) {
  const uint64_t n = ++t.count_zelvoantthr;
  if (!zelvo_thr_grant(n, ctx->xfer_zelvoctx.now_zelvoctx, &t.due_zelvoantthr)) return false;
  // With message 5 last shown and message 9 granted, 9 - 1 - 5 = 3 stayed untraced.
  const uint64_t quiet = n - 1 - t.shown_zelvoantthr;
  if (quiet != 0)
    zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: %s: %llu %s not traced\n", tag,
                static_cast<unsigned long long>(quiet), what);
  t.shown_zelvoantthr = n;
  return true;
}
