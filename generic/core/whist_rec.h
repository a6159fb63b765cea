// Extended wait history: what the waits did per period of 1024 ms, over
// the last 64 periods. Library memory made with the first port (or region
// map) and freed by context deletion; printed by the context dump.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t ZELVO_WHISTST_PERIODS = 64;
inline constexpr uint32_t ZELVO_WHISTST_SHIFT = 10;     // a period is 1024 ms

// Events bits of a period.
inline constexpr uint32_t ZELVO_WHEV_RDMACNCL = 0x1;   // an RDMA cancel was issued
inline constexpr uint32_t ZELVO_WHEV_RDMAOK = 0x2;     // an RDMA completed with success
inline constexpr uint32_t ZELVO_WHEV_RDMAFAIL = 0x4;   // an RDMA completed without success
inline constexpr uint32_t ZELVO_WHEV_KEYQRY = 0x8;     // an RDMA key query arrived
inline constexpr uint32_t ZELVO_WHEV_KEYRESP = 0x10;   // an RDMA key response arrived
inline constexpr uint32_t ZELVO_WHEV_SNDHELD = 0x100;   // a fragment send was held back by the OS
inline constexpr uint32_t ZELVO_WHEV_ALARM = 0x200;
inline constexpr uint32_t ZELVO_WHEV_POLLFAIL = 0x1000;
inline constexpr uint32_t ZELVO_WHEV_ADMFAIL = 0x2000;
inline constexpr uint32_t ZELVO_WHEV_POSTFAIL = 0x4000;

struct zelvowhper {
  uint64_t time_zelvowhper;         // start of the period (unused while current)
  uint32_t ncomp_zelvowhper;        // requests handed out
  uint32_t nwait_zelvowhper;        // client waits begun
  uint32_t nloop_zelvowhper;        // wait passes begun
  uint32_t nsel_zelvowhper;         // wait passes begun
  uint32_t select_zelvowhper;       // ms spent in wait passes
  uint32_t nosvc_zelvowhper;        // ms between a client wait's end and the next pass
  int32_t prev_zelvowhper;          // what opened the period
  uint32_t events_zelvowhper;
};
static_assert(sizeof(zelvowhper) == 40);

struct zelvowhistst {
  uint64_t start_zelvowhistst;      // period start, ms
  uint32_t idx_zelvowhistst;        // incremented at every period change
  uint32_t pad_zelvowhistst;
  zelvowhper cur_zelvowhistst;
  zelvowhper saved_zelvowhistst[ZELVO_WHISTST_PERIODS];
};
static_assert(sizeof(zelvowhistst) == 2616);
static_assert(offsetof(zelvowhistst, cur_zelvowhistst) == 16);
