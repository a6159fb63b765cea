// Memory-update handles after their accept: what the update landing and
// the region receive service ask of them (the handle of an accept number,
// whether an update is the handle's, its counters, its acknowledgement),
// and closing them: a close fails the connections of the RPCs whose
// replies were still arriving through the handle, and the handle goes back
// to the free queue (or is freed).
#include <arpa/inet.h>

#include "core/alloc.h"
#include "core/ctx.h"
#include "core/conn_events.h"
#include "core/flags.h"
#include "core/request_rec.h"
#include "core/rpc.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "region/handles.h"
#include "core/trace.h"
#include "core/accept_handle.h"
#include "diag/diag.h"
#include "osd/ipstr.h"
#include "transfer/ack.h"
#include "transfer/dgram_send.h"
#include "transfer/complete.h"
#include "transfer/recv.h"
#include "transfer/segment.h"
#include "transfer/send.h"
#include "transfer/send_result.h"
#include "transfer/window.h"

zelvomupdh *zelvo_mupdh_by_aconno(zelvoctx *ctx, uint32_t aconno) {
  auto *tbl = static_cast<szelvoq *>(ctx->rgn_zelvoctx.mupdhtbl_zelvoctx);
  if (tbl == nullptr) return nullptr;
  szelvoq *h = &tbl[aconno % ZELVO_MUPDHTBL_BUCKETS];
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvomupdh *m = zelvo_mupdh_of_hash(q);
    if (m->win_zelvomupdh.aconno_zelvoswin == aconno) return m;
  }
  return nullptr;
}

// The update is the handle's: its connector, connection, region and key
// (an RPC copy's key has no high word), and it lands in the handle's own
// region.
bool zelvo_mupdh_matches(const zelvomupdh *m, const zelvomhdr *mh, const zelvorgn *rgn) {
  const zelvoswin &w = m->win_zelvomupdh;
  return w.state_zelvoswin == AZELVOCON_OPEN && mh->admno_zelvomhdr == w.sadmno_zelvoswin &&
         mh->sconno_zelvomhdr == w.sconno_zelvoswin && mh->rgnid_zelvomhdr == m->rgnno_zelvomupdh &&
         mh->bsconno_zelvomhdr == m->key_zelvomupdh && mh->acqn_zelvomhdr == 0 &&
         m->rgn_zelvomupdh == rgn;
}

void zelvo_mupdh_count_update(zelvomupdh *m) { m->nupd_zelvomupdh++; }
zelvostalebd *zelvo_mupdh_stale(zelvomupdh *m) { return &m->stale_zelvomupdh; }
uint32_t zelvo_mupdh_aconno(const zelvomupdh *m) { return m->win_zelvomupdh.aconno_zelvoswin; }

bool zelvo_mupdh_queue_ack(zelvorgn *rgn, zelvomupdh *m) {
  if (m->flags_zelvomupdh & ZELVOMUPDH_ONACKQ) return false;
  szelvoq *h = &rgn->ackq_zelvorgn;
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, &m->ackl_zelvomupdh);
  m->flags_zelvomupdh |= ZELVOMUPDH_ONACKQ;
  return true;
}

// The region receive service takes the handle off the list after this.
void zelvo_mupdh_send_ack(zelvoctx *ctx, zelvomupdh *m) {
  m->flags_zelvomupdh &= ~ZELVOMUPDH_ONACKQ;
  zelvo_send_ack(ctx, &m->win_zelvomupdh, &m->ackseg_zelvomupdh,
                 reinterpret_cast<zelvomadm *>(m->ackmsg_zelvomupdh), m, &m->dest_zelvomupdh);
}

// The requests of an RPC region belong to their RPCs, which arm them again;
// the handle re-arms none itself.
bool zelvo_mupdh_rearms(const zelvomupdh *) { return false; }
void zelvo_mupdh_append(zelvomupdh *, zelvorqh *) {}

