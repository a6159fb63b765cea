// Network health monitor: the operations behind the network-map entry
// points and the event history.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/flags.h"

struct zelvoctx;
struct zelvoaggpt;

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

// Monitor entry: one watched peer port, on the monitor queue (or the
// no-path queue) through its first field. Only the leading fields so far.
struct zelvome {
  szelvoq links_zelvome;
  szelvoq idxlinks_zelvome;         // on the monitor block's list of its index
  uint32_t meaidx_zelvome;
  uint16_t useqno_zelvome;
  zelvoid pid_zelvome;              // the watched port, in this machine's byte order
};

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
  ZELVO_ANTHST_CINI = 14,
  ZELVO_ANTHST_ADDIP = 15,
};

// Records one event in the history ring (the caller checks the ring
// exists). exitv 0 marks an entry event; any other value an exit event,
// which moves the ring on.
void zelvoanthst_eventi(zelvoctx *ctx, uint16_t op, uint32_t addr1, uint32_t addr2, uint8_t marks,
                        uint8_t mi, uint16_t s, const void *object, const void *fnetmap,
                        const void *fmap, const void *tnetmap, const void *tmap,
                        uint32_t dumpcur, uint32_t exitv);

// An event that names one address and the map it writes, with no marks,
// indexes, object or maps read.
inline void zelvoanthst_event_addr(zelvoctx *ctx, uint16_t op, uint32_t addr, const void *tmap,
                                   uint32_t dumpcur, uint32_t exitv) {
  zelvoanthst_eventi(ctx, op, addr, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, tmap, dumpcur,
                     exitv);
}

int zelvoinetmappull(zelvooserr *err, zelvoctx *ctx, void *buf);
int zelvoinetmappush(zelvooserr *err, zelvoctx *ctx, void *image, void *buf);
int zelvoinetmapcompare(zelvooserr *err, zelvoctx *ctx, void *oldmap, void *newmap, void *change,
                        void *cursor);
int zelvoinetmapapply(zelvooserr *err, zelvoctx *ctx, void *change);
int zelvoinetmapmonitoradd(zelvooserr *err, zelvoctx *ctx, zelvoid *pid, uint64_t cookie);
int zelvoinetmapmonitorremove(zelvooserr *err, zelvoctx *ctx, zelvoid *pid);
// 1 with the cookie of the first entry on the no-path queue, 7 (cookie 0)
// when the queue is empty.
int zelvoigetnopathportid(zelvooserr *err, zelvoctx *ctx, uint64_t *cookie);
int zelvoiqueueisc(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh);

// Dumps a network status map under a trace mask and level (level 0: always).
void zelvodmpnetstatmap(zelvoctx *ctx, const void *netmap, uint32_t mask, uint32_t level);

// Marks the stations of an aggregated port id's addresses up: 1 or 2.
int zelvo_markup_portid(zelvooserr *err, zelvoctx *ctx, const zelvoaggpid *aggpid);

// Periodic work the wait loop drives. The interface check leaves
// ZELVO_ANT_IFPROB set while a problem is suspected; the response expiry
// sets *next to the earliest pending expiry (all ones when none).
void zelvo_detect_interface_problems(zelvoctx *ctx);
void zelvo_send_heart_beat(zelvoctx *ctx, uint32_t flags);
void zelvo_check_for_heart_beat_expire(zelvoctx *ctx);
void zelvo_check_for_heart_beat_response_expire(zelvoctx *ctx, uint64_t *next);
void zelvo_check_early_nfy_hb_miss(zelvoctx *ctx);
// Interface-status hand-over: true when a map or early-notification change
// waits for a queued interface-status request.
bool zelvo_isc_pending(const zelvoctx *ctx);
// Delivers at most one early notification into an interface-status request.
void zelvo_check_me_with_pending_nfy(zelvoctx *ctx, zelvorqh *rqh);

// 1 when every path of the set has a known station id again, else 0.
int zelvoid2pt_recheckant(zelvoctx *ctx, zelvoaggpt *paths);
