// Connection handle: client memory on the active side of a connection. Its
// fixed part is followed by the send window header and the window's slots,
// so its size depends on the transport.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/npstat.h"
#include "core/sized.h"
#include "core/aggport_rec.h"
#include "core/connect_msg.h"
#include "core/window_rec.h"

struct zelvoctx;
struct zelvot;
struct zelvorgn;

// Connection states.
enum : uint32_t {
  ZELVOCON_CLOSED = 1,
  ZELVOCON_START = 2,
  ZELVOCON_CONN_SENT = 3,
  ZELVOCON_OPEN = 4,
};

// iflags_zelvocnh
enum : uint32_t {
  ZELVOCNH_ONPQ = 0x1,          // on the context's pending queue
  ZELVOCNH_INTSTATS = 0x2,      // counts into the context's internal statistics record
  ZELVOCNH_LCLPORT = 0x4,       // a local port was given
  ZELVOCNH_ACKDELAY = 0x8,      // the delayed-acknowledgement value is valid
  ZELVOCNH_ONREPLY_Q = 0x20,    // on the context's reply queue
  ZELVOCNH_UPDADJUSTED = 0x80,  // the update routes were adjusted
  ZELVOCNH_UPDCLEARED = 0x100,  // at least one update route was cleared
};
// flags_zelvocnh holds the connect flags (ZELVORPC, ZELVOCON_LINKMTU).

struct zelvocstat;
struct zelvoach;

// One (destination, local port) pair of the path pings: when a ping of
// the pair was last taken by the OS (ms) and how many were, the OS results
// seen (bit r for result r, r capped at 15), and the pair's port selection
// (0 the admin port, 1 the first shared region port), path number and path
// bit, kept for dumps.
struct zelvorpcdslot {
  uint64_t ts_zelvorpcdslot;
  uint64_t cnt_zelvorpcdslot;
  uint16_t zero_zelvorpcdslot;
  uint16_t rvals_zelvorpcdslot;
  uint8_t sel_zelvorpcdslot;
  uint8_t pathno_zelvorpcdslot;
  uint8_t pathbit_zelvorpcdslot;
  uint8_t zero2_zelvorpcdslot;
};
static_assert(sizeof(zelvorpcdslot) == 24);
static_assert(offsetof(zelvorpcdslot, rvals_zelvorpcdslot) == 18);
static_assert(offsetof(zelvorpcdslot, sel_zelvorpcdslot) == 20);

// A destination of the path pings: the first address of a port id of the
// peer (network order, with its mask bits), the ping-table stamp of its
// set-up, the admin number admin pings carry, its two path bits, its index
// and whether it was set up, and one slot per local port selection.
// Index 0 is the memory-copy sender's address, 1 the peer port's address,
// 2 the acceptor's address.
inline constexpr uint32_t ZELVO_RPCDESTS = 3;
struct zelvorpcdest {
  uint32_t ip_zelvorpcdest;
  uint16_t port_zelvorpcdest;
  uint8_t mask_zelvorpcdest;
  uint8_t zero_zelvorpcdest;
  uint64_t tstamp_zelvorpcdest;
  uint32_t admno_zelvorpcdest;
  uint8_t pmask_zelvorpcdest;
  uint8_t index_zelvorpcdest;
  uint8_t active_zelvorpcdest;
  uint8_t pad_zelvorpcdest;
  zelvorpcdslot slot_zelvorpcdest[2];
};
static_assert(sizeof(zelvorpcdest) == 72);
static_assert(offsetof(zelvorpcdest, tstamp_zelvorpcdest) == 8);
static_assert(offsetof(zelvorpcdest, admno_zelvorpcdest) == 16);
static_assert(offsetof(zelvorpcdest, active_zelvorpcdest) == 22);
static_assert(offsetof(zelvorpcdest, slot_zelvorpcdest) == 24);

