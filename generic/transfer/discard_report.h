// Tossed datagrams and truncation reports: datagrams whose headers fail
// their checks are counted per packet type and logged under a throttle;
// fragments that do not fit their buffers are described.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "osd/osport.h"

struct zelvoctx;

// Packet types of a toss.
enum : uint32_t {
  ZELVO_TOSS_ADMIN = 1,
  ZELVO_TOSS_DATA = 2,
  ZELVO_TOSS_POST = 3,
};

// Counts and logs a datagram whose headers were read into vec (count
// entries) from port and failed their check; a datagram only peeked (bit 0
// of rflags) is read away.
void zelvo_toss_msg(zelvoctx *ctx, szelvot *port, const szelvoptid *src, uint32_t count,
                    const struct iovec *vec, uint32_t rflags, uint32_t type);

// Reads away the datagram waiting on port; the four further values and the
// line are not used. Result 1.
int zelvo_discard_packet_reali(zelvoctx *ctx, szelvot *port, uint64_t a3 = 0, uint64_t a4 = 0,
                               uint64_t a5 = 0, uint64_t a6 = 0, int line = 0);

// A fragment of flen bytes for a receive with room bytes of buffers.
void zelvo_report_fragment_truncation(zelvoctx *ctx, const struct iovec *vec, uint32_t count,
                                      uint32_t room, uint32_t flen);

// Data of plen bytes for a port without buffers; the dump follows the
// category mask and level.
void zelvo_report_truncation(zelvoctx *ctx, uint64_t unused1, uint32_t plen, szelvot *port,
                             const szelvoptid *src, uint32_t count, const struct iovec *vec,
                             uint64_t unused2, uint32_t mask, uint32_t level);
