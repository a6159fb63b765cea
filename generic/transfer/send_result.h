// Result of sending one datagram, shared by the fragment and admin sends.
#pragma once

// Result of sending one fragment or admin datagram. The values are those of
// ZELVO_SUCC and ZELVO_FAIL; HELD has the value of ZELVO_POSTED but means
// only that the datagram did not leave now (not due, no usable path, or no
// room in the OS) and goes again later.
enum class zelvosndres : int {
  SENT = 1,
  FAILED = 2,   // the error record says why
  HELD = 4,
};