// RPC health record of an RPC connection, as its dump prints it: the
// memory-copy words, the latest acknowledged exchange and success, the
// ping destinations, the ping passes with their stamps and branch words,
// and the no-path completion statistics.
struct zelvocnhrpcd {
  uint32_t mcps_zelvocnhrpcd;       // memory-copy words
  uint32_t mcpm_zelvocnhrpcd;
  uint64_t ack_zelvocnhrpcd;        // acknowledged exchanges
  uint64_t kreq_zelvocnhrpcd;       // the latest one: asked, answered (ms)
  uint64_t kans_zelvocnhrpcd;
  uint64_t suc_zelvocnhrpcd;        // successes, the latest value, its start and end (ms)
  uint64_t sucval_zelvocnhrpcd;
  uint64_t sucstart_zelvocnhrpcd;
  uint64_t sucend_zelvocnhrpcd;
  zelvorpcdest dest_zelvocnhrpcd[ZELVO_RPCDESTS];
  uint64_t tstamp_zelvocnhrpcd;     // ping-table stamp of the latest destination set-up
  uint64_t pngstart_zelvocnhrpcd;   // ping-table stamps at the latest pass start and end
  uint64_t pngend_zelvocnhrpcd;
  uint8_t tried_zelvocnhrpcd;       // selector sets of the latest pass: tried, taken
  uint8_t ok_zelvocnhrpcd;
  uint8_t pad_zelvocnhrpcd[6];
  uint64_t pent_zelvocnhrpcd;       // passes entered, with the latest start (ms)
  uint64_t pentts_zelvocnhrpcd;
  uint64_t pdo_zelvocnhrpcd;        // pings attempted, with the latest pass end (ms)
  uint64_t pdots_zelvocnhrpcd;
  uint64_t brncl_zelvocnhrpcd;      // branch words: latest, cleared by a ping, no ping, ...
  uint64_t cln_zelvocnhrpcd;
  uint64_t cn_zelvocnhrpcd;
  uint64_t cp_zelvocnhrpcd;
  uint64_t c_zelvocnhrpcd;
  uint64_t nps_zelvocnhrpcd;        // completions seen by the no-path check
  uint64_t cu_zelvocnhrpcd;
  uint32_t max_zelvocnhrpcd;
  uint32_t hist_zelvocnhrpcd[3];
};
static_assert(sizeof(zelvocnhrpcd) == 416);

struct zelvocnhf {
  szelvoq links_zelvocnh;           // connection-hash bucket
  szelvoq xmitq_zelvocnh;           // on the context's pending or reply queue
  szelvoq sndq_zelvocnh;            // queued sends
  uint32_t flags_zelvocnh;
  uint32_t state_zelvocnh;
  zelvoctx *ctx_zelvocnh;
  zelvot *port_zelvocnh;
  zelvorqh *crqh_zelvocnh;          // the connect request while it is pending
  zelvoid peer_zelvocnh;            // peer port id, in this machine's byte order
  zelvoaggpt paths_zelvocnh;        // data path set, built from the accept
  uint32_t peerpid_zelvocnh;
  uint32_t peeradmno_zelvocnh;
  uint64_t maxmsg_zelvocnh;
  uint32_t maxsends_zelvocnh;
  uint32_t timeout_zelvocnh;
  // Connect state.
  uint32_t iflags_zelvocnh;         // ZELVOCNH_*
  uint32_t peerdmp_zelvocnh;        // dump detail the peer announced in its accept
  zelvocstat *cstat_zelvocnh;       // connection statistics record
  const zelvoid *callerpid_zelvocnh;  // the port id the caller passed
  uint8_t conproto_zelvocnh;        // connect protocol, 0 or 1
  uint8_t nroutes_zelvocnh;         // route bytes given for the peer's addresses
  uint16_t acptu16_zelvocnh;        // the u16 at offset 18 of the accept
  uint8_t routes_zelvocnh[ZELVO_MAXPT];  // route byte per peer address
  uint64_t rtmask_zelvocnh[2];      // route mask of the configured addresses
  zelvoaggpt admpaths_zelvocnh;     // paths from the admin port to the peer's admin port
  szelvoq rpcq_zelvocnh;            // RPC queue
  uint32_t ctr_zelvocnh[2];
  uint32_t ackdelay_zelvocnh;       // delayed-acknowledgement value
  uint32_t rto_zelvocnh;            // retransmission time-out, ms
  uint32_t rttvar4_zelvocnh;        // 4 times the deviation
  uint32_t srtt8_zelvocnh;          // 8 times the smoothed round trip
  uint32_t cookielen_zelvocnh;
  uint8_t cookie_zelvocnh[128];
  void *extp_zelvocnh;              // connect extension header inside the message (kind 28)
  uint64_t peerreap_zelvocnh;       // the peer's reaping interval, from the accept
  uint64_t lastping_zelvocnh;       // time of the latest keep-alive ping
  uint64_t cinit_zelvocnh;          // context clk when the handle was set up
  zelvoconmsg conmsg_zelvocnh;      // the connect message and its pseudo slot
  // Connection end and the no-path check.
  zelvoach *pbach_zelvocnh;         // piggy-back accept handle of the reverse direction
  uint32_t npqry_zelvocnh;          // peer-liveness queries made by the no-path check
  uint32_t stalldmp_zelvocnh;       // a stall dump is wanted for a waiting RPC
  uint64_t npchk_zelvocnh;          // time of the latest no-path check
  uint64_t npival_zelvocnh;         // the check period the interval bits belong to
  uint64_t dmpnext_zelvocnh;        // next stall-dump time
  uint64_t dmplast_zelvocnh;        // last stall dump
  uint64_t dmpchk_zelvocnh;         // latest stall-dump check
  uint32_t npbits_zelvocnh[3];      // no-path diagnostic bits: ever, this period, latest
  // Send path: the send queue's length and back-pressure count, the
  // congestion flag of the latest fragment send, counts of fragments and
  // sends, acknowledgements received with the time of the latest, and the
  // retransmissions the send service saw.
  uint32_t sndqlen_zelvocnh;
  uint32_t backp_zelvocnh;
  uint32_t congested_zelvocnh;
  uint32_t nfrags_zelvocnh;
  uint32_t nsends_zelvocnh;
  uint32_t nacks_zelvocnh;
  uint64_t lastack_zelvocnh;
  uint32_t resends_zelvocnh;
  uint32_t pad_snd_zelvocnh;
  // Ordering of acknowledged internal RPC sends: the latest pair (wait
  // round, send time), when it was set, the first such acknowledgement, a
  // duration cleared with each update, and the connection's event word.
  uint64_t rpcord_zelvocnh[2];
  uint64_t rpcordt_zelvocnh;
  uint64_t rpcfirst_zelvocnh;
  uint64_t rpcdur_zelvocnh;
  uint64_t events_zelvocnh;
  // RPC side: the region the connection's RPCs reply into, with the slot,
  // id and key it had when bound, and the clk value of the disconnect.
  zelvorgn *rgn_zelvocnh;
  uint16_t rgnidx_zelvocnh;
  uint16_t rgnno_zelvocnh;
  uint32_t rgnkey_zelvocnh;
  uint64_t discon_zelvocnh;
  // The newest completed RPC: its send's clk stamp, creation and completion
  // times; completions ahead of their request's acknowledgement; and the
  // no-path passes its RPCs lived through.
  uint64_t sucstamp_zelvocnh;
  uint64_t succreat_zelvocnh;
  uint64_t sucdone_zelvocnh;
  uint64_t sucnt_zelvocnh;
  zelvonpstat np_zelvocnh;
  zelvocnhrpcd rpcd_zelvocnh;       // RPC health record
};


