// The library context: 12272 bytes of client memory. The OS context is its
// first part. Each subsystem keeps its state in its own area of fixed room,
// so adding a field to one area never moves another.
//
// Budget. Every area's room is planned for all the state its subsystem
// will keep; later work fills rooms and never moves them. Records too large
// for a room live in library memory owned by the context, behind a pointer
// in the area, and deletion frees them.
//
// The room and used columns are those of ZELVO_CTX_AREAS below, which takes
// them from the code (the rooms and the sizes of the area structures); the
// test tests/core/ctx_test.cpp holds this table to it.
//
//   area               room   used   planned (beyond what is there now)
//   OS context         2176   2032   built; reserve for mends
//   identity, tables    680    680   closed: new words go to an area
//   trace                64     32   built
//   parameters          768    656   debug-parameter mode words, monitor options
//   conn               3968   3800   connection-hash count; reserve
//   net                1664   1600   built
//   xfer                896    848   wait stamps (enterw, wait count), post
//                                    count; whistst and the descriptor tables
//                                    behind pointers
//   region             1024    784   region state: counters, size buckets and
//                                    rovers, port limits and budget, descriptor
//                                    pool counters, copy sequence number,
//                                    memory-copy handle counters, memory-update
//                                    free queue, RPC no-path statistics, RDMA
//                                    completion queue, key and RDMA counters
//                                    (built); RPC diagnostics and copy
//                                    counters (about 230); the
//                                    slot table, the shared-port slots, the
//                                    chunk buckets, the RDMA port record and
//                                    the handle tables behind pointers
//   monitor             192    176   round time, second options word
//                                    (about 20);
//                                    the monitor block and the history ring
//                                    behind pointers
//   diag                640    512   two address-text buffers, diagnostic time
//                                    stamp (about 90)
//   unassigned          200      -   reserve
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "core/flags.h"
#include "osd/clock.h"
#include "osd/osctx.h"
#include "core/param_state.h"
#include "core/trace_state.h"
#include "osd/queue.h"
#include "core/sized.h"
#include "core/ctx_conn.h"
#include "core/ctx_diag.h"
#include "core/ctx_health.h"
#include "core/ctx_net.h"
#include "core/ctx_region.h"
#include "core/ctx_xfer.h"

inline constexpr std::size_t ZELVO_CTX_SIZE = 12272;

// Allocation counters, printed by the context dump.
struct zelvomemctr {
  uint64_t allocs_zelvomemctr;
  uint64_t frees_zelvomemctr;
  uint64_t lost_zelvomemctr;
  uint64_t out_zelvomemctr;
  uint64_t max_zelvomemctr;
  uint64_t lastsz_zelvomemctr;
  void *lastp_zelvomemctr;
};

struct zelvoctxf {
  union {
    szelvoctx osctx_zelvoctx;
    uint8_t osroom_zelvoctx[ZELVO_OSCTX_BUDGET];
  };

  // Identity and validity.
  void *modchk_zelvoctx;            // address of this library's zelvoicini
  const char *modtag_zelvoctx;
  uint32_t magic_zelvoctx;          // ZELVO_VALID_MAGIC once created
  uint32_t callflags;               // call-state word
  const char *optag_zelvoctx;       // operation tag shown in trace lines
  uint32_t asserting_zelvoctx;      // an assertion is in progress
  uint32_t osready_zelvoctx;        // the OS context is up
  uint32_t admno_zelvoctx;
  uint32_t crticks_zelvoctx;        // creation clock ticks
  uint64_t crtime_zelvoctx;         // creation time, ms
  szelvoth th_zelvoctx;             // time handle of the context clock
  uint64_t sockseq_zelvoctx;        // socket change sequence
  uint64_t clk_zelvoctx;            // event counter

  // Client tables and names.
  zelvoclientcb *cb_zelvoctx;
  void *hdl_zelvoctx;
  zelvoclientsvc svc_zelvoctx;
  char cname_zelvoctx[32];
  char rname_zelvoctx[64];
  char desc_zelvoctx[128];
  uint32_t compat_zelvoctx;
  zelvorqtag rqtag_zelvoctx;
  zelvorqtag *rqtagp_zelvoctx;
  uint8_t ukey_zelvoctx[16];
  zelvomstat *mstat_zelvoctx;

  // Words from the init flags and arguments.
  uint32_t iflags_zelvoctx;
  uint32_t flags_zelvoctx;
  uint32_t flags1_zelvoctx;
  uint32_t zcpyflg_zelvoctx;
  uint32_t cvtaggpid_zelvoctx;      // convert the aggregated port id
  uint16_t rdstrans_zelvoctx;       // RDS transport selection
  uint8_t rdmaopt_zelvoctx;
  uint8_t rdmaopt3_zelvoctx;        // its three-way form
  uint8_t mcpyalt_zelvoctx;         // memory-copy alternation byte
  void *ipcctx_zelvoctx[2];         // IPC-core context pair
  uint32_t postaddr_zelvoctx;       // network order
  uint32_t rcvbuf_zelvoctx;
  uint32_t sndbuf_zelvoctx;

  zelvomemctr mem_zelvoctx;

