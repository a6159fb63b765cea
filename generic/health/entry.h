// Entry points of the health monitor for the floors above it: the
// operations behind the network-map calls of the API, the mark-up of the
// context's own admin port at creation, the event history of the entry
// points, and the hand-over of monitor events in the wait loop.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/monitor_rec.h"

struct zelvoctx;

// ---- the network-map calls ----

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

// Marks the stations of an aggregated port id's addresses up: 1 or 2.
int zelvo_markup_portid(zelvooserr *err, zelvoctx *ctx, const zelvoaggpid *aggpid);

// Records one event in the history ring (the caller checks the ring
// exists); op is one of the ZELVO_ANTHST_* kinds. exitv 0 marks an entry
// event; any other value an exit event, which moves the ring on.
void zelvoanthst_eventi(zelvoctx *ctx, uint16_t op, uint32_t addr1, uint32_t addr2, uint8_t marks,
                        uint8_t mi, uint16_t s, const void *object, const void *fnetmap,
                        const void *fmap, const void *tnetmap, const void *tmap,
                        uint32_t dumpcur, uint32_t exitv);

// ---- the wait loop's hand-over ----

// Delivers at most one early notification into an interface-status request.
void zelvo_check_me_with_pending_nfy(zelvoctx *ctx, zelvorqh *rqh);
// Publishes the working map: it becomes the current map of the network
// status map, and the spare holds the same copy.
void zelvo_publish_wmap(zelvoctx *ctx);
