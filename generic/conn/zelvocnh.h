// Connection handle: client memory on the active side of a connection. Its
// fixed part is followed by the send window header and the window's slots,
// so its size depends on the transport.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "api/zelvoq.h"
#include "api/zelvosized.h"
#include "conn/zelvoaggpt.h"
#include "conn/zelvoswin.h"

struct zelvoctx;
struct zelvot;

// Connection states.
enum : uint32_t {
  ZELVOCON_CLOSED = 1,
  ZELVOCON_START = 2,
  ZELVOCON_CONN_SENT = 3,
  ZELVOCON_OPEN = 4,
};

struct zelvocnhf {
  szelvoq links_zelvocnh;           // connection-hash bucket
  szelvoq xmitq_zelvocnh;           // on the context's transmit list
  szelvoq sndq_zelvocnh;            // queued sends
  uint32_t flags_zelvocnh;
  uint32_t state_zelvocnh;
  zelvoctx *ctx_zelvocnh;
  zelvot *port_zelvocnh;
  zelvorqh *conrqh_zelvocnh;        // the connect request
  zelvoid peer_zelvocnh;            // peer port id
  zelvoaggpt paths_zelvocnh;        // path set to the peer
  uint32_t peerpid_zelvocnh;
  uint32_t peeradmno_zelvocnh;
  uint64_t maxmsg_zelvocnh;
  uint32_t maxsends_zelvocnh;
  uint32_t timeout_zelvocnh;
};

inline constexpr std::size_t ZELVO_CNH_FIXED_SIZE = 2504;
inline constexpr std::size_t ZELVO_CNH_WIN_OFFSET = 2504;
inline constexpr std::size_t ZELVO_CNH_SLOTS_OFFSET = 2704;

struct zelvocnh_fixed : zelvo_sized<zelvocnhf, ZELVO_CNH_FIXED_SIZE> {};
static_assert(sizeof(zelvocnh_fixed) == ZELVO_CNH_FIXED_SIZE);

struct zelvocnh : zelvocnh_fixed {
  zelvoswin win_zelvocnh;
  // The window's slots follow in client memory.
};
static_assert(sizeof(zelvocnh) == ZELVO_CNH_SLOTS_OFFSET);

inline zelvoswslot *zelvo_cnh_slots(zelvocnh *cnh) {
  return reinterpret_cast<zelvoswslot *>(reinterpret_cast<char *>(cnh) + ZELVO_CNH_SLOTS_OFFSET);
}

// Size of a connection handle by transport (2 UDP, 3 RDS).
inline constexpr std::size_t zelvo_cnh_size(uint32_t nslots) {
  return ZELVO_CNH_SLOTS_OFFSET + nslots * ZELVO_SWSLOT_SIZE;
}
static_assert(zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP) == 16016);
static_assert(zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS) == 3120);
