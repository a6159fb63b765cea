// The self-test datagram and its checks.
#include <cstring>

#include "core/ctx.h"
#include "netcfg/selftest_dgram.h"

namespace {

// Fills a datagram with known marks, wipes the fields that prove its arrival, and sorts what was
// received into stray, truncated, damaged or good. Build must come first, because clear and check
// rely on the size and payload pointer it stores in d. Clear also destroys the outgoing contents,
// so it belongs between the send and a receive into the same buffers.
constexpr uint8_t kVersion = 3;
constexpr uint8_t kMark = 0xff;
constexpr uint8_t kFiller = 0x5a;
constexpr uint32_t kHeaders = sizeof(zelvomhdr) + sizeof(zelvofhdr);

}  // namespace

void zelvovfy_build(zelvoctx *ctx, zelvovfydg *d, uint8_t *payload, uint32_t size, uint64_t now) {
  std::memset(&d->mh, 0, sizeof d->mh);
  std::memset(&d->fh, 0, sizeof d->fh);
  d->mh.magic_zelvomhdr = ZELVO_MHDR_MAGIC;
  d->mh.vers_zelvomhdr = kVersion;
  d->mh.admno_zelvomhdr = ctx->admno_zelvoctx;
  d->mh.btime_zelvomhdr[0] = d->mh.etime_zelvomhdr[0] = static_cast<uint32_t>(now);
  d->mh.btime_zelvomhdr[1] = d->mh.etime_zelvomhdr[1] = static_cast<uint32_t>(now >> 32);
  d->fh.flen_zelvofhdr = size;
  d->payload = payload;
  d->size = size;
  std::memset(payload, kFiller, size);
  std::memset(payload, kMark, sizeof(uint32_t));
  // The trailer sits in the last byte; at the minimum size of 4 it overlaps the leading mark.
  payload[size - 1] = kMark;
  d->iov[0] = {&d->mh, sizeof d->mh};
  d->iov[1] = {&d->fh, sizeof d->fh};
  d->iov[2] = {payload, size};
}

void zelvovfy_clear(const zelvoctx *ctx, zelvovfydg *d) {
  d->mh.magic_zelvomhdr = 0;
  d->mh.btime_zelvomhdr[0] = d->mh.btime_zelvomhdr[1] = 0;
  // Begin 0 and end 1 differ, so headers left unwritten by a receive read as a stray.
  d->mh.etime_zelvomhdr[0] = d->mh.etime_zelvomhdr[1] = 1;
  d->mh.admno_zelvomhdr = ~ctx->admno_zelvoctx;
  d->fh.flen_zelvofhdr = ~d->size;
  std::memset(d->payload, 0, sizeof(uint32_t));
  d->payload[d->size - 1] = 0;
}

zelvovfychk zelvovfy_check(const zelvoctx *ctx, const zelvovfydg *d, int64_t len) {
  const zelvomhdr &h = d->mh;
  if (len < static_cast<int64_t>(kHeaders) || h.magic_zelvomhdr != ZELVO_MHDR_MAGIC ||
      h.btime_zelvomhdr[0] != h.etime_zelvomhdr[0] || h.btime_zelvomhdr[1] != h.etime_zelvomhdr[1] ||
      h.admno_zelvomhdr != ctx->admno_zelvoctx)
    return ZELVOVFY_STRAY;
  // Identity is settled above, so a wrong size here means this test's own datagram arrived
  // incomplete.
  if (d->fh.flen_zelvofhdr != d->size || d->payload[d->size - 1] != kMark ||
      len != static_cast<int64_t>(kHeaders) + d->size)
    return ZELVOVFY_TRUNC;
  if (d->payload[0] != kMark) return ZELVOVFY_BADDATA;
  return ZELVOVFY_OK;
}
