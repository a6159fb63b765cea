// Wait history: the 16-entry ring of the latest waits and the extended
// history of periods, and the timed-wait alarm that makes progress while
// the client does not call. The accounting of a pass is inline: a pass
// makes a handful of counter updates, and only a new period (once in
// 1024 ms) goes out of line.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/ctx.h"
#include "core/whist_rec.h"

// Wait-history entry kinds.
inline constexpr uint8_t ZELVO_WHIST_NORMAL = 1;
inline constexpr uint8_t ZELVO_WHIST_ALARM = 2;

namespace zelvowhist_detail {
inline zelvowhistst *hist(zelvoctx *ctx) {
  return static_cast<zelvowhistst *>(ctx->xfer_zelvoctx.whist_zelvoctx);
}
inline uint32_t ms32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }
inline int32_t sms32(uint64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }
// Saves the current entry with its start, clears it and starts the period
// at now.
void new_period(zelvowhistst *h, uint64_t now);
// On a new period: new_period, and true.
inline bool period_change(zelvowhistst *h, uint64_t now) {
  if ((now >> ZELVO_WHISTST_SHIFT) == (h->start_zelvowhistst >> ZELVO_WHISTST_SHIFT)) return false;
  new_period(h, now);
  return true;
}
}  // namespace zelvowhist_detail

// Writes one ring entry at (index mod 16) and moves the index on.
inline void zelvo_whist_add(zelvoctx *ctx, uint8_t kind, int result, uint32_t fastreaps,
                            uint64_t wtime, uint64_t gap) {
  using namespace zelvowhist_detail;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  zelvowhent &e = x.whring_zelvoctx[x.whidx_zelvoctx % ZELVO_WHIST_ENTRIES];
  e.kind_zelvowhent = kind;
  e.rc_zelvowhent = static_cast<uint8_t>(result);
  e.fastreaps_zelvowhent = static_cast<uint16_t>(fastreaps);
  e.wtime_zelvowhent = ms32(wtime);
  e.gap_zelvowhent = ms32(gap);
  x.whidx_zelvoctx++;
}

// Accounting of a wait pass (when the history exists): its start, its end,
// and a wait served at once.
inline void zelvowhistst_start(zelvoctx *ctx, uint64_t now, uint64_t gap, uint32_t first) {
  using namespace zelvowhist_detail;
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

inline void zelvowhistst_finish(zelvoctx *ctx, uint64_t now, uint64_t duration,
                                uint32_t handed_out) {
  using namespace zelvowhist_detail;
  zelvowhistst *h = hist(ctx);
  if (h == nullptr) return;
  zelvowhper &c = h->cur_zelvowhistst;
  if (period_change(h, now))
    c.prev_zelvowhper = -sms32(duration);
  else
    c.select_zelvowhper += ms32(duration);
  if (handed_out) c.ncomp_zelvowhper++;
}

inline void zelvowhistst_done(zelvoctx *ctx, uint64_t now, uint64_t gap, uint32_t rotate) {
  using namespace zelvowhist_detail;
  zelvowhistst *h = hist(ctx);
  if (h == nullptr) return;
  h->cur_zelvowhistst.ncomp_zelvowhper++;
  h->cur_zelvowhistst.nwait_zelvowhper++;
  if (rotate && period_change(h, now)) h->cur_zelvowhistst.prev_zelvowhper = sms32(gap);
}
