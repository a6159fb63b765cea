// RPC memory copies end to end, two processes in one private namespace: a
// client with an RPC connection to a server's RPC port sends RPCs whose
// reply buffers lie in the client's region; the server receives each
// request with its write bid and answers with an RPC memory copy into that
// buffer. Each reply lands byte-exact and completes its RPC exactly once;
// the server's copy completes once, acknowledged. With the fault library
// on the server's sockets its copy fragments and connect datagrams are
// dropped, duplicated and reordered: the copies are retransmitted and the
// counters show it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/stats_ctx.h"

namespace {

using namespace connkit;

constexpr int kRounds = 4000;   // waits of at most 10 ms, a 2 ms pause when idle
constexpr uint32_t kRcvs = 4;
constexpr uint64_t kRgnSize = 4u << 20;

bool read_full(int fd, void *buf, size_t n, int ms) {
  auto *p = static_cast<char *>(buf);
  size_t got = 0;
  for (int tries = 0; got < n && tries < 400; tries++) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, ms) != 1) continue;
    const ssize_t r = read(fd, p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return got == n;
}
constexpr auto step = wait_step;
bool readable(int fd) { return zt_readable(fd); }
uint8_t pat(uint32_t seed, size_t i) { return static_cast<uint8_t>(i * 31 + seed * 7 + (i >> 9)); }

// What the client asks for: the reply's size and its pattern's seed.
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

struct ServerOut {
  uint64_t tfrags = 0, retrans = 0;
  uint32_t copies = 0, bad = 0;
  uint32_t mcph_alloc = 0, mcph_inuse = 0;
};

// The server: an RPC port with posted receives; each request is answered
// with an RPC memory copy of the asked size into the request's write bid.
int server(int out, int in, const char *faults, ServerOut *res) {
  CtxOpts o;
  o.faults = faults;
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::vector<std::unique_ptr<Rcv>> rcvs;
  for (uint32_t i = 0; i < kRcvs; i++) rcvs.emplace_back(new Rcv);
  Ctx c(o);
  if (!c.made) return 40;
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
  for (auto &r : rcvs)
    if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &r->v, &r->rqh, &r->bid, nullptr, 0, 0) != 1)
      return 42;
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 43;
  std::vector<uint8_t> reply;
  zelvorqh cp{};
  for (int i = 0; i < 20 * kRounds && !readable(in); i++) {
    zelvorqh *r = step(c);
    if (r == nullptr) continue;
    if (r == &cp) {
      res->copies++;
      if (cp.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || cp.rqs_zelvorqh.len_zelvorqs != reply.size())
        res->bad++;
      continue;
    }
    Rcv *got = nullptr;
    for (auto &x : rcvs)
      if (r == &x->rqh) got = x.get();
    if (got == nullptr || got->rqh.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 44;
    // One copy at a time: the reply buffer stays alive until it is done.
    for (int k = 0; k < kRounds && cp.rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS; k++)
      if (zelvorqh *x = step(c); x == &cp) res->copies++;
    reply.resize(got->ask.size);
    for (size_t k = 0; k < reply.size(); k++) reply[k] = pat(got->ask.seed, k);
    if (zelvorpc_mcpy(c.ctx, &got->bid, &cp, reply.data(), reply.size(), nullptr, 0, ZELVOUNRM) != 1)
      return 45;
    if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &got->v, &got->rqh, &got->bid, nullptr, 0, 0) != 1)
      return 46;
  }
  for (int k = 0; k < kRounds && cp.rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS; k++)
    if (zelvorqh *x = step(c); x == &cp) res->copies++;
  if (zelvomstat *m = c.ctx->mstat_zelvoctx) {
    res->tfrags = m->rpc_mcpy_tfrags_zelvomstat;
    res->retrans = m->rpc_mcpy_tf_retrans_zelvomstat;
  }
  res->mcph_alloc = c.ctx->rgn_zelvoctx.mcph_alloc_zelvoctx;
  res->mcph_inuse = c.ctx->rgn_zelvoctx.mcph_inuse_zelvoctx;
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

