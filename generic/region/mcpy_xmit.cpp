// Transmission of RPC memory copies: the send pass of an open memory-copy
// connect handle, and the wait round's service of every active handle
// (retransmission of the fragments whose time came, from the last
// acknowledged number, then the send pass). On UDP a copy's fragments take
// window slots and credits and the copy waits on the sent queue for the
// acknowledgement of its last number; on RDS a copy is one datagram that
// ends when sent (or, pushed by RDMA, when its completion comes). A
// handle whose queues are empty at the end of a pass is parked.
#include <arpa/inet.h>

#include "core/assert.h"
#include "core/clock.h"
#include "core/alloc.h"
#include "core/ctx.h"
#include "core/request_rec.h"
#include "core/lookup.h"
#include "core/stats_ctx.h"
#include "core/trace.h"
#include "core/connection.h"
#include "diag/diag.h"
#include "osd/ipstr.h"
#include "core/region_hooks.h"
#include "region/handles.h"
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

uint32_t peer_order(uint32_t v, uint32_t transform) {
  return transform ? __builtin_bswap32(v) : v;
}

void push_tail(szelvoq *h, szelvoq *e) {
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, e);
}

void park(zelvoctx *ctx, zelvomcph *m) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  if (m->flags_zelvomcph & ZELVOMCPH_INACTIVE) return;  // parked already
  szelvoq_remove(&m->links_zelvomcph);
  szelvoq_push_tail(&r.mcph_zelvoctx[ZELVO_MCPHQ_INACTIVE], &m->links_zelvomcph);
  m->flags_zelvomcph |= ZELVOMCPH_INACTIVE;
  r.mcph_inactive_cnt_zelvoctx++;
  zelvo_check_mcph_cleanup(ctx);
}

void nobufs(zelvoctx *ctx, zelvomcph *m, zelvorqh *rq) {
  const bool again = (m->flags_zelvomcph & ZELVOMCPH_NOBUFS) != 0;
  zelvo_trace_ip(ctx, again ? ZELVO_TRC_MCPY : (ZELVO_TRC_ERR | ZELVO_TRC_MCPY), again ? 4 : 2,
                 "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVORDS: xmit nobufs rqh %p dest %s\n",
                 "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVORDS: xmit nobufs rqh %p dest (redacted)%s\n",
                 me(ctx), static_cast<int>(m->swin_zelvomcph.peerpid_zelvoswin),
                 static_cast<void *>(rq), ZELVO_IPTXT(rq->peerip_zelvorqh));
  m->flags_zelvomcph |= ZELVOMCPH_NOBUFS;
}

// A copy that went whole as one RDS datagram.
void rds_sent(zelvoctx *ctx, zelvomcph *m, zelvorqh *rq) {
  if (rq->mcpy_flags_zelvorqh & ZELVO_RQH_MCPY_SENT) {
    push_tail(&m->zcpyq_zelvomcph, &rq->links_zelvorqh);
    if (!(m->flags_zelvomcph & ZELVOMCPH_ON_PZCPY_LIST)) {
      push_tail(&ctx->rgn_zelvoctx.pzcpy_mcphq_zelvoctx, &m->pzcpylink_zelvomcph);
      m->flags_zelvomcph |= ZELVOMCPH_ON_PZCPY_LIST;
    }
    return;
  }
  zelvo_trace(ctx, ZELVO_TRC_SND, 2, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: ZELVORDS: snd completed\n");
  const zelvosegfmt &f = rq->seg_zelvorqh;
  rq->rqs_zelvorqh.len_zelvorqs = f.ulen_zelvosegfmt;
  zelvorqhcomplete(ctx, rq, ZELVO_SUCC, 0, 0);
}

}  // namespace

void zelvoxmit_mcpy(zelvoctx *ctx, zelvomcph *m) {
  zelvoswin &w = m->swin_zelvomcph;
  if (w.state_zelvoswin != ZELVOCON_OPEN) return;
  const bool rds = zelvo_rds_on(ctx);
  szelvoq *q = &m->sendq_zelvomcph;
  zelvomstat *ms = ctx->mstat_zelvoctx;
  while (!szelvoq_isempty(q)) {
    if (!rds && w.credits_zelvoswin == 0) break;
    // Numbers skip 0; on UDP the skipped number costs a credit.
    if (w.seqnxt_zelvoswin == 0) {
      w.seqnxt_zelvoswin = 1;
      if (!rds) w.credits_zelvoswin--;
      continue;
    }
    zelvorqh *rq = zelvo_rqh_of(q->next_szelvoq);
    zelvosegfmt &f = rq->seg_zelvorqh;
    const bool single = f.total_frags_zelvosegfmt <= 1;
    if (single) szelvoq_remove(&rq->links_zelvorqh);
    zelvo_now(ctx);
    rq->mhdr_zelvorqh.bsconno_zelvomhdr = peer_order(m->key_zelvomcph, w.transform_side_zelvoswin);
    rq->mhdr_zelvorqh.acqn_zelvomhdr = 0;
    const uint16_t seq = w.seqnxt_zelvoswin;
    uint32_t flen = 0;
    const zelvosndres r = zelvo_send_next_fragment(ctx, rq, &w, m->rtt_zelvomcph, 0,
                                                   rq->mcpt_zelvorqh, &flen, &m->congest_zelvomcph);
    if (r == zelvosndres::FAILED) {
      if (!single) szelvoq_remove(&rq->links_zelvorqh);
      rq->rqs_zelvorqh.len_zelvorqs = 0;
      zelvorqhcomplete(ctx, rq, ZELVO_FAIL, ZELVO_MCPY_SUB_REFUSED, 0);
      zelvo_close_mcph(ctx, m);
      return;
    }
    if (r == zelvosndres::HELD && rds) {
      if (single) szelvoq_push_head(q, &rq->links_zelvorqh);
      nobufs(ctx, m, rq);
      break;
    }
    if (r != zelvosndres::SENT && r != zelvosndres::HELD)
      zelvo_assert(ctx, "zelvoxmit_mcpy10", "FALSE", __LINE__);
    // Sent; on UDP one the OS did not take sits in its slot and goes again
    // at its retransmission time.
    m->flags_zelvomcph &= static_cast<uint8_t>(~ZELVOMCPH_NOBUFS);
    w.seqnxt_zelvoswin = static_cast<uint16_t>(seq + 1);
    if (ms != nullptr) {
      ms->rpc_mcpy_tfrags_zelvomstat++;
      ms->rpc_mcpy_tbytes_zelvomstat += flen;
    }
    if (rds) {
      rds_sent(ctx, m, rq);
      continue;
    }
    w.credits_zelvoswin--;
    if (f.first_seqn_zelvosegfmt == 0) f.first_seqn_zelvosegfmt = seq;
    if (f.nxt_frag_no_zelvosegfmt >= f.total_frags_zelvosegfmt) {
      f.last_seqn_zelvosegfmt = seq;
      if (!single) szelvoq_remove(&rq->links_zelvorqh);
      szelvoq_push_tail(&m->sentq_zelvomcph, &rq->links_zelvorqh);
    }
    w.status_zelvoswin[seq & (w.tot_cdts_zelvoswin - 1)] = ZELVO_SWIN_SLOT_INUSE;
  }
  if (szelvoq_isempty(&m->sendq_zelvomcph) && szelvoq_isempty(&m->sentq_zelvomcph)) park(ctx, m);
}

