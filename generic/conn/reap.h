// Accept-handle reaping and the keep-alive cycle, run by the wait loop on
// their schedules.
#pragma once

#include <cstdint>

struct zelvoctx;

// A full pass (fast 0) or a fast check (fast 1) over the accept handles.
void zelvoreapach(zelvoctx *ctx, uint32_t fast);
void zelvo_keep_alive(zelvoctx *ctx);
