// Accept handle: library memory on the passive side of a connection. Only
// the fields that the connect and accept paths rely on so far; the rest of
// the handle joins them when the passive side is built. Its receive window
// comes last and, on UDP, its slots follow it.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/window.h"
#include "core/aggport.h"
#include "core/segment.h"

struct zelvot;

// Window states of an accept handle.
enum : uint8_t {
  AZELVOCON_CLOSED = 10,
  AZELVOCON_OPEN = 40,
  AZELVOCON_CLOSEWAIT = 80,
};

inline constexpr unsigned ZELVO_ACHTBL_BUCKETS = 2003;   // by aconno
inline constexpr unsigned ZELVO_ANHTBL_BUCKETS = 503;    // by the connector's sconno

struct zelvot;

// flags_zelvoach
inline constexpr uint8_t ZELVOACH_DELAYACK = 0x1;  // delayed acknowledgements
inline constexpr uint8_t ZELVOACH_ONRAMQ = 0x2;    // on the port's parked-receive list
inline constexpr uint8_t ZELVOACH_ONZCPYQ = 0x4;   // on the context's zero-copy list

inline constexpr uint32_t ZELVO_ACH_ACKMSG_LEN = 16 + 72;   // kind-11 message

struct zelvoach {
  szelvoq links_zelvoach;           // accept-number table bucket, or the port's free list
  szelvoq anhlinks_zelvoach;        // sender table bucket
  zelvoaggpid peeraggpid_zelvoach;  // the connector's admin aggregated port id
  zelvocnh *pbcnh_zelvoach;         // piggy-back connection handle, or null
  // Receive side: the owning port, its lists this handle is on, the bound
  // receives, the acknowledgement schedule and the receive counters.
  zelvot *port_zelvoach;
  szelvoq ackl_zelvoach;            // link in the port's ack list
  szelvoq raml_zelvoach;            // link in the port's parked-receive list
  szelvoq winrq_zelvoach;           // window receive list: receives bound to this handle
  uint32_t onackl_zelvoach;         // on the port's ack list
  uint32_t doack_zelvoach;          // an acknowledgement is due
  uint8_t flags_zelvoach;           // ZELVOACH_*
  uint32_t ackdelay_zelvoach;       // ms, in delayed-ack mode
  uint64_t ttack_zelvoach;          // when a delayed acknowledgement falls due
  uint64_t clwround_zelvoach;       // select count when the handle entered close-wait
  uint32_t rdsfin_zelvoach;         // RDS: the final fragment of close-wait landed
  uint64_t nrcv_zelvoach;           // fragments received
  uint64_t lastrcv_zelvoach;        // time of the latest, ms
  uint64_t nretry_zelvoach;         // fragments with the retry bit
  uint64_t nahead_zelvoach;         // fragments landed ahead of order
  // Zero-copy receives and the pending-bundle mark.
  szelvoq pzcpylink_zelvoach;       // on the context's list of handles with pending zero copies
  szelvoq zcpyq_zelvoach;           // its receives with a zero-copy transfer pending
  uint8_t onpbundle_zelvoach;       // on the pending-bundle list
  // Acknowledgement segment, prepared once at the accept, and the path set
  // to the connector's admin port.
  zelvomhdr ackmhdr_zelvoach;
  zelvoseg ackseg_zelvoach;
  alignas(8) uint8_t ackmsg_zelvoach[ZELVO_ACH_ACKMSG_LEN];
  zelvoaggpt dest_zelvoach;
  zelvoswin win_zelvoach;           // receive window, set up passive
};
// On UDP the window's slots follow the handle within the size object
// queries report for it.
static_assert(sizeof(zelvoach) + ZELVO_SWIN_SLOTS_UDP * sizeof(zelvoswslot) <= 14840);

// The handle a list link belongs to. The handle holds a sized window, so
// it is not standard-layout; its fields before the window are laid out
// plainly and offsetof is exact for them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
inline zelvoach *zelvo_ach_of_link(szelvoq *q) { return SZELVOQ_ENTRY(q, zelvoach, links_zelvoach); }
inline zelvoach *zelvo_ach_of_ack(szelvoq *q) { return SZELVOQ_ENTRY(q, zelvoach, ackl_zelvoach); }
inline zelvoach *zelvo_ach_of_pzcpy(szelvoq *q) {
  return SZELVOQ_ENTRY(q, zelvoach, pzcpylink_zelvoach);
}
#pragma GCC diagnostic pop
