// Immediate data of a region update: the owner reads what a copier sent
// with the update that landed in its prepared buffer.
#include <algorithm>
#include <cstring>

#include "core/request_rec.h"
#include "core/segment_rec.h"
#include "region/entry.h"

int zelvoigetimd(zelvorqh *rqh, void *buf, uint64_t len) {
  const zelvorqs &s = rqh->rqs_zelvorqh;
  if (s.type_zelvorqs != zelvorqtypMUPD || s.zelvorqsstatus != ZELVO_SUCC)
    return ZELVO_GETIMD_NONE;
  // The landing fixed the immediate-data slot at what arrived.
  const zelvosegfmt &f = rqh->seg_zelvorqh;
  const uint32_t got = f.slot_zelvosegfmt[ZELVOSEGSLOT_IMMD].asize_zelvosegslot;
  // An RPC's reply brings its immediate data into the caller's own buffer
  // (the one given to the RPC), not into the request: with none arrived
  // there is nothing to read.
  const bool rpc = (rqh->flags_zelvorqh & ZELVORQH_RPC) != 0;
  if (rpc && (got == 0 || f.immd_zelvosegfmt == nullptr)) return ZELVO_GETIMD_NONE;
  if (buf == nullptr || len < ZELVO_MCPY_IMDLEN || len > sizeof rqh->imd_zelvorqh)
    return ZELVO_GETIMD_BADLEN;
  if (rpc) {
    // Only the bytes that landed are the reply's; the rest of len is
    // zeros, never what the caller's buffer holds beyond them.
    const uint64_t n = std::min<uint64_t>(got, len);
    std::memcpy(buf, f.immd_zelvosegfmt, n);
    std::memset(static_cast<uint8_t *>(buf) + n, 0, len - n);
  } else {
    std::memcpy(buf, rqh->imd_zelvorqh, len);
  }
  return got > len ? ZELVO_GETIMD_LONGER : ZELVO_GETIMD_OK;
}
