// Closing an accept handle: its receives are cancelled (action 1, port
// deletion) or go back to their port (action 2, every other closer); the
// handle leaves its tables and lists and is freed or kept for reuse.
#pragma once

#include <cstdint>

struct zelvoctx;
struct zelvoach;

inline constexpr uint32_t ZELVO_ACH_CLOSE_FREE = 1;
inline constexpr uint32_t ZELVO_ACH_CLOSE_REUSE = 2;

void zelvocloseach(zelvoctx *ctx, zelvoach *ach, uint32_t action, const char *loc);
