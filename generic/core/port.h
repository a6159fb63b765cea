// Port: client memory, with its aggregated OS port.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/sized.h"
#include "core/aggport.h"

struct zelvoctx;

struct zelvotf {
  szelvoq links_zelvot;             // on the context's port list
  uint32_t flags_zelvot;
  uint32_t ptno_zelvot;
  zelvoctx *ctx_zelvot;
  zelvoaggpt apt_zelvot;
  szelvoq rcvq_zelvot;              // pending receives
  szelvoq emptyq_zelvot;            // empty receives
  uint32_t nreqs_zelvot;
  uint32_t nempty_zelvot;
  uint64_t msgsz_zelvot;
  void *stats_zelvot;
};

inline constexpr std::size_t ZELVO_PORT_SIZE = 656;
struct zelvot : zelvo_sized<zelvotf, ZELVO_PORT_SIZE> {};
static_assert(sizeof(zelvot) == ZELVO_PORT_SIZE);