void zelvoclosemupdh(zelvoctx *ctx, zelvomupdh *m, zelvooserr *err, const char *where) {
  zelvoswin &w = m->win_zelvomupdh;
  // 1. The line.
  if (where != nullptr) {
    const zelvoaggpid &p = m->peeraggpid_zelvomupdh;
    zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 2,
                   "ZELVO:[%llx.%lld]{%s}: zelvoclosemupdh: mupdh=%p aconno=%x sconno=%x peer %s:%d "
                   "(pid %d) location=%s\n",
                   "ZELVO:[%llx.%lld]{%s}: zelvoclosemupdh: mupdh=%p aconno=%x sconno=%x peer "
                   "(redacted)%s:%d (pid %d) location=%s\n",
                   static_cast<void *>(m), w.aconno_zelvoswin, w.sconno_zelvoswin,
                   ZELVO_IPTXT(p.ip_zelvoaggpid[0]), static_cast<int>(ntohs(p.port_zelvoaggpid[0])),
                   static_cast<int>(w.peerpid_zelvoswin), where);
  }
  // 2. Off the acknowledgement list.
  if (m->flags_zelvomupdh & ZELVOMUPDH_ONACKQ) {
    szelvoq_remove(&m->ackl_zelvomupdh);
    szelvoq_init(&m->ackl_zelvomupdh);
    m->flags_zelvomupdh &= ~ZELVOMUPDH_ONACKQ;
  }
  // 3. Replies half landed through it end their RPCs' connections.
  const uint32_t n = w.tot_cdts_zelvoswin <= ZELVO_SWIN_SLOTS_UDP ? w.tot_cdts_zelvoswin : 0;
  for (uint32_t i = 0; i < n; i++) {
    if (w.status_zelvoswin[i] != ZELVO_SWIN_SLOT_INUSE) continue;
    w.status_zelvoswin[i] = ZELVO_SWIN_SLOT_FREE;
    zelvorqh *rqh = w.slots_zelvoswin[i].rqh_zelvoswslot;
    w.slots_zelvoswin[i].rqh_zelvoswslot = nullptr;
    // The request no longer names a handle that may be freed or reused.
    if (rqh != nullptr && rqh->bphandle_zelvorqh == m) rqh->bphandle_zelvorqh = nullptr;
    if (rqh == nullptr || rqh->rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS) continue;
    auto *rpc = static_cast<zelvorpc *>(rqh->rpc_zelvorqh);
    if (rpc != nullptr && rpc->cnh_zelvorpc != nullptr)
      zelvocnhcncl(ctx, rpc->cnh_zelvorpc, ZELVO_FAIL, ZELVO_MCPY_SUB_CLOSED, nullptr, err);
  }
  // 4. and 5. The region notes it; the handle leaves the table.
  if (zelvorgn *rgn = m->rgn_zelvomupdh) rgn->mflags_zelvorgn |= ZELVO_RGNM_MUPDHCLOSED;
  if (m->hlinks_zelvomupdh.next_szelvoq != nullptr) szelvoq_remove(&m->hlinks_zelvomupdh);
  w.state_zelvoswin = AZELVOCON_CLOSED;
  m->rgn_zelvomupdh = nullptr;
  // 6. Kept for reuse, or freed.
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_FREECLOSED) {
    zelvo_freei(ctx, m, "zelvomem:(mupdh):26199", 26199);
    ctx->rgn_zelvoctx.mupdh_alloc_zelvoctx--;
  } else {
    szelvoq_push_tail(&ctx->rgn_zelvoctx.mupdh_zelvoctx, &m->hlinks_zelvomupdh);
  }
}

void zelvo_close_rgn_mupdhs(zelvoctx *ctx, zelvorgn *rgn) {
  auto *tbl = static_cast<szelvoq *>(ctx->rgn_zelvoctx.mupdhtbl_zelvoctx);
  if (tbl == nullptr) return;
  for (unsigned b = 0; b < ZELVO_MUPDHTBL_BUCKETS; b++) {
    szelvoq *h = &tbl[b];
    for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h; q = nx, nx = q->next_szelvoq) {
      zelvomupdh *m = zelvo_mupdh_of_hash(q);
      if (m->rgn_zelvomupdh == rgn) zelvoclosemupdh(ctx, m, nullptr, nullptr);
    }
  }
}

void zelvo_free_mupdhs(zelvoctx *ctx) {
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  if (auto *tbl = static_cast<szelvoq *>(r.mupdhtbl_zelvoctx)) {
    for (unsigned b = 0; b < ZELVO_MUPDHTBL_BUCKETS; b++) {
      szelvoq *h = &tbl[b];
      while (!szelvoq_isempty(h)) zelvoclosemupdh(ctx, zelvo_mupdh_of_hash(h->next_szelvoq), nullptr, nullptr);
    }
  }
  szelvoq *fq = &r.mupdh_zelvoctx;
  if (fq->next_szelvoq == nullptr) return;
  while (szelvoq *q = szelvoq_pop_head(fq)) {
    zelvo_freei(ctx, zelvo_mupdh_of_hash(q), "zelvomem:(mupdh):12081", 12081);
    r.mupdh_alloc_zelvoctx--;
  }
}
