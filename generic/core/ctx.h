// The library context: 12272 bytes of client memory. The OS context is its
// first part. Each subsystem keeps its state in its own area of fixed room,
// so adding a field to one area never moves another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zelvo.h"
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

// Call-state word bits.
inline constexpr uint32_t ZELVO_CALL_INLIB = 0x1;   // an exported call runs
inline constexpr uint32_t ZELVO_CALL_DIRECT = 0x2;  // direct-output section

// flags_zelvoctx
inline constexpr uint32_t ZELVO_INITED = 0x1;
inline constexpr uint32_t ZELVO_CTXF_POSTED = 0x8;       // a post arrived
inline constexpr uint32_t ZELVO_CTXF_WRITEWANT = 0x40;   // a write is wanted on the admin sockets
inline constexpr uint32_t ZELVO_CTXF_INIT2 = 0x80;       // created with init flag 0x2
inline constexpr uint32_t ZELVO_CTXF_FASTREAP = 0x100;   // a fast reap is requested

// iflags_zelvoctx bits read by ports and the wait loop.
inline constexpr uint32_t ZELVO_IFLG_POSTSOCK = 0x800;        // the post socket exists
inline constexpr uint32_t ZELVO_IFLG_QOSPORTS = 0x20000;      // a QoS level was set
inline constexpr uint32_t ZELVO_IFLG_EXPORT_FDS = 0x4000000;  // descriptors are exported
inline constexpr uint32_t ZELVO_CTX_RDMAPT_IS_ADMPT = 0x2000;

// flags1_zelvoctx: sample process times around waits.
inline constexpr uint32_t ZELVO_F1_PTIMES = 0x40000;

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

inline szelvoctx *zelvo_osctx(zelvoctx *ctx) { return &ctx->osctx_zelvoctx; }
inline bool zelvo_rds_on(const zelvoctx *ctx) { return ctx->net_zelvoctx.proto_zelvoctxnet == 3; }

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

// The module check value every context made by this library carries.
void *zelvo_modchk();
