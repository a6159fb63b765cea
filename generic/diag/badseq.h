// The bad-sequence test of a data fragment for its receive window, in line:
// the usual fragment is the one the window expects, and only a fragment far
// outside the window goes on to the report and the drop.
#pragma once

#include <cstdint>

#include "core/window_rec.h"

inline constexpr int16_t ZELVO_BADSEQ_BEHIND = 2000;

// True when sequence number g lies beyond the window's end or more than
// ZELVO_BADSEQ_BEHIND numbers behind the one it expects.
inline bool zelvo_badseq_outside(const zelvoswin *win, uint16_t g) {
  const uint16_t e = win->seqnxt_zelvoswin;
  const int16_t d = static_cast<int16_t>(static_cast<uint16_t>(g - e));
  if (d == 0) [[likely]] return false;
  if (d > 0) {
    const uint16_t last =
        static_cast<uint16_t>(win->last_ack_zelvoswin + win->tot_cdts_zelvoswin - 1u);
    return static_cast<int16_t>(static_cast<uint16_t>(last - g)) < 0;
  }
  return d < -ZELVO_BADSEQ_BEHIND;
}
