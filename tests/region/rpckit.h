// Test kit of the RPC tests: a context on a virtual clock with an RPC
// connection to a scripted peer (a plain UDP socket that reads the request
// messages the library sends), a region in client memory for the replies,
// and views of the RPC records and the region diagnostics block.
#pragma once

#include "../conn/cnclkit.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/region.h"
#include "core/rpc.h"

namespace rpckit {

using cnclkit::Cnh;
using cnclkit::Ctx;
using cnclkit::Peer;
using cnclkit::Rqh;

inline constexpr size_t kHdrs = 76 + 28;
inline constexpr uint32_t kPeerPid = 4242;
inline constexpr uint32_t kPeerAdmno = 77;

// A region record and the client memory it is mapped over.
struct Region {
  std::unique_ptr<zelvorgn> r{new zelvorgn{}};
  std::vector<uint8_t> mem = std::vector<uint8_t>(1 << 16, 0);
  zelvorgn *get() { return r.get(); }
  zelvorgn *operator->() { return r.get(); }
  uint8_t *at(size_t off) { return mem.data() + off; }
  int map(Ctx &k) {
    uint64_t b = reinterpret_cast<uintptr_t>(mem.data());
    return zelvommap(&k.err, k.ctx, r.get(), &b, mem.size(), 0);
  }
};

// A context with an open RPC connection to the scripted peer.
// The context is declared last so that it is deleted first, while the
// connection handle and request it still holds are alive.
struct Link {
  Peer peer;
  Cnh c;
  Rqh con;
  Ctx k;
  zelvoid pid{};
  bool ok = false;
  explicit Link(bool create = true) {
    if (create) ok = setup();
  }
  bool setup() {
    if (k.create() != 1) return false;
    pid = peer.portid(k.ctx, kPeerPid, kPeerAdmno, true);
    return !cnclkit::connect_e2e(k, c, con, peer, pid, ZELVORPC).empty();
  }
  // A second connection to the same peer.
  bool connect(Cnh &c2, Rqh &r2, uint32_t aconno) {
    return !cnclkit::connect_e2e(k, c2, r2, peer, pid, ZELVORPC, aconno).empty();
  }
  zelvorpcdiag &diag() { return k.ctx->rgn_zelvoctx.rpcd_zelvoctx; }
  // An RPC of one message buffer with its reply buffer at off in rgn.
  int rpc(Cnh &cc, Region &rgn, Rqh &r, const zelvosegv *msg, size_t off = 0,
          uint64_t wlen = 4096, uint32_t nbufs = 1) {
    return zelvovrpc(k.ctx, cc.h, nbufs, msg, nullptr, nullptr, 0, rgn.get(), rgn.at(off), wlen,
                     nullptr, 0, r.get(), 0);
  }
  // Data datagrams the peer has now (admin datagrams are skipped).
  std::vector<std::vector<uint8_t>> data() {
    std::vector<std::vector<uint8_t>> out;
    for (auto &d : peer.drain())
      if (d.size() > kHdrs && d[76] == ZELVO_FTYPE_DATA) out.push_back(std::move(d));
    return out;
  }
  // Waits of no time (the virtual clock stands still).
  void pump(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
      zelvorqh *got = nullptr;
      zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0);
      if (got != nullptr) handed.push_back(got);
    }
  }
  std::vector<zelvorqh *> handed;
};

// The start most RPC tests share, in a private namespace: a region w
// mapped in a context with an RPC connection (Link l), and a request r for
// the RPC; body(w, r, l) runs once that is in place. The region and the
// request are declared before the link, so they outlive the context.
template <class F>
void with_mapped_link(F &&body) {
  ZT_NETNS({}, [&] {
    Region w;
    Rqh r;
    Link l;
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(w.map(l.k), 1);
    body(w, r, l);
  });
}

// A request of one small message buffer.
inline const char kRpcMsg[] = "rpc";
inline zelvosegv g_rpcmsg[1] = {{const_cast<char *>(kRpcMsg), sizeof kRpcMsg}};

inline zelvorpc *record(Rqh &r) { return static_cast<zelvorpc *>(r->rpc_zelvorqh); }
inline size_t nfree(Ctx &k) {
  size_t n = 0;
  szelvoq *h = &k.ctx->rgn_zelvoctx.rpcfree_zelvoctx;
  if (szelvoq_isempty(h)) return 0;
  for (szelvoq *q = h->next_szelvoq; q != h && n < 1000; q = q->next_szelvoq) ++n;
  return n;
}
inline size_t nrpcs(Cnh &c) {
  size_t n = 0;
  szelvoq *h = &c->rpcq_zelvocnh;
  if (szelvoq_isempty(h)) return 0;
  for (szelvoq *q = h->next_szelvoq; q != h && n < 1000; q = q->next_szelvoq) ++n;
  return n;
}
inline std::string op(Rqh &r) { return r->err_zelvorqh.op_zelvooserr; }
inline std::string loc(Rqh &r) { return r->err_zelvorqh.loc_zelvooserr; }

}  // namespace rpckit
