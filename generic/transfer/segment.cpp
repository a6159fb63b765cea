// The segment of an admin message: the message-header template, an empty
// fragment-header piece and the caller's buffers.
#include "core/assert.h"
#include "core/ctx.h"
#include "transfer/segment.h"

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
