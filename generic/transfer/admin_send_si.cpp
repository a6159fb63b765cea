// Answers to a received message: sent to the address it came from, from a
// member of the admin port, in the byte order it came in.
#include <sys/uio.h>

#include "core/assert.h"
#include "core/ctx.h"
#include "osd/port.h"
#include "osd/send.h"
#include "transfer/admin_send.h"
#include "transfer/transfer.h"

// Answers a received message with one admin datagram to the address it came from. Without a local
// port it takes one from the admin port record, then builds the destination, lends the segment a
// stack fragment header and makes a single OS send.
zelvosndres zelvosegsndsi(zelvooserr *err, zelvoctx *ctx, szelvot *lport, const szelvoptid *dst,
                          zelvoseg *seg, void *) {
  if (lport == nullptr) {
    zelvoaggpt *adm = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
    const zelvogpid peer{dst->ip_szelvoptid, dst->port_szelvoptid, 0, 0};
    lport = zelvo_map_lookup(ctx, adm, &peer, nullptr);
    if (lport == nullptr) return zelvosndres::HELD;
  }
  szelvot dest{};
  // An address that cannot be turned into a destination is reported as HELD, like a missing path,
  // before the segment is touched.
  if (szelvo_id2pt(zelvo_osctx(ctx), dst, lport, &dest) != SZELVO_SUCC) return zelvosndres::HELD;
  zelvofhdr fh{};
  fh.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
  fh.flen_zelvofhdr = ctx->conn_zelvoctx.swapped_zelvoctx ? __builtin_bswap32(seg->dlen_zelvoseg)
                                                          : seg->dlen_zelvoseg;
  seg->v_zelvoseg[1] = {&fh, sizeof fh};
  iovec iov[ZELVO_SEG_PIECES];
  const uint32_t n = zelvo_seg_iov(seg, iov, ZELVO_SEG_PIECES);
  ctx->xfer_zelvoctx.sndtries_zelvoctx++;
  const int r = szelvo_sndmsg(err, zelvo_osctx(ctx), lport, &dest, iov, n);
  // The segment outlives fh, so the slot is emptied whatever the send returned; only the header's
  // length stays behind.
  seg->v_zelvoseg[1] = {nullptr, ZELVO_FHDR_LEN};
  switch (r) {
    case SZELVO_SUCC: return zelvosndres::SENT;
    case SFAIL: return zelvosndres::FAILED;
    case SRETRY:
    case SCONGESTED: return zelvosndres::HELD;
    default: zelvo_assert(ctx, "zelvosegsnds1", "0", __LINE__);
  }
}
