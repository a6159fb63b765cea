// Test kit of an RPC between two processes on the RDS stand-in: the server
// with an RPC port and one posted receive (optionally paired with a DDP
// buffer) that answers with an RPC memory copy, the client with an RPC
// connection to it and a zeroed 1 MiB region for its read and reply
// buffers, the wait step both use and the stand-in's status injection.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "../conn/connect_kit.h"
#include "../rdsstub/rdskit.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/stats_ctx.h"
#include "zelvords.h"

namespace rdsrpc {

inline constexpr int kRounds = 3000;  // waits of at most 10 ms, a 2 ms pause when idle

inline constexpr auto step = connkit::wait_step;

// The stand-in completes its next RDMA transfer with status; 0 when set.
inline int force_status(int32_t status) { return rdskit::lib().force_status(status, 1); }

inline connkit::CtxOpts rds_opts() {
  connkit::CtxOpts o;
  o.rds = true;
  return o;
}

// The server side. The context is declared last so that it goes first,
// while the port and the requests it still holds are alive.
struct Server {
  std::unique_ptr<zelvot> pt{new zelvot{}};
  std::unique_ptr<zelvorqh> rcv{new zelvorqh{}};
  std::unique_ptr<zelvorqh> cp{new zelvorqh{}};
  zelvobid bid{};   // the request's reply buffer
  uint32_t ask = 0;  // the request's message
  zelvosegv v{&ask, sizeof ask};
  zelvoid id{};
  connkit::Ctx c{rds_opts()};

  // The RPC port with its receive posted: 0, or 40 (no context), 41, 42.
  int open(uint8_t *ddp = nullptr, uint32_t ddplen = 0) {
    if (!c.made) return 40;
    if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
    if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v, rcv.get(), &bid, ddp, ddplen, 0) != 1) return 42;
    return 0;
  }
  // The port's id to the client.
  bool tell(int out) { return write(out, &id, sizeof id) == static_cast<ssize_t>(sizeof id); }
  // Waits until want is handed back, or until the client is done.
  bool wait_for(int in, zelvorqh *want) {
    bool got = false;
    for (int i = 0; i < kRounds && !got && !zt_readable(in); i++) got = step(c) == want;
    return got;
  }
  int copy_reply(std::vector<uint8_t> &reply) {
    return zelvorpc_mcpy(c.ctx, &bid, cp.get(), reply.data(), reply.size(), nullptr, 0, 0);
  }
  // Runs until the client is done; then neither the receive nor the copy
  // is handed back again.
  bool once(int in) {
    for (int i = 0; i < 500 && !zt_readable(in); i++) step(c);
    for (int i = 0; i < 20; i++) {
      zelvorqh *r = step(c);
      if (r == cp.get() || r == rcv.get()) return false;
    }
    return true;
  }
  void close() { zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0); }
};

// The client side, its connection with the handle an RDS handle has.
struct Client {
  connkit::Conn k;
  std::unique_ptr<zelvorgn> rgn{new zelvorgn{}};
  std::unique_ptr<zelvorqh> r{new zelvorqh{}};
  connkit::Ctx c{rds_opts()};
  uint8_t *mem = nullptr;  // the region's memory, 1 MiB

  // Maps the region, reads the server's port id from in and connects:
  // 0, or 60 (no context), 61 .. 64.
  int open(int in) {
    if (!c.made) return 60;
    k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
    uint64_t base = 0;
    if (zelvommap(&c.err, c.ctx, rgn.get(), &base, 1 << 20, 0) != 1) return 61;
    // The library's region memory comes uncleared: zero it, so that the
    // bytes around a reply show any write past its buffer.
    std::memset(reinterpret_cast<void *>(base), 0, 1 << 20);
    mem = reinterpret_cast<uint8_t *>(base);
    zelvoid peer{};
    if (!zt_read_full(in, &peer, sizeof peer, 5000)) return 62;
    if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) {
      std::fprintf(stderr, "connect: %s %s %s\n", k.rqh.err_zelvorqh.op_zelvooserr,
                   k.rqh.err_zelvorqh.loc_zelvooserr, k.rqh.err_zelvorqh.oi_zelvooserr);
      return 63;
    }
    bool open = false;
    for (int i = 0; i < kRounds && !open; i++) open = step(c) == &k.rqh;
    if (!open || k.status() != ZELVO_SUCC) return 64;
    return 0;
  }
  // An RPC of the message a, its read buffer at roff (none when rlen is 0)
  // and its reply buffer at woff in the region.
  int rpc(uint32_t &a, size_t roff, uint32_t rlen, size_t woff, uint32_t wlen) {
    zelvosegv v{&a, sizeof a};
    return zelvovrpc(c.ctx, k.cnh, 1, &v, rlen != 0 ? rgn.get() : nullptr,
                     rlen != 0 ? mem + roff : nullptr, rlen, rgn.get(), mem + woff, wlen, nullptr, 0,
                     r.get(), 0);
  }
  bool done() {
    bool got = false;
    for (int i = 0; i < kRounds && !got; i++) got = step(c) == r.get();
    return got;
  }
  // The RPC succeeded with a reply of len bytes (else what it got is told).
  bool replied(uint64_t len) const {
    const zelvorqs &s = r->rqs_zelvorqh;
    if (s.zelvorqsstatus == ZELVO_SUCC && s.len_zelvorqs == len) return true;
    std::fprintf(stderr, "rpc: status %u sub %u len %llu\n", s.zelvorqsstatus, s.subcode_zelvorqs,
                 static_cast<unsigned long long>(s.len_zelvorqs));
    return false;
  }
  // The len bytes at off are pat(i), the bytes either side untouched.
  template <class Pat>
  bool landed(size_t off, uint32_t len, Pat pat) const {
    for (size_t i = 0; i < len; i++)
      if (mem[off + i] != pat(i)) return false;
    return mem[off - 1] == 0 && mem[off + len] == 0;
  }
  // The RPC is not handed back a second time.
  bool once() {
    for (int i = 0; i < 20; i++)
      if (step(c) == r.get()) return false;
    return true;
  }
  void close() {
    zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
    zelvounmap(&c.err, c.ctx, rgn.get(), 0);
  }
  bool keys_freed() const {
    const zelvomstat *m = c.ctx->mstat_zelvoctx;
    return m == nullptr || m->rdma_keys_alloced_zelvomstat == 0;
  }
};

// A client that runs body(cl) and then tells the server it is done,
// whatever the outcome: body's code, or bye_rc when the telling fails.
template <class F>
int as_client(int out, int bye_rc, F &&body) {
  Client cl;
  int rc = body(cl);
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) rc = bye_rc;
  return rc;
}

// The two sides in a private namespace (killed after bound_ms), the
// server in the child.
template <class S, class C>
void run_pair(S &&server, C &&client, int bound_ms = zt_netns_opts{}.timeout_ms) {
  zt_netns_opts net;
  net.timeout_ms = bound_ms;
  ZT_NETNS(net, [&] {
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair(server, client, 60000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace rdsrpc
