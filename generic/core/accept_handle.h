// Accept handle: library memory on the passive side of a connection. Only
// the fields that the connect and accept paths rely on so far; the rest of
// the handle joins them when the passive side is built. Its receive window
// comes last and, on UDP, its slots follow it.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/window.h"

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
  zelvoswin win_zelvoach;           // receive window, set up passive
};
