// The poll set: every socket of the context in a fixed order (post socket,
// admin port, QoS ports, user ports, region ports), each asked for input;
// the admin sockets also for output when something waits to be sent.
#include <algorithm>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/connection.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "conn/connect_request.h"
#include "core/lookup.h"
#include "core/copy_handles.h"
#include "core/alloc.h"
#include "region/wait_services.h"
#include "engine/wait.h"

namespace {

constexpr uint8_t kSlotUsed = 1;

struct pollset {
  bool rd;
  szelvot **socks;
  uint32_t cap;
  int32_t *fds;
  uint32_t fdcap;
  uint32_t n;
  // Compare mode: each socket is checked against the kept set instead.
  szelvot *const *cmp = nullptr;
  uint32_t cmpn = 0;
  bool same = true;
  // Where the admin sockets begin and end, and where the input-only
  // sockets after them end.
  uint32_t adm[3] = {0, 0, 0};
};

void add(pollset &p, szelvot *pt) {
  if (p.cmp != nullptr) {
    p.same = p.same && p.n < p.cmpn && (p.n >= p.cap || p.cmp[p.n] == pt);
    p.n++;
    return;
  }
  if (p.rd) pt->flags_szelvot |= SZELVOT_READPENDING;
  if (p.socks != nullptr && p.n < p.cap) p.socks[p.n] = pt;
  if (p.fds != nullptr && p.n < p.fdcap) p.fds[p.n] = pt->sock_szelvot.fd_sszelvosock;
  p.n++;
}

// Every socket of an aggregated port. With a socket array, the port must
// fit: a poll set that cannot hold every socket is a broken invariant.
void add_port(zelvoctx *ctx, pollset &p, zelvoaggpt *apt, const char *tag, const char *text) {
  const uint32_t k = zelvo_aggpt_count(apt);
  if (p.socks != nullptr) ZELVO_ASSERTX(ctx, tag, p.n + k < p.cap, text);
  for (uint32_t i = 0; i < k; ++i) add(p, zelvo_aggpt_os(apt, i));
}

// A send window whose filled slots, from the oldest unacknowledged one
// on, include one whose retransmission time has come (on RDS only the
// first slot is looked at).
[[gnu::always_inline]] inline bool window_due(const zelvoswin &win, uint64_t now, bool rds) {
  const uint32_t size = win.tot_cdts_zelvoswin;
  if (win.slots_zelvoswin == nullptr || size == 0 || size > ZELVO_SWIN_SLOTS_UDP ||
      (size & (size - 1)) != 0)
    return false;
  const uint32_t scan = rds ? 1 : size;
  for (uint32_t k = 0; k < scan; ++k) {
    const uint32_t i = (win.last_ack_zelvoswin + k) & (size - 1);
    if (win.status_zelvoswin[i] != kSlotUsed) break;
    if (win.slots_zelvoswin[i].due_zelvoswslot <= now) return true;
  }
  return false;
}

[[gnu::always_inline]] inline bool write_wanted(zelvoctx *ctx) {
  bool want = (ctx->flags_zelvoctx & ZELVO_FLG_ADMWRITE) != 0;
  ctx->flags_zelvoctx &= ~ZELVO_FLG_ADMWRITE;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  const bool rds = zelvo_rds_on(ctx);
  szelvoq *cq = &ctx->conn_zelvoctx.conq_zelvoctx;
  if (!want && !szelvoq_isempty(cq)) {
    for (szelvoq *q = cq->next_szelvoq; q != cq && !want; q = q->next_szelvoq) {
      zelvorqh *r = zelvo_rqh_of(q);
      const zelvoconmsg *m = r->cnh_zelvorqh != nullptr
                                 ? &r->cnh_zelvorqh->conmsg_zelvocnh
                                 : zelvo_mcph_conmsg(static_cast<zelvomcph *>(r->mcph_zelvorqh));
      if (!(r->cflags_zelvorqh & ZELVORQH_CON_XMITTED) || m->slot_zelvoconmsg.due_zelvoswslot <= now)
        want = true;
    }
  }
  szelvoq *xq = &ctx->xfer_zelvoctx.xmitq_zelvoctx;
  if (!want && !szelvoq_isempty(xq)) {
    for (szelvoq *q = xq->next_szelvoq; q != xq && !want; q = q->next_szelvoq) {
      const zelvocnh *cnh = static_cast<zelvocnh *>(SZELVOQ_ENTRY(q, zelvocnhf, xmitq_zelvocnh));
      want = window_due(cnh->win_zelvocnh, now, rds);
    }
  }
  szelvoq *mq = &ctx->rgn_zelvoctx.mcph_zelvoctx[0];
  if (!want && !szelvoq_isempty(mq)) {
    for (szelvoq *q = mq->next_szelvoq; q != mq && !want; q = q->next_szelvoq) {
      const auto *mcph = reinterpret_cast<const zelvomcph *>(q);  // its first field
      want = window_due(mcph->swin_zelvomcph, now, rds);
    }
  }
  return want;
}

// The set in its order. write: the admin sockets are asked for output;
// rdma: the RDMA and QoS ports are in the set.
void enumerate(zelvoctx *ctx, pollset &p, bool write, bool rdma_wanted) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const bool exported = (ctx->iflags_zelvoctx & EXPORT_FDS) != 0;
  const bool rd = p.rd && p.cmp == nullptr;

