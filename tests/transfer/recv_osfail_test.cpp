// A failed OS receive of a data datagram on an RPC port, two processes in
// one private namespace. The server's RPC port has one RPC receive posted;
// the fault library fails the read of the client's request with EIO. The
// receive ends once, failed with sub-code 1, handed out by the wait like
// any completion (the common completion takes RPC-port receives only as
// cancelled, so this must not go through it), counted failed once on the
// port. The request's datagram was not consumed: a receive posted next
// takes it, the server answers, and the client's RPC and a following one
// on the same connection come back byte-exact.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/stats_port.h"

namespace {

using namespace connkit;

constexpr int kRounds = 4000;  // waits of at most 10 ms, a 2 ms pause when idle
constexpr uint64_t kRgnSize = 1u << 20;
constexpr uint32_t kRpcs = 2;
constexpr uint32_t kSizes[kRpcs] = {3000, 20000};

constexpr auto step = wait_step;
bool readable(int fd) { return zt_readable(fd); }
uint8_t pat(uint32_t seed, size_t i) { return static_cast<uint8_t>(i * 29 + seed * 11 + (i >> 8)); }

struct Ask {
  uint32_t size;
  uint32_t seed;
};

struct Rcv {
  zelvorqh rqh{};
  zelvobid bid{};
  Ask ask{};
  zelvosegv v{&ask, sizeof ask};
};

// The server: the first receive is failed by the OS error; each request
// is then answered with an RPC memory copy into its write bid.
int server(int out, int in) {
  CtxOpts o;
  o.faults = "seed=1";
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::unique_ptr<Rcv> first(new Rcv), next(new Rcv);
  zelvorqh cp{};
  // The port's own statistics record (without one it counts into the
  // context's default record).
  zelvopstat stats{};
  zelvoextpini pext{};
  pext.version_zelvoextpini = 1;
  pext.ptr_zelvoextpini[0] = &stats;
  zelvoext ext{};
  ext.kind_zelvoext = ZELVO_EXT_PINI;
  ext.ptr_zelvoext = &pext;
  Ctx c(o);
  if (!c.made || c.faultlib == nullptr) return 40;
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, &ext, ZELVORPC) != 1) return 41;
  if (pt->stats_zelvot != &stats) return 41;
  if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &first->v, &first->rqh, &first->bid, nullptr, 0, 0) != 1)
    return 42;
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 43;

  // Until the client's connection is open, then a few quiet rounds: the
  // next read of the context is the one of the client's request.
  char cmd = 0;
  for (int i = 0; i < kRounds && !readable(in); i++) step(c);
  if (!zt_read_full(in, &cmd, 1, 5000) || cmd != 'C') return 44;
  for (int i = 0; i < 30; i++) step(c);
  auto configure =
      reinterpret_cast<zelvofault_configure_fn>(dlsym(c.faultlib, "zelvofault_configure"));
  if (configure == nullptr || configure("seed=1;fail:call=recvmsg,errno=EIO,nth=1") != 0) return 45;
  if (write(out, "G", 1) != 1) return 46;

  // The failed receive is handed out once: FAIL, sub-code 1, nothing read.
  bool got = false;
  for (int i = 0; i < kRounds && !got && !readable(in); i++) got = step(c) == &first->rqh;
  const zelvorqs &s = first->rqh.rqs_zelvorqh;
  if (!got || s.zelvorqsstatus != ZELVO_FAIL || s.subcode_zelvorqs != 1 || s.len_zelvorqs != 0) {
    std::fprintf(stderr, "failed receive: got %d status %u sub %u len %llu\n", got ? 1 : 0,
                 s.zelvorqsstatus, s.subcode_zelvorqs, static_cast<unsigned long long>(s.len_zelvorqs));
    return 47;
  }
  if (c.counts().rule_hits[0] != 1) return 48;  // the one read failed, once
  // Counted once: failed, and no longer a posted receive.
  if (stats.fail_zelvopstat != 1 || stats.rbufs_zelvopstat != 0 || stats.tot_rcvs_zelvopstat != 1) {
    std::fprintf(stderr, "port: fail %llu rbufs %llu\n",
                 static_cast<unsigned long long>(stats.fail_zelvopstat),
                 static_cast<unsigned long long>(stats.rbufs_zelvopstat));
    return 49;
  }

  // Each request, the one whose read failed first, is answered.
  std::vector<uint8_t> reply;
  uint32_t served = 0;
  int firsts = 0;
  if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &next->v, &next->rqh, &next->bid, nullptr, 0, 0) != 1)
    return 50;
  for (int i = 0; i < 3 * kRounds && !readable(in); i++) {
    zelvorqh *r = step(c);
    if (r == &first->rqh) firsts++;
    if (r != &next->rqh) continue;
    if (next->rqh.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || next->ask.seed != served + 1)
      return 51;
    // One copy at a time: the reply buffer stays alive until it is done.
    for (int k = 0; k < kRounds && cp.rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS; k++)
      if (step(c) == &first->rqh) firsts++;
    reply.resize(next->ask.size);
    for (size_t k = 0; k < reply.size(); k++) reply[k] = pat(next->ask.seed, k);
    if (zelvorpc_mcpy(c.ctx, &next->bid, &cp, reply.data(), reply.size(), nullptr, 0, ZELVOUNRM) != 1)
      return 52;
    served++;
    if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &next->v, &next->rqh, &next->bid, nullptr, 0, 0) != 1)
      return 53;
  }
  for (int k = 0; k < kRounds && cp.rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS; k++) step(c);
  if (served != kRpcs || firsts != 0) {
    std::fprintf(stderr, "served %u, failed receive handed out again %d\n", served, firsts);
    return 54;
  }
  // One receive is still posted; the failure was counted once.
  if (stats.fail_zelvopstat != 1 || stats.rbufs_zelvopstat != 1) {
    std::fprintf(stderr, "port at end: fail %llu rbufs %llu\n",
                 static_cast<unsigned long long>(stats.fail_zelvopstat),
                 static_cast<unsigned long long>(stats.rbufs_zelvopstat));
    return 55;
  }
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

