// Trace settings and the deferred-trace buffer state of a context.
#pragma once

#include <cstdint>

struct zelvotrcst {
  uint32_t trcflags_zelvoctx;       // trace categories in force
  uint32_t trckeep_zelvoctx;        // what trcflags returns to after creation
  uint32_t trclevel_zelvoctx;
  uint32_t dflags_zelvotrcst;       // deferred buffer flags (ZELVO_TRC_TRUNC, ZELVO_TRC_FMTERR)
  char *dbuf_zelvotrcst;            // deferred-trace buffer, or null
  uint32_t dsize_zelvotrcst;        // its size in bytes
  uint32_t dwpos_zelvotrcst;        // write position as an offset (0 = empty)
};
inline constexpr unsigned ZELVO_TRC_ROOM = 64;
static_assert(sizeof(zelvotrcst) <= ZELVO_TRC_ROOM);

// Deferred buffer flags. While either is set no further line is stored;
// the next replay reports the loss and clears them.
inline constexpr uint32_t ZELVO_TRC_TRUNC = 0x10;   // a line did not fit, or the buffer is full
inline constexpr uint32_t ZELVO_TRC_FMTERR = 0x20;  // a line could not be formatted