  if (ctx->iflags_zelvoctx & ZELVO_IFLG_POSTPT) add(p, &c.postpt_zelvoctx);

  zelvoaggpt *adm = &c.port_zelvoctx.addr_zelvot;
  p.adm[0] = p.n;
  for (uint32_t i = 0; i < zelvo_aggpt_count(adm); ++i) {
    szelvot *pt = zelvo_aggpt_os(adm, i);
    if (rd) {
      if (write)
        pt->flags_szelvot |= SZELVOT_WRITEPENDING;
      else
        pt->flags_szelvot &= static_cast<uint8_t>(~SZELVOT_WRITEPENDING);
    }
    add(p, pt);
  }
  p.adm[1] = p.n;

  // The separate RDMA port and the QoS ports of levels 1 to 7 other than
  // the admin port, while descriptors are exported or RDMA transfers are
  // pending; input only.
  zelvoaggpt *rdma = ctx->rgn_zelvoctx.rdmaport_zelvoctx;
  if ((ctx->iflags_zelvoctx & ZELVO_IFLG_RDMAPT) && rdma != nullptr && rdma != adm && rdma_wanted) {
    for (uint32_t i = 0; i < zelvo_aggpt_count(rdma); ++i) {
      szelvot *pt = zelvo_aggpt_os(rdma, i);
      if (rd) pt->flags_szelvot &= static_cast<uint8_t>(~SZELVOT_WRITEPENDING);
      add(p, pt);
    }
  }
  if ((ctx->iflags_zelvoctx & ZELVO_IFLG_QOSPT) && rdma_wanted) {
    for (zelvoaggpt *q : c.qos_port_zelvoctx) {
      if (q == nullptr || q == adm) continue;
      for (uint32_t i = 0; i < zelvo_aggpt_count(q); ++i) {
        szelvot *pt = zelvo_aggpt_os(q, i);
        if (rd) pt->flags_szelvot &= static_cast<uint8_t>(~SZELVOT_WRITEPENDING);
        add(p, pt);
      }
    }
  }
  p.adm[2] = p.n;

  szelvoq *ph = &c.ports_zelvoctx;
  if (!szelvoq_isempty(ph)) {
    for (szelvoq *q = ph->next_szelvoq; q != ph; q = q->next_szelvoq)
      add_port(ctx, p, &zelvo_port_of(q)->addr_zelvot, "zelvo_enumerate_ports",
               "i + pt->addr_zelvot.ptcnt_zelvoaggpt < max_ports");
  }

  // Regions with a port of their own, then the shared region ports, by
  // the same rule over the regions that share them.
  zelvorgnstate &rs = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  szelvoq *rh = &rs.rgnq_zelvorgnstate;
  bool shared_wanted = exported;
  if (!szelvoq_isempty(rh)) {
    for (szelvoq *q = rh->next_szelvoq; q != rh; q = q->next_szelvoq) {
      zelvorgn *rgn = zelvo_rgn_of(q);
      const bool wanted = exported || !szelvoq_isempty(&rgn->mupdq_zelvorgn) ||
                          ((rgn->flags_zelvorgn & ZELVO_RGN_RPC) && !zelvo_rds_on(ctx));
      if (!(rgn->flags_zelvorgn & ZELVO_RGN_OWNPORT)) {
        shared_wanted = shared_wanted || wanted;
        continue;
      }
      if (wanted)
        add_port(ctx, p, &rgn->port_zelvorgn.pt_zelvorgnport, "zelvo_enumerate_ports",
                 "i + rgn->port_zelvorgn.pt_zelvorgnport. ptcnt_zelvoaggpt < max_ports");
    }
  }
  if (shared_wanted && rs.rgnpts_zelvorgnstate != nullptr) {
    for (uint32_t i = 0; i < rs.nports_zelvorgnstate && i < ZELVO_RGN_MAXPORTS; i++)
      add_port(ctx, p, &rs.rgnpts_zelvorgnstate[i]->pt_zelvorgnport, "zelvo_enumerate_ports",
               "i + rgnst->rgnpts_zelvorgnstate[j]->pt_zelvorgnport.ptcnt_zelvoaggpt < max_ports");
  }
}

constexpr uint32_t kKeyBuilt = 0x1;
constexpr uint32_t kKeyWrite = 0x2;
constexpr uint32_t kKeyRdma = 0x4;

