// Request handle: client memory that represents one operation in progress.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"
#include "osd/queue.h"
#include "core/sized.h"
#include "core/segment_rec.h"
#include "core/port_ids.h"
#include "core/trace.h"

struct zelvoctx;
struct zelvocnh;
struct zelvot;
struct zelvorgn;
struct zelvoaggpt;

// Request kinds (zelvorqtyp*) are the client's, in zelvo.h.

// Names of the request kinds and statuses, as traces and dumps print them.
struct zelvorqhname {
  uint32_t value;
  const char *name;
};
inline constexpr zelvorqhname ZELVO_RQH_KIND_NAMES[] = {
    {zelvorqtypCON, "CON"},   {zelvorqtypISC, "ISC"}, {zelvorqtypSND, "SND"},
    {zelvorqtypMUPD, "MUPD"}, {zelvorqtypRCV, "RCV"}, {zelvorqtypMCPY, "MCPY"},
};
inline constexpr const char *ZELVO_RQH_STATUS_NAMES[] = {
    "INVALID", "SUCC", "FAIL", "TIMEDOUT", "POSTED", "INPROGRESS",
    "CANCELED", "NOTFOUND", "BUSY", "DONE", "MOREDATA"};
static_assert(sizeof ZELVO_RQH_STATUS_NAMES / sizeof ZELVO_RQH_STATUS_NAMES[0] == ZELVO_MOREDATA + 1);

inline constexpr const char *zelvorqht2str(uint32_t kind) {
  for (const zelvorqhname &n : ZELVO_RQH_KIND_NAMES)
    if (n.value == kind) return n.name;
  return "invalid rqh type";
}
inline constexpr const char *zelvorqhstat2str(uint32_t status) {
  return status <= ZELVO_MOREDATA ? ZELVO_RQH_STATUS_NAMES[status] : "invalid status code";
}
static_assert(zelvorqht2str(zelvorqtypMUPD)[0] == 'M' && zelvorqht2str(3)[0] == 'i');

// Trace category of the lines about a request of a kind (0 for a kind
// that has none).
inline constexpr uint32_t zelvo_rqh_kindcat(uint32_t type) {
  switch (type) {
    case zelvorqtypCON:
    case zelvorqtypISC: return ZELVO_TRC_CON;
    case zelvorqtypSND: return ZELVO_TRC_SND;
    case zelvorqtypMUPD: return ZELVO_TRC_MUPD;
    case zelvorqtypRCV: return ZELVO_TRC_RCV;
    case zelvorqtypMCPY: return ZELVO_TRC_MCPY;
    default: return 0;
  }
}

inline constexpr uint32_t ZELVORQH_RPC = 0x1;      // flags_zelvorqh: belongs to an RPC
inline constexpr uint32_t ZELVORQH_CON_XMITTED = 0x1;  // cflags_zelvorqh: sent at least once
inline constexpr uint8_t ZELVO_MUPD_PENDING = 1;   // mupstate_zelvorqh
inline constexpr uint8_t ZELVO_MUPD_RPCDONE = 2;    // completed by an RPC
inline constexpr uint8_t ZELVO_MUPD_RETURNED = 3;
// zelvorqsflg bits (ZELVO_RQS_*) are the client's, in zelvo.h.
// mcpy_flags_zelvorqh bits.
inline constexpr uint32_t ZELVO_RQH_MCPY_SENT = 0x1;
inline constexpr uint32_t ZELVO_RQH_MCPY_RETRY = 0x4;
inline constexpr uint32_t ZELVO_RQH_MCPY_REKEY = 0x8;
// The second receive-bookkeeping word of a connect: its accept is pending.
inline constexpr uint64_t ZELVORQH_CON_ACPTPEND = 0x1;
inline constexpr uint32_t ZELVORQH_INWIN = 0x4;    // flags_zelvorqh: on its handle's window receive list

