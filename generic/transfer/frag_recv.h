// Receive of data datagrams on user and region ports: the header read and
// checks, the routing of one datagram to its accept handle, receive and
// window (or to its region), and the handling of data nobody takes.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "zelvo.h"
#include "zelvo_wire.h"
#include "osd/osport.h"
#include "osd/recv.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/segment_rec.h"
#include "core/transform.h"
#include "core/wire_conv.h"

struct zelvoctx;
struct zelvoach;

// Results of zelvofragrcv besides 1, 2 and 5 (ZELVO_TRUNCATED).
inline constexpr int ZELVO_FRAG_NONE = 4;      // nothing waiting
inline constexpr int ZELVO_FRAG_TOSSED = 111;  // empty, short, or a header check failed

// Fragment-type masks.
inline constexpr uint8_t ZELVO_FMASK_ADMIN = 0x1;
inline constexpr uint8_t ZELVO_FMASK_DATA = 0x2;

// Reads one datagram from ospt into vec (entry 0 the message header, entry
// 1 the fragment header, then data), converts and checks both headers.
// *len: the data room on entry, flen of an accepted datagram on return
// (else 0). report asks for the truncation report when flen exceeds the
// room. Result 1, 2 (error record filled), 4, 5 or 111.
int zelvofragrcv(zelvooserr *err, zelvoctx *ctx, szelvot *ospt, szelvoptid *src,
                 const struct iovec *vec, uint32_t count, uint32_t rflags, uint8_t ftmask,
                 uint32_t *len, uint32_t report);

// The rarer ends of zelvofragrcv, out of line: the empty datagram, the
// toss of one that fails a check, the conversion of headers not in this
// machine's byte order (or traced), and the truncation result.
int zelvofragrcv_empty(zelvoctx *ctx, szelvot *ospt, uint32_t rflags);
int zelvofragrcv_toss(zelvoctx *ctx, szelvot *ospt, const szelvoptid *src,
                      const struct iovec *vec, uint32_t count, uint32_t rflags);
int zelvofragrcv_convert(zelvoctx *ctx, zelvomhdr *m, zelvofhdr *f);
int zelvofragrcv_trunc(zelvoctx *ctx, const struct iovec *vec, uint32_t count, uint32_t room,
                       uint32_t flen, uint32_t report);

// zelvofragrcv itself, in line for the data receive path.
[[gnu::always_inline]] inline int zelvofragrcv_inline(zelvooserr *err, zelvoctx *ctx,
                                                      szelvot *ospt, szelvoptid *src,
                                                      const struct iovec *vec, uint32_t count,
                                                      uint32_t rflags, uint8_t ftmask,
                                                      uint32_t *len, uint32_t report) {
  constexpr uint32_t kHdrs = ZELVO_MHDR_LEN + ZELVO_FHDR_LEN;
  const uint32_t room = *len;
  *len = 0;
  auto *m = static_cast<zelvomhdr *>(vec[0].iov_base);
  auto *f = static_cast<zelvofhdr *>(vec[1].iov_base);
  m->magic_zelvomhdr = ZELVO_FRAG_SENTINEL;

  int64_t got = 0;
  const int r = szelvo_rcvmsg(err, zelvo_osctx(ctx), ospt, src, vec, count, rflags, &got);
  if (r == SRETRY) return ZELVO_FRAG_NONE;
  if (r == SFAIL) return ZELVO_FAIL;
  ZELVO_ASSERTX(ctx, "zelvofragrcv1", r == SZELVO_SUCC, "0");

  if (m->magic_zelvomhdr == ZELVO_FRAG_SENTINEL) [[unlikely]]
    return zelvofragrcv_empty(ctx, ospt, rflags);
  // Shorter than both headers: the checks would read stale bytes.
  if (got < static_cast<int64_t>(kHdrs))
    return zelvofragrcv_toss(ctx, ospt, src, vec, count, rflags);

  // The usual case, a header in this machine's order with the driver's
  // trace off, is decided here as the driver decides it.
  uint32_t marker;
  __builtin_memcpy(&marker, m, sizeof marker);
  if (marker != ZELVO_ESTR || zelvo_trace_on(ctx, ZELVO_TRC_CON, 5)) [[unlikely]] {
    if (zelvofragrcv_convert(ctx, m, f) == 0)
      return zelvofragrcv_toss(ctx, ospt, src, vec, count, rflags);
  } else {
    ctx->conn_zelvoctx.swapped_zelvoctx = 0;
  }

  if (m->magic_zelvomhdr != ZELVO_MHDR_MAGIC || m->btime_zelvomhdr[0] != m->etime_zelvomhdr[0] ||
      m->btime_zelvomhdr[1] != m->etime_zelvomhdr[1] || (f->ftype_zelvofhdr & ftmask) == 0)
    return zelvofragrcv_toss(ctx, ospt, src, vec, count, rflags);
  // A fragment header that claims more data than the datagram brought.
  if (static_cast<uint64_t>(got) < kHdrs + static_cast<uint64_t>(f->flen_zelvofhdr))
    return zelvofragrcv_toss(ctx, ospt, src, vec, count, rflags);

  ctx->xfer_zelvoctx.pathchk_zelvoctx = (m->flgs_zelvomhdr & ZELVOMHDR_FLG_ANT) ? 1 : 0;
  *len = f->flen_zelvofhdr;
  if (f->flen_zelvofhdr <= room) return ZELVO_SUCC;
  return zelvofragrcv_trunc(ctx, vec, count, room, f->flen_zelvofhdr, report);
}

// Takes the next datagram waiting on ospt, of user port pt or of a region
// port (rgnp: null for a shared one, the owning region for its own), and
// carries it to its destination. rqh: a receive taken from pt beforehand,
// or null.
void zelvo_recv_next_fragment(zelvoctx *ctx, zelvot *pt, zelvorgn **rgnp, szelvot *ospt,
                              zelvorqh *rqh);

// The accept handle a data datagram is for: the one whose aconno is acno
// and whose connector has connection number sconno and admin number admno;
// null when there is none.
zelvoach *zelvo_ach_by_acno(zelvoctx *ctx, uint32_t acno, uint32_t sconno, uint32_t admno);

// A data datagram on pt's socket ospt that found no receive: a duplicate
// is answered with an acknowledgement at once, new data is reported as
// data for a port without buffers.
void zelvolostack(zelvoctx *ctx, zelvot *pt, szelvot *ospt);
