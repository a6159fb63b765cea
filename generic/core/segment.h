// Segment descriptor: the gather list of one datagram. Piece 0 is the
// message header, piece 1 the fragment header (empty until it is known),
// pieces 2 to 6 the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"

inline constexpr uint32_t ZELVO_SEG_PIECES = 7;
inline constexpr uint32_t ZELVO_MHDR_LEN = 76;
inline constexpr uint32_t ZELVO_FHDR_LEN = 28;
static_assert(sizeof(zelvomhdr) == ZELVO_MHDR_LEN);
static_assert(sizeof(zelvofhdr) == ZELVO_FHDR_LEN);

// A piece is a zelvosegv (address, length), the form of a caller's buffer
// list too; ZELVO_ATTR_MVZ buffers of one message at most.
struct zelvoseg {
  zelvosegv v_zelvoseg[ZELVO_SEG_PIECES];
  uint16_t vcnt_zelvoseg;           // pieces in use, headers included
  uint32_t dlen_zelvoseg;           // data bytes, headers excluded
};
