// Address records shared by the port, path and statistics code.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"

// Generic port id: one address as the dumps and admin senders name it
// (IPv4 address and port in network order, mask length).
struct zelvogpid {
  uint32_t ip_zelvogpid;
  uint16_t port_zelvogpid;
  uint8_t mask_zelvogpid;
  uint8_t pad_zelvogpid;
};
static_assert(sizeof(zelvogpid) == 8);

// Per-endpoint statistics element (library memory), on the context's list.
struct zelvoepelem {
  szelvoq links_zelvoepelem;
  zelvoepid epid_zelvoepelem;       // in this machine's byte order
  void *stats_zelvoepelem;          // the client's endpoint statistics record
};
static_assert(sizeof(zelvoepelem) == 64);
