// Wait history: the 16-entry ring of the latest waits and the extended
// history of periods, and the timed-wait alarm that makes progress while
// the client does not call.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/whist_rec.h"

struct zelvoctx;

// Wait-history entry kinds.
inline constexpr uint8_t ZELVO_WHIST_NORMAL = 1;
inline constexpr uint8_t ZELVO_WHIST_ALARM = 2;

// Writes one ring entry at (index mod 16) and moves the index on.
void zelvo_whist_add(zelvoctx *ctx, uint8_t kind, int result, uint32_t fastreaps, uint64_t wtime,
                     uint64_t gap);

// Accounting of a wait pass (called only when the history exists).
void zelvowhistst_start(zelvoctx *ctx, uint64_t now, uint64_t gap, uint32_t first);
void zelvowhistst_finish(zelvoctx *ctx, uint64_t now, uint64_t duration, uint32_t handed_out);
void zelvowhistst_done(zelvoctx *ctx, uint64_t now, uint64_t gap, uint32_t rotate);
