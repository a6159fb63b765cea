// Accept-handle close. Every end of a passive connection comes here: the
// receives the handle still holds go back to the port (action 2) or end as
// cancelled with the port (action 1), the handle leaves every table and
// list, the open count drops, the sender learns of a cut zero-copy
// transfer, and the handle is freed or parked on its port for reuse.
#include "conn/accept_close.h"

#include <arpa/inet.h>

#include "core/accept_handle.h"
#include "core/alloc.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/flags.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "conn/admin.h"
#include "conn/control_send.h"
#include "diag/diag.h"
#include "core/region_hooks.h"
#include "transfer/give_back.h"
#include "transfer/release_parked.h"
#include "transfer/window.h"

namespace {

zelvorqh *rqh_of(szelvoq *q) {
  return static_cast<zelvorqh *>(SZELVOQ_ENTRY(q, zelvorqhf, links_zelvorqh));
}

bool closable(const zelvoctx *ctx, uint8_t state) {
  return state == AZELVOCON_OPEN || (zelvo_rds_on(ctx) && state == AZELVOCON_CLOSEWAIT);
}

// Zero-copy receives: requeued or handed back. True when the sender must
// learn that a transfer was cut off.
bool close_zcopies(zelvoctx *ctx, zelvoach *ach, uint32_t action) {
  bool tell = false;
  if (!(ach->flags_zelvoach & ZELVOACH_ONZCPYQ)) return false;
  szelvoq *h = &ach->zcpyq_zelvoach;
  while (szelvoq *q = szelvoq_pop_head(h)) {
    zelvorqh *r = rqh_of(q);
    const uint32_t f = r->rcv_flags_zelvorqh;
    if (f & (ZELVO_RQH_RCV_PENDING_ZCPY | ZELVO_RQH_RCV_PULL_DEFERRED | ZELVO_ZF_DUE))
      tell = true;
    if (f & ZELVO_ZF_DUE) {
      zelvooserr own{};
      zelvo_cancelrdma(&own, ctx, r);
    }
    bool keep_empty = false;
    if (action == ZELVO_ACH_CLOSE_REUSE) {
      keep_empty = zelvo_give_back_rqh(ctx, r, true, "zelvocloseach", __LINE__);
    } else {
      zelvo_hand_back_rqh(ctx, r, "zelvocloseach", "zelvocloseach", __LINE__);
    }
    r->rcv_flags_zelvorqh = keep_empty ? ZELVO_RQH_RCV_EMPTY_RQH : 0;
  }
  ach->flags_zelvoach &= ~ZELVOACH_ONZCPYQ;
  szelvoq_remove(&ach->pzcpylink_zelvoach);
  return tell;
}

// Requests parked in the window during a transfer of theirs. Every one
// leaves the list, whatever its in-window bit says, so none keeps links
// into a handle that is freed or recycled.
void close_window_list(zelvoctx *ctx, zelvoach *ach, uint32_t action) {
  szelvoq *h = &ach->winrq_zelvoach;
  if (szelvoq_isempty(h)) return;
  for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h; q = nx, nx = q->next_szelvoq) {
    zelvorqh *r = rqh_of(q);
    zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: Freeing rqh from inwindow : rqh %p from port %p @ %s:%d "
                "flgs = %llx rcv_flags : %llx\n",
                static_cast<void *>(r), static_cast<void *>(r->port_zelvorqh), "zelvocloseach",
                __LINE__, static_cast<unsigned long long>(r->flags_zelvorqh),
                static_cast<unsigned long long>(r->rcv_flags_zelvorqh));
    szelvoq_remove(&r->links_zelvorqh);
    r->flags_zelvorqh &= ~ZELVORQH_INWIN;
    if (action == ZELVO_ACH_CLOSE_REUSE) {
      zelvo_give_back_rqh(ctx, r, true, "zelvocloseach", __LINE__);
    } else if (r->type_zelvorqh == zelvorqtypRCV) {
      zelvo_hand_back_rqh(ctx, r, "zelvocloseach_inwindow", "zelvocloseach", __LINE__);
    } else {
      r->rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
    }
  }
}

void unlink_all(zelvoach *ach) {
  szelvoq_remove(&ach->links_zelvoach);
  szelvoq_remove(&ach->anhlinks_zelvoach);
  szelvoq_remove(&ach->hlinks_zelvoach);
  if (ach->onackl_zelvoach) {
    szelvoq_remove(&ach->ackl_zelvoach);
    ach->onackl_zelvoach = 0;
  }
  if (ach->onpbundle_zelvoach) {
    szelvoq_remove(&ach->pblinks_zelvoach);
    ach->onpbundle_zelvoach = 0;
  }
  // The full release of the window leaves nothing parked; a handle still
  // marked is taken off all the same, as is one left on the zero-copy list.
  if (ach->flags_zelvoach & ZELVOACH_ONRAMQ) {
    szelvoq_remove(&ach->raml_zelvoach);
    ach->flags_zelvoach &= ~ZELVOACH_ONRAMQ;
  }
  if (ach->flags_zelvoach & ZELVOACH_ONZCPYQ) {
    szelvoq_remove(&ach->pzcpylink_zelvoach);
    ach->flags_zelvoach &= ~ZELVOACH_ONZCPYQ;
  }
}

