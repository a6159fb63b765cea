// The wait-history ring and the extended wait history. The ring keeps the
// last 16 waits (client waits and alarm passes alike); the extended
// history counts per period of 1024 ms what the waits did and keeps the
// last 64 periods.
#include "core/alloc.h"
#include "core/ctx.h"
#include "core/wait_hooks.h"
#include "core/whist_rec.h"
#include "engine/wait_history.h"

void zelvowhist_detail::new_period(zelvowhistst *h, uint64_t now) {
  zelvowhper &slot = h->saved_zelvowhistst[h->idx_zelvowhistst % ZELVO_WHISTST_PERIODS];
  slot = h->cur_zelvowhistst;
  slot.time_zelvowhper = h->start_zelvowhistst;
  h->idx_zelvowhistst++;
  h->cur_zelvowhistst = zelvowhper{};
  h->start_zelvowhistst = now;
}

int zelvo_whistst_make(zelvooserr *err, zelvoctx *ctx, const char *tag, int line) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  if (x.whist_zelvoctx != nullptr) return 1;
  x.whist_zelvoctx = zelvo_alloci(err, ctx, sizeof(zelvowhistst), ZELVO_ALLOC_ZERO, tag, line);
  return x.whist_zelvoctx != nullptr ? 1 : 2;
}

void zelvo_whistst_event(zelvoctx *ctx, uint32_t events) {
  if (zelvowhistst *h = zelvowhist_detail::hist(ctx)) h->cur_zelvowhistst.events_zelvowhper |= events;
}
