// Internal results beside the statuses of zelvo.h.
#pragma once

#include "zelvo.h"

// A send or step that could not be done now (no usable path, or no room)
// and is to be tried again later; not a failure.
inline constexpr int ZELVO_RETRY = 4;
static_assert(ZELVO_RETRY == ZELVO_POSTED, "the retry result shares the value 4");
