// The context's diagnostics state.
#pragma once

#include <cstdint>

#include "core/stats_ctx.h"

struct zelvoctxdiag {
  zelvomstat defstat_zelvoctx;      // default statistics record
  uint32_t peerdmp_zelvoctx;        // detail of dumps that peers request
  // Default dump options of the OS layer: the context, two zero words, the
  // trace categories and level.
  struct {
    void *ctx;
    uint32_t zero[2];
    uint32_t trcflags;
    uint32_t trclevel;
  } dmpopt_zelvoctx;
  uint32_t ssflag_zelvoctx;         // storage-server flag of dumps
  // Dump-context requests from peers: the end of the current window (ms),
  // the requests served in it and the requests refused so far.
  uint64_t rdumpend_zelvoctx;
  uint32_t rdumpcnt_zelvoctx;
  uint32_t rdumprefused_zelvoctx;
  uint64_t badseq_zelvoctx;         // fragments and acknowledgements reported out of sequence
};
inline constexpr unsigned ZELVO_DIAG_ROOM = 640;
static_assert(sizeof(zelvoctxdiag) <= ZELVO_DIAG_ROOM);
