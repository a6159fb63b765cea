// The fragment of a send or memory copy: its pieces and its data fragment
// header, with the message's sequence range fixed by fragment 0.
#include <cstring>

#include "core/assert.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/request_rec.h"
#include "core/copy_handles.h"
#include "transfer/segment_cut.h"

// Builds one fragment in three steps: it picks the send window, has zelvoseg_cut fill the segment,
// then writes the data header from the request's segment format. Fragments must be asked for in
// order, as fragidx has to equal the format's next fragment number. A memory copy without the RPC
// flag or a handle has no window, so its header keeps sequence number 0.
void zelvoseg_send(zelvoctx *ctx, zelvorqh *rqh, zelvoseg *seg, uint32_t fragidx,
                   zelvofhdr *fhdr) {
  zelvosegfmt &f = rqh->seg_zelvorqh;
  const zelvoswin *win = nullptr;
  if (rqh->type_zelvorqh == zelvorqtypSND) {
    win = &rqh->cnh_zelvorqh->win_zelvocnh;
  } else if (rqh->type_zelvorqh == zelvorqtypMCPY) {
    if ((rqh->flags_zelvorqh & ZELVORQH_RPC) && rqh->mcph_zelvorqh != nullptr)
      win = &static_cast<const zelvomcph *>(rqh->mcph_zelvorqh)->swin_zelvomcph;
  } else {
    zelvo_assert(ctx, "zelvoseg_send0", "FALSE", __LINE__);
  }
  ZELVO_ASSERTX(ctx, "zelvoseg_send0a", f.nxt_frag_no_zelvosegfmt == fragidx,
                "segfmt->nxt_frag_no_zelvosegfmt == fragidx");
  zelvoseg_cut(ctx, rqh, seg, fragidx);

  std::memset(fhdr, 0, sizeof *fhdr);
  fhdr->ftype_zelvofhdr = ZELVO_FTYPE_DATA;
  fhdr->contents_zelvofhdr = f.fset_zelvosegfmt;
  if (win != nullptr) {
    // Zero marks a range not yet set, since sequence numbers skip 0; later fragments reuse the
    // stored range.
    if (f.first_seqn_zelvosegfmt == 0) {
      ZELVO_ASSERTX(ctx, "zelvoseg_send1", f.nxt_frag_no_zelvosegfmt == 0,
                    "segfmt->nxt_frag_no_zelvosegfmt == 0");
      // Sequence numbers wrap from 65535 to 1: a range that wraps skips 0.
      const uint16_t first = win->seqnxt_zelvoswin;
      uint16_t last = static_cast<uint16_t>(first + f.total_frags_zelvosegfmt - 1);
      // With first 65534 and 4 fragments the sum wraps to 1, and the step past 0 makes last 2:
      // 65534, 65535, 1, 2.
      if (last < first) last = static_cast<uint16_t>(last + 1);
      f.first_seqn_zelvosegfmt = first;
      f.last_seqn_zelvosegfmt = last;
    }
    fhdr->seqn_zelvofhdr = win->seqnxt_zelvoswin;
  }
  fhdr->first_seqn_zelvofhdr = f.first_seqn_zelvosegfmt;
  fhdr->tot_frags_zelvofhdr = f.total_frags_zelvosegfmt;
  fhdr->fragno_zelvofhdr = static_cast<uint16_t>(fragidx);
  // Advanced only after the range is fixed, whose assertion needs it still 0.
  f.nxt_frag_no_zelvosegfmt = static_cast<uint16_t>(fragidx + 1);
  fhdr->flen_zelvofhdr = seg->dlen_zelvoseg;
  fhdr->immdlen_zelvofhdr = static_cast<uint16_t>(f.immdlen_zelvosegfmt);
  fhdr->ulen_zelvofhdr = f.ulen_zelvosegfmt;
  fhdr->ddplen_zelvofhdr = f.ddplen_zelvosegfmt;
  seg->v_zelvoseg[1] = {fhdr, ZELVO_FHDR_LEN};
}
