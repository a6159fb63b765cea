// Port: client memory, with its aggregated OS port.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/sized.h"
#include "core/aggport.h"

struct zelvoctx;

inline constexpr uint32_t ZELVORPC = 0x1000000;    // port and connection flag: RPC
inline constexpr uint32_t ZELVO_PT_RDMA_RBUF = 0x4;     // receives carry a local buffer
inline constexpr uint32_t ZELVO_PT_NO_RDMA_RBUF = 0x8;  // receives carry none
inline constexpr uint32_t ZELVO_PT_DROPPED = 0x40;      // data arrived with no receive posted

struct zelvotf {
  szelvoq links_zelvot;             // on the context's port list
  uint32_t flags_zelvot;
  uint32_t ptno_zelvot;
  zelvoctx *ctx_zelvot;
  zelvoaggpt apt_zelvot;
  szelvoq rcvq_zelvot;              // pending receives
  szelvoq emptyq_zelvot;            // empty receives
  uint32_t nreqs_zelvot;
  uint32_t nempty_zelvot;
  uint64_t msgsz_zelvot;
  void *stats_zelvot;               // port statistics record (zelvopstat), or null
  // Receive bookkeeping: queue length, what the first receive fixed, the
  // DDP buffer counts, and the accept handles with acknowledgements due or
  // with fragments landed ahead of their in-order span.
  uint32_t free_rbufs_zelvot;       // length of rcvq_zelvot
  uint32_t required_empty_buffers_zelvot;
  uint32_t required_ddp_buffers_zelvot;
  uint32_t ddplen_zelvot;
  uint32_t min_frag_sz_ach;
  szelvoq ackq_zelvot;              // accept handles with pending acks
  szelvoq ramq_zelvot;              // accept handles holding parked receives
  uint64_t nobuftm_zelvot;          // last no-buffer report, ms
  uint32_t nobufhwm_zelvot;         // high-water mark of free_rbufs since that report
};

inline constexpr std::size_t ZELVO_PORT_SIZE = 656;
struct zelvot : zelvo_sized<zelvotf, ZELVO_PORT_SIZE> {};
static_assert(sizeof(zelvot) == ZELVO_PORT_SIZE);

inline zelvot *zelvo_port_of(szelvoq *q) {
  return static_cast<zelvot *>(SZELVOQ_ENTRY(q, zelvotf, links_zelvot));
}
