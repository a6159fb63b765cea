// Immediate data of a region update: the owner reads what a copier sent
// with the update that landed in its prepared buffer.
#include <cstring>

#include "core/request_rec.h"
#include "core/segment_rec.h"
#include "region/entry.h"

int zelvoigetimd(zelvorqh *rqh, void *buf, uint64_t len) {
  const zelvorqs &s = rqh->rqs_zelvorqh;
  if (s.type_zelvorqs != zelvorqtypMUPD || s.zelvorqsstatus != ZELVO_SUCC)
    return ZELVO_GETIMD_NONE;
  if (buf == nullptr || len < ZELVO_MCPY_IMDLEN || len > sizeof rqh->imd_zelvorqh)
    return ZELVO_GETIMD_BADLEN;
  std::memcpy(buf, rqh->imd_zelvorqh, len);
  // The landing fixed the immediate-data slot at what arrived.
  const uint32_t got = rqh->seg_zelvorqh.slot_zelvosegfmt[ZELVOSEGSLOT_IMMD].asize_zelvosegslot;
  return got > len ? ZELVO_GETIMD_LONGER : ZELVO_GETIMD_OK;
}
