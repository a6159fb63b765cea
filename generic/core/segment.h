// Segment descriptor: the gather list of one datagram. Piece 0 is the
// message header, piece 1 the fragment header (empty until it is known),
// pieces 2 to 6 the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo_wire.h"

inline constexpr uint32_t ZELVO_ATTR_MVZ = 3;       // buffers of one message at most
inline constexpr uint32_t ZELVO_SEG_PIECES = 7;
inline constexpr uint32_t ZELVO_MHDR_LEN = 76;
inline constexpr uint32_t ZELVO_FHDR_LEN = 28;
static_assert(sizeof(zelvomhdr) == ZELVO_MHDR_LEN);
static_assert(sizeof(zelvofhdr) == ZELVO_FHDR_LEN);

// One (address, length) piece; also the form of a caller's buffer list.
struct zelvosegv {
  void *ptr_zelvosegv;
  uint64_t len_zelvosegv;
};
static_assert(sizeof(zelvosegv) == 16);

struct zelvoseg {
  zelvosegv v_zelvoseg[ZELVO_SEG_PIECES];
  uint16_t vcnt_zelvoseg;           // pieces in use, headers included
  uint32_t dlen_zelvoseg;           // data bytes, headers excluded
};

// ---------------------------------------------------------------------------
// Segment format of a request: where each part of its message goes. Six
// slots follow each other in index order in the message data stream; a
// slot's bit in a slot set is 1 shifted left by its index. The receive side
// fixes actual sizes, offsets, fragment size, count and sequence range from
// the first fragment of a message that lands.
enum : uint32_t {
  ZELVOSEGSLOT_WBID = 0,
  ZELVOSEGSLOT_RBID = 1,
  ZELVOSEGSLOT_IMMD = 2,
  ZELVOSEGSLOT_USR = 3,
  ZELVOSEGSLOT_DDP = 4,
  ZELVOSEGSLOT_ZCPY = 5,
  ZELVOSEGSLOT_MAX = 6,
};
inline constexpr uint8_t zelvosegslot_bit(uint32_t slot) { return static_cast<uint8_t>(1u << slot); }
// Slot names as traces and dumps print them, then "MAX" and "INVL".
inline constexpr const char *zelvosegslotnames[ZELVOSEGSLOT_MAX + 2] = {
    "WBID", "RBID", "IMMD", "USR", "DDP", "ZCPY", "MAX", "INVL"};
inline constexpr uint32_t ZELVO_BID_LEN = 64;      // a buffer id in the WBID or RBID slot

struct zelvosegslot {
  uint32_t size_zelvosegslot;       // capacity, from the posted buffers
  uint32_t asize_zelvosegslot;      // actual size in the current message
  uint32_t off_zelvosegslot;        // offset in the message data stream
};
static_assert(sizeof(zelvosegslot) == 12);

struct zelvosegfmt {
  zelvosegslot slot_zelvosegfmt[ZELVOSEGSLOT_MAX];
  uint8_t fset_zelvosegfmt;         // slot set of the format
  uint8_t ffix_zelvosegfmt;         // slot set of the current message
  uint8_t is_fixed_zelvosegfmt;     // the first landed fragment fixed the format
  uint8_t pad_zelvosegfmt;
  uint16_t nubufs_zelvosegfmt;      // user buffers
  uint16_t nxt_frag_no_zelvosegfmt; // next fragment number to send
  void *wbid_zelvosegfmt;
  void *rbid_zelvosegfmt;
  void *immd_zelvosegfmt;
  void *ddp_zelvosegfmt;
  zelvosegv ubufv_zelvosegfmt[ZELVO_ATTR_MVZ];
  uint32_t ulen_zelvosegfmt;        // user capacity
  uint32_t ddplen_zelvosegfmt;      // DDP capacity
  uint32_t immdlen_zelvosegfmt;     // immediate capacity
  uint32_t zcpylen_zelvosegfmt;     // zero-copy length
  uint16_t total_frags_zelvosegfmt;
  uint16_t first_seqn_zelvosegfmt;
  uint16_t last_seqn_zelvosegfmt;
  uint16_t pad2_zelvosegfmt;
  uint32_t rcvd_zelvosegfmt;        // received bytes of the message
  uint32_t fragsz_zelvosegfmt;      // fragment size the message is cut with
};
static_assert(sizeof(zelvosegfmt) == 192);
static_assert(offsetof(zelvosegfmt, wbid_zelvosegfmt) == 80);
static_assert(offsetof(zelvosegfmt, ubufv_zelvosegfmt) == 112);
static_assert(offsetof(zelvosegfmt, total_frags_zelvosegfmt) == 176);

inline zelvosegslot *zelvosegslot_get(zelvosegfmt *f, uint32_t slot) {
  return &f->slot_zelvosegfmt[slot];
}
inline const zelvosegslot *zelvosegslot_get(const zelvosegfmt *f, uint32_t slot) {
  return &f->slot_zelvosegfmt[slot];
}
// The message data length of a format: the sum of its actual sizes.
inline uint64_t zelvosegfmt_total(const zelvosegfmt *f) {
  uint64_t t = 0;
  for (uint32_t i = 0; i < ZELVOSEGSLOT_MAX; ++i) t += f->slot_zelvosegfmt[i].asize_zelvosegslot;
  return t;
}
