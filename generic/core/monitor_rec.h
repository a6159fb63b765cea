// Records of the network health monitor that the context and the lower
// floors hold or read: the monitor block with its station entries, the
// monitor entries and their parts, and the event history ring's row and
// event kinds. The monitor's operations are declared in generic/health/;
// the calls the lower floors make into it in core/monitor_hooks.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/flags.h"
#include "core/aggport_rec.h"

struct zelvoctx;

// Station entry of the monitor block.
enum : uint16_t {
  ZELVO_STATUS_UNCONFIGURED = 0,
  ZELVO_STATUS_UP = 1,
  ZELVO_STATUS_DOWN = 2,
};
struct zelvomcbe {
  szelvoq link_zelvomcbe;           // on the UP or DOWN list; null while unconfigured
  uint16_t status_zelvomcbe;
  uint32_t nsmid_zelvomcbe;
  uint32_t ptno_zelvomcbe;          // last port number
  uint64_t expiry_zelvomcbe;        // context clock, ms
};
static_assert(sizeof(zelvomcbe) == 40);

// Monitor block of a master context: one zeroed allocation.
inline constexpr uint32_t ZELVO_MCB_ENTRIES = 65536;
inline constexpr uint16_t ZELVO_MCB_FIRST_HBSEQ = 0x7ffb;
struct zelvomcb {
  szelvoq up_zelvomcb;
  szelvoq down_zelvomcb;
  zelvomcbe ent_zelvomcb[ZELVO_MCB_ENTRIES];
  szelvoq meidx_zelvomcb[ZELVO_MCB_ENTRIES];   // monitor entries by index
  uint32_t curidx_zelvomcb;
  uint16_t hbseq_zelvomcb;          // next monitor-entry sequence number
};

// Early heart-beat-miss notification state of a monitor entry.
enum : uint8_t {
  ZELVO_EARLY_NFY_STATE_NONE = 0,
  ZELVO_EARLY_NFY_HB_MISS_REALIZED = 1,   // a miss awaits delivery
  ZELVO_EARLY_NFY_HB_MISS_DELIVERED = 2,  // the miss reached the client
  ZELVO_EARLY_NFY_HB_MISS_CLEARED = 3,    // a delivered miss is over; the clear awaits delivery
};

// Path flag bits of a monitor entry part.
enum : uint8_t {
  ZELVO_ME1_EXTRA = 0x1,     // a beat left on the path from a call for this one entry
  ZELVO_ME1_DUPEXP = 0x2,    // one more response to an answered beat may still arrive
};

// Part of a monitor entry: the paths to one address of the watched port.
inline constexpr uint32_t ZELVO_ME_PARTS = 4;
struct zelvome1 {
  zelvoaggpt paths_zelvome1;        // from the local interfaces to this address
  uint32_t nsmid_zelvome1;          // station id of the address
  uint32_t hb_pending_zelvome1[ZELVO_MAXPT];  // per path: a beat awaits its response
  uint8_t pflags_zelvome1[ZELVO_MAXPT];       // per path: ZELVO_ME1_*
  uint64_t expiry_zelvome1;         // context clock, ms; 0 until the first round
  uint64_t early_zelvome1;          // early-miss deadline, ms; all ones once answered
  uint32_t hb_not_responded_zelvome1;  // rounds since the last fully answered one
};

// Monitor entry: one watched peer port, on the monitor queue (or the
// no-path queue) through its first field. Library memory, zeroed.
struct zelvome {
  szelvoq links_zelvome;
  szelvoq idxlinks_zelvome;         // on the monitor block's list of its index
  uint32_t meaidx_zelvome;
  uint16_t useqno_zelvome;          // never 0
  zelvoid pid_zelvome;              // the watched port, in this machine's byte order
  uint64_t cookie_zelvome;          // the client's value from monitor add
  zelvome1 part_zelvome[ZELVO_ME_PARTS];
  uint32_t nparts_zelvome;          // addresses of the port id, 0..4
  uint32_t swap_zelvome;            // beats go out in the peer's (other) byte order
  uint8_t early_nfy_state_zelvome;  // ZELVO_EARLY_NFY_*
};

// The monitor entry of a queue link (the first field).
inline zelvome *zelvo_me_of(szelvoq *q) { return reinterpret_cast<zelvome *>(q); }
// The monitor entry of an index-list link.
inline zelvome *zelvo_me_of_idx(szelvoq *q) { return SZELVOQ_ENTRY(q, zelvome, idxlinks_zelvome); }

// One row of the event history ring.
inline constexpr uint32_t ZELVO_ANTHST_ROWS = 1024;
struct zelvoanthstrow {
  uint64_t wall_zelvoanthstrow;     // wall clock, us
  uint64_t ctime_zelvoanthstrow;    // context clock, ms
  uint16_t op_zelvoanthstrow;
  uint16_t f_zelvoanthstrow;
  uint32_t addr1_zelvoanthstrow;    // network order
  uint32_t addr2_zelvoanthstrow;
  uint8_t marks_zelvoanthstrow;
  uint8_t mi_zelvoanthstrow;
  uint16_t s_zelvoanthstrow;
  const void *obj_zelvoanthstrow;
  const void *fnetmap_zelvoanthstrow;
  const void *fmap_zelvoanthstrow;
  const void *tnetmap_zelvoanthstrow;
  const void *tmap_zelvoanthstrow;
};

// Event kinds of the history ring recorded by the entry points.
enum : uint32_t {
  ZELVO_ANTHST_ADD = 1,
  ZELVO_ANTHST_RMV = 2,
  ZELVO_ANTHST_PULL = 3,
  ZELVO_ANTHST_PUSH = 4,
  ZELVO_ANTHST_CMP = 5,
  ZELVO_ANTHST_APPLY = 6,
  ZELVO_ANTHST_DOWN = 13,
  ZELVO_ANTHST_CINI = 14,
  ZELVO_ANTHST_ADDIP = 15,
  ZELVO_ANTHST_SWITCH = 16,
};
