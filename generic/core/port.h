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
  // Passive side: the free accept-handle list, the handles without a hash
  // value and with acknowledgements to bundle, the connection-hash settings
  // of the port-creation extension and the port's aggregated port id.
  szelvoq freeachq_zelvot;          // closed accept handles kept for reuse
  szelvoq nohashq_zelvot;           // accept handles whose hash value is 0
  szelvoq pbundleq_zelvot;          // accept handles with acknowledgements to bundle
  void *hashtbl_zelvot;             // 2003 heads by hash value, or null
  void *hashhdl_zelvot;             // the client's connection-hash handle
  uint32_t nfreeach_zelvot;
  uint32_t extflags_zelvot;         // port-creation extension flags
  zelvoaggpid aggpid_zelvot;        // the aggregated port id of apt_zelvot
};

// A port list head, made empty on first use when the port was cleared.
inline szelvoq *zelvo_ptq(szelvoq *h) {
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  return h;
}

// flags_zelvot
inline constexpr uint32_t ZELVO_PT_RCVBUF_SIZED = 0x20;  // socket receive buffers sized
// extflags_zelvot
inline constexpr uint32_t ZELVO_PTEXT_NOHASH = 0x2;      // no per-port accept-handle table

inline constexpr std::size_t ZELVO_PORT_SIZE = 656;
struct zelvot : zelvo_sized<zelvotf, ZELVO_PORT_SIZE> {};
static_assert(sizeof(zelvot) == ZELVO_PORT_SIZE);
