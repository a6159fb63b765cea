// Accept handle: library memory on the passive side of a connection. Only
// the fields that the connect and accept paths rely on so far; the rest of
// the handle joins them when the passive side is built. Its receive window
// comes last and, on UDP, its slots follow it.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/window.h"

struct zelvot;

// Window states of an accept handle.
enum : uint8_t {
  AZELVOCON_CLOSED = 10,
  AZELVOCON_OPEN = 40,
  AZELVOCON_CLOSEWAIT = 80,
};

inline constexpr unsigned ZELVO_ACHTBL_BUCKETS = 2003;   // by aconno
inline constexpr unsigned ZELVO_ANHTBL_BUCKETS = 503;    // by the connector's sconno

struct zelvoach {
  szelvoq links_zelvoach;           // accept-number table bucket, or the port's free list
  szelvoq anhlinks_zelvoach;        // sender table bucket
  zelvoaggpid peeraggpid_zelvoach;  // the connector's admin aggregated port id
  zelvocnh *pbcnh_zelvoach;         // piggy-back connection handle, or null
  zelvot *port_zelvoach;            // the port the handle belongs to
  szelvoq acklink_zelvoach;         // on its port's ack list
  szelvoq pzcpylink_zelvoach;       // on the context's list of handles with pending zero copies
  szelvoq zcpyq_zelvoach;           // its receives with a zero-copy transfer pending
  uint8_t onack_zelvoach;           // on the port's ack list
  uint8_t onpbundle_zelvoach;       // on the pending-bundle list
  zelvoswin win_zelvoach;           // receive window, set up passive
};

// The handle a list link belongs to. The handle holds a sized window, so
// it is not standard-layout; its fields before the window are laid out
// plainly and offsetof is exact for them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
inline zelvoach *zelvo_ach_of_link(szelvoq *q) { return SZELVOQ_ENTRY(q, zelvoach, links_zelvoach); }
inline zelvoach *zelvo_ach_of_ack(szelvoq *q) { return SZELVOQ_ENTRY(q, zelvoach, acklink_zelvoach); }
inline zelvoach *zelvo_ach_of_pzcpy(szelvoq *q) {
  return SZELVOQ_ENTRY(q, zelvoach, pzcpylink_zelvoach);
}
#pragma GCC diagnostic pop
