// Port statistics record: client memory given at port creation, or the
// context's internal statistics area. Its layout is part of the client
// interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"

struct zelvopstat {
  void *pt_zelvopstat;
  uint8_t ctx_zelvopstat[16];
  uint32_t pid_zelvopstat;
  uint32_t ptno_zelvopstat;
  uint64_t ctime_zelvopstat;
  uint64_t dtime_zelvopstat;
  char ip_zelvopstat[4][16];
  uint16_t port_zelvopstat[4];       // network order, as in the port id
  uint32_t acpt_zelvopstat;
  uint32_t ach_zelvopstat;
  uint64_t tot_rcvs_zelvopstat;
  uint64_t rbufs_zelvopstat;
  uint64_t free_rbufs_zelvopstat;
  uint64_t empty_rcvs_zelvopstat;    // empty receives posted
  uint64_t empty_rbufs_zelvopstat;   // empty receives queued
  uint64_t num_release_ram_zelvopstat;
  uint64_t num_ram_bufs_rel_zelvopstat;
  uint64_t succ_zelvopstat;
  uint64_t fail_zelvopstat;
  uint64_t cncl_zelvopstat;
  uint64_t invl_msgs_zelvopstat;
  uint64_t dropped_ram_zelvopstat;
  uint64_t lost_msgs_zelvopstat;
};
static_assert(sizeof(zelvopstat) == ZELVO_PTSTAT_SIZE);
static_assert(offsetof(zelvopstat, ctx_zelvopstat) == 8);
static_assert(offsetof(zelvopstat, pid_zelvopstat) == 24);
static_assert(offsetof(zelvopstat, ptno_zelvopstat) == 28);
static_assert(offsetof(zelvopstat, ctime_zelvopstat) == 32);
static_assert(offsetof(zelvopstat, dtime_zelvopstat) == 40);
static_assert(offsetof(zelvopstat, ip_zelvopstat) == 48);
static_assert(offsetof(zelvopstat, port_zelvopstat) == 112);
static_assert(offsetof(zelvopstat, acpt_zelvopstat) == 120);
static_assert(offsetof(zelvopstat, tot_rcvs_zelvopstat) == 128);
static_assert(offsetof(zelvopstat, free_rbufs_zelvopstat) == 144);
static_assert(offsetof(zelvopstat, num_release_ram_zelvopstat) == 168);
static_assert(offsetof(zelvopstat, cncl_zelvopstat) == 200);
static_assert(offsetof(zelvopstat, lost_msgs_zelvopstat) == 224);

// The port's record, or null when it has none.
template <class P>
inline zelvopstat *zelvo_pstat(P *pt) {
  return static_cast<zelvopstat *>(pt->stats_zelvot);
}