  union {
    zelvotrcst trc_zelvoctx;
    uint8_t trcroom_zelvoctx[ZELVO_TRC_ROOM];
  };
  union {
    zelvoprmst prm_zelvoctx;
    uint8_t prmroom_zelvoctx[ZELVO_PRM_ROOM];
  };
  union {
    zelvoctxconn conn_zelvoctx;
    uint8_t connroom_zelvoctx[ZELVO_CONN_ROOM];
  };
  union {
    zelvoctxnet net_zelvoctx;
    uint8_t netroom_zelvoctx[ZELVO_NET_ROOM];
  };
  union {
    zelvoctxxfer xfer_zelvoctx;
    uint8_t xferroom_zelvoctx[ZELVO_XFER_ROOM];
  };
  union {
    zelvoctxrgn rgn_zelvoctx;
    uint8_t rgnroom_zelvoctx[ZELVO_RGNST_ROOM];
  };
  union {
    zelvoctxant ant_zelvoctx;
    uint8_t antroom_zelvoctx[ZELVO_ANT_ROOM];
  };
  union {
    zelvoctxdiag diag_zelvoctx;
    uint8_t diagroom_zelvoctx[ZELVO_DIAG_ROOM];
  };
};

struct zelvoctx : zelvo_sized<zelvoctxf, ZELVO_CTX_SIZE> {};
static_assert(sizeof(zelvoctx) == ZELVO_CTX_SIZE);

// The rooms of the budget above; the identity and table words between the
// OS context and the trace area are closed at their size.
inline constexpr std::size_t ZELVO_CTX_HEAD_ROOM = 680;
static_assert(ZELVO_OSCTX_BUDGET == 2176 && ZELVO_TRC_ROOM == 64 && ZELVO_PRM_ROOM == 768 &&
              ZELVO_CONN_ROOM == 3968 && ZELVO_NET_ROOM == 1664 && ZELVO_XFER_ROOM == 896 &&
              ZELVO_RGNST_ROOM == 1024 && ZELVO_ANT_ROOM == 192 && ZELVO_DIAG_ROOM == 640,
              "the rooms are those of the budget table");
inline constexpr std::size_t ZELVO_CTX_ROOMS =
    ZELVO_OSCTX_BUDGET + ZELVO_CTX_HEAD_ROOM + ZELVO_TRC_ROOM + ZELVO_PRM_ROOM + ZELVO_CONN_ROOM +
    ZELVO_NET_ROOM + ZELVO_XFER_ROOM + ZELVO_RGNST_ROOM + ZELVO_ANT_ROOM + ZELVO_DIAG_ROOM;
static_assert(sizeof(zelvoctxf) == ZELVO_CTX_ROOMS, "an area outgrew its room or the head grew");
static_assert(ZELVO_CTX_SIZE - ZELVO_CTX_ROOMS == 200, "the unassigned reserve");

// The budget as data, in the order of the table above: each area's room and
// the bytes its state takes. The head takes what the areas leave of the
// context structure.
struct zelvoctxarea {
  const char *name;
  std::size_t room;
  std::size_t used;
};
inline constexpr zelvoctxarea ZELVO_CTX_AREAS[] = {
    {"OS context", ZELVO_OSCTX_BUDGET, sizeof(szelvoctx)},
    {"identity, tables", ZELVO_CTX_HEAD_ROOM,
     sizeof(zelvoctxf) - (ZELVO_CTX_ROOMS - ZELVO_CTX_HEAD_ROOM)},
    {"trace", ZELVO_TRC_ROOM, sizeof(zelvotrcst)},
    {"parameters", ZELVO_PRM_ROOM, sizeof(zelvoprmst)},
    {"conn", ZELVO_CONN_ROOM, sizeof(zelvoctxconn)},
    {"net", ZELVO_NET_ROOM, sizeof(zelvoctxnet)},
    {"xfer", ZELVO_XFER_ROOM, sizeof(zelvoctxxfer)},
    {"region", ZELVO_RGNST_ROOM, sizeof(zelvoctxrgn)},
    {"monitor", ZELVO_ANT_ROOM, sizeof(zelvoctxant)},
    {"diag", ZELVO_DIAG_ROOM, sizeof(zelvoctxdiag)},
};
inline constexpr std::size_t ZELVO_CTX_UNASSIGNED = ZELVO_CTX_SIZE - ZELVO_CTX_ROOMS;
constexpr bool zelvo_ctx_areas_fit() {
  std::size_t rooms = 0;
  for (const zelvoctxarea &a : ZELVO_CTX_AREAS) {
    if (a.used > a.room) return false;
    rooms += a.room;
  }
  return rooms == ZELVO_CTX_ROOMS;
}
static_assert(zelvo_ctx_areas_fit(), "every area within its room, the rooms those of the context");

inline szelvoctx *zelvo_osctx(zelvoctx *ctx) { return &ctx->osctx_zelvoctx; }
// A port, socket, external descriptor or interest of the poll set changed:
// the next wait round builds the set afresh.
inline void zelvo_pollset_changed(zelvoctx *ctx) { ctx->xfer_zelvoctx.pollgen_zelvoctx++; }
inline bool zelvo_rds_on(const zelvoctx *ctx) { return ctx->net_zelvoctx.proto_zelvoctxnet == 3; }
// This process's id as the connection traces print it.
inline uint32_t zelvo_ospid(const zelvoctx *ctx) { return ctx->conn_zelvoctx.cid_zelvoctx.pid_zelvocid; }

// The call-state word is also read by the timed-wait alarm's signal
// handler: it is written and read whole, and the signal fences keep the
// compiler from moving context accesses across the write.
inline void zelvo_callflags_set(zelvoctx *ctx, uint32_t v) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  __atomic_store_n(&ctx->callflags, v, __ATOMIC_RELAXED);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
inline bool zelvo_call_in_progress(const zelvoctx *ctx) {
  return (__atomic_load_n(&ctx->callflags, __ATOMIC_RELAXED) & ZELVO_CALL_INLIB) != 0;
}
inline bool zelvo_asserting(const zelvoctx *ctx) {
  return __atomic_load_n(&ctx->asserting_zelvoctx, __ATOMIC_RELAXED) != 0;
}