// The client: one RPC per size, each waited for and its reply checked.
// rexmit: the region's count of fragments that reached it sent again.
int client_rpcs(int in, const std::vector<uint32_t> &sizes, uint32_t *ok, uint64_t *rexmit) {
  Conn k;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  Ctx c;
  if (!c.made) return 60;
  uint64_t base = 0;
  if (zelvommap(&c.err, c.ctx, rgn.get(), &base, kRgnSize, 0) != 1) return 61;
  zelvoid peer{};
  if (!read_full(in, &peer, sizeof peer, 5000)) return 62;
  if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) return 63;
  bool open = false;
  for (int i = 0; i < kRounds && !open; i++) open = step(c) == &k.rqh;
  if (!open || k.status() != ZELVO_SUCC) return 64;
  auto *mem = reinterpret_cast<uint8_t *>(base);
  for (uint32_t n = 0; n < sizes.size(); n++) {
    const uint32_t size = sizes[n];
    const size_t off = 4096 + n * 64;
    std::memset(mem, 0, kRgnSize);
    Ask a{size, n + 1};
    zelvosegv v{&a, sizeof a};
    zelvorqh r{};
    if (zelvovrpc(c.ctx, k.cnh, 1, &v, nullptr, nullptr, 0, rgn.get(), mem + off, size, nullptr, 0,
                  &r, 0) != 1)
      return 65;
    bool done = false;
    for (int i = 0; i < 3 * kRounds && !done; i++) done = step(c) == &r;
    if (!done) return 66;
    if (r.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || r.rqs_zelvorqh.len_zelvorqs != size) {
      std::fprintf(stderr, "rpc of %u: status %u sub %u len %llu (%s %s)\n", size,
                   r.rqs_zelvorqh.zelvorqsstatus, r.rqs_zelvorqh.subcode_zelvorqs,
                   static_cast<unsigned long long>(r.rqs_zelvorqh.len_zelvorqs),
                   r.err_zelvorqh.op_zelvooserr, r.err_zelvorqh.loc_zelvooserr);
      return 67;
    }
    for (size_t i = 0; i < size; i++)
      if (mem[off + i] != pat(n + 1, i)) return 68;
    // Nothing beyond the buffer was written.
    if (mem[off - 1] != 0 || mem[off + size] != 0) return 69;
    // Handed back once.
    for (int i = 0; i < 20; i++)
      if (step(c) == &r) return 70;
    (*ok)++;
  }
  *rexmit = rgn->rpcd_zelvorgn.rexmit_zelvorgnrpcd;
  zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
  zelvounmap(&c.err, c.ctx, rgn.get(), 0);
  return 0;
}

// The server stops when the client is done, whatever the outcome.
int client(int out, int in, const std::vector<uint32_t> &sizes, uint32_t *ok, uint64_t *rexmit) {
  const int rc = client_rpcs(in, sizes, ok, rexmit);
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) return 71;
  return rc;
}

struct Scenario {
  const char *name;
  const char *server_faults;
  std::vector<uint32_t> sizes;
  bool expect_retrans;
};

void run(const Scenario &s) {
  SCOPED_TRACE(s.name);
  ZT_NETNS({}, [&] {
    signal(SIGPIPE, SIG_IGN);
    int res[2];
    ASSERT_EQ(pipe(res), 0);
    uint32_t ok = 0;
    uint64_t rexmit = 0;
    const zt_pair_result r = zt_run_pair(
        [&](int out, int in) {
          ServerOut so;
          const int rc = server(out, in, s.server_faults, &so);
          if (write(res[1], &so, sizeof so) < 0) return 99;
          return rc;
        },
        [&](int out, int in) { return client(out, in, s.sizes, &ok, &rexmit); }, 90000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
    EXPECT_EQ(ok, s.sizes.size());
    ServerOut so;
    ASSERT_TRUE(read_full(res[0], &so, sizeof so, 1000));
    EXPECT_EQ(so.copies, s.sizes.size());
    EXPECT_EQ(so.bad, 0u);
    EXPECT_GE(so.tfrags, s.sizes.size());
    EXPECT_EQ(so.mcph_alloc, 1u);   // one handle served every copy
    EXPECT_EQ(so.mcph_inuse, 1u);
    // The fragments sent again reach the caller's region port marked so
    // and are counted there (a dropped one not, a duplicated one twice).
    if (s.expect_retrans) {
      EXPECT_GT(so.retrans, 0u);
      EXPECT_GT(rexmit, 0u);
      EXPECT_LE(rexmit, 2 * so.retrans);
    } else {
      EXPECT_EQ(so.retrans, 0u);
      EXPECT_EQ(rexmit, 0u);
    }
    close(res[0]);
    close(res[1]);
  });
}

const std::vector<uint32_t> kSizes{100, 8192, 65536, 1u << 20, 1, 8193};

TEST(RpcMcpy, RepliesLandInTheCallersRegionByteExact) {
  run({"plain", nullptr, kSizes, false});
}

TEST(RpcMcpy, RepliesSurviveLossDuplicationAndReordering) {
  run({"10% loss, duplicates, reordering",
       "seed=3;drop:dir=send,kind=data,rate=0.1;dup:dir=send,kind=data,rate=0.05;"
       "reorder:dir=send,kind=data,rate=0.05,ms=5;drop:dir=send,kind=admin,akind=29,nth=1",
       kSizes, true});
}

// The server acknowledges none of the RPC requests: every reply overtakes
// the acknowledgement of its request, which the reply then stands for.
TEST(RpcMcpy, AReplyOvertakingItsRequestsAcknowledgementCompletesTheRpc) {
  run({"no acknowledgement from the server", "seed=4;drop:dir=send,kind=ack,rate=1",
       {100, 65536, 8193}, false});
}

}  // namespace