// The client: connected, it lets the server arm the fault, then sends its
// RPCs one at a time and checks each reply.
int client_rpcs(int out, int in) {
  Conn k;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  Ctx c;
  if (!c.made) return 60;
  uint64_t base = 0;
  if (zelvommap(&c.err, c.ctx, rgn.get(), &base, kRgnSize, 0) != 1) return 61;
  zelvoid peer{};
  if (!zt_read_full(in, &peer, sizeof peer, 5000)) return 62;
  if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) return 63;
  bool open = false;
  for (int i = 0; i < kRounds && !open; i++) open = step(c) == &k.rqh;
  if (!open || k.status() != ZELVO_SUCC) return 64;
  if (write(out, "C", 1) != 1) return 65;
  char go = 0;
  for (int i = 0; i < kRounds && !readable(in); i++) step(c);
  if (!zt_read_full(in, &go, 1, 5000) || go != 'G') return 66;
  auto *mem = reinterpret_cast<uint8_t *>(base);
  for (uint32_t n = 0; n < kRpcs; n++) {
    const uint32_t size = kSizes[n];
    const size_t off = 4096 + n * 64;
    std::memset(mem, 0, kRgnSize);
    Ask a{size, n + 1};
    zelvosegv v{&a, sizeof a};
    zelvorqh r{};
    if (zelvovrpc(c.ctx, k.cnh, 1, &v, nullptr, nullptr, 0, rgn.get(), mem + off, size, nullptr, 0,
                  &r, 0) != 1)
      return 67;
    bool done = false;
    for (int i = 0; i < 3 * kRounds && !done; i++) done = step(c) == &r;
    if (!done) return 68;
    const zelvorqs &s = r.rqs_zelvorqh;
    if (s.zelvorqsstatus != ZELVO_SUCC || s.len_zelvorqs != size) {
      std::fprintf(stderr, "rpc %u: status %u sub %u len %llu\n", n, s.zelvorqsstatus,
                   s.subcode_zelvorqs, static_cast<unsigned long long>(s.len_zelvorqs));
      return 69;
    }
    for (size_t i = 0; i < size; i++)
      if (mem[off + i] != pat(n + 1, i)) return 70;
    if (mem[off - 1] != 0 || mem[off + size] != 0) return 71;
    for (int i = 0; i < 20; i++)
      if (step(c) == &r) return 72;
  }
  zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
  zelvounmap(&c.err, c.ctx, rgn.get(), 0);
  return 0;
}

int client(int out, int in) {
  int rc = client_rpcs(out, in);
  if (write(out, "B", 1) != 1 && rc == 0) rc = 73;
  return rc;
}

// The OS error on the read of an RPC request ends the posted RPC receive
// once with FAIL sub-code 1 (the process goes on), and the request itself
// and a following RPC on the same connection are then served byte-exact.
TEST(RecvOsFail, FailedReadEndsRpcReceiveOnceAndPortStaysUsable) {
  ZT_NETNS({}, [&] {
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair(server, client, 90000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace
