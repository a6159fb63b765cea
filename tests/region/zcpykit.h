// Test kit of the zero-copy pass: a context with a user port that
// accepted a scripted connector, requests laid out as the RDMA issuers
// leave them (in flight, on their handle's or the context's pending list),
// completions reported through the completion callback, and a view of the
// completion list. The requests live in the kit, which unlinks them before
// the context goes.
#pragma once

#include <vector>

#include "../conn/acceptkit.h"
#include "core/copy_handles.h"
#include "region/entry.h"
#include "core/stats_ctx.h"
#include "region/rdma.h"
#include "region/zcpy.h"
#include "transfer/recv.h"

namespace zcpykit {

using namespace acptkit;

constexpr uint32_t kDefault = 0x3005824;
constexpr uint32_t kInflight = ZELVO_ZF_ISSUED | ZELVO_ZF_DUE;

struct Bed {
  Ctx c;
  UserPort up{c.ctx};
  Peer p;
  zelvoach *h = nullptr;
  zelvomcph m{};
  zelvorqh r[6]{};
  Bed() {
    ConFields f;
    f.fseqno = 10;
    if (send_connect(c, p, f).kind() != ZELVOMADM_APT || up.handles().size() != 1) return;
    h = up.handles()[0];
    szelvoq_init(&m.zcpyq_zelvomcph);
    szelvoq_init(&m.pzcpylink_zelvomcph);
  }
  ~Bed() {
    // The requests live on this frame: nothing may keep links into them.
    szelvoq_init(&c.ctx->xfer_zelvoctx.complq_zelvoctx);
    if (h != nullptr && (h->flags_zelvoach & ZELVOACH_ONZCPYQ)) {
      szelvoq_remove(&h->pzcpylink_zelvoach);
      h->flags_zelvoach &= static_cast<uint8_t>(~ZELVOACH_ONZCPYQ);
    }
    if (h != nullptr) szelvoq_init(&h->zcpyq_zelvoach);
    szelvoq_init(zelvo_ptq(&up.pt->rcvq_zelvot));
    szelvoq_init(zelvo_ptq(&up.pt->emptyq_zelvot));
    if (m.flags_zelvomcph & ZELVOMCPH_ON_PZCPY_LIST) szelvoq_remove(&m.pzcpylink_zelvomcph);
    szelvoq_init(zelvo_ptq(&c.ctx->rgn_zelvoctx.pzcpy_mcpyq_zelvoctx));
  }
  void inflight(zelvorqh &q) {
    zelvozreq &z = q.zb_zelvorqh.zreq_zelvozblk;
    z.tag_zelvozreq = ZELVO_ZREQ_TAG;
    z.state_zelvozreq = ZELVO_ZREQ_INFLIGHT;
    szelvoq_init(&z.link_zelvozreq);
  }
  // An RPC receive pulling zlen bytes, with ulen bytes that came by copy.
  zelvorqh *rcv(int i, uint32_t ulen, uint32_t zlen, uint32_t flags = kInflight) {
    zelvorqh &q = r[i];
    posted(&q, up.pt);
    q.flags_zelvorqh = ZELVORQH_RPC;
    q.bphandle_zelvorqh = h;
    q.seg_zelvorqh.slot_zelvosegfmt[ZELVOSEGSLOT_USR].asize_zelvosegslot = ulen;
    q.seg_zelvorqh.zcpylen_zelvosegfmt = zlen;
    on_zcopy_list(c.ctx, h, &q, flags);
    if (flags & ZELVO_ZF_DUE) inflight(q);
    return &q;
  }
  // An RPC copy of ulen bytes pushed on the handle m.
  zelvorqh *rpc_copy(int i, uint32_t ulen) {
    zelvorqh &q = r[i];
    posted(&q, up.pt, zelvorqtypMCPY);
    q.flags_zelvorqh = ZELVORQH_RPC;
    q.mcph_zelvorqh = &m;
    q.mcpy_flags_zelvorqh = kInflight;
    q.seg_zelvorqh.ulen_zelvosegfmt = ulen;
    q.seg_zelvorqh.zcpylen_zelvosegfmt = ulen;
    szelvoq_push_tail(&m.zcpyq_zelvomcph, &q.links_zelvorqh);
    if (!(m.flags_zelvomcph & ZELVOMCPH_ON_PZCPY_LIST)) {
      szelvoq_push_tail(zelvo_ptq(&c.ctx->rgn_zelvoctx.pzcpy_mcphq_zelvoctx), &m.pzcpylink_zelvomcph);
      m.flags_zelvomcph |= ZELVOMCPH_ON_PZCPY_LIST;
    }
    inflight(q);
    return &q;
  }
  // A plain copy of ulen bytes pushed without a handle.
  zelvorqh *plain_copy(int i, uint32_t ulen) {
    zelvorqh &q = r[i];
    posted(&q, up.pt, zelvorqtypMCPY);
    q.mcpy_flags_zelvorqh = kInflight;
    q.seg_zelvorqh.ulen_zelvosegfmt = ulen;
    q.seg_zelvorqh.zcpylen_zelvosegfmt = ulen;
    szelvoq_push_tail(zelvo_ptq(&c.ctx->rgn_zelvoctx.pzcpy_mcpyq_zelvoctx), &q.links_zelvorqh);
    inflight(q);
    return &q;
  }
  void report(zelvorqh *q, uint32_t state) {
    zelvo_rdma_done(c.ctx, nullptr, reinterpret_cast<uintptr_t>(&q->zb_zelvorqh.zreq_zelvozblk),
                    state, 0);
  }
  std::vector<zelvorqh *> done() {
    std::vector<zelvorqh *> v;
    szelvoq *l = &c.ctx->xfer_zelvoctx.complq_zelvoctx;
    for (szelvoq *q = l->next_szelvoq; q != l; q = q->next_szelvoq) v.push_back(zelvo_rqh_of(q));
    return v;
  }
  zelvomstat &ms() { return *zelvo_rdma_mstat(c.ctx); }
};

// An RPC port of the context whose receives carry DDP buffers, posted
// with the library's receive post.
struct Port : Bed {
  uint8_t ddp[4][256]{};
  Port() { up.pt->flags_zelvot |= ZELVORPC; }
  // Posts receive i, with DDP buffer i (or empty), and value cv.
  int post(int i, bool empty, uint64_t cv) {
    zelvoext e{};
    e.kind_zelvoext = ZELVO_EXT_RCV;
    e.ptr_zelvoext = reinterpret_cast<void *>(static_cast<uintptr_t>(cv));
    return zelvoivrcv(c.ctx, up.pt, 0, nullptr, 0, &r[i], &e, nullptr, empty ? nullptr : ddp[i],
                      empty ? 0 : sizeof ddp[i], empty ? ZELVO_RCV_EMPTY : 0);
  }
  // Posted receive i becomes a pending zero-copy receive of the handle.
  void pend(int i) {
    zelvorqh &q = r[i];
    szelvoq_remove(&q.links_zelvorqh);
    if (q.rcv_flags_zelvorqh & ZELVO_RQH_RCV_EMPTY_RQH) {
      up.pt->nempty_zelvot--;
    } else {
      up.pt->free_rbufs_zelvot--;
      up.stats.free_rbufs_zelvopstat--;
    }
    q.bphandle_zelvorqh = h;
    on_zcopy_list(c.ctx, h, &q, ZELVO_ZF_ISSUED);
  }
  void *ddp_of(int i) { return r[i].seg_zelvorqh.ddp_zelvosegfmt; }
  uint64_t cval(int i) { return r[i].rqs_zelvorqh.cval_zelvorqs; }
  bool empty(int i) { return (r[i].rcv_flags_zelvorqh & ZELVO_RQH_RCV_EMPTY_RQH) != 0; }
  uint32_t need_ddp() { return up.pt->required_ddp_buffers_zelvot; }
  uint32_t need_empty() { return up.pt->required_empty_buffers_zelvot; }
};

}  // namespace zcpykit
