// The two ends of a memory-copy connection, both library memory owned by
// the context: the memory-copy connect handle on the copier's side (one
// per remote region, a send window towards the region's port) and the
// memory-update handle on the region's side (a receive window, hashed by
// its accept number). Each record is followed in its allocation by the
// slots of its window (64 on UDP, 2 on RDS).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "zelvo_wire.h"
#include "osd/queue.h"
#include "core/aggport_rec.h"
#include "core/region.h"
#include "core/segment_rec.h"
#include "core/window_rec.h"

struct zelvorgn;

// Memory-copy connect handle.
inline constexpr unsigned ZELVO_CONMSG_ROOM = 1024;     // connect message area
inline constexpr unsigned ZELVO_RGN_MAX_SHARE_PT_RMT = 32;  // region ports one handle copies to
inline constexpr unsigned ZELVO_MCPHTBL_BUCKETS = 61;   // handle table, by owner admin number
inline constexpr uint32_t ZELVO_MCPH_THRESH = 512;      // parked handles before cleanup starts
inline constexpr uint32_t ZELVO_MCPH_FRAGSZ = 8192;     // fragment size of a handle's window

// The context's four handle queues, by index.
enum : unsigned {
  ZELVO_MCPHQ_ACTIVE = 0,
  ZELVO_MCPHQ_INACTIVE = 1,
  ZELVO_MCPHQ_PENDING = 2,
  ZELVO_MCPHQ_FREE = 3,
};

// flags_zelvomcph
inline constexpr uint8_t ZELVOMCPH_ON_PZCPY_LIST = 0x1;  // on the pending zero-copy list
inline constexpr uint8_t ZELVOMCPH_NOBUFS = 0x2;         // the last RDS send found no room
inline constexpr uint8_t ZELVOMCPH_INACTIVE = 0x4;       // parked on the inactive queue

struct zelvomcph {
  szelvoq links_zelvomcph;          // on one of the context's four handle queues
  szelvoq hlinks_zelvomcph;         // handle-table bucket, self-linked when not hashed
  uint8_t flags_zelvomcph;          // ZELVOMCPH_*
  uint8_t mupdproto_zelvomcph;      // 1: the owner runs the current update protocol
  uint16_t rgnno_zelvomcph;         // the region's id, from the bid
  uint32_t key_zelvomcph;           // update key of the accept (0 before it, or an old peer)
  zelvorqh *crqh_zelvomcph;         // the connect request while it is outstanding
  zelvoaggpid admpid_zelvomcph;     // the region port's aggregated port id
  zelvoaggpt admpt_zelvomcph;       // paths to that port
  int32_t num_rdma_user_ports_zelvomcph;  // user-port path sets in use
  uint32_t rr_zelvomcph;            // round robin of the RDMA push's socket choice
  szelvoq sendq_zelvomcph;          // copies not fully transmitted, in arrival order
  szelvoq sentq_zelvomcph;          // UDP copies fully transmitted, not yet acknowledged
  szelvoq zcpyq_zelvomcph;          // RDS copies pushed by RDMA, awaiting completion
  szelvoq pzcpylink_zelvomcph;      // link on the context's pending zero-copy list
  uint32_t rtt_zelvomcph[3];        // round-trip record: ertt, rttvar x 4, srtt x 8
  uint32_t rdmamode_zelvomcph;      // 1 when RDS RDMA push may be used
  uint32_t congest_zelvomcph;       // congestion count of the fragment sends
  uint8_t acptbyte_zelvomcph;       // the owner's buffer-update byte from a kind-31 accept
  uint8_t pad_zelvomcph[3];
  uint64_t rdma_writes_zelvomcph;   // copies queued on the handle
  uint64_t retried_frags_zelvomcph; // fragments retransmitted
  alignas(8) uint8_t connmsg_zelvomcph[ZELVO_CONMSG_ROOM];
  // One path set per distinct region port of the owner copies went to,
  // keyed by that port's first address and port (network order).
  zelvoaggpt userpt_zelvomcph[ZELVO_RGN_MAX_SHARE_PT_RMT];
  uint32_t userip_zelvomcph[ZELVO_RGN_MAX_SHARE_PT_RMT];
  uint16_t userport_zelvomcph[ZELVO_RGN_MAX_SHARE_PT_RMT];
  zelvoswin swin_zelvomcph;         // send window; its state is the handle's
  // The window's slots follow.
};
// The records embed a window and so are not standard layout; their
// offsets are still fixed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(zelvomcph, hlinks_zelvomcph) == sizeof(szelvoq),
              "the table link follows the queue link");
