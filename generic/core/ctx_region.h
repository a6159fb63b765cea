// The context's memory-region state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osd/queue.h"
#include "core/npstat.h"

struct zelvorgn;
struct zelvoaggpt;
struct zelvorgnport;

// Port balancing and descriptor pool sizes.
inline constexpr unsigned ZELVO_RGN_BUCKETS = 11;       // size buckets kept (10 consulted)
inline constexpr unsigned ZELVO_RGN_MAXPORTS = 16;      // shared region ports at most

// The context's region state: mapped regions and their slot table, the
// shared region ports and their balancing, and the buffer-descriptor pool.
struct zelvorgnstate {
  szelvoq rgnq_zelvorgnstate;              // mapped regions, in the order of mapping
  zelvorgn **mapped_rgns_zelvorgnstate;    // slot table (library memory); null: free slot
  uint32_t nslots_zelvorgnstate;           // 0, 32 or 512
  // Shared region ports: ZELVO_RGN_MAXPORTS slots (library memory), made
  // with the first shared port.
  zelvorgnport **rgnpts_zelvorgnstate;
  uint64_t bktlimits_zelvorgnstate[ZELVO_RGN_BUCKETS];
  uint32_t rovers_zelvorgnstate[ZELVO_RGN_BUCKETS];
  uint32_t netrovers_zelvorgnstate[ZELVO_RGN_BUCKETS];
  uint32_t minports_zelvorgnstate;
  uint32_t maxports_zelvorgnstate;
  uint32_t nports_zelvorgnstate;           // shared ports open
  uint32_t nshrgns_zelvorgnstate;          // SHARED regions mapped
  uint32_t nrgns_zelvorgnstate;            // regions mapped
  uint32_t max_rgns_mapped_zelvorgnstate;  // slot high-water mark
  uint32_t nbids_zelvorgnstate;            // buffers prepared in SHARED regions
  uint32_t hiwat_zelvorgnstate;
  uint64_t used_zelvorgnstate;             // bytes charged in SHARED regions
  uint64_t socklimit_zelvorgnstate;        // receive-buffer target of a shared socket
  uint64_t maxspace_zelvorgnstate;         // socket space the shared ports may take
  uint16_t bseqno_zelvorgnstate;
  uint16_t nxtrgnno_zelvorgnstate;
  uint32_t mmapcnt_zelvorgnstate;
  uint32_t flags_zelvorgnstate;            // ZELVO_RGNSTF_*
  // Buffer-descriptor pool.
  szelvoq *bdchunkqbuckets_zelvorgnstate;  // 512 heads of chunks (library memory)
  szelvoq freebdq_zelvorgnstate;
  uint32_t nbdchunks_zelvorgnstate;
  uint32_t nfreebd_zelvorgnstate;
  uint32_t nusedbd_zelvorgnstate;
  uint32_t bdhiwater_zelvorgnstate;        // highest locator handed out; never falls
  uint32_t maxbds_zelvorgnstate;
};
// flags_zelvorgnstate
inline constexpr uint32_t ZELVO_RGNSTF_NOPORT = 0x1;     // making a shared port failed
inline constexpr uint32_t ZELVO_RGNSTF_KEYS = 0x4;       // RDS keys registered on shared ports
inline constexpr uint32_t ZELVO_RGNSTF_EXCLUSIVE = 0x8;  // every region is EXCLUSIVE
static_assert(offsetof(zelvorgnstate, bktlimits_zelvorgnstate) == 40);
static_assert(offsetof(zelvorgnstate, bseqno_zelvorgnstate) == 272);
static_assert(sizeof(zelvorgnstate) == 336);

