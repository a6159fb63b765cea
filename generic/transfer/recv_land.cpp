// Landing of a data fragment for an accept handle, and the completion run
// over a port's accept handles that have acknowledgements due. The landing
// keeps the handle's acknowledgement schedule: the handle joins the port's
// ack list when an acknowledgement becomes due (in delayed-ack mode with
// its due time), and the port's parked-receive list while its window holds
// fragments beyond the in-order span.
#include "core/accept_handle.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "transfer/recv.h"
#include "transfer/window.h"

namespace {

void push_tail(szelvoq *h, szelvoq *e) {
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, e);
}

// The accept handle whose ack-list links are q. The handle embeds a window
// and so is not standard layout; the offset is still fixed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
zelvoach *ach_of_ackl(szelvoq *q) { return SZELVOQ_ENTRY(q, zelvoach, ackl_zelvoach); }
#pragma GCC diagnostic pop

}  // namespace

int zelvoprcrcv(zelvoctx *ctx, zelvot *pt, szelvot *ospt, const szelvoptid *from, zelvoach *ach,
                zelvorqh *rqh, const zelvomhdr *mhdr, const zelvofhdr *fhdr) {
  const uint32_t hadack = ach->doack_zelvoach;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  ach->nrcv_zelvoach++;
  ach->lastrcv_zelvoach = now;

  zelvoswin *w = &ach->win_zelvoach;
  uint32_t landed = 0;
  const uint32_t ack = zelvo_window_land_recv(ctx, w, mhdr, fhdr, rqh, ach, &landed, ospt, from);
  if (landed == ZELVO_LAND_TRUNC) return ZELVO_RCV_TRUNC;

  if (zelvo_rds_on(ctx)) {
    // The last message of a handle in close-wait: the receive path closes
    // the handle once this fragment's request is read and completed.
    if (landed && fhdr->seqn_zelvofhdr == w->lmseqn_zelvoswin &&
        w->state_zelvoswin == AZELVOCON_CLOSEWAIT) {
      zelvo_trace(ctx, ZELVO_TRC_RCV | ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOPRCRCV: ach : %p CLWT to CLOSE\n",
                  static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(mhdr->pid_zelvomhdr),
                  static_cast<void *>(ach));
      ach->rdsfin_zelvoach = 1;
    }
    return landed ? 1 : ZELVO_RCV_NOTLANDED;
  }

  if (mhdr->flgs_zelvomhdr & ZELVOMHDR_FLG_RETRY) {
    ach->nretry_zelvoach++;
    if (landed)
      if (zelvopstat *ps = zelvo_pstat(pt)) ps->lost_msgs_zelvopstat++;
  }
  if (ack || hadack) {
    ach->doack_zelvoach = 1;
  } else {
    ach->doack_zelvoach = 0;
    if (landed) ach->nahead_zelvoach++;
  }

  if (landed) {
    const uint32_t inuse = w->tot_cdts_zelvoswin - w->credits_zelvoswin;
    const uint32_t span = static_cast<uint16_t>(w->seqnxt_zelvoswin - w->last_ack_zelvoswin);
    if (inuse > span) {
      if (!(ach->flags_zelvoach & ZELVOACH_ONRAMQ)) {
        push_tail(&pt->ramq_zelvot, &ach->raml_zelvoach);
        ach->flags_zelvoach |= ZELVOACH_ONRAMQ;
      }
    } else if (ach->flags_zelvoach & ZELVOACH_ONRAMQ) {
      szelvoq_remove(&ach->raml_zelvoach);
      ach->flags_zelvoach &= static_cast<uint8_t>(~ZELVOACH_ONRAMQ);
    }
  }

  if (ach->doack_zelvoach) {
    if (!hadack && (ach->flags_zelvoach & ZELVOACH_DELAYACK))
      ach->ttack_zelvoach = now + ach->ackdelay_zelvoach;
    if (!ach->onackl_zelvoach) {
      push_tail(&pt->ackq_zelvot, &ach->ackl_zelvoach);
      ach->onackl_zelvoach = 1;
    }
  }
  return landed ? 1 : ZELVO_RCV_NOTLANDED;
}

void zelvopstprcrcv1(zelvoctx *ctx, zelvot *pt) {
  szelvoq *h = &pt->ackq_zelvot;
  if (szelvoq_isempty(h)) return;
  zelvopstat *ps = zelvo_pstat(pt);
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvoach *ach = ach_of_ackl(q);
    const uint32_t n = zelvo_window_completions(ctx, &ach->win_zelvoach, ach);
    if (ps != nullptr) {
      ps->succ_zelvopstat += n;
      ps->rbufs_zelvopstat -= n;
    }
  }
}

bool zelvo_rds_finish_due(zelvoctx *ctx, zelvoach *ach, const char **reason) {
  if (!ach->rdsfin_zelvoach) return false;
  ach->rdsfin_zelvoach = 0;
  if (reason != nullptr)
    *reason = ach->clwround_zelvoach == ctx->xfer_zelvoctx.nselect_zelvoctx ? nullptr : "rds finish";
  return true;
}
