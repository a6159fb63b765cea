// Test kit of the port and wait tests: ports in client memory made through
// the exported calls on a context of the connect kit, and receive requests
// laid into a port's queues as the receive path lays them.
#pragma once

#include <memory>
#include <vector>

#include "connect_kit.h"
#include "core/port_rec.h"
#include "core/stats_port.h"
#include "core/lookup.h"
#include "transfer/complete.h"

namespace portkit {

struct Port {
  std::unique_ptr<zelvot> pt{new zelvot{}};
  zelvoid id{};
  zelvopstat stats{};
  zelvoid swapped{};
  zelvoextpini pext{};
  zelvoext ext{};
  zelvooserr err{};

  // With a statistics record (and a buffer for the other-order id) through
  // a kind-14 extension; otherwise the default extension.
  int make(zelvoctx *ctx, bool with_ext = false, uint32_t extflags = 0, uint32_t flags = 0) {
    if (!with_ext) return zelvopini(&err, ctx, pt.get(), &id, nullptr, nullptr, flags);
    pext.version_zelvoextpini = 1;
    pext.word_zelvoextpini = extflags;
    pext.ptr_zelvoextpini[0] = &stats;
    pext.ptr_zelvoextpini[1] = &swapped;
    ext.kind_zelvoext = ZELVO_EXT_PINI;
    ext.ptr_zelvoext = &pext;
    return zelvopini(&err, ctx, pt.get(), &id, nullptr, &ext, flags);
  }
  int remove(zelvoctx *ctx) { return zelvopdel(&err, ctx, pt.get(), nullptr, 0); }
  zelvot *operator->() { return pt.get(); }
};

// A request of a kind, in progress, on no list.
inline void make_rqh(zelvorqh *r, uint32_t type, zelvot *port = nullptr) {
  *r = zelvorqh{};
  r->type_zelvorqh = type;
  r->rqs_zelvorqh.type_zelvorqs = type;
  r->port_zelvorqh = port;
  r->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
  szelvoq_init(&r->links_zelvorqh);
}

// A receive posted on the port's pending queue (or its empty queue).
inline void post_rcv(zelvorqh *r, zelvot *pt, bool empty = false) {
  make_rqh(r, zelvorqtypRCV, pt);
  szelvoq_push_tail(empty ? &pt->emptyq_zelvot : &pt->rcvq_zelvot, &r->links_zelvorqh);
  pt->nreqs_zelvot++;
  if (empty)
    pt->nempty_zelvot++;
  else
    pt->free_rbufs_zelvot++;
}

// A receive of the port that completed with status st.
inline void complete_rcv(zelvoctx *ctx, zelvorqh *r, zelvot *pt, uint32_t st = ZELVO_SUCC) {
  make_rqh(r, zelvorqtypRCV, pt);
  pt->nreqs_zelvot++;
  zelvorqhcomplete(ctx, r, st, 0, 0);
}

inline size_t complq_len(zelvoctx *ctx) {
  szelvoq *h = &ctx->xfer_zelvoctx.complq_zelvoctx;
  size_t n = 0;
  if (szelvoq_isempty(h)) return 0;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) ++n;
  return n;
}

}  // namespace portkit
