// Tossed messages: datagrams whose headers fail a receiver's check are
// counted per packet type, logged under a throttle and, when only peeked,
// read away.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "osd/osport.h"

struct zelvoctx;

// Packet types of a tossed datagram.
inline constexpr uint32_t ZELVO_TOSS_ADMIN = 1;
inline constexpr uint32_t ZELVO_TOSS_DATA = 2;
inline constexpr uint32_t ZELVO_TOSS_POST = 3;

// Tosses the datagram read from port (sent by src) into the n buffers of
// iov; bit 0 of rflags says it was only peeked.
void zelvo_toss_msg(zelvoctx *ctx, szelvot *port, const szelvoptid *src, uint32_t n,
                    const struct iovec *iov, uint32_t rflags, uint32_t ptype);
