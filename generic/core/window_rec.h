// Sliding window: a header followed by a power-of-two array of slots. A
// connection handle carries its window in client memory (64 slots on UDP,
// 2 on RDS); an accept handle's window lives in library memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo_wire.h"
#include "osd/queue.h"
#include "core/sized.h"
#include "core/segment_rec.h"

struct zelvorqh;

inline constexpr uint32_t ZELVO_SWIN_SLOTS_UDP = 64;
inline constexpr uint32_t ZELVO_SWIN_SLOTS_RDS = 2;

// Slot states, kept in the window's status array.
inline constexpr uint8_t ZELVO_SWIN_SLOT_FREE = 0;
inline constexpr uint8_t ZELVO_SWIN_SLOT_INUSE = 1;

// One slot: a fragment in flight (send side) or landed (receive side). A
// send slot keeps everything needed to send its fragment again: the
// segment descriptor, a copy of the fragment header and the schedule.
struct zelvoswslot {
  zelvorqh *rqh_zelvoswslot;
  uint64_t sent_zelvoswslot;        // xmit_ts: first transmission time
  uint64_t due_zelvoswslot;         // ttrt: next retransmission due
  uint32_t ntx_zelvoswslot;         // tc: transmissions so far
  uint16_t seqn_zelvoswslot;        // the fragment's sequence number, host order
  uint16_t flags_zelvoswslot;
  zelvoseg seg_zelvoswslot;         // gather list of the datagram
  zelvofhdr fhdr_zelvoswslot;       // fragment header (the peer's byte order when converted)
  uint8_t pathtx_zelvoswslot[ZELVO_MAXPT];  // transmissions per path, saturating at 255
  uint8_t lastpath_zelvoswslot;     // path of the latest transmission
  uint8_t rsv_zelvoswslot[23];
};
inline constexpr std::size_t ZELVO_SWSLOT_SIZE = 208;
static_assert(sizeof(zelvoswslot) == ZELVO_SWSLOT_SIZE);
static_assert(offsetof(zelvoswslot, seg_zelvoswslot) == 32);
static_assert(offsetof(zelvoswslot, fhdr_zelvoswslot) == 152);
static_assert(offsetof(zelvoswslot, pathtx_zelvoswslot) == 180);

// kind_zelvoswin
enum : uint32_t {
  ZELVO_SWIN_USER = 0,   // user connection
  ZELVO_SWIN_RDMA = 1,   // memory copy or memory update
};

// Columns (u64) of an endpoint statistics record.
enum : uint32_t {
  ZELVO_ESTAT_BYTES_TRANS = 0,
  ZELVO_ESTAT_BYTES_RETRANS = 1,
  ZELVO_ESTAT_BYTES_RCVD = 2,
  ZELVO_ESTAT_BYTES_DROPPED = 3,
  ZELVO_ESTAT_RDMA_DROPPED = 4,
  ZELVO_ESTAT_RDMA_RETRY_LAT = 5,   // ms from a failed transfer to its new key
  ZELVO_ESTAT_RDMA_RD_LAT = 6,      // ms of first-attempt RDMA reads
  ZELVO_ESTAT_RDMA_RD_OPS = 7,
  ZELVO_ESTAT_RDMA_WR_LAT = 8,      // ms of first-attempt RDMA writes
  ZELVO_ESTAT_RDMA_WR_OPS = 9,
  ZELVO_ESTAT_COLUMNS = 10,
};

struct zelvoswinf {
  zelvoswslot *slots_zelvoswin;
  uint32_t kind_zelvoswin;
  uint32_t active_zelvoswin;        // nonzero on the connecting side
  uint8_t state_zelvoswin;          // the connection state
  uint8_t addridx_zelvoswin;        // accepting side: address the accept advertises
  uint8_t impl_zelvoswin;           // 0: accept of connect protocol 0
  uint8_t pad_zelvoswin;
  uint32_t sconno_zelvoswin;
  uint32_t aconno_zelvoswin;
  uint32_t sadmno_zelvoswin;        // admin number of the connecting context
  uint32_t aadmno_zelvoswin;        // admin number of the accepting context
  uint32_t fragsz_zelvoswin;
  uint64_t creqtime_zelvoswin;      // connect request time, the connector's clock
  int16_t cdt_bits_zelvoswin;       // log2 of the credit count
  uint16_t seqnxt_zelvoswin;        // next sequence number to send or expected
  uint16_t last_ack_zelvoswin;
  uint16_t lmseqn_zelvoswin;
  uint32_t tot_cdts_zelvoswin;      // window size: slots in use, a power of two
  uint32_t credits_zelvoswin;       // credits now available
  uint32_t max_sends_zelvoswin;     // most fragments in flight
  uint32_t transform_side_zelvoswin; // the peer uses the other byte order
  uint32_t ant_zelvoswin;           // paths are checked against the monitor's map
  uint32_t peerpid_zelvoswin;
  uint64_t inactive_time_zelvoswin; // last activity, ms
  void *estat_zelvoswin;            // endpoint statistics record (ZELVO_ESTAT_* columns)
  uint32_t ptflag_zelvoswin;        // port flag of the accepting side
  uint8_t status_zelvoswin[ZELVO_SWIN_SLOTS_UDP];  // ZELVO_SWIN_SLOT_* per slot
  // Receive side: the peer's clock as its latest in-order fragment gave it,
  // when that was taken, and the fragments refused as out of sequence (with
  // the time after which the next report prints whatever its count).
  uint64_t peerts_zelvoswin;
  uint64_t peertstaken_zelvoswin;
  uint64_t badseq_zelvoswin;
  uint64_t badseqdl_zelvoswin;
};
inline constexpr std::size_t ZELVO_SWIN_HDR_SIZE = 200;
static_assert(sizeof(zelvoswinf) == ZELVO_SWIN_HDR_SIZE);
struct zelvoswin : zelvo_sized<zelvoswinf, ZELVO_SWIN_HDR_SIZE> {};
static_assert(sizeof(zelvoswin) == ZELVO_SWIN_HDR_SIZE);
