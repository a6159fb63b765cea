// Connection cancel: fails what is pending on a connection with one status
// and closes it. A pending connect completes its connect request; an open
// connection completes its send queue and the requests of its window
// slots, each once, and leaves the context's lists.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "conn/disconnect.h"
#include "core/lookup.h"
#include "core/port_rec.h"
#include "transfer/window.h"
#include "core/accept_handle.h"
#include "core/connection.h"
#include "core/stats_conn.h"
#include "diag/diag.h"
#include "core/region_hooks.h"
#include "osd/send.h"
#include "core/request_rec.h"
#include "transfer/complete.h"

namespace {

bool has_work(const zelvocnh *cnh) {
  const zelvoswin &w = cnh->win_zelvocnh;
  return !szelvoq_isempty(&cnh->rpcq_zelvocnh) || !szelvoq_isempty(&cnh->sndq_zelvocnh) ||
         w.credits_zelvoswin < w.tot_cdts_zelvoswin;
}

// What the cancel traces under, and whether it traces verbosely.
struct cnclview {
  uint32_t cat;
  uint32_t level;
  bool verbose;
};

void fail_connect(zelvoctx *ctx, zelvocnh *cnh, uint32_t status, uint32_t subcode,
                  zelvorqh *failed, const cnclview &v) {
  zelvorqh *rq = failed != nullptr ? failed : cnh->crqh_zelvocnh;
  ZELVO_ASSERTX(ctx, "zelvocnhcncl:crqh", rq != nullptr, "crqh");
  if (v.verbose)
    zelvo_trace(ctx, v.cat, v.level, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCNHCNCL:     conn sent, failing connect %p\n",
                static_cast<void *>(rq));
  // Off the pending-connect queue (or wherever it is) before it joins the
  // completion list, so it is on one list only.
  szelvoq_remove(&rq->links_zelvorqh);
  rq->rqs_zelvorqh.zelvorqsstatus = status;
  rq->rqs_zelvorqh.subcode_zelvorqs = subcode;
  cnh->win_zelvocnh.state_zelvoswin = ZELVOCON_CLOSED;
  cnh->crqh_zelvocnh = nullptr;
  szelvoq_push_tail(&ctx->xfer_zelvoctx.complq_zelvoctx, &rq->links_zelvorqh);
}

// Completes the send queue in order; returns the first request failed.
zelvorqh *fail_sendq(zelvoctx *ctx, zelvocnh *cnh, uint32_t status, uint32_t subcode,
                     zelvorqh *failed, const cnclview &v) {
  zelvorqh *first = nullptr;
  szelvoq *h = &cnh->sndq_zelvocnh;
  if (szelvoq_isempty(h)) return nullptr;
  while (!szelvoq_empty(h)) {
    zelvorqh *rq = zelvo_rqh_of(h->next_szelvoq);
    // Unlinked here so the walk ends whatever the completion does.
    szelvoq_remove(&rq->links_zelvorqh);
    if (rq == failed) continue;
    if (first == nullptr) first = rq;
    if (v.verbose) {
      zelvo_trace(ctx, v.cat, v.level, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOCNHCNCL:     fail pending rqh %p\n",
                  static_cast<void *>(rq));
      zelvodmprqh_int(ctx, rq, "", v.cat, v.level);
    }
    zelvorqhcomplete(ctx, rq, status, subcode, 1);
  }
  return first;
}

// Frees every filled slot and completes each slot request once. A request
// with several fragments in flight fills several slots, and its run may
// wrap from the last slot to slot 0, so the requests completed here are
// remembered (a window holds at most one request per slot).
void fail_window(zelvoctx *ctx, zelvocnh *cnh, uint32_t status, uint32_t subcode,
                 zelvorqh *failed, zelvorqh *first, const cnclview &v) {
  zelvoswin &w = cnh->win_zelvocnh;
  zelvoswslot *slots = zelvo_cnh_slots(cnh);
  uint32_t n = w.tot_cdts_zelvoswin;
  const uint32_t room = zelvo_rds_on(ctx) ? ZELVO_SWIN_SLOTS_RDS : ZELVO_SWIN_SLOTS_UDP;
  if (n > room) n = room;
  std::array<zelvorqh *, ZELVO_SWIN_SLOTS_UDP> done{};
  uint32_t ndone = 0;
  zelvorqh *prev = nullptr;
  bool seen = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (w.status_zelvoswin[i] != ZELVO_SWIN_SLOT_INUSE) continue;
    w.status_zelvoswin[i] = ZELVO_SWIN_SLOT_FREE;
    zelvorqh *rq = slots[i].rqh_zelvoswslot;
    bool skip = rq == nullptr || rq == failed || rq == first || rq == prev;
    for (uint32_t k = 0; !skip && k < ndone; ++k) skip = done[k] == rq;
    if (skip) {
      if (v.verbose)
        zelvo_trace(ctx, v.cat, v.level, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVOCNHCNCL:     window %d in use, already failed %p "
                    "(first=%p, prev=%p)\n",
                    static_cast<int>(i), static_cast<void *>(rq), static_cast<void *>(first),
                    static_cast<void *>(prev));
    } else {
      if (v.verbose) {
        zelvo_trace(ctx, v.cat, v.level, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVOCNHCNCL:     window %d in use, failing %p\n",
                    static_cast<int>(i), static_cast<void *>(rq));
        zelvodmprqh_int(ctx, rq, "", v.cat, v.level);
      }
      zelvorqhcomplete(ctx, rq, status, subcode, 1);
      done[ndone++] = rq;
    }
    if (!seen && first == nullptr) first = rq;
    seen = true;
    prev = rq;
  }
}

