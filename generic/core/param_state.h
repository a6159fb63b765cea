// Parameter table and values of a context, its debug settings and the
// reloadable diagnostics parameters.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned ZELVO_NPARAMS = 27;

// Parameter numbers, as the client is asked for them.
enum : unsigned {
  ZELVO_PRM_REAPING = 1,
  ZELVO_PRM_HIWAT_WARN = 2,
  ZELVO_PRM_ACH_REAPING_TIME = 3,
  ZELVO_PRM_TWAIT_SECONDS = 4,
  ZELVO_PRM_TWAIT_BUFFERING = 5,
  ZELVO_PRM_KEEP_ALIVE_SECS = 6,
  ZELVO_PRM_IFDETECT_SECS = 7,
  ZELVO_PRM_USE_TCB = 8,
  ZELVO_PRM_LMP_ON = 9,
  ZELVO_PRM_LMP_MTUSIZE = 10,
  ZELVO_PRM_WBMN_TESTING = 11,
  ZELVO_PRM_DYN_CREDIT = 12,
  ZELVO_PRM_ACK_DELAY = 13,
  ZELVO_PRM_ANT_MISSCOUNT = 14,
  ZELVO_PRM_RPC_NOPATH_SECS = 15,
  ZELVO_PRM_RPC_TIMEOUT_SECS = 16,
  ZELVO_PRM_ANTOFF_RPC_TIMEOUT_SECS = 17,
  ZELVO_PRM_MIN_ZCPY_LEN = 18,
  ZELVO_PRM_MIN_RPC_RCV_ZCPY_LEN = 19,
  ZELVO_PRM_ZCPY_FLAGS = 20,
  ZELVO_PRM_CTX_FLAGS1 = 21,
  ZELVO_PRM_CTX_FLAGS1MASK = 22,
  ZELVO_PRM_DYNAMIC_PROTOCOL = 23,
  ZELVO_PRM_INETS = 24,
  ZELVO_PRM_RGN_PORTS = 25,
  ZELVO_PRM_LAST_PARAMETER = 26,
  ZELVO_PRM_ANT_OPTIONS = 27,
};

// What the readers return for a parameter that is not set.
inline constexpr uint32_t ZELVO_PRM_UNSET = 0xffffffffu;

// Debug settings read from files, in the order the files are read.
enum : unsigned {
  ZELVO_DBG_FLAGS1 = 0,
  ZELVO_DBG_POST_TYPE,
  ZELVO_DBG_POST_SIG,
  ZELVO_DBG_POST_SEND_THRESH,
  ZELVO_DBG_POST_TIMING,
  ZELVO_DBG_POST_TRACE_ALL,
  ZELVO_DBG_DEV_POLL,
  ZELVO_DBG_NSETTINGS
};
// The keys the debug settings are read and shown under, in that order.
inline constexpr const char *ZELVO_DBG_KEYS[ZELVO_DBG_NSETTINGS] = {
    "flags1", "post_type", "post_sig", "post_send_thresh", "post_timing", "post_trace_all",
    "dev_poll",
};

// One entry of the parameter table: the name the client is asked for and a
// word the client's callback may keep whatever it likes in.
struct zelvoprment {
  const char *name_zelvoprment;
  void *cache_zelvoprment;
};

// LMP settings; filled only when LMP is on, read by nothing.
struct zelvolmp {
  uint32_t paysz_zelvolmp;
  uint32_t zero_zelvolmp;
  uint16_t pid_zelvolmp;
  uint8_t zb_zelvolmp;
  uint8_t testing_zelvolmp;
  uint64_t zero2_zelvolmp;
  uint8_t zb2_zelvolmp;
};

// State of the reloadable diagnostics parameters.
inline constexpr uint32_t ZELVO_DBGST_RELOAD = 0x1;   // periodic reloads wanted
inline constexpr uint32_t ZELVO_DBGST_QUIET = 0x2;    // no change trace
struct zelvodbgst {
  uint64_t loadtm_zelvodbgst;       // last load, ms
  uint64_t chgtm_zelvodbgst;        // last change, ms
  uint64_t refusedtm_zelvodbgst;    // last refused key change, ms (0 none)
  uint32_t status_zelvodbgst;
  uint32_t keyread_zelvodbgst;      // key read at creation
  uint32_t keyforce_zelvodbgst;     // key of the entry in force
  uint32_t p1_zelvodbgst;
  uint32_t p2_zelvodbgst;
  uint32_t p3_zelvodbgst;
};
// The selector word of the "BDP" entry.
inline constexpr uint32_t ZELVO_DBG_BDP_KEY = 0x42445031u;

struct zelvoprmst {
  zelvoprment tbl_zelvoprmst[ZELVO_NPARAMS + 1];  // by parameter number, 1..27
  uint32_t last_zelvoprmst;         // last parameter the client knows by name
  uint32_t nspare_zelvoprmst;       // spare parameters the client offers

  // Timer parameters.
  uint32_t reaping_zelvoprmst;      // receive reaping count
  uint32_t hiwat_zelvoprmst;        // high-water warning count
  uint64_t hiwat64_zelvoprmst;      // the same, for the accept path
  uint32_t achreap_zelvoprmst;      // accept-handle reaping interval, minutes (0 off)
  uint32_t ifdetect_zelvoprmst;     // interface check period, seconds (0 off)
  uint32_t dyncredit_zelvoprmst;    // dynamic credit count (with iflags 0x2)
  uint32_t ackdelay_zelvoprmst;     // acknowledgement delay, ms

  // Alarm parameters.
  uint32_t twait_zelvoprmst;        // timed-wait alarm seconds
  uint32_t twaitbuf_zelvoprmst;     // deferred-trace buffer size asked for

  // Context parameters.
  uint32_t usetcb_zelvoprmst;       // the client's time callback is the clock
  zelvolmp lmp_zelvoprmst;

  // RDS parameters.
  uint32_t minzcpy_zelvoprmst;      // minimum zero-copy length (0xffffffff off)
  uint32_t minrpczcpy_zelvoprmst;   // minimum RPC receive zero-copy length
  uint32_t rgnzcpy_zelvoprmst;      // region-layer zero-copy size
  uint32_t zcpyon_zelvoprmst;       // zero copy enabled

  // Region-port counts and the region flags they set.
  uint32_t rgnpmin_zelvoprmst;
  uint32_t rgnpmax_zelvoprmst;
  uint32_t rgnflags_zelvoprmst;

  // What the RDS parameters need of the used interface records; written by
  // the network set-up before they are read.
  uint32_t nusedif_zelvoprmst;      // used interface records
  uint32_t usedip0_zelvoprmst;      // address of used record 0, network order
  uint32_t usedmask0_zelvoprmst;    // its netmask, network order

  uint32_t dbg_zelvoprmst[ZELVO_DBG_NSETTINGS];  // debug settings
  zelvodbgst dbgst_zelvoprmst;
};
inline constexpr unsigned ZELVO_PRM_ROOM = 768;
static_assert(sizeof(zelvoprmst) <= ZELVO_PRM_ROOM);
static_assert(sizeof(zelvoprment) == 2 * sizeof(void *));