inline constexpr std::size_t ZELVO_CNH_FIXED_SIZE = 2504;
inline constexpr std::size_t ZELVO_CNH_WIN_OFFSET = 2504;
inline constexpr std::size_t ZELVO_CNH_SLOTS_OFFSET = 2704;

struct zelvocnh_fixed : zelvo_sized<zelvocnhf, ZELVO_CNH_FIXED_SIZE> {};
static_assert(offsetof(zelvocnhf, srtt8_zelvocnh) == offsetof(zelvocnhf, rto_zelvocnh) + 8,
              "the round-trip record is three consecutive words");
static_assert(sizeof(zelvocnh_fixed) == ZELVO_CNH_FIXED_SIZE);

struct zelvocnh : zelvocnh_fixed {
  zelvoswin win_zelvocnh;
  // The window's slots follow in client memory.
};
static_assert(sizeof(zelvocnh) == ZELVO_CNH_SLOTS_OFFSET);

// The round-trip record of a connection (ertt, rttvar x 4, srtt x 8) as the
// estimate reads and writes it.
inline uint32_t *zelvo_cnh_rtt(zelvocnh *cnh) { return &cnh->rto_zelvocnh; }

inline zelvoswslot *zelvo_cnh_slots(zelvocnh *cnh) {
  return reinterpret_cast<zelvoswslot *>(reinterpret_cast<char *>(cnh) + ZELVO_CNH_SLOTS_OFFSET);
}

// Size of a connection handle by transport (2 UDP, 3 RDS).
inline constexpr std::size_t zelvo_cnh_size(uint32_t nslots) {
  return ZELVO_CNH_SLOTS_OFFSET + nslots * ZELVO_SWSLOT_SIZE;
}
static_assert(zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP) == 16016);
static_assert(zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS) == 3120);
// zelvoicon clears the fixed part, the window header and the first slot.
inline constexpr std::size_t ZELVO_CNH_CLEAR = ZELVO_CNH_SLOTS_OFFSET + ZELVO_SWSLOT_SIZE;
static_assert(ZELVO_CNH_CLEAR == 2912);