// rcv_flags_zelvorqh of a receive.
inline constexpr uint32_t ZELVO_RQH_RCV_PENDING_ZCPY = 0x1;
inline constexpr uint32_t ZELVO_RQH_RCV_PULL_DEFERRED = 0x4;   // an RDMA pull waits to be issued
inline constexpr uint32_t ZELVO_RQH_RCV_ZCPY_WAIT = 0x40;      // completes behind the handle's zero copies
inline constexpr uint32_t ZELVO_RQH_RCV_EMPTY_RQH = 0x200;     // posted without buffers of its own
inline constexpr uint32_t ZELVO_RQH_RCV_REQUIRE_DDP = 0x400;   // counted in required_ddp_buffers_zelvot
inline constexpr uint32_t ZELVO_RQH_RCV_UNUSED_DDP = 0x800;    // counted in required_empty_buffers_zelvot

// Bits of a zero-copy transfer with the same value in the flag word of a
// receive (rcv_flags_zelvorqh) and of a memory copy (mcpy_flags_zelvorqh).
inline constexpr uint32_t ZELVO_ZF_ISSUED = 0x1;      // transfer issued, not finished
inline constexpr uint32_t ZELVO_ZF_DONE = 0x2;        // succeeded, waits for its turn
inline constexpr uint32_t ZELVO_ZF_RESUBMIT = 0x4;    // the retry pass issues it again
inline constexpr uint32_t ZELVO_ZF_QRY_SENT = 0x8;    // a key query went out for it
inline constexpr uint32_t ZELVO_ZF_INJECT = 0x10;     // an injected failure marks the next RDMA
inline constexpr uint32_t ZELVO_ZF_INJECTED = 0x20;   // the transfer in flight was made to fail
inline constexpr uint32_t ZELVO_ZF_INLINE = 0x40;     // receive completed by copy behind zero copies
// An RDMA is outstanding at the OS layer: a completion for the slot is due.
inline constexpr uint32_t ZELVO_ZF_DUE = 0x100;

// The receive caller flag ZELVO_RCV_EMPTY (an empty receive; bit 31,
// ZELVOSYNC, is refused) is the client's, in zelvo.h.

// Zero-copy slot of a request: its address is the cookie of the RDMA the
// request has in flight. The tag marks a slot that belongs to a transfer;
// the state is 1 while the RDMA is in flight, 0 after a failed issue, and
// the completion's state (2 success, 3 cancelled, 5 remote error, 6 other,
// 7 dropped) once it was reported and queued on the context's completion
// queue.
inline constexpr uint32_t ZELVO_ZREQ_TAG = 0xEE739CF0u;
inline constexpr uint32_t ZELVO_ZREQ_INFLIGHT = 1;
inline constexpr uint32_t ZELVO_ZREQ_SUCCESS = 2;
struct zelvozreq {
  uint32_t tag_zelvozreq;
  uint32_t state_zelvozreq;
  szelvoq link_zelvozreq;            // on the completion queue once reported
};
static_assert(sizeof(zelvozreq) == 24);

// The zero-copy block of a receive or memory copy: the RDMA's path and
// destination (the peer buffer's address, port and mask bits, network
// order as in the buffer id), its slot, attempts and times, the status the
// completion left and the OS error number kept from a failed attempt.
struct zelvozblk {
  szelvot *ospt_zelvozblk;           // the OS port the RDMA left from
  zelvozreq zreq_zelvozblk;
  uint32_t retries_zelvozblk;
  uint32_t nsnd_zelvozblk;           // submissions
  uint64_t ts_zelvozblk[2];          // first submission (or post), latest submission, ms
  uint64_t comp_zelvozblk;
  uint32_t rqstatus_zelvozblk;       // 0 at each submission
  uint32_t kerrno_zelvozblk;         // errno of the last failed submission
  szelvoptid dst_zelvozblk;          // destination OS port id
  uint8_t dmask_zelvozblk;           // its mask bits
  uint8_t qos_zelvozblk;             // QoS level of the transfer, 0xff none
  uint8_t pad_zelvozblk[6];
  uint64_t key_zelvozblk;            // the peer buffer's registration key
};
static_assert(sizeof(zelvozblk) == 96);
static_assert(offsetof(zelvozblk, zreq_zelvozblk) == 8);
static_assert(offsetof(zelvozblk, dst_zelvozblk) == 72);

