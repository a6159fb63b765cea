// No-path statistics of completed RPCs: how many no-path passes each RPC
// lived through, kept per region, per connection and per context: count,
// sum, largest, and a histogram of 0, 1 and 2 passes (saturating).
#pragma once

#include <cstdint>

struct zelvonpstat {
  uint64_t nps_zelvonpstat;
  uint64_t cu_zelvonpstat;
  uint32_t max_zelvonpstat;
  uint32_t hist_zelvonpstat[3];
};
static_assert(sizeof(zelvonpstat) == 32);
