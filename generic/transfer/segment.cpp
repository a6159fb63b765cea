// The message-header template every datagram starts with, and the segment
// of an admin message: the template, an empty fragment-header piece and
// the caller's buffers.
#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "transfer/segment.h"

namespace {
constexpr uint8_t kMhdrVersion = 3;
}  // namespace

void zelvoseginit_common(zelvoctx *ctx, zelvoseg *seg, zelvomhdr *mhdr) {
  if (seg) {
    std::memset(seg, 0, sizeof *seg);
    seg->v_zelvoseg[0] = {mhdr, ZELVO_MHDR_LEN};
    seg->v_zelvoseg[1] = {nullptr, ZELVO_FHDR_LEN};
    seg->vcnt_zelvoseg = 2;
  }
  std::memset(mhdr, 0, sizeof *mhdr);
  // One clock reading gives btime, its copy etime and the context's time.
  const uint64_t now = szelvo_gettime(zelvo_osctx(ctx), &ctx->th_zelvoctx);
  ctx->xfer_zelvoctx.now_zelvoctx = now;
  mhdr->estr_zelvomhdr = ZELVO_ESTR;
  mhdr->btime_zelvomhdr[0] = static_cast<uint32_t>(now);
  mhdr->btime_zelvomhdr[1] = static_cast<uint32_t>(now >> 32);
  mhdr->etime_zelvomhdr[0] = mhdr->btime_zelvomhdr[0];
  mhdr->etime_zelvomhdr[1] = mhdr->btime_zelvomhdr[1];
  mhdr->magic_zelvomhdr = ZELVO_MHDR_MAGIC;
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF)) mhdr->flgs_zelvomhdr = ZELVOMHDR_FLG_ANT;
  mhdr->vers_zelvomhdr = kMhdrVersion;
  mhdr->admno_zelvomhdr = ctx->admno_zelvoctx;
  mhdr->ip_zelvomhdr = ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.ip_zelvoaggpid[0];
  mhdr->pid_zelvomhdr = ctx->conn_zelvoctx.cid_zelvoctx.pid_zelvocid;
}

void zelvoseginit(zelvoctx *ctx, zelvoseg *seg, zelvomhdr *mhdr, uint32_t nbufs,
                  const zelvosegv *bufs) {
  ZELVO_ASSERTX(ctx, "zelvoseginit1", nbufs <= ZELVO_ATTR_MVZ, "nbufs <= ZELVO_ATTR_MVZ");
  zelvoseginit_common(ctx, seg, mhdr);
  uint64_t dlen = 0;
  for (uint32_t i = 0; i < nbufs; ++i) {
    seg->v_zelvoseg[seg->vcnt_zelvoseg++] = bufs[i];
    dlen += bufs[i].len_zelvosegv;
  }
  seg->dlen_zelvoseg = static_cast<uint32_t>(dlen);
}