void dispose(zelvoctx *ctx, zelvoach *ach, uint32_t action) {
  if (action == ZELVO_ACH_CLOSE_FREE) {
    zelvo_freei(ctx, ach, "zelvomem:(ach):27034", 27034);
  } else if (action == ZELVO_ACH_CLOSE_REUSE && (ctx->iflags_zelvoctx & ZELVO_IFLG_FREECLOSED)) {
    zelvo_freei(ctx, ach, "zelvomem:(ach):27047", 27047);
  } else if (action == ZELVO_ACH_CLOSE_REUSE) {
    zelvot *pt = ach->port_zelvoach;
    szelvoq_init(&ach->anhlinks_zelvoach);
    szelvoq_init(&ach->hlinks_zelvoach);
    szelvoq_push_tail(zelvo_ptq(&pt->freeach_zelvot), &ach->links_zelvoach);
    pt->nfreeach_zelvot++;
  } else {
    zelvo_assert(ctx, "zelvocloseach", "0", __LINE__);
  }
}

}  // namespace

void zelvocloseach(zelvoctx *ctx, zelvoach *ach, uint32_t action, const char *location) {
  zelvoswin &w = ach->win_zelvoach;
  const uint32_t rip = ach->peeraggpid_zelvoach.ip_zelvoaggpid[0];
  if (location != nullptr) {
    zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 2,
                   "ZELVO:[%llx.%lld]{%s}: zelvocloseach: ach=%p aconno=%x sconno=%x hash=%d "
                   "cookielen=%d location=%s rmt pid %d@%s\n",
                   "ZELVO:[%llx.%lld]{%s}: zelvocloseach: ach=%p aconno=%x sconno=%x hash=%d "
                   "cookielen=%d location=%s rmt pid %d@%s(redacted)\n",
                   static_cast<void *>(ach), w.aconno_zelvoswin, w.sconno_zelvoswin,
                   static_cast<int>(ach->hash_zelvoach), static_cast<int>(ach->cookielen_zelvoach),
                   location, static_cast<int>(w.peerpid_zelvoswin), ZELVO_IPTXT(rip));
  }
  if (!closable(ctx, w.state_zelvoswin)) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCLOSEACH: Duplicate close on accept handle %p state: "
                "%u action: %u\n",
                static_cast<void *>(ach), static_cast<unsigned>(w.state_zelvoswin), action);
    if (action == ZELVO_ACH_CLOSE_FREE) {
      zelvodmpach(ctx, ach, 1, 0, 0);
      zelvo_assert(ctx, "zelvocloseach:dupclose", "FALSE", __LINE__);
    }
    return;
  }

  bool tell = close_zcopies(ctx, ach, action);
  if (!szelvoq_isempty(&ach->winrq_zelvoach)) tell = false;
  zelvouram(ctx, ach, action == ZELVO_ACH_CLOSE_FREE ? 1 : 0, w.tot_cdts_zelvoswin, 0);
  close_window_list(ctx, ach, action);

  unlink_all(ach);
  w.state_zelvoswin = AZELVOCON_CLOSED;
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(ach->cid_zelvoach.ospid_zelvocid);
  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOCLOSEACH: free accono 0x%x ach %p\n", me,
              peer, w.aconno_zelvoswin, static_cast<void *>(ach));

  zelvoctxconn &c = ctx->conn_zelvoctx;
  zelvot *pt = ach->port_zelvoach;
  if (c.ach_count_zelvoctx != 0) {
    auto *st = pt != nullptr ? static_cast<zelvopstat *>(pt->stats_zelvot) : nullptr;
    if (st != nullptr) st->ach_zelvopstat--;
    c.ach_count_zelvoctx--;
  } else {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOCLOSEACH: WARNING decrement of "
                "ach_count_zelvoctx on zero count\n",
                me, peer);
  }

  if (tell) {
    const zelvoaggpid &p = ach->peeraggpid_zelvoach;
    const szelvoptid dst{p.ip_zelvoaggpid[0], p.port_zelvoaggpid[0], p.mask_zelvoaggpid[0]};
    zelvosndmacni(ctx, &dst, w.aconno_zelvoswin, w.sadmno_zelvoswin, w.sconno_zelvoswin, 0);
  }
  dispose(ctx, ach, action);
}
