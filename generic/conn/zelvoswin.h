// Sliding window: a header followed by a power-of-two array of slots. A
// connection handle carries its window in client memory (64 slots on UDP,
// 2 on RDS); an accept handle's window lives in library memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/zelvoq.h"
#include "api/zelvosized.h"

struct zelvorqh;

inline constexpr uint32_t ZELVO_SWIN_SLOTS_UDP = 64;
inline constexpr uint32_t ZELVO_SWIN_SLOTS_RDS = 2;

// One slot: a fragment in flight (send side) or landed (receive side).
struct zelvoswslot {
  zelvorqh *rqh_zelvoswslot;
  uint64_t sent_zelvoswslot;        // first transmission time
  uint64_t due_zelvoswslot;         // next retransmission due
  uint32_t ntx_zelvoswslot;         // transmissions so far
  uint16_t seqn_zelvoswslot;
  uint16_t flags_zelvoswslot;
  uint8_t rsv_zelvoswslot[176];     // fragment header, gather list, bookkeeping
};
inline constexpr std::size_t ZELVO_SWSLOT_SIZE = 208;
static_assert(sizeof(zelvoswslot) == ZELVO_SWSLOT_SIZE);

struct zelvoswinf {
  zelvoswslot *slots_zelvoswin;
  uint32_t nslots_zelvoswin;        // power of two
  uint32_t sconno_zelvoswin;
  uint32_t aconno_zelvoswin;
  uint16_t nxtseq_zelvoswin;        // next sequence number (skips 0)
  uint16_t lastack_zelvoswin;       // last acknowledged
  uint32_t credits_zelvoswin;
  uint32_t crshift_zelvoswin;
  uint32_t fragsz_zelvoswin;
  uint64_t inactive_time_zelvoswin;
};
inline constexpr std::size_t ZELVO_SWIN_HDR_SIZE = 200;
struct zelvoswin : zelvo_sized<zelvoswinf, ZELVO_SWIN_HDR_SIZE> {};
static_assert(sizeof(zelvoswin) == ZELVO_SWIN_HDR_SIZE);
