// Aggregated port: up to four member OS ports, each with its station id.
// Every port of the system is one; so is the path set to a peer, whose
// members are destination records.
#pragma once

#include <cstdint>

#include "zelvo_wire.h"
#include "szelvot.h"

struct zelvoaggpt {
  uint32_t flags_zelvoaggpt;
  uint8_t cnt_zelvoaggpt;           // members in use, 0..4
  uint8_t proto_zelvoaggpt;         // 2 UDP, 3 RDS
  uint16_t mtu_zelvoaggpt;
  uint32_t rtmask_zelvoaggpt[2];    // route masks
  uint32_t stid_zelvoaggpt[ZELVO_MAXPT];  // station id of each member
  szelvot pt_zelvoaggpt[ZELVO_MAXPT];
};
static_assert(sizeof(zelvoaggpt) == 32 + 4 * ZELVO_OSPORT_SIZE);
