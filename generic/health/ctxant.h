// The context's network health monitor state.
#pragma once

#include <cstdint>

#include "api/zelvoq.h"

inline constexpr uint32_t ZELVO_ANT_MASTER = 0x2000000;
inline constexpr uint32_t ZELVO_ANT_SLAVE = 0x20000;
inline constexpr uint32_t ZELVO_ANT_CLIENT = 0x40000;
inline constexpr uint32_t ANT_OFF = 0x80;

struct zelvoctxant {
  uint32_t aflags_zelvoctx;
  uint32_t antopts_zelvoctx;        // _zelvo_ant_options
  void *mcb_zelvoctx;               // monitor block of a master
  void *anthst_zelvoctx;            // event history ring
  uint32_t anthst_rows_zelvoctx;    // 1024, or 0 when history is off
  uint32_t anthst_next_zelvoctx;
  szelvoq meq_zelvoctx;             // monitor entries (zelvome) being watched
};
inline constexpr unsigned ZELVO_ANT_ROOM = 256;
static_assert(sizeof(zelvoctxant) <= ZELVO_ANT_ROOM);
