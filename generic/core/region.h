// Memory regions (client memory, at most 512 per context), their region
// ports, and the buffer descriptors of prepared buffers with the chunks
// they are made in (library memory owned by the context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "zelvo.h"
#include "osd/queue.h"
#include "osd/rdma.h"
#include "core/sized.h"
#include "core/aggport_rec.h"
#include "core/npstat.h"

struct zelvoctx;

inline constexpr uint32_t ZELVO_MAX_RGNS = 512;
inline constexpr uint32_t ZELVO_RGN_SLOTS_FIRST = 32;   // first slot table; then ZELVO_MAX_RGNS
inline constexpr uint32_t ZELVO_RGN_MAXBIDS = 128;      // bid limit of a region

// flags_zelvorgn
inline constexpr uint16_t ZELVO_RGN_PLAIN = 0x1;     // used by plain prepares
inline constexpr uint16_t ZELVO_RGN_RPC = 0x2;       // used by RPC prepares
inline constexpr uint16_t ZELVO_RGN_OWNPORT = 0x4;   // EXCLUSIVE: a region port of its own
// state_zelvorgn
inline constexpr uint16_t ZELVO_RGNST_LIBBASE = 0x1;  // the library allocated the base
inline constexpr uint16_t ZELVO_RGNST_MAPPED = 0x2;

// A region port: the sockets that receive region updates, the aggregated
// port id they have and the one prepares copy into buffer ids, and what
// prepared buffers charge to it.
struct zelvorgnport {
  zelvoaggpt pt_zelvorgnport;
  zelvoaggpid aggpid_zelvorgnport;
  zelvoaggpid bidaggpid_zelvorgnport;
  uint64_t space_zelvorgnport;      // receive-buffer size last set on every socket
  uint64_t used_zelvorgnport;       // bytes charged by prepared buffers
  uint32_t nbids_zelvorgnport;      // prepared buffers charged
  uint8_t bidmap_zelvorgnport[ZELVO_MAXPT];  // member index -> position in bidaggpid
};
static_assert(offsetof(zelvorgnport, aggpid_zelvorgnport) == 344);
static_assert(offsetof(zelvorgnport, bidaggpid_zelvorgnport) == 376);
static_assert(offsetof(zelvorgnport, space_zelvorgnport) == 408);
static_assert(offsetof(zelvorgnport, used_zelvorgnport) == 416);
static_assert(offsetof(zelvorgnport, nbids_zelvorgnport) == 424);
static_assert(offsetof(zelvorgnport, bidmap_zelvorgnport) == 428);
static_assert(sizeof(zelvorgnport) == 432);
static_assert(std::is_trivially_copyable_v<zelvorgnport>);

// Retransmitted updates whose descriptor had moved on: when the last came,
// how many lay behind the receive window (and how many of those queued an
// acknowledgement), and how many lay at or beyond it.
struct zelvostalebd {
  uint64_t ts_zelvostalebd;
  uint32_t rtx_zelvostalebd;
  uint32_t qack_zelvostalebd;
  uint32_t oor_zelvostalebd;
  uint32_t pad_zelvostalebd;
};
static_assert(sizeof(zelvostalebd) == 24);

// RPC diagnostics of a region: the latest memory-copy connect it recorded
// (the first address of the connector's aggregated port id: IPv4 and port
// in network order with its mask bits; its admin number, sconno and
// aconno; the connects counted), the latest success with the wait sequence number
// at it, the ping counters, the RPC completion statistics by no-path
// checks seen, and the region updates received as retransmissions.
struct zelvorgnrpcd {
  uint32_t mcpip_zelvorgnrpcd;
  uint16_t mcpport_zelvorgnrpcd;
  uint8_t mcpmask_zelvorgnrpcd;     // mask bits of that address
  uint8_t pad_zelvorgnrpcd;
  uint32_t mcps_zelvorgnrpcd;       // sconno
  uint32_t mcpa_zelvorgnrpcd;       // aconno
  uint32_t mcpm_zelvorgnrpcd;       // sender admin number
  uint32_t mcpc_zelvorgnrpcd;       // memory-copy connects
  uint64_t lsuc_zelvorgnrpcd;       // time of the latest success, ms (0 none)
  uint64_t lsucid_zelvorgnrpcd;
  uint64_t pinga_zelvorgnrpcd;      // ping counters "A" and "R"
  uint64_t pingr_zelvorgnrpcd;
  uint64_t nps_zelvorgnrpcd;        // completions, no-path checks they saw, the most
  uint64_t cu_zelvorgnrpcd;
  uint32_t max_zelvorgnrpcd;
  uint32_t hist_zelvorgnrpcd[3];    // completions that saw 0, 1, 2 checks
  uint64_t rexmit_zelvorgnrpcd;     // updates received as retransmissions
};
static_assert(sizeof(zelvorgnrpcd) == 96);

