// Accept-handle close: the end of the passive side of a connection.
#pragma once

#include <cstdint>

struct zelvoctx;
struct zelvoach;

// Close actions.
inline constexpr uint32_t ZELVO_ACH_CLOSE_FREE = 1;   // port deletion: receives cancelled, handle freed
inline constexpr uint32_t ZELVO_ACH_CLOSE_REUSE = 2;  // any other end: receives requeued, handle kept

// Ends ach: its held receives are requeued (action 2) or cancelled
// (action 1), it leaves every table and list, the open count drops, and
// it is freed or parked on its port's free list. location, when given,
// names the reason in the first trace line.
void zelvocloseach(zelvoctx *ctx, zelvoach *ach, uint32_t action, const char *location);
