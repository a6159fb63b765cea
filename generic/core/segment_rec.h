// Segment descriptor: the gather list of one datagram. Piece 0 is the
// message header, piece 1 the fragment header (empty until it is known),
// the pieces after them the data. A send descriptor holds seven pieces and
// keeps its layout inside the send-window slot; a receive descriptor holds
// eight (an RPC receive with zero copy, three user buffers and a DDP part
// lands its first fragment in eight pieces).
//
// Segment format: how the buffers, buffer ids, immediate data and DDP
// buffer of a request lie in one message data stream, as six slots in
// index order without gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "zelvo.h"

inline constexpr uint32_t ZELVO_SEG_PIECES = 7;     // send descriptor
inline constexpr uint32_t ZELVO_RSEG_PIECES = 8;    // receive descriptor
inline constexpr uint32_t ZELVO_MHDR_LEN = 76;
inline constexpr uint32_t ZELVO_FHDR_LEN = 28;
static_assert(sizeof(zelvomhdr) == ZELVO_MHDR_LEN);
static_assert(sizeof(zelvofhdr) == ZELVO_FHDR_LEN);

// Written into the message header's magic before a receive; still there
// afterwards means the datagram was empty.
inline constexpr uint32_t ZELVO_FRAG_SENTINEL = 0x90ABCDEF;

// A piece is a zelvosegv (address, length), the form of a caller's buffer
// list too; ZELVO_ATTR_MVZ buffers of one message at most.
struct zelvoseg {
  zelvosegv v_zelvoseg[ZELVO_SEG_PIECES];
  uint16_t vcnt_zelvoseg;           // pieces in use, headers included
  uint32_t dlen_zelvoseg;           // data bytes, headers excluded
};
static_assert(sizeof(zelvoseg) == 120, "the send-window slot keeps this layout");
static_assert(offsetof(zelvoseg, vcnt_zelvoseg) == 112);

// Receive descriptor: the same fields with room for eight pieces.
struct zelvorseg {
  zelvosegv v_zelvorseg[ZELVO_RSEG_PIECES];
  uint16_t vcnt_zelvorseg;
  uint32_t dlen_zelvorseg;
};
static_assert(sizeof(zelvorseg) == 136);

// Slots of the message data stream; a slot's bit in a slot set is 1 << index.
enum : uint32_t {
  ZELVOSEGSLOT_WBID = 0,
  ZELVOSEGSLOT_RBID = 1,
  ZELVOSEGSLOT_IMMD = 2,
  ZELVOSEGSLOT_USR = 3,
  ZELVOSEGSLOT_DDP = 4,
  ZELVOSEGSLOT_ZCPY = 5,
  ZELVOSEGSLOT_MAX = 6,
};
inline constexpr uint8_t zelvo_slotbit(uint32_t slot) { return static_cast<uint8_t>(1u << slot); }

// Slot names as dumps print them: the six slots, then "MAX" and "INVL".
inline constexpr const char *zelvosegslotnames[ZELVOSEGSLOT_MAX + 2] = {
    "WBID", "RBID", "IMMD", "USR", "DDP", "ZCPY", "MAX", "INVL"};

inline constexpr uint32_t ZELVO_BID_LEN = 64;
inline constexpr uint16_t ZELVO_INVALID_FRAG_NO = 65535;
inline constexpr uint32_t ZELVO_MCPY_FRAGSZ = 32832;          // memory copy without a window

struct zelvosegslot {
  uint32_t size_zelvosegslot;       // capacity
  uint32_t asize_zelvosegslot;      // actual size in the message
  uint32_t off_zelvosegslot;        // offset of the slot's data in the stream
};
static_assert(sizeof(zelvosegslot) == 12);

struct zelvosegfmt {
  zelvosegslot slot_zelvosegfmt[ZELVOSEGSLOT_MAX];
  uint8_t fset_zelvosegfmt;         // slot set, sent as the fragment header's contents
  uint8_t ffix_zelvosegfmt;         // slot set fixed for the current message
  uint8_t is_fixed_zelvosegfmt;     // receive side: the format was fixed
  uint8_t pad_zelvosegfmt;
  void *wbid_zelvosegfmt;
  void *rbid_zelvosegfmt;
  void *immd_zelvosegfmt;
  void *ddp_zelvosegfmt;
  zelvosegv ubuf_zelvosegfmt[ZELVO_ATTR_MVZ];
  uint16_t nubuf_zelvosegfmt;       // user buffer count
  uint16_t pad2_zelvosegfmt;
  uint32_t ulen_zelvosegfmt;        // user length
  uint32_t ddplen_zelvosegfmt;
  uint32_t immdlen_zelvosegfmt;
  uint32_t zcpylen_zelvosegfmt;     // zero-copy length
  uint16_t nxt_frag_no_zelvosegfmt;
  uint16_t total_frags_zelvosegfmt;
  uint16_t first_seqn_zelvosegfmt;
  uint16_t last_seqn_zelvosegfmt;
  uint32_t rcvd_zelvosegfmt;        // receive side: bytes received
  uint32_t fragsz_zelvosegfmt;
};
static_assert(sizeof(zelvosegfmt) == 200);
static_assert(std::is_trivially_copyable_v<zelvosegfmt>, "client memory holds plain data only");

// ---------------------------------------------------------------------------
// Receive side: the message data length of a format, the sum of the actual
// sizes of its slots, at full width.
inline uint64_t zelvosegfmt_total(const zelvosegfmt *f) {
  uint64_t t = 0;
  for (const zelvosegslot &sl : f->slot_zelvosegfmt) t += sl.asize_zelvosegslot;
  return t;
}

// Receive side: the data length a whole message reports, the bytes
// received less its buffer ids and, for a region update (update), less the
// immediate data that came with it, which the owner reads apart.
inline uint64_t zelvosegfmt_datalen(const zelvosegfmt *f, bool update) {
  uint64_t skip = uint64_t{f->slot_zelvosegfmt[ZELVOSEGSLOT_WBID].asize_zelvosegslot} +
                  f->slot_zelvosegfmt[ZELVOSEGSLOT_RBID].asize_zelvosegslot;
  if (update) skip += f->slot_zelvosegfmt[ZELVOSEGSLOT_IMMD].asize_zelvosegslot;
  const uint64_t got = f->rcvd_zelvosegfmt;
  return got >= skip ? got - skip : 0;
}
