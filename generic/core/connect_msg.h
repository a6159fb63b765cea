// Connect message: the admin datagram that announces a connect, built once
// in its handle and sent again until the peer's accept arrives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "core/window_rec.h"

// Message lengths: kind 1; kinds 28 and 29 before the connect extension.
inline constexpr uint32_t ZELVO_CONMSG_LEN_CON = 16 + 208;
inline constexpr uint32_t ZELVO_CONMSG_LEN_CONU = 16 + 256;
inline constexpr uint32_t ZELVO_CONEXT_HDRLEN = 16;
inline constexpr uint32_t ZELVO_CONEXT_TAIL = 4;      // the admin-number bytes after the cookie
inline constexpr uint32_t ZELVO_COOKIE_MAX = 128;
inline constexpr uint32_t ZELVO_CONMSG_MAX =
    ZELVO_CONMSG_LEN_CONU + ZELVO_CONEXT_HDRLEN + ZELVO_COOKIE_MAX + ZELVO_CONEXT_TAIL;

// The window's first sequence number, sent in the connect body.
inline constexpr uint16_t ZELVO_SWIN_SEQ0 = 32763;
// First retransmission interval of a connect, ms.
inline constexpr uint32_t ZELVO_CONREQ_RTT = 1000;

// Connect message area of a handle: the message, its message header, and
// the pseudo window slot that holds the segment, the fragment header and
// the retransmission schedule. The slot's sequence number counts the
// transmissions in host order; it is written into the fragment header
// (swapped for a peer of the other byte order) before each send.
struct zelvoconmsg {
  alignas(8) uint8_t msg_zelvoconmsg[ZELVO_CONMSG_MAX + 4];
  uint32_t len_zelvoconmsg;
  uint32_t pad_zelvoconmsg;
  zelvomhdr mhdr_zelvoconmsg;
  uint32_t pad2_zelvoconmsg;
  zelvoswslot slot_zelvoconmsg;
};
static_assert(offsetof(zelvoconmsg, slot_zelvoconmsg) % 8 == 0);
static_assert(sizeof(zelvoconmsg) == 720);
