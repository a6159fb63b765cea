// Round-trip estimate of a connection or memory-copy handle: a smoothed
// round-trip time (scaled by 8) and mean deviation (scaled by 4) in
// integers, and from them the retransmission time-out ertt, kept between
// 16 and 1024 ms. An acknowledgement that freed a retransmitted fragment
// gives no sample; it doubles the time-out instead.
#include <cstdint>

#include "core/ctx.h"
#include "transfer/ack.h"

namespace {
constexpr uint32_t kMinErtt = 16;
constexpr uint32_t kMaxErtt = 1024;
constexpr uint64_t kMaxSample = 1024;
}  // namespace

void zelvo_set_ertt(zelvoctx *ctx, uint64_t sent, uint32_t clean, uint32_t *rtt) {
  uint32_t &ertt = rtt[0];
  uint32_t &rttvar4 = rtt[1];
  uint32_t &srtt8 = rtt[2];
  if (!clean) {
    const uint64_t d = uint64_t{ertt} * 2;
    ertt = d < kMaxErtt ? static_cast<uint32_t>(d) : kMaxErtt;
    return;
  }
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  uint64_t m64 = sent < now ? now - sent : 0;
  if (m64 > kMaxSample) m64 = kMaxSample;
  const uint32_t m = static_cast<uint32_t>(m64);
  if (srtt8 == 0) srtt8 = 8 * m;
  const int32_t err = static_cast<int32_t>(m - (srtt8 >> 3));
  srtt8 = static_cast<uint32_t>(srtt8 + static_cast<uint32_t>(err));
  const uint32_t aerr = err < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(err))
                                : static_cast<uint32_t>(err);
  rttvar4 = rttvar4 + (aerr - (rttvar4 >> 2));
  uint32_t e = ((srtt8 >> 2) + rttvar4) >> 1;
  if (e < kMinErtt) e = kMinErtt;
  if (e >= kMaxErtt) e = kMaxErtt;
  ertt = e;
}