// The OS port of the context's own admin port or of a client port whose
// socket is fd, or null.
const szelvot *port_of_sock(zelvoctx *ctx, int32_t fd) {
  zelvoaggpt *adm = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  for (uint32_t i = 0; i < zelvo_aggpt_count(adm); ++i)
    if (zelvo_aggpt_os(adm, i)->sock_szelvot.fd_sszelvosock == fd) return zelvo_aggpt_os(adm, i);
  szelvoq *h = &ctx->conn_zelvoctx.ports_zelvoctx;
  if (szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvot *pt = static_cast<zelvot *>(SZELVOQ_ENTRY(q, zelvotf, links_zelvot));
    for (uint32_t i = 0; i < zelvo_aggpt_count(&pt->apt_zelvot); ++i)
      if (zelvo_aggpt_os(&pt->apt_zelvot, i)->sock_szelvot.fd_sszelvosock == fd)
        return zelvo_aggpt_os(&pt->apt_zelvot, i);
  }
  return nullptr;
}

// Drops what the kernel still holds for an RDS connection: for each
// destination of its data paths, the messages queued on the socket that
// sends to it.
void flush_rds(zelvoctx *ctx, zelvocnh *cnh) {
  zelvoaggpt *paths = &cnh->paths_zelvocnh;
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid);
  for (uint32_t i = 0; i < zelvo_aggpt_count(paths); ++i) {
    szelvot *dest = zelvo_aggpt_os(paths, i);
    szelvot *sender = dest->local_szelvot;
    const int32_t fd = sender != nullptr ? sender->sock_szelvot.fd_sszelvosock : -1;
    const szelvot *local = sender != nullptr ? port_of_sock(ctx, fd) : nullptr;
    const uint32_t lip = local != nullptr ? local->ip_szelvot : 0xffffffffu;
    const uint32_t lport = local != nullptr ? ntohs(local->port_szelvot) : 0;
    uint32_t rval = SFAIL;
    if (sender != nullptr) {
      zelvooserr scratch{};
      szelvoptid to{};
      to.ip_szelvoptid = dest->ip_szelvot;
      to.port_szelvoptid = dest->port_szelvot;
      rval = static_cast<uint32_t>(szelvo_cancel_dest(&scratch, zelvo_osctx(ctx), sender, &to));
    }
    const bool ok = rval == SZELVO_SUCC;
    zelvo_trace_ip(ctx, ok ? ZELVO_TRC_CON : (ZELVO_TRC_ERR | ZELVO_TRC_CON), ok ? 5u : 1u,
                   "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOCNHCNCL: Flushing messages on cnh %p "
                   "from %s:%u (sock: %u) to %s:%u completed with rval: %u\n",
                   "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOCNHCNCL: Flushing messages on cnh %p "
                   "from %s(redacted):%u (sock: %u) to %s(redacted):%u completed with rval: %u\n",
                   me, peer, static_cast<void *>(cnh), ZELVO_IPTXT(lip), lport,
                   static_cast<uint32_t>(fd), ZELVO_IPTXT(dest->ip_szelvot),
                   static_cast<uint32_t>(ntohs(dest->port_szelvot)), rval);
  }
}

}  // namespace

