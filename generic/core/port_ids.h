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

// Cuts an aggregated port id's address list down to the address at
// position pos (below the id's count), keeping its protocol, MTU and the
// high bits of its count.
inline void zelvo_aggpid_narrow(zelvoaggpid &a, uint32_t pos) {
  zelvoaggpid n{};
  n.ptcnt_zelvoaggpid = static_cast<uint8_t>((a.ptcnt_zelvoaggpid & 0xf8u) | 1u);
  n.proto_zelvoaggpid = a.proto_zelvoaggpid;
  n.mtu_zelvoaggpid = a.mtu_zelvoaggpid;
  n.ip_zelvoaggpid[0] = a.ip_zelvoaggpid[pos];
  n.port_zelvoaggpid[0] = a.port_zelvoaggpid[pos];
  n.mask_zelvoaggpid[0] = a.mask_zelvoaggpid[pos];
  a = n;
}

// Per-endpoint statistics element (library memory), on the context's list.
struct zelvoepelem {
  szelvoq links_zelvoepelem;
  zelvoepid epid_zelvoepelem;       // in this machine's byte order
  void *stats_zelvoepelem;          // the client's endpoint statistics record
};
static_assert(sizeof(zelvoepelem) == 64);