static_assert(sizeof(zelvomcph) % 8 == 0);

inline constexpr std::size_t zelvo_mcph_size(uint32_t nslots) {
  return sizeof(zelvomcph) + nslots * ZELVO_SWSLOT_SIZE;
}
inline zelvoswslot *zelvo_mcph_slots(zelvomcph *m) { return reinterpret_cast<zelvoswslot *>(m + 1); }
inline zelvomcph *zelvo_mcph_of_links(szelvoq *q) { return reinterpret_cast<zelvomcph *>(q); }
inline zelvomcph *zelvo_mcph_of_hash(szelvoq *q) {
  return reinterpret_cast<zelvomcph *>(reinterpret_cast<char *>(q) - sizeof(szelvoq));
}
inline zelvomcph *zelvo_mcph_of_pzcpy(szelvoq *q) {
  return reinterpret_cast<zelvomcph *>(reinterpret_cast<char *>(q) -
                                       offsetof(zelvomcph, pzcpylink_zelvomcph));
}
#pragma GCC diagnostic pop

// Memory-update handle.
inline constexpr unsigned ZELVO_MUPDHTBL_BUCKETS = 101;   // by aconno
inline constexpr uint32_t ZELVO_MUPDH_ACKMSG_LEN = 16 + 72;  // kind-11 message
// flags_zelvomupdh
inline constexpr uint32_t ZELVOMUPDH_ONACKQ = 0x1;  // on its region's acknowledgement list
inline constexpr uint32_t ZELVOMUPDH_BADRGN = 0x2;  // a retransmission found its region gone

struct zelvomupdh {
  szelvoq hlinks_zelvomupdh;        // table bucket, or the context's free queue when closed
  szelvoq ackl_zelvomupdh;          // region's acknowledgement list; self-linked otherwise
  zelvorgn *rgn_zelvomupdh;
  uint32_t flags_zelvomupdh;        // ZELVOMUPDH_*
  uint16_t rgnno_zelvomupdh;        // the region's id
  uint16_t pad_zelvomupdh;
  uint32_t key_zelvomupdh;          // the region's key: every update carries it as mkey1
  uint32_t pad2_zelvomupdh;
  zelvoaggpt dest_zelvomupdh;       // paths to the connector's admin port
  zelvoaggpid peeraggpid_zelvomupdh;  // the connector's admin aggregated port id
  // Acknowledgement segment, prepared once at the accept.
  zelvomhdr ackmhdr_zelvomupdh;
  zelvoseg ackseg_zelvomupdh;
  alignas(8) uint8_t ackmsg_zelvomupdh[ZELVO_MUPDH_ACKMSG_LEN];
  uint64_t nupd_zelvomupdh;         // updates landed
  // Receive diagnostics: retransmissions whose descriptor moved on, and
  // retransmitted fragments taken.
  zelvostalebd stale_zelvomupdh;
  uint64_t rexmit_ts_zelvomupdh;
  uint64_t rexmit_cnt_zelvomupdh;
  zelvoswin win_zelvomupdh;         // receive window, set up passive
  // The window's slots follow.
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(zelvomupdh, ackl_zelvomupdh) == sizeof(szelvoq));
// Bytes before the window: what a new connect clears.
inline constexpr std::size_t ZELVO_MUPDH_WIN_OFFSET = offsetof(zelvomupdh, win_zelvomupdh);
#pragma GCC diagnostic pop
static_assert(sizeof(zelvomupdh) % 8 == 0);

