// The context's network health monitor state.
#pragma once

#include <cstdint>

#include "osd/queue.h"

#include "core/flags.h"

// Throttle state of a kind of report line (core/log_throttle.h): the
// reports so far, the count at the last line printed, and the deadline of
// the next line by time.
struct zelvoantthr {
  uint64_t count_zelvoantthr;
  uint64_t shown_zelvoantthr;
  uint64_t due_zelvoantthr;
};

struct zelvoctxant {
  uint32_t aflags_zelvoctx;
  uint32_t antopts_zelvoctx;        // _zelvo_ant_options
  void *mcb_zelvoctx;               // monitor block of a master
  void *anthst_zelvoctx;            // event history ring
  uint32_t anthst_rows_zelvoctx;    // 1024, or 0 when history is off
  uint32_t anthst_next_zelvoctx;
  szelvoq meq_zelvoctx;             // monitor entries (zelvome) being watched
  szelvoq nopath_zelvoctx;          // monitor entries whose paths were all lost
  uint64_t ifrptdown_zelvoctx;      // stations peers' interface reports marked down
  zelvoantthr ifrpt_zelvoctx;       // every interface report taken
  // Monitor messages from an address that may not send them, ignored:
  // interface reports not from an address of the station they name, and
  // heart-beat responses not from the address the beat went to.
  zelvoantthr ifrptforeign_zelvoctx;
  zelvoantthr hbrforeign_zelvoctx;

  // Monitor and RPC-timeout parameters, read at creation.
  uint32_t misscount_zelvoctx;      // heart-beat rounds a station may stay unanswered
  uint32_t nopathint_zelvoctx;      // no-path check interval, seconds
  uint64_t nopathnext_zelvoctx;     // next no-path check, ms of the context clock
  uint32_t rpctmo_zelvoctx;         // RPC timeout, seconds
  uint32_t antoffrpctmo_zelvoctx;   // RPC timeout without monitor, seconds
  // Heart beats went out as the current wait pass began: the pass's first
  // round checks their expiry.
  uint32_t hbsent_zelvoctx;
};
inline constexpr unsigned ZELVO_ANT_ROOM = 192;
static_assert(sizeof(zelvoctxant) <= ZELVO_ANT_ROOM);
