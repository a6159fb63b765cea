// The wait-history ring and the extended wait history. The ring keeps the
// last 16 waits (client waits and alarm passes alike); the extended
// history counts per period of 1024 ms what the waits did and keeps the
// last 64 periods.
#include <cstring>

#include "core/alloc.h"
#include "core/ctx.h"
#include "core/whist_rec.h"
#include "engine/wait_history.h"

namespace {

zelvowhistst *hist(zelvoctx *ctx) {
  return static_cast<zelvowhistst *>(ctx->xfer_zelvoctx.whist_zelvoctx);
}

uint32_t ms32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }
int32_t sms32(uint64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

// On a new period: saves the current entry with its start, clears it and
// starts the period at now. True when the period changed.
bool period_change(zelvowhistst *h, uint64_t now) {
  if ((now >> ZELVO_WHISTST_SHIFT) == (h->start_zelvowhistst >> ZELVO_WHISTST_SHIFT)) return false;
  zelvowhper &slot = h->saved_zelvowhistst[h->idx_zelvowhistst % ZELVO_WHISTST_PERIODS];
  slot = h->cur_zelvowhistst;
  slot.time_zelvowhper = h->start_zelvowhistst;
  h->idx_zelvowhistst++;
  h->cur_zelvowhistst = zelvowhper{};
  h->start_zelvowhistst = now;
  return true;
}

}  // namespace

void zelvo_whist_add(zelvoctx *ctx, uint8_t kind, int result, uint32_t fastreaps, uint64_t wtime,
                     uint64_t gap) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  zelvowhent &e = x.whring_zelvoctx[x.whidx_zelvoctx % ZELVO_WHIST_ENTRIES];
  e.kind_zelvowhent = kind;
  e.rc_zelvowhent = static_cast<uint8_t>(result);
  e.fastreaps_zelvowhent = static_cast<uint16_t>(fastreaps);
  e.wtime_zelvowhent = ms32(wtime);
  e.gap_zelvowhent = ms32(gap);
  x.whidx_zelvoctx++;
}

int zelvo_whistst_make(zelvooserr *err, zelvoctx *ctx, const char *tag, int line) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  if (x.whist_zelvoctx != nullptr) return 1;
  x.whist_zelvoctx = zelvo_alloci(err, ctx, sizeof(zelvowhistst), ZELVO_ALLOC_ZERO, tag, line);
  return x.whist_zelvoctx != nullptr ? 1 : 2;
}

void zelvowhistst_start(zelvoctx *ctx, uint64_t now, uint64_t gap, uint32_t first) {
  zelvowhistst *h = hist(ctx);
  if (h == nullptr) return;
  zelvowhper &c = h->cur_zelvowhistst;
  if (period_change(h, now))
    c.prev_zelvowhper = sms32(gap);
  else
    c.nosvc_zelvowhper += ms32(gap);
  if (first) c.nwait_zelvowhper++;
  c.nloop_zelvowhper++;
  c.nsel_zelvowhper++;
}

void zelvowhistst_finish(zelvoctx *ctx, uint64_t now, uint64_t duration, uint32_t handed_out) {
  zelvowhistst *h = hist(ctx);
  if (h == nullptr) return;
  zelvowhper &c = h->cur_zelvowhistst;
  if (period_change(h, now))
    c.prev_zelvowhper = -sms32(duration);
  else
    c.select_zelvowhper += ms32(duration);
  if (handed_out) c.ncomp_zelvowhper++;
}

void zelvowhistst_done(zelvoctx *ctx, uint64_t now, uint64_t gap, uint32_t rotate) {
  zelvowhistst *h = hist(ctx);
  if (h == nullptr) return;
  h->cur_zelvowhistst.ncomp_zelvowhper++;
  h->cur_zelvowhistst.nwait_zelvowhper++;
  if (rotate && period_change(h, now)) h->cur_zelvowhistst.prev_zelvowhper = sms32(gap);
}

void zelvo_whistst_event(zelvoctx *ctx, uint32_t events) {
  if (zelvowhistst *h = hist(ctx)) h->cur_zelvowhistst.events_zelvowhper |= events;
}