// Fields of a request handle. Creators clear the header (up to and
// including the loss counters), which lies in the first 256 bytes.
struct zelvorqhf {
  szelvoq links_zelvorqh;
  uint32_t type_zelvorqh;
  uint32_t flags_zelvorqh;
  uint32_t peerpid_zelvorqh;
  uint32_t peerip_zelvorqh;          // network order
  uint16_t peerport_zelvorqh;        // network order
  zelvot *port_zelvorqh;
  zelvocnh *cnh_zelvorqh;
  void *rpc_zelvorqh;
  zelvobid *bid_zelvorqh;
  void *mcph_zelvorqh;
  zelvoctx *ctx_zelvorqh;
  uint64_t serial_zelvorqh;
  uint64_t crround_zelvorqh;
  uint64_t crtime_zelvorqh;
  uint64_t expt_zelvorqh;
  zelvorqs rqs_zelvorqh;
  uint32_t le_zelvorqh;
  uint32_t loss_zelvorqh[ZELVO_MAXPT];
  // Kind-specific state follows (zero-copy record, segment format, ...).
  union {
    uint8_t zcpy_zelvorqh[96];
    zelvozblk zb_zelvorqh;           // receive and memory copy: the RDMA in flight
  };
  zelvosegfmt seg_zelvorqh;          // segment format of the message
  zelvomhdr mhdr_zelvorqh;           // its message-header template
  void *bphandle_zelvorqh;
  void *kptr_zelvorqh;
  uint8_t mupstate_zelvorqh;
  uint32_t rcvw_zelvorqh[2];
  uint64_t rcvt_zelvorqh[3];
  uint32_t rcvx_zelvorqh;
  uint32_t rcv_flags_zelvorqh;
  union {
    zelvobid mcpbid_zelvorqh;        // memory copy: the copy of its buffer id
    uint8_t imd_zelvorqh[64];        // region update: its immediate data
  };
  // Connect request bookkeeping (128 bytes).
  void *cmsg_zelvorqh;               // the connect message
  zelvoaggpid tgtpid_zelvorqh;       // the target aggregated port id
  uint32_t cflags_zelvorqh;          // ZELVORQH_CON_*
  union {
    uint8_t crsv_zelvorqh[84];
    // Receive and memory copy (never a connect): the fragment header of
    // the message its RDMA carries.
    zelvofhdr zfhdr_zelvorqh;
  };
  zelvooserr err_zelvorqh;
  // Memory copy: its flags (0x1 sent, 0x4 retry the RDMA, 0x10 an injected
  // failure, 0x100 RDMA outstanding) and the RDMA result word.
  uint32_t mcpy_flags_zelvorqh;
  uint32_t rdmares_zelvorqh;
  zelvorgn *rgn_zelvorqh;            // region update: the region armed in
  // RPC send: its read buffer's region and length, whole (the buffer is
  // the segment's DDP).
  zelvorgn *rrgn_zelvorqh;
  uint64_t rlen_zelvorqh;
  // RPC memory copy: the path set of its handle its fragments go by.
  zelvoaggpt *mcpt_zelvorqh;
};
static_assert(offsetof(zelvorqhf, crsv_zelvorqh) + 84 - offsetof(zelvorqhf, cmsg_zelvorqh) == 128);
static_assert(offsetof(zelvorqhf, loss_zelvorqh) + sizeof(uint32_t) * ZELVO_MAXPT <= 256,
              "the cleared header must lie in the first 256 bytes");

inline constexpr std::size_t ZELVO_RQH_SIZE = 1120;
struct zelvorqh : zelvo_sized<zelvorqhf, ZELVO_RQH_SIZE> {};
static_assert(sizeof(zelvorqh) == ZELVO_RQH_SIZE);

// A request the library still holds: in progress, or on one of its lists
// (a completed request waits on the completion list for the wait). Reads
// the request alone, so the check costs the message calls two loads; a
// cleared request, or one the wait handed back, is free.
inline bool zelvo_rqh_busy(const zelvorqh *rqh) {
  const szelvoq &l = rqh->links_zelvorqh;
  return rqh->rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS ||
         (l.next_szelvoq != nullptr && l.next_szelvoq != &l);
}
