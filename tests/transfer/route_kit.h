// Test kit of the receive-routing tests: a context in a private namespace
// with an accept-handle table holding test accept handles, a port, and a
// plain UDP socket that sends datagrams built byte for byte to the
// context's first socket, which the routing reads as a user-port socket.
#pragma once

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "recvkit.h"
#include "zt_udppeer.h"
#include "core/stats_port.h"
#include "transfer/frag_recv.h"

namespace routekit {

using namespace recvkit;

constexpr uint32_t kPeerAdmno = 0x0badcafe;
constexpr uint32_t kPeerSconno = 0x777;

// The bytes of one datagram: both headers and the data. GCC 12 misjudges
// the size of the vector here when it inlines the copies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
inline std::vector<uint8_t> bytes(Frag x) {
  x.m.etime_zelvomhdr[0] = x.m.btime_zelvomhdr[0];
  x.m.etime_zelvomhdr[1] = x.m.btime_zelvomhdr[1];
  constexpr size_t kHdrs = sizeof x.m + sizeof x.f;
  std::vector<uint8_t> b(kHdrs + x.data.size());
  std::memcpy(b.data(), &x.m, sizeof x.m);
  std::memcpy(b.data() + sizeof x.m, &x.f, sizeof x.f);
  if (!x.data.empty()) std::memcpy(b.data() + kHdrs, x.data.data(), x.data.size());
  return b;
}
#pragma GCC diagnostic pop

struct Env {
  Ctx k;
  Port p;
  std::vector<szelvoq> tbl;
  std::vector<std::unique_ptr<Ach>> achs;
  zt_udp_sock peer;

  explicit Env(const connkit::CtxOpts &o = {}) : k(o), p(k.ctx), tbl(ZELVO_ACHTBL_BUCKETS) {
    for (szelvoq &q : tbl) szelvoq_init(&q);
    k.ctx->conn_zelvoctx.achtbl_zelvoctx = tbl.data();
    inlib(k);
  }
  ~Env() { k.ctx->conn_zelvoctx.achtbl_zelvoctx = nullptr; }

  // An accept handle entered in the table.
  Ach &accept(uint16_t first, uint16_t shift = 3, uint32_t fragsz = 40) {
    achs.push_back(std::make_unique<Ach>(k, p, first, shift, fragsz));
    Ach &h = *achs.back();
    for (szelvoq *q : {&h.a->anhlinks_zelvoach, &h.a->hlinks_zelvoach, &h.a->pzcpylink_zelvoach,
                       &h.a->ackl_zelvoach, &h.a->raml_zelvoach, &h.a->zcpyq_zelvoach,
                       &h.a->pblinks_zelvoach, &h.a->winrq_zelvoach})
      if (q->next_szelvoq == nullptr) szelvoq_init(q);
    szelvoq_push_tail(&tbl[h.w().aconno_zelvoswin % ZELVO_ACHTBL_BUCKETS], &h.a->links_zelvoach);
    return h;
  }
  // The context socket the datagrams go to.
  szelvot *os() { return &k.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot.pt_zelvoaggpt[0].pt_zelvoaggmem; }
  // A fragment addressed to h.
  Frag frag_for(Ach &h, uint32_t fragno, uint32_t total, uint8_t tag = 0) {
    Frag x = frag(h.w().seqnxt_zelvoswin, fragno, total, h.w().fragsz_zelvoswin, tag);
    x.m.acno_zelvomhdr = h.w().aconno_zelvoswin;
    x.m.admno_zelvomhdr = kPeerAdmno;
    x.m.sconno_zelvomhdr = kPeerSconno;
    return x;
  }
  void send(const std::vector<uint8_t> &b) {
    peer.send(b.data(), b.size(), k.admin_ip(), k.admin_port());
  }
  // True while a datagram waits on the context socket.
  bool waiting() {
    uint8_t c;
    return recv(os()->sock_szelvot.fd_sszelvosock, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }
  void route(zelvorqh *pre = nullptr) { zelvo_recv_next_fragment(k.ctx, p.p(), nullptr, os(), pre); }
  uint64_t invl() const { return p.stats.invl_msgs_zelvopstat; }
};

}  // namespace routekit
