// The zero-copy pass of every wait round: reap the completion reports,
// decide each queued completion, then retry what waits for a reissue or a
// key query.
#include "core/ctx.h"
#include "region/rdma.h"
#include "region/zcpy.h"

void zelvo_check_zcpys(zelvoctx *ctx) {
  zelvo_reap_zcpys(ctx);
  zelvo_drain_zcpys(ctx);
  if (!zelvo_zcpy_pending(ctx)) return;
  zelvo_retry_zcpys(ctx);
}
