// The cut of one fragment of a formatted message, in line for the builders
// of send and receive descriptors; zelvoseg_format2 is its called form.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/request_rec.h"
#include "core/trace.h"
#include "transfer/segment.h"

// The fields of a send or receive descriptor that the cut fills. Pieces
// past the count are left as they are: every reader stops at the count.
struct zelvosegpieces {
  zelvosegv *v;
  uint32_t cap;                     // pieces the descriptor holds
  uint16_t *vcnt;
  uint32_t *dlen;
};

inline zelvosegpieces zelvoseg_pieces(zelvoseg *seg) {
  return {seg->v_zelvoseg, ZELVO_SEG_PIECES, &seg->vcnt_zelvoseg, &seg->dlen_zelvoseg};
}
inline zelvosegpieces zelvoseg_pieces(zelvorseg *seg) {
  return {seg->v_zelvorseg, ZELVO_RSEG_PIECES, &seg->vcnt_zelvorseg, &seg->dlen_zelvorseg};
}

// The slot walk: every slot of the format, with the cut's lines (trc). The
// headers are in place, the piece count 2 and the data length 0.
void zelvoseg_walk(zelvoctx *ctx, zelvorqh *rqh, const zelvosegpieces &d, void *segp,
                   uint32_t fragno, bool trc);

// Fills d with the headers and data pieces of fragment fragno; segp is the
// descriptor as the cut's lines show it.
inline void zelvoseg_cut(zelvoctx *ctx, zelvorqh *rqh, const zelvosegpieces &d, void *segp,
                         uint32_t fragno) {
  const zelvosegfmt &f = rqh->seg_zelvorqh;
  d.v[0] = {&rqh->mhdr_zelvorqh, ZELVO_MHDR_LEN};
  d.v[1] = {nullptr, ZELVO_FHDR_LEN};
  *d.vcnt = 2;
  *d.dlen = 0;
  const bool trc = zelvo_trace_on(ctx, ZELVO_TRC_CON, 4);
  const uint32_t fragsz = f.fragsz_zelvosegfmt;
  if (trc || fragsz == 0 || f.fset_zelvosegfmt != zelvo_slotbit(ZELVOSEGSLOT_USR) ||
      f.nubuf_zelvosegfmt != 1) {
    zelvoseg_walk(ctx, rqh, d, segp, fragno, trc);
    return;
  }
  // The user slot alone, from one buffer: at most one piece, the part of
  // the buffer this fragment covers, as the slot walk gives it (positions
  // at full width).
  const uint64_t start = static_cast<uint64_t>(fragno) * fragsz;
  const zelvosegslot &sl = f.slot_zelvosegfmt[ZELVOSEGSLOT_USR];
  const zelvosegv &b = f.ubuf_zelvosegfmt[0];
  const uint64_t off = sl.off_zelvosegslot;
  const uint64_t bend = std::min<uint64_t>(b.len_zelvosegv, sl.asize_zelvosegslot);
  if (start >= off && start - off < bend) {
    const uint64_t p = start - off;
    const uint64_t take = std::min<uint64_t>(bend - p, fragsz);
    d.v[2] = {static_cast<uint8_t *>(b.ptr_zelvosegv) + p, take};
    *d.vcnt = 3;
    *d.dlen = static_cast<uint32_t>(take);
  }
}
