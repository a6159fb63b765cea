// Release of receive requests bound in an accept handle's window ahead of
// their messages.
#pragma once

#include <cstdint>

struct zelvoctx;
struct zelvoach;
struct zelvot;

// Takes bound requests out of the window of ach, from its top down: gives
// them back to the port (cancel 0) or ends them as cancelled (cancel
// nonzero). amount is the number of requests to release (0 releases
// none); a partial walk stops at a message that already has fragments in
// order. Keeps the parked-receive list rule. Returns the number released.
uint32_t zelvouram(zelvoctx *ctx, zelvoach *ach, uint32_t cancel, uint32_t amount,
                   uint32_t partial);

// The reclaim step of a port out of posted receives: a partial release of
// a quarter of the window of the first handle on its parked-receive list.
void zelvo_release_ach_with_ram(zelvoctx *ctx, zelvot *port);

// Puts ach on its port's parked-receive list when its window holds slots
// beyond the in-order span, and takes it off otherwise.
void zelvo_ach_park_rule(zelvoach *ach);
