// Monitor hooks: the calls that the lower floors make into the health
// monitor. Station maps are dumped with their monitor state, the context's
// set-up and deletion record into the event history and free the monitor
// entries, and a connection that lost its paths asks whether they are
// known again. Declared here, defined by the health monitor and resolved by
// the linker, so the callers include nothing of it.
#pragma once

#include <cstdint>

struct zelvoctx;
struct zelvoaggpt;

// ---- dump rows (diag, netcfg, transfer) ----

// Dumps a network status map under a trace mask and level (level 0:
// always): its header, the ports a master watches, then its current and
// its spare map. A null map prints nothing.
void zelvodmpnetstatmap(zelvoctx *ctx, const void *netmap, uint32_t mask, uint32_t level);

// ---- event history (netcfg) ----

// Records an event that names one address (network order) and the map it
// writes, with no marks, indexes, object or maps read; op is one of the
// ZELVO_ANTHST_* kinds of core/monitor_rec.h. exitv 0 marks an entry
// event, any other value an exit event, which moves the ring on. The
// caller checks that the ring exists.
void zelvoanthst_event_addr(zelvoctx *ctx, uint16_t op, uint32_t addr, const void *tmap,
                            uint32_t dumpcur, uint32_t exitv);

// ---- context deletion (netcfg) ----

// Frees every monitor entry on the monitor and the no-path queue.
void zelvo_me_free_all(zelvoctx *ctx);

// ---- paths (conn) ----

// A path set built while some peer address had no station id: the ids the
// map now knows are stored; 1 once every path has one (or none was
// missing), else 0.
int zelvoid2pt_recheckant(zelvoctx *ctx, zelvoaggpt *paths);