struct zelvorgnf {
  uint16_t flags_zelvorgn;          // ZELVO_RGN_*
  uint16_t state_zelvorgn;          // ZELVO_RGNST_*
  uint32_t largest_zelvorgn;        // largest length prepared so far
  uint32_t key_zelvorgn;            // random, never 0
  uint32_t nbids_zelvorgn;          // buffers charged to a region port
  uint16_t id_zelvorgn;             // never 0
  uint16_t idx_zelvorgn;            // slot in the slot table; 0xffff after the unmap
  zelvoctx *ctx_zelvorgn;
  szelvoq link_zelvorgn;            // on the region list
  uint64_t base_zelvorgn;
  uint64_t size_zelvorgn;
  szelvoq mupdq_zelvorgn;           // armed region-update requests
  szelvoq usedbdq_zelvorgn;         // descriptors in use
  uint32_t nusedbd_zelvorgn;
  uint32_t maxbids_zelvorgn;
  szelvoq ackq_zelvorgn;            // update handles that owe an acknowledgement
  szelvoq zlnkq_zelvorgn;           // descriptors holding an RDS registration key
  zelvorgnport port_zelvorgn;       // the region's own port when EXCLUSIVE
  uint64_t iclk_zelvorgn;           // context clock at the map
  // Region diagnostics.
  uint64_t last_sub_zelvorgn;       // time of the last activity, ms
  uint64_t missed_zelvorgn;         // leaked registrations
  // Region updates refused because their descriptor had moved on.
  zelvostalebd stale_zelvorgn;
  // RPC idle accounting and region events (clk values unless told).
  uint64_t evt_zelvorgn;            // region event word
  uint64_t ridle_zelvorgn;          // idle mark
  uint64_t rwidle_zelvorgn;         // idle warning (0 none)
  uint64_t fdisconn_zelvorgn;       // first disconnect of an RPC connection
  uint64_t ldisconn_zelvorgn;       // latest one
  uint64_t fainvcon_zelvorgn;       // latest invalidation that hit it
  uint64_t accmr_zelvorgn;          // registrations of RPCs issued while idle-marked or warned
  uint64_t mrqrpc_zelvorgn;         // and their number
  uint64_t nrpc_zelvorgn;           // RPCs in flight
  uint64_t lastcon_c_zelvorgn;      // latest memory-copy connection for it
  uint64_t lastcon_ts_zelvorgn;     // and its time, ms
  uint32_t idle_zelvorgn;           // idle: marked so, or dead after an invalidation
  uint32_t idlemarked_zelvorgn;     // marked idle by the idle check
  uint32_t idleblk_zelvorgn;        // an idle threshold passed with RPCs in flight
  uint32_t cip_zelvorgn;            // the peer it serves, IPv4 network order
  uint32_t mflags_zelvorgn;         // ZELVO_RGNM_*
  zelvonpstat np_zelvorgn;          // no-path passes of its completed RPCs
  zelvorgnrpcd rpcd_zelvorgn;       // memory-copy connects and RPC completions
  // Path pings of the memory-copy sender's address: the time of the
  // missing-copy alert (ms, 0 none); per local port selection (admin port,
  // region port) the time of the latest ping the OS took and the wait
  // call's stamp then. The connect stamps the region-port pair.
  uint64_t mcpwarn_zelvorgn;
  uint64_t pstamp_zelvorgn[2];
  uint64_t penterw_zelvorgn[2];
};
// mflags_zelvorgn
inline constexpr uint32_t ZELVO_RGNM_MUPDHCLOSED = 0x8;  // a memory-update handle of it closed
static_assert(offsetof(zelvorgnf, key_zelvorgn) == 8);
static_assert(offsetof(zelvorgnf, id_zelvorgn) == 16);
static_assert(offsetof(zelvorgnf, idx_zelvorgn) == 18);
static_assert(offsetof(zelvorgnf, ctx_zelvorgn) == 24);
static_assert(offsetof(zelvorgnf, link_zelvorgn) == 32);
static_assert(offsetof(zelvorgnf, base_zelvorgn) == 48);
static_assert(offsetof(zelvorgnf, size_zelvorgn) == 56);
static_assert(offsetof(zelvorgnf, mupdq_zelvorgn) == 64);
static_assert(offsetof(zelvorgnf, usedbdq_zelvorgn) == 80);
static_assert(offsetof(zelvorgnf, nusedbd_zelvorgn) == 96);
static_assert(offsetof(zelvorgnf, ackq_zelvorgn) == 104);
static_assert(offsetof(zelvorgnf, zlnkq_zelvorgn) == 120);
static_assert(offsetof(zelvorgnf, port_zelvorgn) == 136);
static_assert(offsetof(zelvorgnf, iclk_zelvorgn) == 568);
static_assert(offsetof(zelvorgnf, last_sub_zelvorgn) == 576);
static_assert(offsetof(zelvorgnf, stale_zelvorgn) == 592);
static_assert(offsetof(zelvorgnf, evt_zelvorgn) == 616);
static_assert(offsetof(zelvorgnf, rpcd_zelvorgn) == 760);
static_assert(offsetof(zelvorgnf, mcpwarn_zelvorgn) == 856);
static_assert(sizeof(zelvorgnf) == 896);

