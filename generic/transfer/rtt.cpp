// Round-trip estimate of a connection or memory-copy handle: a smoothed
// round-trip time (scaled by 8) and mean deviation (scaled by 4) in
// integers, and from them the retransmission time-out ertt, kept between
// 16 and 1024 ms. An acknowledgement that freed a retransmitted fragment
// gives no sample; it doubles the time-out instead.
#include <cstdint>

#include "core/ctx.h"
#include "transfer/ack.h"

void zelvo_set_ertt(zelvoctx *ctx, uint64_t sent, uint32_t clean, uint32_t *rtt) {
  zelvo_ertt_sample(ctx->xfer_zelvoctx.now_zelvoctx, sent, clean, rtt);
}