void zelvocnhcncl(zelvoctx *ctx, zelvocnh *cnh, uint32_t status, uint32_t subcode,
                  zelvorqh *failed, zelvooserr *err) {
  cnclview v{ZELVO_TRC_CON | ZELVO_TRC_SND, 1, false};
  if (status != ZELVO_CANCELED && has_work(cnh)) v = {ZELVO_TRC_ERR, 2, false};
  v.verbose = ctx->trc_zelvoctx.trclevel_zelvoctx >= 3 &&
              (ctx->trc_zelvoctx.trcflags_zelvoctx & ZELVO_TRC_SND) != 0;
  zelvoswin &w = cnh->win_zelvocnh;
  zelvo_trace(ctx, v.cat, v.level, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOCNHCNCL: cnh %p state %u iflags=0x%x failed_rqh: %p "
              "rqstatus: %d errcode: %d\n",
              static_cast<void *>(cnh), static_cast<uint32_t>(w.state_zelvoswin),
              cnh->iflags_zelvocnh, static_cast<void *>(failed), static_cast<int>(status),
              static_cast<int>(subcode));
  if (v.verbose) zelvodmpcnh(ctx, cnh, v.cat, v.level);

  switch (w.state_zelvoswin) {
    case ZELVOCON_CLOSED:
      return;
    case ZELVOCON_CONN_SENT:
      fail_connect(ctx, cnh, status, subcode, failed, v);
      return;
    case ZELVOCON_OPEN:
      break;
    default:
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOCNHCNCL: cnh %p state %u failed_rqh: %p rqstatus: "
                  "%d errcode: %d\n",
                  static_cast<void *>(cnh), static_cast<uint32_t>(w.state_zelvoswin),
                  static_cast<void *>(failed), static_cast<int>(status),
                  static_cast<int>(subcode));
      zelvodmpid(ctx, &cnh->peer_zelvocnh, 0, 0);
      zelvo_assert(ctx, "zelvocnhcncl:cnh_state", "cnh_state", __LINE__);
  }

  zelvorqh *first = fail_sendq(ctx, cnh, status, subcode, failed, v);
  fail_window(ctx, cnh, status, subcode, failed, first, v);

  // One pair of links serves both queues.
  if (cnh->iflags_zelvocnh & (ZELVOCNH_ONPQ | ZELVOCNH_ONREPLY_Q))
    szelvoq_remove(&cnh->xmitq_zelvocnh);
  cnh->iflags_zelvocnh &= ~(ZELVOCNH_ONPQ | ZELVOCNH_ONREPLY_Q);

  if (cnh->flags_zelvocnh & ZELVORPC) {
    zelvocnhcnclrpc(ctx, cnh, status, subcode, err);
    if (zelvo_rds_on(ctx)) flush_rds(ctx, cnh);
  }

  szelvoq_remove(&cnh->links_zelvocnh);
  ZELVO_ASSERTX(ctx, "invalid open cnh count", ctx->conn_zelvoctx.opencnh_zelvoctx > 0,
                "ctx->opencnh_zelvoctx > 0");
  --ctx->conn_zelvoctx.opencnh_zelvoctx;

  if (cnh->pbach_zelvocnh != nullptr) {
    cnh->pbach_zelvocnh->pbcnh_zelvoach = nullptr;
    cnh->pbach_zelvocnh = nullptr;
  }
  if (cnh->cstat_zelvocnh != nullptr)
    cnh->cstat_zelvocnh->ctime_zelvocstat = ctx->xfer_zelvoctx.now_zelvoctx;
  w.state_zelvoswin = ZELVOCON_CLOSED;
}
