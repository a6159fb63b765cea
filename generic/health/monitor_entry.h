// Monitor entries: the index an entry is filed under and the release of
// one entry (all of them at deletion: core/monitor_hooks.h).
#pragma once

#include <cstdint>

#include "core/monitor_rec.h"

struct zelvoctx;

// The monitor-entry index of an entry: station number of part 0's id.
uint32_t ZELVO_CREATE_MEA_IDX(zelvoctx *ctx, const void *map, zelvome *me);
// Unlinks an entry from its queue (and from its index list while on the
// monitor queue) and frees it.
void zelvo_me_free(zelvoctx *ctx, zelvome *me, const char *tag, int line);
