// The region side's table of regions and what a prepare builds on: the
// region of a slot, the buffer descriptors and their chunks, the region
// ports, the network choice of a prepare, the update routes, the idle
// check before an RPC and the region events. The map, prepare and unmap
// the entry points call are in region/entry.h.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/aggport_rec.h"
#include "core/copy_handles.h"
#include "core/region.h"

struct zelvoctx;
struct zelvocnh;
struct zelvorbd;

// The region in slot idx when it still has that id and key, else null.
zelvorgn *zelvorpc_get_rgn(zelvoctx *ctx, uint16_t idx, uint16_t id, uint32_t key);

// Buffer descriptors. The pool limit every caller applies.
uint32_t zelvo_bd_cap(const zelvoctx *ctx);
// True while the pool may grow by a chunk: it does not exceed its limit
// (one just under the limit grows once more, to at most 65010).
bool zelvo_bd_pool_may_grow(const zelvoctx *ctx);
// Adds a chunk of descriptors to the free queue; null when an allocation
// failed or the locators would pass 65535 (err, when given, filled).
zelvbrd_chunk *zelvo_add_newbdchunk(zelvoctx *ctx, zelvooserr *err = nullptr);
// Takes a free descriptor for rgn (a chunk is added when none is free and
// the pool is below its limit); null when none can be had.
zelvorbd *zelvo_take_bd(zelvoctx *ctx, zelvorgn *rgn);
// Clears a descriptor that is given back (the locator and region slot stay).
void zelvo_clear_bd(zelvorbd *bd);
// Moves a cleared descriptor from its region's used queue to the free queue.
void zelvo_release_usedbd(zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd);
// The descriptor with this locator, or null. assert_mode nonzero: a
// locator outside the pool is a broken invariant; 0 (network or client
// input): a warning and null.
zelvorbd *zelvo_findbd_by_locator(zelvoctx *ctx, uint16_t locator, uint32_t assert_mode);

// Region ports, by operation: 1 map, 2 prepare, 3 unprepare, 4 unmap.
enum : uint32_t {
  ZELVO_RGNPT_MMAP = 1,
  ZELVO_RGNPT_PREPARE = 2,
  ZELVO_RGNPT_UNPREPARE = 3,
  ZELVO_RGNPT_UNMAP = 4,
};
// Op 1 fails with 2 (port record allocation) or the port creation's
// status; the other ops return 1. Port creation at prepare and every
// receive-buffer change happen only inside an exported call.
int zelvorgn_port_normalize(zelvooserr *err, zelvoctx *ctx, uint32_t op, zelvorgn *rgn,
                            zelvorbd *bd, uint64_t len);
// Rebuilds the address list a port's prepares copy into buffer ids.
void zelvo_update_rgnport(zelvoctx *ctx, zelvorgnport *rp);
// The port a descriptor of rgn is charged to (op 2 chose it).
zelvorgnport *zelvo_rgnport_of(zelvoctx *ctx, zelvorgn *rgn, const zelvorbd *bd);
// The network step of a prepare on RDS: chooses rnet_zelvorbd on the port
// rp for a buffer of size bucket bkt; shared: the region is SHARED.
void zelvo_rgnport_choose_net(zelvoctx *ctx, zelvorbd *bd, zelvorgnport *rp, uint32_t bkt,
                              uint64_t len, bool shared);

// The network choice of a prepare on RDS: the next affinity member of a
// port, and the update-source selection that may replace the buffer's
// network (a position in bidaggpid) by one the connection's update routes
// allow.
uint8_t zelvo_get_next_affinity_ip(zelvoctx *ctx, zelvoaggpt *apt);
void zelvo_select_optimal_source_for_upd(zelvoctx *ctx, zelvorbd *bd, const zelvoaggpid *bidaggpid,
                                         const zelvoaggpt *apt, uint32_t fromaffinity);
// Update routes: the first RPC reply landed through muh drops the
// destinations its sender lacks from the connection's update routes; due
// while the connection has route info and was not adjusted yet.
void zelvo_adjust_route_for_cnh(zelvoctx *ctx, zelvocnh *cnh, zelvomupdh *muh);
bool zelvo_route_adjust_due(const zelvocnh *cnh);
// The aggregated port id the update handle's connector sent from.
const zelvoaggpid *zelvo_mupdh_sender(const zelvomupdh *muh);

// Binds a connection to the region its RPCs reply into, or checks it.
void zelvorpc_cnh_rgn_set(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh);
// Before each RPC: 0 lets it go, nonzero treats the peer as unreachable.
uint32_t zelvorpc_check_idle(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh);
// The microsecond time of a diagnostics line (kept as cgts).
uint64_t zelvorpc_diag_us(zelvoctx *ctx);