inline constexpr std::size_t ZELVO_RGN_SIZE = 896;
// The record is full: its fields fill the interface size exactly.
struct zelvorgn : zelvo_sized<zelvorgnf, ZELVO_RGN_SIZE> {};
static_assert(sizeof(zelvorgn) == ZELVO_RGN_SIZE);

// Result of an RDMA step (registration, push, pull, DDP buffers) that is
// to be tried again later.
inline constexpr int ZELVO_RDMA_RETRY = 110;

// Buffer-id bits of zero copy: the bid carries an RDS registration key, the
// position of the address the key was registered on (bits 4 and 5 of
// flags_zelvobid), and in byte 0 of its aggregated port id the route hint
// of an RPC reply buffer (0x10 the copier's first path, 0x20 its second).
inline constexpr uint8_t ZELVO_RDS_ZCOPY_BID = 0x80;
inline constexpr uint8_t ZELVO_BID_NETBITS = 0x30;
inline constexpr unsigned ZELVO_BID_NETSHIFT = 4;
inline constexpr uint8_t ZELVO_BID_ROUTE1 = 0x10;
inline constexpr uint8_t ZELVO_BID_ROUTE2 = 0x20;
// The rest of flags_zelvobid, set by the prepare.
inline constexpr uint8_t ZELVOBID_FLAGS_RPC = 0x02;      // an RPC's buffer
// An RPC's buffer prepared with ZELVORPC_LINKMTU: copies over it use
// fragments that fit the link MTU.
inline constexpr uint8_t ZELVOBID_FLAGS_LINKMTU = 0x04;
inline constexpr uint8_t ZELVOBID_FLAGS_ANT = 0x08;      // the owner runs the health monitor
inline constexpr uint8_t ZELVOBID_FLAGS_NETGIVEN = 0x40; // the position bits are set
// vers_zelvobid of every buffer id the prepare makes and the copies accept.
inline constexpr uint8_t ZELVOBID_VERSION = 2;

inline zelvorgn *zelvo_rgn_of(szelvoq *q) {
  return static_cast<zelvorgn *>(SZELVOQ_ENTRY(q, zelvorgnf, link_zelvorgn));
}

// A buffer descriptor: one prepared buffer.
inline constexpr uint32_t ZELVO_RBD_NOPORT = 17;      // port_zelvorbd: none, or the region's own
inline constexpr uint8_t ZELVO_RBD_DGRAM = 5;         // zpick_zelvorbd, rnet_zelvorbd: datagram / none
inline constexpr uint8_t ZELVO_RBD_ZCOPY = 0xff;      // zpick_zelvorbd: zero copy, network not chosen
// flags_zelvorbd bits that belong to the library, never the caller's.
inline constexpr uint32_t ZELVO_RBD_ONEADDR = 0x1;    // the buffer id names a single address
inline constexpr uint32_t ZELVO_RBD_SRCSEL = 0x2;     // the network was chosen by update source
inline constexpr uint32_t ZELVO_RBD_ZLANDED = 0x4;   // a zero-copy update was accepted
inline constexpr uint32_t ZELVO_RBD_LIBFLAGS = ZELVO_RBD_ONEADDR | ZELVO_RBD_SRCSEL | ZELVO_RBD_ZLANDED;

