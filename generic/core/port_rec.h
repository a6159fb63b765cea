// Port: client memory, with its aggregated OS port, its port id and the
// queues of the receives posted on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/sized.h"
#include "core/aggport_rec.h"

struct zelvoctx;

// flags_zelvot
inline constexpr uint32_t ZELVO_PT_NORCV = 0x1;          // no receive pending (set by each round)
inline constexpr uint32_t ZELVO_PT_INTSTATS = 0x2;       // statistics go to the internal area
inline constexpr uint32_t ZELVO_PT_RDMA_RBUF = 0x4;     // receives carry a local buffer
inline constexpr uint32_t ZELVO_PT_NO_RDMA_RBUF = 0x8;  // receives carry none
inline constexpr uint32_t ZELVO_PT_BUFSIZED = 0x20;      // socket receive buffers sized
inline constexpr uint32_t ZELVO_PT_DROPPED = 0x40;       // data arrived with no receive posted

// Port-creation extension flags.
inline constexpr uint32_t ZELVO_PINI_NOHASH = 0x2;       // no per-port accept-handle table
// Caller flags of port creation, besides ZELVORPC (zelvo.h).
inline constexpr uint32_t ZELVO_PINI_OPTIMIZED = 0x100000;

inline constexpr uint32_t ZELVO_MAX_PORTS = 64;          // ports per context
inline constexpr unsigned ZELVO_HASHTBL_BUCKETS = 2003;  // per-port accept-handle table

struct zelvotf {
  szelvoq links_zelvot;             // on the context's port list
  zelvoid pid_zelvot;               // copy of the port's own port id
  union {
    zelvoaggpt addr_zelvot;         // the aggregated OS port
    zelvoaggpt apt_zelvot;          // the same, under the name the admin-port code uses
  };
  zelvoaggpid aggpid_zelvot;        // its aggregated port id ("OS Level Port ID")
  uint32_t ptno_zelvot;
  uint32_t nreqs_zelvot;            // receives posted and not yet handed back
  uint32_t free_rbufs_zelvot;       // length of the pending-receive queue
  uint32_t nempty_zelvot;           // length of the empty-receive queue
  uint32_t required_empty_buffers_zelvot;
  uint32_t required_ddp_buffers_zelvot;
  uint32_t ddplen_zelvot;
  uint32_t msgsz_zelvot;
  uint32_t min_frag_sz_ach;
  uint32_t pad0_zelvot;
  szelvoq rcvq_zelvot;              // pending receives
  szelvoq emptyq_zelvot;            // empty receives
  szelvoq ackq_zelvot;              // accept handles with pending acknowledgements
  szelvoq freeach_zelvot;           // closed accept handles kept for reuse
  uint32_t nfreeach_zelvot;
  uint32_t nobufhwm_zelvot;         // high-water mark of free_rbufs since the last no-buffer report
  szelvoq ramq_zelvot;              // accept handles holding parked receives
  szelvoq *hashtbl;                 // per-port accept-handle table, or null
  szelvoq nohash_zelvot;            // accept handles with hash value 0
  void *stats_zelvot;               // port statistics record (zelvopstat)
  uint64_t nobuftm_zelvot;          // last no-buffer report, ms
  uint32_t flags_zelvot;
  uint32_t extflags_zelvot;         // port-creation extension flags
  void *hashhdl_zelvot;             // the client's connection-hash handle
  zelvoctx *ctx_zelvot;             // the owning context while the port is open
};
static_assert(offsetof(zelvotf, addr_zelvot) == offsetof(zelvotf, apt_zelvot));

// A port list head, made empty on first use when the port was cleared.
inline szelvoq *zelvo_ptq(szelvoq *h) {
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  return h;
}

inline constexpr std::size_t ZELVO_PORT_SIZE = 656;
struct zelvot : zelvo_sized<zelvotf, ZELVO_PORT_SIZE> {};
static_assert(sizeof(zelvot) == ZELVO_PORT_SIZE);

inline zelvot *zelvo_port_of(szelvoq *q) {
  return static_cast<zelvot *>(SZELVOQ_ENTRY(q, zelvotf, links_zelvot));
}

// A port open in ctx: port creation names its context when the port joins
// the context's port list, deletion clears the name.
inline bool zelvo_port_open(const zelvot *pt, const zelvoctx *ctx) {
  return pt->ctx_zelvot == ctx;
}