inline constexpr std::size_t zelvo_mupdh_size(uint32_t nslots) {
  return sizeof(zelvomupdh) + nslots * ZELVO_SWSLOT_SIZE;
}
inline zelvoswslot *zelvo_mupdh_slots(zelvomupdh *m) {
  return reinterpret_cast<zelvoswslot *>(m + 1);
}
inline zelvomupdh *zelvo_mupdh_of_hash(szelvoq *q) { return reinterpret_cast<zelvomupdh *>(q); }
inline zelvomupdh *zelvo_mupdh_of_ack(szelvoq *q) {
  return reinterpret_cast<zelvomupdh *>(reinterpret_cast<char *>(q) - sizeof(szelvoq));
}

// The receive descriptor of an admin message on a region port: its message
// header, the sender's socket address (at offset 16), and the byte-order and
// monitor flags the receive found.
struct zelvorgnrcv {
  const zelvomhdr *mhdr_zelvorgnrcv;
  const void *spare_zelvorgnrcv;
  const szelvoptid *src_zelvorgnrcv;
  uint32_t swapped_zelvorgnrcv;     // the message came in the other byte order
  uint32_t ant_zelvorgnrcv;         // the sender runs the health monitor
};
static_assert(offsetof(zelvorgnrcv, src_zelvorgnrcv) == 16);

// The memory-update handle whose link in its region's acknowledgement list
// is q, the handle chained into a table bucket by link q, and the receive
// window of a handle (null for none).
inline zelvomupdh *zelvo_mupdh_of_ackq(szelvoq *q) { return zelvo_mupdh_of_ack(q); }
inline zelvomupdh *zelvo_mupdh_of_link(szelvoq *q) { return zelvo_mupdh_of_hash(q); }
inline zelvoswin *zelvo_mupdh_window(zelvomupdh *m) {
  return m != nullptr ? &m->win_zelvomupdh : nullptr;
}
// A memory-copy handle's list of pending RDMA RPC memory copies (null:
// none); the handle of a link of the context's list is zelvo_mcph_of_pzcpy.
inline szelvoq *zelvo_mcph_zreqs(zelvomcph *mcph) { return &mcph->zcpyq_zelvomcph; }

// What the connection table shows of a memory-copy or memory-update handle:
// its window (null: no row), its round-trip estimate and its list of
// pending requests (null: none), the message, acknowledgement and
// retransmission counts, the region number, and the first address and
// port (network order) of its RDMA port.
struct zelvohdlrow {
  zelvoswin *win;
  const uint32_t *rtt;
  szelvoq *pending;
  int64_t msgs;
  int64_t acks;
  int64_t rtrans;
  uint32_t id;
  uint32_t ip;
  uint16_t port;
};
inline void zelvo_mcph_tblrow(zelvomcph *mcph, zelvohdlrow *row) {
  *row = zelvohdlrow{};
  row->win = &mcph->swin_zelvomcph;
  row->rtt = &mcph->rtt_zelvomcph[0];
  row->pending = &mcph->sendq_zelvomcph;
  row->msgs = static_cast<int64_t>(mcph->rdma_writes_zelvomcph);
  row->rtrans = static_cast<int64_t>(mcph->retried_frags_zelvomcph);
  row->id = mcph->rgnno_zelvomcph;
  row->ip = mcph->admpid_zelvomcph.ip_zelvoaggpid[0];
  row->port = mcph->admpid_zelvomcph.port_zelvoaggpid[0];
}
inline void zelvo_mupdh_tblrow(zelvomupdh *muh, zelvohdlrow *row) {
  *row = zelvohdlrow{};
  row->win = &muh->win_zelvomupdh;
  row->msgs = static_cast<int64_t>(muh->nupd_zelvomupdh);
  row->rtrans = static_cast<int64_t>(muh->rexmit_cnt_zelvomupdh);
  row->id = muh->rgnno_zelvomupdh;
  row->ip = muh->peeraggpid_zelvomupdh.ip_zelvoaggpid[0];
  row->port = muh->peeraggpid_zelvomupdh.port_zelvoaggpid[0];
}
