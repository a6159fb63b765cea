// Accept handle: library memory on the passive side of a connection. A
// fixed part with its links, acknowledgement segment and the connector's
// identity, then the receive window header and, on UDP, the window's slots.
// The handle takes 14840 bytes on UDP and 1944 bytes on RDS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "zelvo_wire.h"
#include "osd/queue.h"
#include "core/aggport_rec.h"
#include "core/segment_rec.h"
#include "core/sized.h"
#include "core/window_rec.h"

struct zelvot;
struct zelvocnh;

// Window states of an accept handle.
enum : uint8_t {
  AZELVOCON_CLOSED = 10,
  AZELVOCON_OPEN = 40,
  AZELVOCON_CLOSEWAIT = 80,
};

inline constexpr unsigned ZELVO_ACHTBL_BUCKETS = 2003;   // by aconno
inline constexpr unsigned ZELVO_ANHTBL_BUCKETS = 503;    // by the connector's sconno

// flags_zelvoach
inline constexpr uint8_t ZELVOACH_DELAYACK = 0x1;  // delayed acknowledgements
inline constexpr uint8_t ZELVOACH_ONRAMQ = 0x2;    // on the port's parked-receive list
inline constexpr uint8_t ZELVOACH_ONZCPYQ = 0x4;   // on the context's zero-copy list

inline constexpr uint32_t ZELVO_ACH_COOKIE_MAX = 128;
inline constexpr uint32_t ZELVO_ACH_ACKMSG_LEN = 16 + 72;   // kind-11 message

struct zelvoachf {
  szelvoq links_zelvoach;           // accept-number table bucket, or the port's free list
  szelvoq anhlinks_zelvoach;        // sender table bucket
  szelvoq hlinks_zelvoach;          // port hash bucket or no-hash list; empty without a table
  szelvoq pzcpylink_zelvoach;       // context's list of handles with pending zero copies
  szelvoq ackl_zelvoach;            // port's acknowledgement list
  szelvoq raml_zelvoach;            // port's parked-receive list
  szelvoq zcpyq_zelvoach;           // receives whose data is pulled by RDMA
  szelvoq pblinks_zelvoach;         // port's pending-bundle list
  szelvoq winrq_zelvoach;           // requests parked in the window during a transfer
  uint32_t onackl_zelvoach;         // on the port's acknowledgement list
  uint32_t onpbundle_zelvoach;      // on the pending-bundle list
  uint32_t doack_zelvoach;          // an acknowledgement is due
  uint32_t reap_zelvoach;           // reaping may check the handle
  uint8_t flags_zelvoach;           // ZELVOACH_*
  uint8_t qos_zelvoach;             // the connector's QoS level, 0 to 6
  uint16_t cwseqn_zelvoach;         // close-wait target sequence number
  zelvot *port_zelvoach;            // owning port
  // Acknowledgement segment, prepared once at the accept.
  zelvomhdr ackmhdr_zelvoach;
  zelvoseg ackseg_zelvoach;
  alignas(8) uint8_t ackmsg_zelvoach[ZELVO_ACH_ACKMSG_LEN];
  // The connector: client id record, port id, instance triple.
  zelvowcid cid_zelvoach;
  uint8_t cidx_zelvoach[8];
  zelvoid peerid_zelvoach;
  uint32_t inst_zelvoach;
  uint32_t inc_zelvoach;
  uint32_t birth_zelvoach;
  uint32_t cookielen_zelvoach;      // peer cookie from the connection-hash callback
  uint8_t cookie_zelvoach[ZELVO_ACH_COOKIE_MAX];
  zelvoaggpt dest_zelvoach;         // path set to the connector's admin port
  zelvoaggpid peeraggpid_zelvoach;  // the connector's admin aggregated port id
  zelvocnh *pbcnh_zelvoach;         // piggy-back connection handle, or null
  uint32_t ackdelay_zelvoach;       // ms
  uint32_t hash_zelvoach;           // per-port hash value
  uint64_t ttack_zelvoach;          // a delayed acknowledgement falls due
  uint64_t clwround_zelvoach;       // select count when the handle entered close-wait
  // Receive counters, also carried by the acknowledgement.
  uint32_t rdsfin_zelvoach;         // RDS: the final fragment of close-wait landed
  uint64_t nrcv_zelvoach;           // fragments received
  uint64_t lastrcv_zelvoach;        // time of the latest, ms
  uint64_t nretry_zelvoach;         // fragments with the retry bit
  uint64_t nahead_zelvoach;         // fragments landed ahead of order
};

inline constexpr std::size_t ZELVO_ACH_FIXED_SIZE = 1328;
struct zelvoach_fixed : zelvo_sized<zelvoachf, ZELVO_ACH_FIXED_SIZE> {};
static_assert(sizeof(zelvoach_fixed) == ZELVO_ACH_FIXED_SIZE);

struct zelvoach : zelvoach_fixed {
  zelvoswin win_zelvoach;           // receive window, set up passive
  // On UDP the window's slots follow.
};
inline constexpr std::size_t ZELVO_ACH_WIN_OFFSET = ZELVO_ACH_FIXED_SIZE;
inline constexpr std::size_t ZELVO_ACH_SLOTS_OFFSET = ZELVO_ACH_FIXED_SIZE + ZELVO_SWIN_HDR_SIZE;
static_assert(sizeof(zelvoach) == ZELVO_ACH_SLOTS_OFFSET);

// Size of an accept handle by its slot count (64 UDP, 2 RDS).
inline constexpr std::size_t zelvo_ach_size(uint32_t nslots) {
  return ZELVO_ACH_SLOTS_OFFSET + nslots * ZELVO_SWSLOT_SIZE;
}
static_assert(zelvo_ach_size(ZELVO_SWIN_SLOTS_UDP) == 14840);
static_assert(zelvo_ach_size(ZELVO_SWIN_SLOTS_RDS) == 1944);

inline zelvoswslot *zelvo_ach_slots(zelvoach *ach) {
  return reinterpret_cast<zelvoswslot *>(reinterpret_cast<char *>(ach) + ZELVO_ACH_SLOTS_OFFSET);
}

// The handle of each of its links. The handle embeds a window and so is
// not standard layout; the offsets are still fixed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
inline zelvoach *zelvo_ach_of_links(szelvoq *q) {
  return static_cast<zelvoach *>(SZELVOQ_ENTRY(q, zelvoachf, links_zelvoach));
}
inline zelvoach *zelvo_ach_of_anh(szelvoq *q) {
  return static_cast<zelvoach *>(SZELVOQ_ENTRY(q, zelvoachf, anhlinks_zelvoach));
}
inline zelvoach *zelvo_ach_of_hash(szelvoq *q) {
  return static_cast<zelvoach *>(SZELVOQ_ENTRY(q, zelvoachf, hlinks_zelvoach));
}
inline zelvoach *zelvo_ach_of_link(szelvoq *q) { return zelvo_ach_of_links(q); }
inline zelvoach *zelvo_ach_of_ack(szelvoq *q) {
  return static_cast<zelvoach *>(SZELVOQ_ENTRY(q, zelvoachf, ackl_zelvoach));
}
inline zelvoach *zelvo_ach_of_pzcpy(szelvoq *q) {
  return static_cast<zelvoach *>(SZELVOQ_ENTRY(q, zelvoachf, pzcpylink_zelvoach));
}
inline zelvoach *zelvo_ach_of_park(szelvoq *q) {
  return static_cast<zelvoach *>(SZELVOQ_ENTRY(q, zelvoachf, raml_zelvoach));
}
#pragma GCC diagnostic pop
