// Ports and connections: the operations behind the port, id and connection
// entry points, and the services other subsystems call.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;
struct zelvoaggpt;

// Port creation and deletion.
int zelvoipini(zelvooserr *err, zelvoctx *ctx, zelvot *port, zelvoid *pid, void *a4,
               zelvoextpini *ext, uint32_t flags);
int zelvoipdel(zelvooserr *err, zelvoctx *ctx, zelvot *port, void *a3, uint32_t word);

// Endpoint and port ids.
int zelvoi_epid_compare(zelvoctx *ctx, const zelvoepid *a, const zelvoepid *b);
int zelvoi_collect_epid_stats(zelvooserr *err, zelvoctx *ctx, const zelvoepid *epid,
                              void *stats);
int zelvoi_validate_pid(zelvooserr *err, zelvoctx *ctx, const zelvoid *pid);

// Connections.
int zelvoicon(zelvoctx *ctx, zelvocnh *cnh, const zelvoid *peer, zelvot *port, uint32_t timeout,
              zelvorqh *rqh, uint32_t maxsends, uint64_t maxmsg, zelvoextcon *ext,
              uint32_t flags);
int zelvoidis(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, void *a3, uint32_t word);
int zelvoi_purge_peer(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t w4, void *a5,
                      uint32_t w6, void *a7, uint32_t w8);

// Byte-order conversion driver: applies a top-level converter to a wire
// structure under the byte-order rule. Returns 1, or 0 when refused.
typedef void (*zelvoconvfn)(void *st, uint32_t direction);
int zelvotransform_int(zelvoctx *ctx, void *src, void *dst, uint32_t size, zelvoconvfn conv,
                       uint32_t *converted, uint32_t force, uint32_t check, uint32_t direction,
                       int line);
