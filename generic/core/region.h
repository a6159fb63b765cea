// Memory region: client memory, at most 512 per context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/sized.h"
#include "core/aggport.h"

struct zelvoctx;

inline constexpr uint32_t ZELVO_MAX_RGNS = 512;
// flags_zelvorgn
inline constexpr uint32_t ZELVO_RGN_RPC = 0x2;       // RPC region
inline constexpr uint32_t ZELVO_RGN_OWNPORT = 0x4;   // the region has an aggregated OS port of its own

struct zelvorgnf {
  szelvoq links_zelvorgn;           // on the context's region list
  zelvoctx *ctx_zelvorgn;
  uint32_t flags_zelvorgn;
  uint16_t rgnno_zelvorgn;
  uint16_t slot_zelvorgn;           // index in the context's region slot table
  void *base_zelvorgn;
  uint64_t len_zelvorgn;
  szelvoq mupdq_zelvorgn;           // armed region updates
  szelvoq ackq_zelvorgn;            // update handles that owe an acknowledgement
  zelvoaggpt apt_zelvorgn;          // the region's port
};

inline constexpr std::size_t ZELVO_RGN_SIZE = 896;
struct zelvorgn : zelvo_sized<zelvorgnf, ZELVO_RGN_SIZE> {};
static_assert(sizeof(zelvorgn) == ZELVO_RGN_SIZE);
