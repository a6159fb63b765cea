// Unsequenced admin datagrams: sent once on a path of a destination record,
// outside any window, never acknowledged. A sender that needs reliability
// (the connect) sends again on its own schedule.
#include <arpa/inet.h>
#include <sys/uio.h>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/aggport_rec.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "osd/port.h"
#include "osd/send.h"
#include "transfer/dgram_send.h"
#include "transfer/segment.h"

namespace {

constexpr uint32_t kLoopback = 0x7f000001;

uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }

}  // namespace

uint32_t zelvo_seg_iov(const zelvoseg *seg, iovec *iov, uint32_t cap) {
  uint64_t bytes = 0;
  return zelvo_seg_gather(seg, iov, cap, bytes);
}

zelvosndres zelvosegsnda(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *dst, zelvoseg *seg,
                         uint32_t converted, uint32_t) {
  // The pathchk word holds for the path choice of this send only.
  ctx->xfer_zelvoctx.pathchk_zelvoctx = (dst->flags_zelvoaggpt & ZELVO_APT_MONON) ? 1 : 0;
  szelvot *path = zelvo_map_lookup(ctx, dst, nullptr, nullptr);
  ctx->xfer_zelvoctx.pathchk_zelvoctx = 0;
  if (path == nullptr) [[unlikely]] return zelvosndres::HELD;

  iovec iov[ZELVO_SEG_PIECES];
  uint64_t bytes = 0;
  uint32_t n = 3;
  // An admin fragment header for this send only, when the caller has none;
  // the segment keeps its empty piece of the header's length.
  zelvofhdr fh;
  const zelvosegv *v = seg->v_zelvoseg;
  const bool supplied = v[1].ptr_zelvosegv == nullptr;
  if (supplied) {
    fh = zelvofhdr{};
    fh.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
    fh.flen_zelvofhdr = converted ? bswap32(seg->dlen_zelvoseg) : seg->dlen_zelvoseg;
    seg->v_zelvoseg[1].len_zelvosegv = ZELVO_FHDR_LEN;
  }
  if (supplied && seg->vcnt_zelvoseg == 3) [[likely]] {
    // The usual admin datagram: message header, this fragment header and
    // the admin message.
    const uint64_t l0 = v[0].ptr_zelvosegv != nullptr ? v[0].len_zelvosegv : 0;
    const uint64_t l2 = v[2].ptr_zelvosegv != nullptr ? v[2].len_zelvosegv : 0;
    iov[0] = {v[0].ptr_zelvosegv, l0};
    iov[1] = {&fh, sizeof fh};
    iov[2] = {v[2].ptr_zelvosegv, l2};
    bytes = l0 + sizeof fh + l2;
  } else {
    n = zelvo_seg_gather(seg, iov, ZELVO_SEG_PIECES, bytes);
    if (supplied && n > 1) {
      iov[1] = {&fh, sizeof fh};
      bytes += sizeof fh;
    }
  }
  ctx->xfer_zelvoctx.sndtries_zelvoctx++;
  const int r = szelvo_sndmsg(err, zelvo_osctx(ctx), path->local_szelvot, path, iov, n);
  if (r == SZELVO_SUCC) [[likely]] {
    if (path->ip_szelvot != htonl(kLoopback)) {
      ctx->mstat_zelvoctx->proto_opsx_zelvomstat++;
      ctx->mstat_zelvoctx->proto_bytesx_zelvomstat += bytes;
    }
    return zelvosndres::SENT;
  }
  switch (r) {
    case SRETRY:
    case SCONGESTED:
      return zelvosndres::HELD;
    case SFAIL:
      return zelvosndres::FAILED;
    default:
      zelvo_assert(ctx, "zelvosegsnda1", "0", __LINE__);
  }
}

zelvosndres zelvo_send_admin_msg(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *dst, void *msg,
                                 uint32_t len, uint32_t convert, uint32_t peerpid) {
  zelvoseg seg;
  zelvomhdr mhdr;
  const zelvosegv buf{msg, len};
  zelvoseginit(ctx, &seg, &mhdr, 1, &buf);
  if (convert) {
    zelvo_to_peer_order(ctx, &mhdr, sizeof mhdr, meblordan_convert_zelvomhdr);
    zelvo_to_peer_order(ctx, msg, len, meblordan_convert_zelvomadm);
  }
  return zelvosegsnda(err, ctx, dst, &seg, convert, peerpid);
}

// Answers to a received message: sent to the address it came from, from a
// member of the admin port, in the byte order it came in.
zelvosndres zelvosegsndsi(zelvooserr *err, zelvoctx *ctx, szelvot *lport, const szelvoptid *dst,
                          zelvoseg *seg, void *) {
  if (lport == nullptr) {
    zelvoaggpt *adm = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
    const zelvogpid peer{dst->ip_szelvoptid, dst->port_szelvoptid, 0, 0};
    lport = zelvo_map_lookup(ctx, adm, &peer, nullptr);
    if (lport == nullptr) return zelvosndres::HELD;
  }
  szelvot dest{};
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
  seg->v_zelvoseg[1] = {nullptr, ZELVO_FHDR_LEN};
  switch (r) {
    case SZELVO_SUCC: return zelvosndres::SENT;
    case SFAIL: return zelvosndres::FAILED;
    case SRETRY:
    case SCONGESTED: return zelvosndres::HELD;
    default: zelvo_assert(ctx, "zelvosegsnds1", "0", __LINE__);
  }
}
