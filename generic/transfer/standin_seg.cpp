// Stand-in for the segment operations not built yet. The segment of an
// admin message is built for real (context creation and the admin senders
// use it).
#include <cstring>

#include "core/standin.h"
#include "core/ctx.h"
#include "transfer/transfer.h"

namespace {
constexpr uint8_t kMhdrVersion = 3;
constexpr uint8_t kMhdrAntFlag = 0x04;   // the sender runs the health monitor
}  // namespace

// Header template with the sender's identity; the clock fields stay 0
// (equal, so a receiver keeps the datagram).
void zelvoseginit_common(zelvoctx *ctx, zelvoseg *seg, zelvomhdr *mhdr) {
  if (seg) {
    std::memset(seg, 0, sizeof *seg);
    seg->v_zelvoseg[0] = {mhdr, ZELVO_MHDR_LEN};
    seg->v_zelvoseg[1] = {nullptr, ZELVO_FHDR_LEN};
    seg->vcnt_zelvoseg = 2;
  }
  if (!mhdr) return;
  std::memset(mhdr, 0, sizeof *mhdr);
  mhdr->estr_zelvomhdr = ZELVO_ESTR;
  mhdr->magic_zelvomhdr = ZELVO_MHDR_MAGIC;
  mhdr->vers_zelvomhdr = kMhdrVersion;
  if (!ctx) return;
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF)) mhdr->flgs_zelvomhdr = kMhdrAntFlag;
  mhdr->admno_zelvomhdr = ctx->admno_zelvoctx;
  mhdr->ip_zelvomhdr = ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.ip_zelvoaggpid[0];
  mhdr->pid_zelvomhdr = ctx->conn_zelvoctx.cid_zelvoctx.pid_zelvocid;
}

void zelvoseginit(zelvoctx *ctx, zelvoseg *seg, zelvomhdr *mhdr, uint32_t nbufs,
                  const zelvosegv *bufs) {
  zelvoseginit_common(ctx, seg, mhdr);
  if (!seg || !bufs) return;
  const uint32_t n = nbufs < ZELVO_ATTR_MVZ ? nbufs : ZELVO_ATTR_MVZ;
  uint64_t dlen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    seg->v_zelvoseg[seg->vcnt_zelvoseg++] = bufs[i];
    dlen += bufs[i].len_zelvosegv;
  }
  seg->dlen_zelvoseg = static_cast<uint32_t>(dlen);
}
