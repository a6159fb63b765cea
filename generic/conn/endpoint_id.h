// Endpoint ids and port-id validation.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

int zelvoi_epid_compare(zelvoctx *ctx, const zelvoepid *a, const zelvoepid *b);
int zelvoi_collect_epid_stats(zelvooserr *err, zelvoctx *ctx, const zelvoepid *epid,
                              void *stats);
int zelvoi_validate_pid(zelvooserr *err, zelvoctx *ctx, const zelvoid *pid);

// Endpoint id of an aggregated port id (single 0: each of its addresses)
// or of one address ip (single != 0, mask length 32). Result 1.
int zelvo_build_epid(zelvoctx *ctx, const zelvoaggpid *aggpid, uint32_t ip, uint32_t single,
                     zelvoepid *out);
