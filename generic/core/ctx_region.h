// The context's memory-region state.
#pragma once

#include <cstdint>

#include "osd/queue.h"

struct zelvorgn;
struct zelvoaggpt;

inline constexpr unsigned ZELVO_RGN_SIZE_CLASSES = 11;

struct zelvoctxrgn {
  szelvoq rgns_zelvoctx;            // mapped regions
  szelvoq bdchunks_zelvoctx;        // buffer-descriptor chunks
  szelvoq mcph_zelvoctx[4];         // memory-copy handles: active, inactive, pending, free
  szelvoq mupdh_zelvoctx;           // memory-update handles
  szelvoq rpcs_zelvoctx;            // RPC records
  zelvorgn **slots_zelvoctx;        // region slot table
  uint32_t nslots_zelvoctx;
  uint32_t nrgns_zelvoctx;
  uint32_t nshrgns_zelvoctx;        // shared regions
  uint16_t rgnid_start_zelvoctx;
  uint16_t bid_start_zelvoctx;
  uint32_t sclass_zelvoctx[ZELVO_RGN_SIZE_CLASSES][2];
  uint32_t chunklim_zelvoctx;
  // Memory-copy handle table: ZELVO_MCPHTBL_BUCKETS heads by admin number,
  // null until the region side makes it.
  szelvoq *mcphtbl_zelvoctx;
  // Library memory owned by the context, made when first needed and freed
  // by deletion.
  zelvoaggpt *shports_zelvoctx;     // shared region ports, an array of nshports_zelvoctx
  uint32_t nshports_zelvoctx;       // shared region ports open
  zelvoaggpt *rdmapt_zelvoctx;      // the aggregated port RDMA leaves from
  zelvoaggpt *rdmaport_zelvoctx;    // the port record made for RDMA
  void *mupdhtbl_zelvoctx;          // memory-update handle table (101 heads)
  szelvoq *bdchunkqbuckets_zelvorgnstate;  // 512 heads of descriptor chunks
  // Pending RDMA work: memory copies, memory-copy handles with RPC copies,
  // accept handles with RPC receives.
  szelvoq pzcpy_mcpyq_zelvoctx;
  szelvoq pzcpy_mcphq_zelvoctx;
  szelvoq pzcpy_achq_zelvoctx;
  // Region-RPC diagnostics: the switch word (0x40000 no event recording,
  // 0x1000000 no RPC path ping from the transmission), the trace word
  // (0x1000 trace an event the first time, 0x2000 every time), the event
  // word and its accumulator, and the time of the last RDMA fault injection.
  uint32_t rpcdsw_zelvoctx;
  uint32_t rpcdtrc_zelvoctx;
  uint64_t events_zelvoctx;
  uint64_t evacc_zelvoctx;
  uint64_t lastinj_zelvoctx;
  uint64_t zcpyinj_zelvoctx;        // time of the latest injected zero-copy pull failure, ms
};
inline constexpr unsigned ZELVO_MCPHTBL_BUCKETS = 61;
inline constexpr unsigned ZELVO_RGNST_ROOM = 1024;
static_assert(sizeof(zelvoctxrgn) <= ZELVO_RGNST_ROOM);
