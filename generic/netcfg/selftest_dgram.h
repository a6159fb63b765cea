// The self-test datagram: message header, fragment header and payload,
// sent and received as three buffers, and its checks.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "zelvo_wire.h"

struct zelvoctx;

struct zelvovfydg {
  zelvomhdr mh;
  zelvofhdr fh;
  uint8_t *payload;
  uint32_t size;              // payload bytes, at least 4
  struct iovec iov[3];
};

// Header, fragment header and payload of size bytes at payload, stamped
// with the context clock's time now.
void zelvovfy_build(zelvoctx *ctx, zelvovfydg *d, uint8_t *payload, uint32_t size, uint64_t now);

// Sets every field the checks read to a value that fails them, so that a
// receive that writes less than a whole datagram cannot pass on what an
// earlier one left.
void zelvovfy_clear(const zelvoctx *ctx, zelvovfydg *d);

enum zelvovfychk : uint32_t {
  ZELVOVFY_OK = 0,
  ZELVOVFY_STRAY,     // not this test's datagram: discarded
  ZELVOVFY_TRUNC,     // length, flen or trailer wrong
  ZELVOVFY_BADDATA,   // first payload byte wrong
};
// Checks a datagram of len bytes received into d.
zelvovfychk zelvovfy_check(const zelvoctx *ctx, const zelvovfydg *d, int64_t len);
