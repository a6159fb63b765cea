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

int zelvofragrcv_empty(zelvoctx *ctx, szelvot *ospt, uint32_t rflags) {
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

int zelvofragrcv_toss(zelvoctx *ctx, szelvot *ospt, const szelvoptid *src, const iovec *vec,
                      uint32_t count, uint32_t rflags) {
  zelvo_toss_msg(ctx, ospt, src, count, vec, rflags, ZELVO_TOSS_DATA);
  return ZELVO_FRAG_TOSSED;
}

int zelvofragrcv_convert(zelvoctx *ctx, zelvomhdr *m, zelvofhdr *f) {
  uint32_t swapped = 0;
  const int conv = zelvotransform_int(ctx, m, nullptr, ZELVO_MHDR_LEN, meblordan_convert_zelvomhdr,
                                      &swapped, 0, 1, 0, __LINE__);
  ctx->conn_zelvoctx.swapped_zelvoctx = swapped;
  if (conv == 0) return 0;
  if (swapped)
    zelvotransform_int(ctx, f, nullptr, ZELVO_FHDR_LEN, meblordan_convert_zelvofhdr, nullptr, 0, 0,
                       0, __LINE__);
  return 1;
}

int zelvofragrcv_trunc(zelvoctx *ctx, const iovec *vec, uint32_t count, uint32_t room,
                       uint32_t flen, uint32_t report) {
  if (report) zelvo_report_fragment_truncation(ctx, vec, count, room, flen);
  return ZELVO_TRUNCATED;
}

int zelvofragrcv(zelvooserr *err, zelvoctx *ctx, szelvot *ospt, szelvoptid *src, const iovec *vec,
                 uint32_t count, uint32_t rflags, uint8_t ftmask, uint32_t *len,
                 uint32_t report) {
  return zelvofragrcv_inline(err, ctx, ospt, src, vec, count, rflags, ftmask, len, report);
}
