// The receive services of a wait round. Each drains the sockets of its
// ports one datagram at a time, round robin over a port's sockets within a
// budget of _zelvo_reaping datagrams per socket, and then finishes what the
// datagrams made ready: the user ports' accept handles complete their
// in-order messages; the regions complete their in-order updates and each
// update handle that received data sends one acknowledgement.
#include <array>
#include <cstdint>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "core/copy_handles.h"
#include "core/region_hooks.h"
#include "osd/recv.h"
#include "transfer/frag_recv.h"
#include "transfer/recv.h"

namespace {

constexpr uint32_t kDefaultReaping = 1000;

uint32_t reaping(const zelvoctx *ctx) {
  const uint32_t n = ctx->prm_zelvoctx.reaping_zelvoprmst;
  return n != 0 ? n : kDefaultReaping;
}

// Drains the sockets of apt: at most the budget of datagrams in all, one
// per readable socket in turn, until none is readable. take(ospt) receives
// one datagram. Each read may take as many datagrams as the budget has
// left, so that the one that finds its socket empty is the last that got
// something.
template <typename F>
void drain(zelvoctx *ctx, zelvoaggpt *apt, F take) {
  const uint32_t n = apt->ptcnt_zelvoaggpt < ZELVO_MAXPT ? apt->ptcnt_zelvoaggpt : ZELVO_MAXPT;
  if (n == 0) return;
  uint64_t budget = uint64_t{reaping(ctx)} * n;
  uint32_t live = (1u << n) - 1u;
  uint32_t i = 0;
  while (budget != 0 && live != 0) {
    szelvot *s = &apt->pt_zelvoaggpt[i].pt_zelvoaggmem;
    if (live & (1u << i)) {
      if (!(s->flags_szelvot & SZELVOT_READ)) {
        live &= ~(1u << i);
      } else {
        szelvo_rcv_batch(zelvo_osctx(ctx), static_cast<uint32_t>(budget < 64 ? budget : 64));
        take(s);
        ctx->conn_zelvoctx.swapped_zelvoctx = 0;
        budget--;
      }
    }
    i = (i + 1) % n;
  }
  szelvo_rcv_batch(zelvo_osctx(ctx), 0);
}

// A receive may be taken before its datagram is seen only when every
// receive of the port fits one fragment of each of its accept handles.
bool pretake(const zelvoctx *ctx, const zelvot *pt) {
  if (pt->flags_zelvot & ZELVO_PT_RDMA_RBUF) return false;
  return zelvo_rds_on(ctx) || pt->msgsz_zelvot <= pt->min_frag_sz_ach;
}

// The marked region indexes of one call.
struct marks {
  std::array<uint64_t, ZELVO_MAX_RGNS / 64> bits;  // cleared by the first mark
  uint32_t lo = ZELVO_MAX_RGNS;
  uint32_t hi = 0;
  bool any = false;
  void mark(uint32_t idx) {
    if (idx >= ZELVO_MAX_RGNS) return;
    if (!any) bits.fill(0);
    any = true;
    bits[idx / 64] |= uint64_t{1} << (idx % 64);
    if (idx < lo) lo = idx;
    if (idx > hi) hi = idx;
  }
  bool has(uint32_t idx) const { return (bits[idx / 64] >> (idx % 64)) & 1u; }
};

}  // namespace

void zelvorusr(zelvoctx *ctx) {
  szelvoq *h = &ctx->conn_zelvoctx.ports_zelvoctx;
  if (szelvoq_isempty(h)) return;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    zelvot *pt = zelvo_port_of(q);
    drain(ctx, &pt->apt_zelvot, [&](szelvot *s) {
      zelvorqh *rqh = pretake(ctx, pt) ? zelvo_take_recvrqh(ctx, pt) : nullptr;
      zelvo_trace(ctx, ZELVO_TRC_RCV, 3, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVORUSR: RCVFRAG pt:%p spt: %p rqh: %p\n",
                  static_cast<void *>(pt), static_cast<void *>(s), static_cast<void *>(rqh));
      zelvo_recv_next_fragment(ctx, pt, nullptr, s, rqh);
    });
    if (!zelvo_rds_on(ctx)) zelvopstprcrcv1(ctx, pt);
  }
}

void zelvorrgn(zelvoctx *ctx) {
  zelvorgnstate &rs = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  marks m;
  if (rs.rgnpts_zelvorgnstate != nullptr) {
    for (uint32_t p = 0; p < rs.nports_zelvorgnstate && p < ZELVO_RGN_MAXPORTS; p++) {
      zelvorgnport *rp = rs.rgnpts_zelvorgnstate[p];
      if (rp == nullptr) continue;
      drain(ctx, &rp->pt_zelvorgnport, [&](szelvot *s) {
        zelvorgn *slot = nullptr;
        zelvo_recv_next_fragment(ctx, nullptr, &slot, s, nullptr);
        if (slot != nullptr) m.mark(slot->idx_zelvorgn);
      });
    }
  }
  szelvoq *rl = &rs.rgnq_zelvorgnstate;
  if (rs.nrgns_zelvorgnstate > rs.nshrgns_zelvorgnstate && !szelvoq_isempty(rl)) {
    for (szelvoq *q = rl->next_szelvoq; q != rl; q = q->next_szelvoq) {
      zelvorgn *rgn = zelvo_rgn_of(q);
      if (!(rgn->flags_zelvorgn & ZELVO_RGN_OWNPORT)) continue;
      drain(ctx, &rgn->port_zelvorgn.pt_zelvorgnport, [&](szelvot *s) {
        zelvorgn *slot = rgn;
        zelvo_recv_next_fragment(ctx, nullptr, &slot, s, nullptr);
        if (slot != nullptr) m.mark(slot->idx_zelvorgn);
      });
    }
  }
  // In-order completions of the update handles that received data.
  for (uint32_t idx = m.lo; m.any && idx <= m.hi; idx++) {
    if (!m.has(idx)) continue;
    zelvorgn *rgn = (rs.mapped_rgns_zelvorgnstate != nullptr && idx < rs.nslots_zelvorgnstate)
                        ? rs.mapped_rgns_zelvorgnstate[idx]
                        : nullptr;
    ZELVO_ASSERTX(ctx, "zelvorrgn: rgn", rgn != nullptr, "rgn");
    szelvoq *aq = &rgn->ackq_zelvorgn;
    if (szelvoq_isempty(aq)) continue;
    for (szelvoq *q = aq->next_szelvoq; q != aq; q = q->next_szelvoq) {
      zelvomupdh *muh = zelvo_mupdh_of_ackq(q);
      if (zelvoswin *w = zelvo_mupdh_window(muh)) zelvo_window_completions(ctx, w, muh);
    }
  }
  // One acknowledgement per update handle and call, also in a call where
  // nothing landed: a retransmission of what landed before queues its
  // handle without marking its region.
  if (szelvoq_isempty(rl)) return;
  for (szelvoq *q = rl->next_szelvoq; q != rl; q = q->next_szelvoq) {
    szelvoq *aq = &zelvo_rgn_of(q)->ackq_zelvorgn;
    while (!szelvoq_isempty(aq)) {
      szelvoq *e = aq->next_szelvoq;
      zelvo_mupdh_send_ack(ctx, zelvo_mupdh_of_ackq(e));
      szelvoq_remove(e);
    }
  }
}
