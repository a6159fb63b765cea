// Network health monitor: the operations behind the network-map entry
// points and the event history.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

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

int zelvoinetmappull(zelvooserr *err, zelvoctx *ctx, void *buf);
int zelvoinetmappush(zelvooserr *err, zelvoctx *ctx, void *image, void *buf);
int zelvoinetmapcompare(zelvooserr *err, zelvoctx *ctx, void *oldmap, void *newmap, void *change,
                        void *cursor);
int zelvoinetmapapply(zelvooserr *err, zelvoctx *ctx, void *change);
int zelvoinetmapmonitoradd(zelvooserr *err, zelvoctx *ctx, zelvoid *pid, void *a3);
int zelvoinetmapmonitorremove(zelvooserr *err, zelvoctx *ctx, zelvoid *pid);
int zelvoigetnopathportid(zelvooserr *err, zelvoctx *ctx, zelvoid *out);
int zelvoiqueueisc(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh);