// Every round of a debug or sanitizer build builds the set afresh and
// holds the kept one to it, so a change that did not bump the generation
// fails the tests instead of losing a wake-up.
#if !defined(NDEBUG) || defined(ZELVO_SANITIZE)
constexpr bool kCheckKept = true;
#else
constexpr bool kCheckKept = false;
#endif

}  // namespace

uint32_t zelvo_enumerate_ports(zelvoctx *ctx, uint32_t rdinterest, szelvot **socks,
                               uint32_t sockcap, int32_t *fds, uint32_t fdcap) {
  pollset p{rdinterest != 0, socks, sockcap, fds, fdcap, 0};
  const bool write = p.rd && write_wanted(ctx);
  enumerate(ctx, p, write, zelvo_rdma_wanted(ctx));
  return p.n;
}

szelvot **zelvo_pollset_array_make(zelvoctx *ctx, uint32_t *cap) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  zelvooserr scratch{};
  x.psarr_zelvoctx = zelvo_alloci(&scratch, ctx, sizeof(szelvot *) * ZELVO_WAIT_LOCAL_POLLSET, 0,
                                  "zelvomem:psarr:52610", 52610);
  zelvo_pollset_changed(ctx);
  *cap = ZELVO_WAIT_LOCAL_POLLSET;
  return static_cast<szelvot **>(x.psarr_zelvoctx);
}

void zelvo_pollset_free(zelvoctx *ctx) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  if (x.psarr_zelvoctx != nullptr) zelvo_freei(ctx, x.psarr_zelvoctx, "zelvomem:(psarr):52625", 52625);
  x.psarr_zelvoctx = nullptr;
  x.pskey_zelvoctx = 0;
  zelvo_pollset_changed(ctx);
}

uint32_t zelvo_pollset(zelvoctx *ctx, szelvot **socks, uint32_t cap, bool keep) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const bool write = write_wanted(ctx);
  const bool rdma = zelvo_rdma_wanted(ctx);
  const uint32_t key = kKeyBuilt | (write ? kKeyWrite : 0) | (rdma ? kKeyRdma : 0);
  // Which region ports are in the set follows their update queues, so a
  // context with regions builds its set every round.
  keep = keep && szelvoq_isempty(&ctx->rgn_zelvoctx.rgnst_zelvoctx.rgnq_zelvorgnstate);
  if (!keep || x.pskey_zelvoctx != key || x.psgen_zelvoctx != x.pollgen_zelvoctx) {
    pollset p{true, socks, cap, nullptr, 0, 0};
    enumerate(ctx, p, write, rdma);
    x.psn_zelvoctx = p.n;
    x.psgen_zelvoctx = x.pollgen_zelvoctx;
    x.pskey_zelvoctx = keep ? key : 0;
    for (uint32_t i = 0; i < 3; i++) x.psadm_zelvoctx[i] = p.adm[i];
    return p.n;
  }

  // The kept set: each socket asked for input again, the admin sockets for
  // output as this round wants.
  const uint32_t n = x.psn_zelvoctx;
  const uint32_t m = n < cap ? n : cap;
  // One visit per socket: input only before the admin sockets and after
  // the input-only ones; the admin sockets with output as wanted; the
  // input-only ones without output.
  const uint8_t rd = SZELVOT_READPENDING;
  const uint8_t wr = SZELVOT_WRITEPENDING;
  const uint32_t a0 = std::min(x.psadm_zelvoctx[0], m);
  const uint32_t a1 = std::max(a0, std::min(x.psadm_zelvoctx[1], m));
  const uint32_t a2 = std::max(a1, std::min(x.psadm_zelvoctx[2], m));
  const uint8_t admset = write ? static_cast<uint8_t>(rd | wr) : rd;
  uint32_t i = 0;
  for (; i < a0; i++) socks[i]->flags_szelvot |= rd;
  for (; i < a1; i++)
    socks[i]->flags_szelvot = static_cast<uint8_t>((socks[i]->flags_szelvot & ~wr) | admset);
  for (; i < a2; i++) socks[i]->flags_szelvot = static_cast<uint8_t>((socks[i]->flags_szelvot & ~wr) | rd);
  for (; i < m; i++) socks[i]->flags_szelvot |= rd;

  if constexpr (kCheckKept) {
    pollset f{false, nullptr, cap, nullptr, 0, 0};
    f.cmp = socks;
    f.cmpn = n;
    enumerate(ctx, f, write, rdma);
    const bool same = f.same && f.n == n && f.adm[0] == x.psadm_zelvoctx[0] &&
                      f.adm[1] == x.psadm_zelvoctx[1] && f.adm[2] == x.psadm_zelvoctx[2];
    ZELVO_ASSERTX(ctx, "zelvo_pollset", same, "kept poll set == poll set built afresh");
  }
  return n;
}
