// The header read of every datagram on a user or region port: one receive
// (a peek of the two headers, or a direct read into a request's buffers),
// conversion from the sender's byte order, the checks that make it one of
// this system's datagrams, and one result for the caller. The datagram's
// real size comes from the OS layer, so a datagram shorter than its
// headers, or than its headers and the data its fragment header claims,
// is tossed instead of being taken with whatever the buffers held before.
#include "transfer/frag_recv.h"

#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/segment_rec.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "diag/diag.h"
#include "osd/recv.h"
#include "transfer/recv.h"
#include "transfer/discard_report.h"

namespace {

constexpr uint32_t kHdrs = ZELVO_MHDR_LEN + ZELVO_FHDR_LEN;

// The headers of the datagram just read: vec entries 0 and 1.
zelvomhdr *mhdr_of(const iovec *vec) { return static_cast<zelvomhdr *>(vec[0].iov_base); }
zelvofhdr *fhdr_of(const iovec *vec) { return static_cast<zelvofhdr *>(vec[1].iov_base); }

int toss(zelvoctx *ctx, szelvot *ospt, const szelvoptid *src, const iovec *vec, uint32_t count,
         uint32_t rflags) {
  zelvo_toss_msg(ctx, ospt, src, count, vec, rflags, ZELVO_TOSS_DATA);
  return ZELVO_FRAG_TOSSED;
}

}  // namespace

int zelvofragrcv(zelvooserr *err, zelvoctx *ctx, szelvot *ospt, szelvoptid *src, const iovec *vec,
                 uint32_t count, uint32_t rflags, uint8_t ftmask, uint32_t *len,
                 uint32_t report) {
  const uint32_t room = *len;
  *len = 0;
  zelvomhdr *m = mhdr_of(vec);
  zelvofhdr *f = fhdr_of(vec);
  m->magic_zelvomhdr = ZELVO_FRAG_SENTINEL;

  int64_t got = 0;
  const int r = szelvo_rcvmsg(err, zelvo_osctx(ctx), ospt, src, vec, count, rflags, &got);
  if (r == SRETRY) return ZELVO_FRAG_NONE;
  if (r == SFAIL) return ZELVO_FAIL;
  ZELVO_ASSERTX(ctx, "zelvofragrcv1", r == SZELVO_SUCC, "0");

  if (m->magic_zelvomhdr == ZELVO_FRAG_SENTINEL) {
    if (!zelvo_rds_on(ctx)) {
      zelvo_trace(ctx, ZELVO_TRC_ERR, 3, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOFRAGRCV: 0 byte msg received\n");
      if (zelvo_trace_on(ctx, ZELVO_TRC_ERR, 0)) zelvo_dmpsspt(ctx, ospt, ZELVO_TRC_ERR, 3);
    }
    if (rflags & SZELVO_RCV_PEEK) {
      zelvooserr lerr{};
      uint8_t byte = 0;
      const iovec one{&byte, 1};
      const int rv = szelvo_rcvmsg(&lerr, zelvo_osctx(ctx), ospt, nullptr, &one, 1, 0, nullptr);
      ZELVO_ASSERTX(ctx, "zelvofragrcvtoss1", rv == SZELVO_SUCC, "retval == SZELVO_SUCC");
    }
    return ZELVO_FRAG_TOSSED;
  }
  // Shorter than both headers: the checks would read stale bytes.
  if (got < static_cast<int64_t>(kHdrs)) return toss(ctx, ospt, src, vec, count, rflags);

  uint32_t swapped = 0;
  const int conv = zelvotransform_int(ctx, m, nullptr, ZELVO_MHDR_LEN, meblordan_convert_zelvomhdr,
                                      &swapped, 0, 1, 0, __LINE__);
  ctx->conn_zelvoctx.swapped_zelvoctx = swapped;
  if (conv == 0) return toss(ctx, ospt, src, vec, count, rflags);
  if (swapped)
    zelvotransform_int(ctx, f, nullptr, ZELVO_FHDR_LEN, meblordan_convert_zelvofhdr, nullptr, 0, 0,
                       0, __LINE__);

  if (m->magic_zelvomhdr != ZELVO_MHDR_MAGIC || m->btime_zelvomhdr[0] != m->etime_zelvomhdr[0] ||
      m->btime_zelvomhdr[1] != m->etime_zelvomhdr[1] || (f->ftype_zelvofhdr & ftmask) == 0)
    return toss(ctx, ospt, src, vec, count, rflags);
  // A fragment header that claims more data than the datagram brought.
  if (static_cast<uint64_t>(got) < kHdrs + static_cast<uint64_t>(f->flen_zelvofhdr))
    return toss(ctx, ospt, src, vec, count, rflags);

  ctx->xfer_zelvoctx.pathchk_zelvoctx = (m->flgs_zelvomhdr & ZELVOMHDR_FLG_ANT) ? 1 : 0;
  *len = f->flen_zelvofhdr;
  if (f->flen_zelvofhdr <= room) return ZELVO_SUCC;
  if (report) zelvo_report_fragment_truncation(ctx, vec, count, room, f->flen_zelvofhdr);
  return ZELVO_TRUNCATED;
}
