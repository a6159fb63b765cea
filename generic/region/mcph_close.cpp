// Closing a memory-copy connect handle, and its no-path time-out. A close
// ends every copy the handle still holds exactly once, with ZELVO_FAIL and
// sub-code 2: the copies sent and waiting for their acknowledgement, the
// copies pushed by RDMA (cancelled first), and the copies still queued. The
// handle then leaves its table bucket and queue and is kept for reuse, or
// freed.
#include "core/alloc.h"
#include "core/ctx.h"
#include "core/flags.h"
#include "core/lookup.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "core/connection.h"
#include "diag/diag.h"
#include "core/region_hooks.h"
#include "transfer/ack.h"
#include "transfer/dgram_send.h"
#include "transfer/complete.h"
#include "transfer/recv.h"
#include "transfer/segment.h"
#include "transfer/send.h"
#include "transfer/send_result.h"
#include "transfer/window.h"

namespace {

int me(const zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }

void fail_all(zelvoctx *ctx, szelvoq *h, bool cancel) {
  while (!szelvoq_isempty(h)) {
    zelvorqh *rqh = zelvo_rqh_of(h->next_szelvoq);
    if (cancel && (rqh->mcpy_flags_zelvorqh & ZELVO_ZF_DUE)) {
      zelvooserr err{};
      zelvo_cancelrdma(&err, ctx, rqh);
    }
    rqh->rqs_zelvorqh.len_zelvorqs = 0;
    zelvorqhcomplete(ctx, rqh, ZELVO_FAIL, ZELVO_MCPY_SUB_CLOSED, 1);
  }
}

}  // namespace

void zelvo_close_mcph(zelvoctx *ctx, zelvomcph *m) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  zelvoswin &w = m->swin_zelvomcph;
  zelvo_trace(ctx, ZELVO_TRC_MCPY, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d) zelvo_close_mcph: mcph %p sconno 0x%x aconno 0x%x "
              "state %u\n",
              me(ctx), static_cast<int>(w.peerpid_zelvoswin), static_cast<void *>(m),
              w.sconno_zelvoswin, w.aconno_zelvoswin, static_cast<unsigned>(w.state_zelvoswin));
  // 1. The connect still pending.
  // (Deletion may have taken it off the pending-connect queue already.)
  if (zelvorqh *c = m->crqh_zelvomcph) {
    if (c->mcph_zelvorqh == m) {
      if (c->links_zelvorqh.next_szelvoq != nullptr) szelvoq_remove(&c->links_zelvorqh);
      zelvo_freei(ctx, c, "zelvomem:(rqh):21718", 21718);
    }
    m->crqh_zelvomcph = nullptr;
  }
  // 2. to 5. Every copy the handle holds, once.
  fail_all(ctx, &m->sentq_zelvomcph, false);
  fail_all(ctx, &m->zcpyq_zelvomcph, true);
  if (m->flags_zelvomcph & ZELVOMCPH_ON_PZCPY_LIST) {
    m->flags_zelvomcph &= static_cast<uint8_t>(~ZELVOMCPH_ON_PZCPY_LIST);
    szelvoq_remove(&m->pzcpylink_zelvomcph);
  }
  fail_all(ctx, &m->sendq_zelvomcph, false);
  // The window's slots of copies already ended are released.
  for (uint8_t &s : w.status_zelvoswin) s = ZELVO_SWIN_SLOT_FREE;
  // 6. and 7. Off its queue and bucket.
  if (m->flags_zelvomcph & ZELVOMCPH_INACTIVE) {
    m->flags_zelvomcph &= static_cast<uint8_t>(~ZELVOMCPH_INACTIVE);
    if (r.mcph_inactive_cnt_zelvoctx != 0) r.mcph_inactive_cnt_zelvoctx--;
  }
  if (m->hlinks_zelvomcph.next_szelvoq != nullptr && !szelvoq_isempty(&m->hlinks_zelvomcph))
    szelvoq_remove(&m->hlinks_zelvomcph);
  szelvoq_init(&m->hlinks_zelvomcph);
  szelvoq_remove(&m->links_zelvomcph);
  if (r.mcph_inuse_zelvoctx != 0) r.mcph_inuse_zelvoctx--;
  // 8. Kept for reuse, or freed.
  w.state_zelvoswin = ZELVOCON_CLOSED;
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_FREECLOSED) {
    zelvo_freei(ctx, m, "zelvomem:(mcph):21682", 21682);
    r.mcph_alloc_zelvoctx--;
  } else {
    szelvoq_push_tail(&r.mcph_zelvoctx[ZELVO_MCPHQ_FREE], &m->links_zelvomcph);
  }
}

void zelvo_check_no_path_mcph(zelvoctx *ctx, zelvomcph *m) {
  const bool queued = !szelvoq_isempty(&m->sendq_zelvomcph);
  szelvoq *h = queued ? &m->sendq_zelvomcph : &m->sentq_zelvomcph;
  if (szelvoq_isempty(h)) return;
  zelvorqh *rqh = zelvo_rqh_of(h->next_szelvoq);
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  if (now < rqh->expt_zelvorqh) return;
  const int peer = static_cast<int>(m->swin_zelvomcph.peerpid_zelvoswin);
  if (queued)
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVORPCMCPY TIMEDOUT mcph %p closed (curts "
                "%u).\n",
                me(ctx), peer, static_cast<void *>(m), static_cast<unsigned>(now >> 10));
  else
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVORPCMCPY TIMEDOUT mcph %p closed (curts "
                "%d).\n",
                me(ctx), peer, static_cast<void *>(m), static_cast<int>(now >> 10));
  zelvodmprqh_int(ctx, rqh, "\t", ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 1);
  zelvo_close_mcph(ctx, m);
}