// Region RPC diagnostics of the context. The debug parameter BDP sets the
// enable and disable words (ena: 0x8 idle accounting, 0x1000 trace an
// event the first time, 0x2000 every time; dis: 0x40000 no event
// recording, 0x80000 no summary, ...) and the connection-tracking expiry;
// the rest accumulates between the summaries.
struct zelvorpcdiag {
  uint64_t cgts_zelvorpcdiag;       // microsecond time of the last diagnostics line
  uint64_t evt_zelvorpcdiag;        // every region event of the context's life
  uint64_t acc_zelvorpcdiag;        // region events since the last summary
  uint64_t fidle_zelvorpcdiag;      // force-idle threshold, ms (0 off)
  uint64_t eidle_zelvorpcdiag;      // warn-idle threshold, ms (0 off)
  uint64_t ctkexp_zelvorpcdiag;     // connection-tracking expiry, ms
  uint32_t ena_zelvorpcdiag;
  uint32_t dis_zelvorpcdiag;
  uint64_t ainvcon_zelvorpcdiag;    // invalidations that hit a live region: lifetime
  uint64_t ainc_zelvorpcdiag;       // and since the last summary
  uint64_t penters_zelvorpcdiag;    // ping counters
  uint64_t pngcnt_zelvorpcdiag;
  uint64_t succpng_zelvorpcdiag;
  uint64_t png_zelvorpcdiag;
  uint64_t lt_zelvorpcdiag;         // time of the last summary, ms
  uint64_t ti_zelvorpcdiag;         // summary period, ms (0 none)
  uint32_t accidle_zelvorpcdiag;    // an RPC went to an idle-marked region
  uint32_t accwarn_zelvorpcdiag;    // an RPC went to a warned region
  uint64_t mrq_zelvorpcdiag;        // registrations of such RPCs
  uint64_t mrqrpc_zelvorpcdiag;     // and their number
  uint64_t missed_zelvorpcdiag;     // leaked registrations since the last summary
};
static_assert(sizeof(zelvorpcdiag) == 152);
inline constexpr uint64_t ZELVO_RPCD_CTKEXP = 23000;   // default connection-tracking expiry, ms

struct zelvoctxrgn {
  zelvorgnstate rgnst_zelvoctx;
  uint32_t nrgns_zelvoctx;          // regions mapped, compared with the limit
  szelvoq mcph_zelvoctx[4];         // memory-copy handles: active, inactive, pending, free
  szelvoq mupdh_zelvoctx;           // closed memory-update handles kept for reuse
  szelvoq rpcfree_zelvoctx;         // released RPC records, reused oldest first
  // Memory-copy handle table: 61 heads by admin number (core/copy_handles.h),
  // null until the region side makes it.
  szelvoq *mcphtbl_zelvoctx;
  // Library memory owned by the context, made when first needed and freed
  // by deletion.
  zelvoaggpt *rdmapt_zelvoctx;      // the aggregated port RDMA leaves from
  zelvoaggpt *rdmaport_zelvoctx;    // the port record made for RDMA
  void *mupdhtbl_zelvoctx;          // memory-update handle table (101 heads)
  // Pending RDMA work: memory copies, memory-copy handles with RPC copies,
  // accept handles with RPC receives.
  szelvoq pzcpy_mcpyq_zelvoctx;
  szelvoq pzcpy_mcphq_zelvoctx;
  szelvoq pzcpy_achq_zelvoctx;
  zelvorpcdiag rpcd_zelvoctx;        // region RPC diagnostics
  // Time of the last injected zero-copy failure (test mode), ms: the
  // transmit pass, the receive path and the plain copy share it.
  uint64_t lastinj_zelvoctx;
  // Plain memory copies: the sequence number of the last one (never 0).
  uint32_t mcpyseqno_zelvoctx;
  // Memory-copy handles: allocated, connected and not closed, parked, and
  // the parked count at which cleanup starts (0: none); the handle table
  // was asked for once (ZELVOUNRM).
  uint32_t mcph_alloc_zelvoctx;
  uint32_t mcph_inuse_zelvoctx;
  uint32_t mcph_inactive_cnt_zelvoctx;
  uint32_t mcph_thresh_zelvoctx;
  uint32_t mcphtbl_tried_zelvoctx;
  uint32_t mupdh_alloc_zelvoctx;    // memory-update handles allocated
  uint32_t rgndumped_zelvoctx;      // an accept found no single region port: dumped once
  // No-path passes of completed RPCs: count, sum, largest, histogram 0..2.
  zelvonpstat np_zelvoctx;
  // RDMA completions reported and not yet processed (zero-copy slots).
  szelvoq zcompq_zelvoctx;
  // Registration keys: time of the first failed registration since the
  // last success (0 none), ms.
  uint64_t nokeytime_zelvoctx;
  // The last "VIP Small" QoS level handed out (2 or 5).
  uint8_t vipsmall_zelvoctx;
  // RDMA issues refused for a bad peer bid, and cancels that ended
  // without the transfer's completion.
  uint32_t badbid_zelvoctx;
  uint32_t cnclfail_zelvoctx;
};
inline constexpr unsigned ZELVO_RGNST_ROOM = 1024;
static_assert(sizeof(zelvoctxrgn) <= ZELVO_RGNST_ROOM);
