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
#include "transfer/admin_send.h"
#include "transfer/segment.h"

namespace {

// Sends admin datagrams as a gather list in which piece 1 is the fragment header.
// zelvo_send_admin_msg frames a message and hands it to zelvosegsnda, which picks a path of the
// destination record; zelvosegsndsi instead aims at the address a message came from. A header
// supplied here lives on the sender's stack, so it is lent to the caller's segment for one OS call
// and taken out again. OS results become SENT, HELD or FAILED, and nothing is queued for a later
// try.
constexpr uint32_t kLoopback = 0x7f000001;

uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }

// The pathchk word holds for one send; every exit clears it.
struct pathchk_scope {
  zelvoctx *ctx;
  ~pathchk_scope() { ctx->xfer_zelvoctx.pathchk_zelvoctx = 0; }
};

}  // namespace

// The entries point at the segment's own buffers, which must stay valid until the OS call is over.
// At most cap entries are written.
uint32_t zelvo_seg_iov(const zelvoseg *seg, iovec *iov, uint32_t cap) {
  const uint32_t n = seg->vcnt_zelvoseg < cap ? seg->vcnt_zelvoseg : cap;
  for (uint32_t i = 0; i < n; i++) {
    iov[i].iov_base = seg->v_zelvoseg[i].ptr_zelvosegv;
    // An empty piece can still carry a length, as the fragment header slot does between sends, so
    // a null address forces the length to zero.
    iov[i].iov_len = seg->v_zelvoseg[i].ptr_zelvosegv ? seg->v_zelvoseg[i].len_zelvosegv : 0;
  }
  return n;
}

zelvosndres zelvosegsnda(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *dst, zelvoseg *seg,
                         uint32_t converted, uint32_t) {
  pathchk_scope scope{ctx};
  ctx->xfer_zelvoctx.pathchk_zelvoctx = (dst->flags_zelvoaggpt & ZELVO_APT_MONON) ? 1 : 0;
  szelvot *path = zelvo_map_lookup(ctx, dst, nullptr, nullptr);
  if (path == nullptr) return zelvosndres::HELD;

  // An admin fragment header for this send only, when the caller has none.
  zelvofhdr fh{};
  // A null address in piece 1 means the caller left the fragment header to this function; a header
  // of the caller's own is sent untouched.
  const bool supplied = seg->v_zelvoseg[1].ptr_zelvosegv == nullptr;
  if (supplied) {
    fh.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
    // The length must match the byte order of the already converted message: 0x00000040 goes out
    // as 0x40000000 when converted is set.
    fh.flen_zelvofhdr = converted ? bswap32(seg->dlen_zelvoseg) : seg->dlen_zelvoseg;
    seg->v_zelvoseg[1] = {&fh, sizeof fh};
  }
  iovec iov[ZELVO_SEG_PIECES];
  const uint32_t n = zelvo_seg_iov(seg, iov, ZELVO_SEG_PIECES);
  ctx->xfer_zelvoctx.sndtries_zelvoctx++;
  const int r = szelvo_sndmsg(err, zelvo_osctx(ctx), path->local_szelvot, path, iov, n);
  uint64_t bytes = 0;
  // Summed over the gather list, so empty pieces add nothing and the fragment header is counted.
  for (uint32_t i = 0; i < n; i++) bytes += iov[i].iov_len;
  // Done before the result is examined, so that no return leaves the segment pointing at the local
  // fh.
  if (supplied) seg->v_zelvoseg[1] = {nullptr, ZELVO_FHDR_LEN};

  switch (r) {
    case SRETRY:
    case SCONGESTED:
      return zelvosndres::HELD;
    case SFAIL:
      return zelvosndres::FAILED;
    case SZELVO_SUCC:
      // Loopback sends are left out of the traffic counters. The address is kept in network order,
      // hence htonl on the constant.
      if (path->ip_szelvot != htonl(kLoopback)) {
        ctx->mstat_zelvoctx->proto_opsx_zelvomstat++;
        ctx->mstat_zelvoctx->proto_bytesx_zelvomstat += bytes;
      }
      return zelvosndres::SENT;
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
  // Conversion runs in place after the header is filled in, so the caller's msg is no longer in
  // host order afterwards.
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
  // The order comes from the context's swapped state, not from a parameter, so that state must
  // still describe the message being answered.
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