struct zelvorbd {
  szelvoq link_zelvorbd;            // on the free queue or its region's used queue
  uint64_t buffer_zelvorbd;
  uint32_t len_zelvorbd;
  uint32_t flags_zelvorbd;
  zelvorqh *rqh_zelvorbd;           // the request armed for the buffer
  srbd srbd_zelvorbd;               // RDS registration record
  uint32_t port_zelvorbd;           // shared port slot charged; ZELVO_RBD_NOPORT
  uint32_t bsiz_zelvorbd;           // bytes charged
  szelvoq zlnk_zelvorbd;            // on its region's key list while a key is held
  uint64_t zkey_zelvorbd;
  uint8_t zpick_zelvorbd;
  uint8_t rnet_zelvorbd;
  uint8_t used_zelvorbd;            // 1 while charged to a region port
  uint8_t rpcrcv_zelvorbd;          // the read buffer of an RPC
  uint16_t seqno_zelvorbd;
  uint16_t index_zelvorbd;          // the locator, fixed at chunk creation
  uint16_t rgn_zelvorbd;            // idx_zelvorgn of the region using it
  // Who sent the last plain update landed in the buffer: sender port and
  // address (network order), its admin and connection numbers and the
  // header's build time (low, high word).
  uint16_t lport_zelvorbd;
  uint32_t lip_zelvorbd;
  uint32_t ladmno_zelvorbd;
  uint32_t lsconno_zelvorbd;
  uint32_t lbtime_zelvorbd[2];
};
static_assert(offsetof(zelvorbd, buffer_zelvorbd) == 16);
static_assert(offsetof(zelvorbd, len_zelvorbd) == 24);
static_assert(offsetof(zelvorbd, flags_zelvorbd) == 28);
static_assert(offsetof(zelvorbd, rqh_zelvorbd) == 32);
static_assert(offsetof(zelvorbd, srbd_zelvorbd) == 40);
static_assert(offsetof(zelvorbd, port_zelvorbd) == 64);
static_assert(offsetof(zelvorbd, zlnk_zelvorbd) == 72);
static_assert(offsetof(zelvorbd, zkey_zelvorbd) == 88);
static_assert(offsetof(zelvorbd, zpick_zelvorbd) == 96);
static_assert(offsetof(zelvorbd, seqno_zelvorbd) == 100);
static_assert(offsetof(zelvorbd, index_zelvorbd) == 102);
static_assert(offsetof(zelvorbd, rgn_zelvorbd) == 104);
static_assert(offsetof(zelvorbd, lport_zelvorbd) == 106);
static_assert(offsetof(zelvorbd, ladmno_zelvorbd) == 112);
static_assert(sizeof(zelvorbd) == 128);

// Descriptors are made 30 at a time in chunks, hashed by chunk number.
inline constexpr uint32_t ZELVO_BDCHUNK_BDS = 30;
inline constexpr uint32_t ZELVO_BDCHUNK_BUCKETS = 512;
inline constexpr uint32_t ZELVO_MAXBDS = 65000;       // descriptor limit of a context
struct zelvbrd_chunk {
  szelvoq link_zelvbrd_chunk;       // in its bucket
  uint32_t w16_zelvbrd_chunk;
  uint16_t first_zelvbrd_chunk;     // locator of its first descriptor
  uint16_t w22_zelvbrd_chunk;
  zelvorbd bd_zelvbrd_chunk[ZELVO_BDCHUNK_BDS];
};
static_assert(offsetof(zelvbrd_chunk, first_zelvbrd_chunk) == 20);
static_assert(offsetof(zelvbrd_chunk, bd_zelvbrd_chunk) == 24);
static_assert(sizeof(zelvbrd_chunk) == 24 + 30 * 128);

inline zelvorbd *zelvo_rbd_of(szelvoq *q) { return SZELVOQ_ENTRY(q, zelvorbd, link_zelvorbd); }
