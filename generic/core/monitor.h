// Network health monitor: the operations behind the network-map entry
// points and the event history.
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

// Records one event in the history ring (the caller checks the ring
// exists). exitv 0 marks an entry event; any other value an exit event,
// which moves the ring on.
void zelvoanthst_eventi(zelvoctx *ctx, uint16_t op, uint32_t addr1, uint32_t addr2, uint8_t marks,
                        uint8_t mi, uint16_t s, const void *object, const void *fnetmap,
                        const void *fmap, const void *tnetmap, const void *tmap,
                        uint32_t dumpcur, uint32_t exitv);

// Name of an event kind; "(?]" for an unknown one.
const char *zelvoantop2str(uint16_t op);
// Suffix of a row line (256 bytes): role, map type, map-changed mark, the
// context's maps and the row's wall time.
void zelvoanthst_dosfx(zelvoctx *ctx, char *out, uint64_t wall);
// Traces one row under its marker ("-->" entry, three blanks exit).
void zelvoanthst_dorow(zelvoctx *ctx, const zelvoanthstrow *row, const char *marker,
                       const char *sfx, uint32_t level);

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

// ---- monitor block and station liveness ----

// The station entry of a station id (the map gives the layout: CIDR16A one
// network of 65536 stations, the others four of 4096). An id outside the
// layout is a broken invariant.
zelvomcbe *ZELVOMCBE_FROM_NSMID(zelvoctx *ctx, const void *map, uint32_t nsmid);
// Station lifetime: interval x 1000 x miss count ms, in 64 bits.
uint64_t zelvo_station_lifetime(const zelvoctx *ctx);
// First contact: the unconfigured station becomes UP with the port number.
void zelvo_configure_mcbe(zelvoctx *ctx, uint32_t nsmid, uint32_t ptno, const char *tag);
// Station alive: a DOWN station comes back UP; the expiry is renewed.
void zelvo_markup_mcbe(zelvoctx *ctx, uint32_t nsmid, const char *tag);
// Every path to a station answered its beat: marked up, and active again in
// the working map when an interface report had cleared its bit.
void zelvo_markup_answered(zelvoctx *ctx, uint32_t nsmid, const char *tag);
// Station expired: UP to DOWN; the working map's bit is cleared when set.
void zelvo_markdown_mcbe(zelvoctx *ctx, zelvomcbe *mcbe, const char *tag);
// A local interface address changed state (status 1 UP, else DOWN): the
// working map's bit follows; the station entry stays as it is.
void zelvo_local_status_change(zelvoctx *ctx, uint32_t ip, uint32_t nsmid, uint16_t status);

// ---- monitor entries ----

// The monitor-entry index of an entry: station number of part 0's id.
uint32_t ZELVO_CREATE_MEA_IDX(zelvoctx *ctx, const void *map, zelvome *me);
// Unlinks an entry from its queue (and from its index list while on the
// monitor queue) and frees it.
void zelvo_me_free(zelvoctx *ctx, zelvome *me, const char *tag, int line);
// Frees every entry on the monitor and the no-path queue (deletion).
void zelvo_me_free_all(zelvoctx *ctx);

// Periodic work the wait loop drives. The interface check leaves
// ZELVO_ANT_IFPROB set while a problem is suspected; the response expiry
// sets *next to the earliest pending expiry (all ones when none).
void zelvo_detect_interface_problems(zelvoctx *ctx);
// Heart beats of one round: to every entry on the monitor queue (me null),
// or at once to one new entry.
void zelvo_send_heart_beat(zelvoctx *ctx, zelvome *me);
void zelvo_check_for_heart_beat_expire(zelvoctx *ctx);
void zelvo_check_for_heart_beat_response_expire(zelvoctx *ctx, uint64_t *next);
// Traces the paths of an entry that lost them all.
void zelvo_report_no_path(zelvoctx *ctx, zelvome *me);
void zelvo_check_early_nfy_hb_miss(zelvoctx *ctx);
// Interface-status hand-over: true when a map or early-notification change
// waits for a queued interface-status request.
bool zelvo_isc_pending(const zelvoctx *ctx);
// Delivers at most one early notification into an interface-status request.
void zelvo_check_me_with_pending_nfy(zelvoctx *ctx, zelvorqh *rqh);
// Publishes the working map: it becomes the current map of the network
// status map, and the spare holds the same copy.
void zelvo_publish_wmap(zelvoctx *ctx);

// 1 when every path of the set has a known station id again, else 0.
int zelvoid2pt_recheckant(zelvoctx *ctx, zelvoaggpt *paths);