namespace {

// The retransmission pass of one handle: false when it closed the handle.
bool retransmit(zelvoctx *ctx, zelvomcph *m) {
  zelvoswin &w = m->swin_zelvomcph;
  const uint32_t mask = w.tot_cdts_zelvoswin - 1;
  uint16_t s = w.last_ack_zelvoswin != 0 ? w.last_ack_zelvoswin : 1;
  const uint32_t start = s & mask;
  zelvomstat *ms = ctx->mstat_zelvoctx;
  const uint32_t tf = w.transform_side_zelvoswin;
  while (w.status_zelvoswin[s & mask] == ZELVO_SWIN_SLOT_INUSE) {
    zelvoswslot &slot = w.slots_zelvoswin[s & mask];
    zelvorqh *rq = slot.rqh_zelvoswslot;
    const uint32_t ntx = slot.ntx_zelvoswslot;
    const zelvosndres r =
        zelvofragsnd(&rq->err_zelvorqh, ctx, nullptr, rq->mcpt_zelvorqh, &slot.seg_zelvoswslot,
                     &slot, s, m->rtt_zelvomcph[0], 0, w.peerpid_zelvoswin, tf, w.estat_zelvoswin,
                     rq->loss_zelvorqh, &m->congest_zelvomcph);
    if (r == zelvosndres::FAILED) {
      zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: retransmit segment failed rqh=%d error=%d\n",
                  static_cast<int>(reinterpret_cast<uintptr_t>(rq)),
                  static_cast<int>(rq->err_zelvorqh.oserrno_zelvooserr));
      zelvo_trace(ctx, ZELVO_TRC_CON | ZELVO_TRC_MCPY, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOSRGN: clearing send slot: mcph_seqno: %u "
                  "seqno: %u\n",
                  me(ctx), static_cast<int>(w.peerpid_zelvoswin),
                  static_cast<unsigned>(w.seqnxt_zelvoswin), static_cast<unsigned>(s));
      w.status_zelvoswin[s & mask] = ZELVO_SWIN_SLOT_FREE;
      rq->rqs_zelvorqh.len_zelvorqs = 0;
      zelvorqhcomplete(ctx, rq, ZELVO_FAIL, ZELVO_MCPY_SUB_REFUSED, 1);
      zelvo_close_mcph(ctx, m);
      return false;
    }
    if (ntx != 0 && slot.ntx_zelvoswslot > ntx) {
      m->retried_frags_zelvomcph++;
      if (ms != nullptr) {
        const uint32_t flen = slot.fhdr_zelvoswslot.flen_zelvofhdr;
        ms->rpc_mcpy_tf_retrans_zelvomstat++;
        ms->rpc_mcpy_tb_retrans_zelvomstat += tf ? __builtin_bswap32(flen) : flen;
      }
    }
    if (++s == 0) s = 1;
    if ((s & mask) == start) break;
  }
  return true;
}

}  // namespace

void zelvosrgn(zelvoctx *ctx) {
  szelvoq *h = &ctx->rgn_zelvoctx.mcph_zelvoctx[ZELVO_MCPHQ_ACTIVE];
  if (h->next_szelvoq == nullptr) return;
  const bool rds = zelvo_rds_on(ctx);
  for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h; q = nx, nx = q->next_szelvoq) {
    zelvomcph *m = zelvo_mcph_of_links(q);
    if (m->swin_zelvomcph.state_zelvoswin != ZELVOCON_OPEN) continue;
    if (!rds && !retransmit(ctx, m)) continue;
    const bool queued = !szelvoq_isempty(&m->sendq_zelvomcph);
    // A handle with nothing left to send or acknowledge is parked by the
    // pass as well.
    if ((queued && (rds || m->swin_zelvomcph.credits_zelvoswin != 0)) ||
        (!queued && szelvoq_isempty(&m->sentq_zelvomcph)))
      zelvoxmit_mcpy(ctx, m);
  }
}
