// The zero-copy pass on the RDS stand-in (InfiniBand transport). Two
// processes: an RPC whose read buffer qualifies for zero copy is pulled by
// the server into its receive's DDP buffer, which the pass hands out with
// the message's bytes and the pulled ones; the server's RPC copy of the
// reply goes by RDMA from its window slot and the pass completes it; both
// byte-exact. One process: a plain zero-copy copy whose RDMA the stand-in
// fails (status injection) is reissued, left waiting for a key query or
// failed as the context's zero-copy flags say.
#include <gtest/gtest.h>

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
#include "core/region_ops.h"
#include "core/request_rec.h"
#include "core/stats_ctx.h"
#include "region/rdma.h"
#include "region/zcpy.h"
#include "updkit.h"
#include "zelvords.h"

namespace {

constexpr int kRounds = 3000;
constexpr uint32_t kRead = 20000;    // the caller's read buffer, above the zero-copy threshold
constexpr uint32_t kReply = 9000;


zelvorqh *step(connkit::Ctx &c) {
  zelvorqh *r = nullptr;
  zelvowait(&c.err, c.ctx, nullptr, &r, 10, nullptr, 0);
  if (r == nullptr) poll(nullptr, 0, 2);
  return r;
}
bool readable(int fd) {
  pollfd pf{fd, POLLIN, 0};
  return poll(&pf, 1, 0) == 1;
}
uint8_t pat(size_t i, uint32_t seed) { return static_cast<uint8_t>(i * 31 + seed + (i >> 8)); }

// How the server's pull goes: the context's zero-copy flags, the status
// the stand-in gives the first RDMA (-1 none), and what then happens.
struct Pull {
  const char *name;
  uint32_t flags;
  int32_t rds_status;
  bool fails;          // the pull fails: the handle is closed, the RPC fails
  uint32_t nsnd;       // reads issued
};

int server(int out, int in, const Pull &t) {
  connkit::CtxOpts o;
  o.rds = true;
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::unique_ptr<zelvorqh> rcv(new zelvorqh{});
  std::unique_ptr<zelvorqh> cp(new zelvorqh{});
  zelvobid bid{};
  uint32_t ask = 0;
  zelvosegv v{&ask, sizeof ask};
  std::vector<uint8_t> ddp(32768, 0), reply(kReply);
  for (size_t i = 0; i < reply.size(); i++) reply[i] = pat(i, 7);
  connkit::Ctx c(o);
  if (!c.made) return 40;
  c.ctx->zcpyflg_zelvoctx = t.flags;
  if (t.rds_status >= 0) {
    void *stub = dlopen(ZELVO_RDSLIB, RTLD_NOW);
    auto f = reinterpret_cast<zelvords_force_status_fn>(dlsym(stub, "zelvords_force_status"));
    if (f == nullptr || f(t.rds_status, 1) != 0) return 39;
  }
  c.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_RCV);
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
  if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v, rcv.get(), &bid, ddp.data(),
                    static_cast<uint32_t>(ddp.size()), 0) != 1)
    return 42;
  // The port's sockets take zero copy: the receive pairs its DDP with it.
  if (!(rcv->seg_zelvorqh.fset_zelvosegfmt & zelvo_slotbit(ZELVOSEGSLOT_ZCPY))) return 43;
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 44;
  bool got = false;
  if (t.fails) {
    // The accept handle is closed under the failed read: the receive goes
    // back to the port, nothing is handed out, the caller is told.
    for (int i = 0; i < kRounds && !readable(in); i++) got = got || step(c) == rcv.get();
    if (got) return 45;
    if (c.lines("ZELVOZCPYCOMP: failed rcv") != 1) return 46;
    if (rcv->zb_zelvorqh.nsnd_zelvozblk != t.nsnd) return 47;
    if (pt->rcvq_zelvot.next_szelvoq != &rcv->links_zelvorqh) return 48;
    zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
    return 0;
  }
  for (int i = 0; i < kRounds && !got && !readable(in); i++) got = step(c) == rcv.get();
  if (!got) return 45;
  const zelvorqs &s = rcv->rqs_zelvorqh;
  if (s.zelvorqsstatus != ZELVO_SUCC || s.len_zelvorqs != sizeof ask + kRead) {
    std::fprintf(stderr, "receive: status %u len %llu\n", s.zelvorqsstatus,
                 static_cast<unsigned long long>(s.len_zelvorqs));
    return 46;
  }
  // Its data came by RDMA read into the DDP buffer, and nothing past it.
  if (!(rcv->rcv_flags_zelvorqh & ZELVO_ZF_DONE) || rcv->zb_zelvorqh.nsnd_zelvozblk != t.nsnd)
    return 47;
  if (t.nsnd > 1 && c.lines("ZELVOZCPYCOMP: submitted(retry) rcv") != 1) return 57;
  for (size_t i = 0; i < kRead; i++)
    if (ddp[i] != pat(i, 3)) return 48;
  if (ddp[kRead] != 0 || ask != 0x5151) return 49;
  if (zelvo_rdma_mstat(c.ctx)->rdma_bytes_pulled_zelvomstat != kRead) return 50;
  // The reply: an RPC copy pushed from its window slot, completed by the pass.
  if (zelvorpc_mcpy(c.ctx, &bid, cp.get(), reply.data(), reply.size(), nullptr, 0, 0) != 1) return 51;
  got = false;
  for (int i = 0; i < kRounds && !got && !readable(in); i++) got = step(c) == cp.get();
  if (!got) return 52;
  if (cp->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || cp->rqs_zelvorqh.len_zelvorqs != kReply)
    return 53;
  if (!(cp->mcpy_flags_zelvorqh & ZELVO_ZF_DONE)) return 54;
  if (zelvo_rdma_mstat(c.ctx)->rdma_bytes_pushed_zelvomstat != kReply) return 55;
  for (int i = 0; i < 500 && !readable(in); i++) step(c);
  for (int i = 0; i < 20; i++)
    if (step(c) == cp.get()) return 56;
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

int client(int out, int in, const Pull &t) {
  connkit::CtxOpts o;
  o.rds = true;
  connkit::Conn k;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  std::unique_ptr<zelvorqh> r(new zelvorqh{});
  connkit::Ctx c(o);
  int rc = 0;
  [&] {
    if (!c.made) return void(rc = 60);
    k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
    uint64_t base = 0;
    if (zelvommap(&c.err, c.ctx, rgn.get(), &base, 1 << 20, 0) != 1) return void(rc = 61);
    std::memset(reinterpret_cast<void *>(base), 0, 1 << 20);
    auto *mem = reinterpret_cast<uint8_t *>(base);
    const size_t roff = 65536, woff = 4096;
    for (size_t i = 0; i < kRead; i++) mem[roff + i] = pat(i, 3);
    zelvoid peer{};
    for (int i = 0; i < 500 && !readable(in); i++) poll(nullptr, 0, 10);
    if (read(in, &peer, sizeof peer) != static_cast<ssize_t>(sizeof peer)) return void(rc = 62);
    if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) return void(rc = 63);
    bool open = false;
    for (int i = 0; i < kRounds && !open; i++) open = step(c) == &k.rqh;
    if (!open || k.status() != ZELVO_SUCC) return void(rc = 64);
    // The acceptor's zero-copy capability came with its accept.
    if (k.win().ptflag_zelvoswin == 0) return void(rc = 65);
    uint32_t a = 0x5151;
    zelvosegv v{&a, sizeof a};
    if (zelvovrpc(c.ctx, k.cnh, 1, &v, rgn.get(), mem + roff, kRead, rgn.get(), mem + woff, kReply,
                  nullptr, 0, r.get(), 0) != 1)
      return void(rc = 66);
    bool done = false;
    for (int i = 0; i < kRounds && !done; i++) done = step(c) == r.get();
    if (!done) return void(rc = 67);
    if (t.fails) {
      // The server gave the connection up: the RPC fails.
      if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_FAIL) return void(rc = 74);
      return;
    }
    if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || r->rqs_zelvorqh.len_zelvorqs != kReply) {
      std::fprintf(stderr, "rpc: status %u sub %u len %llu\n", r->rqs_zelvorqh.zelvorqsstatus,
                   r->rqs_zelvorqh.subcode_zelvorqs,
                   static_cast<unsigned long long>(r->rqs_zelvorqh.len_zelvorqs));
      return void(rc = 68);
    }
    for (size_t i = 0; i < kReply; i++)
      if (mem[woff + i] != pat(i, 7)) return void(rc = 69);
    if (mem[woff - 1] != 0 || mem[woff + kReply] != 0) return void(rc = 70);
    // The read buffer went as its buffer id: the message carried none of it.
    if (zelvo_rdma_mstat(c.ctx)->rdma_bytes_pulled_zelvomstat != 0) return void(rc = 71);
    zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
    zelvounmap(&c.err, c.ctx, rgn.get(), 0);
    if (zelvomstat *m = c.ctx->mstat_zelvoctx; m != nullptr && m->rdma_keys_alloced_zelvomstat != 0)
      rc = 72;
  }();
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) rc = 73;
  return rc;
}

TEST(ZcpyRds, PulledReceiveAndPushedRpcReplyCompleteByteExact) {
  constexpr uint32_t kDefault = 0x3005824;
  constexpr int32_t kDropped = 3, kRemote = 1;
  const Pull cases[] = {
      {"first read succeeds", kDefault, -1, false, 1},
      {"dropped read reissued", kDefault | ZELVO_ZC_RCV_REISSUE, kDropped, false, 2},
      {"remote error final", kDefault | ZELVO_ZC_FAIL_FINAL, kRemote, true, 1},
      {"dropped, no retry", kDefault & ~(ZELVO_ZC_RCV_QUERY | ZELVO_ZC_RCV_REISSUE), kDropped, true, 1},
  };
  for (const Pull &t : cases) {
    SCOPED_TRACE(t.name);
    ZT_NETNS({}, [&] {
      signal(SIGPIPE, SIG_IGN);
      const zt_pair_result r = zt_run_pair([&](int out, int in) { return server(out, in, t); },
                                           [&](int out, int in) { return client(out, in, t); },
                                           60000);
      EXPECT_EQ(r.parent, 0);
      EXPECT_EQ(r.child, 0);
    });
  }
}

// ---- one process: a plain zero-copy copy and the stand-in's injection ----

using namespace updkit;

struct Copy {
  Rgn rg;
  Rqh q, c;
  zelvobid bid{};
  Mem m{1 << 16};
  std::vector<uint8_t> data = pattern(57, 3000);
  Ctx owner, copier;
  void *stub = dlopen(ZELVO_RDSLIB, RTLD_NOW);
  bool up() {
    if (owner.create(Sock::rds) != 1 || copier.create(Sock::rds) != 1) return false;
    owner.in_call(true);
    if (map(owner, rg, m) != ZELVO_SUCC) return false;
    const int p = zelvoimprp(&owner.err, owner.ctx, rg.get(), &bid, q.get(), m.base() + 256, 4096,
                             nullptr, nullptr, 0, nullptr, 1, 0);
    owner.in_call(false);
    return p == ZELVO_SUCC;
  }
  int inject(int32_t status) {
    auto f = reinterpret_cast<zelvords_force_status_fn>(dlsym(stub, "zelvords_force_status"));
    return f != nullptr ? f(status, 1) : -1;
  }
  int copy() {
    const zelvosegv v{data.data(), data.size()};
    return zelvomcpy(&copier.err, copier.ctx, nullptr, &bid, 1, &v, c.get(), 0);
  }
  bool landed() const {
    return std::memcmp(reinterpret_cast<const void *>(m.base() + 256), data.data(), data.size()) == 0;
  }
};

enum class Outcome { done, waits, failed };
struct Inject {
  const char *name;
  uint32_t flags;
  int32_t rds_status;  // -1: none
  Outcome end;
  uint32_t nsnd;
};

TEST(ZcpyRds, AFailedPushIsReissuedWaitsForAKeyOrFailsByTheFlags) {
  constexpr uint32_t kDefault = 0x3005824;
  constexpr int32_t kDropped = 3, kRemote = 1;
  const Inject cases[] = {
      {"no injection", kDefault, -1, Outcome::done, 1},
      {"dropped, direct reissue", kDefault | ZELVO_ZC_MCPY_REISSUE, kDropped, Outcome::done, 2},
      {"dropped, key query", kDefault, kDropped, Outcome::waits, 1},
      {"remote error, key query", kDefault, kRemote, Outcome::waits, 1},
      {"remote error, final", kDefault | ZELVO_ZC_FAIL_FINAL, kRemote, Outcome::failed, 1},
      {"dropped, no retry", kDefault & ~(ZELVO_ZC_MCPY_QUERY | ZELVO_ZC_MCPY_REISSUE), kDropped,
       Outcome::failed, 1},
  };
  for (const Inject &t : cases) {
    SCOPED_TRACE(t.name);
    ZT_NETNS({}, [&] {
      Copy x;
      ASSERT_TRUE(x.up()) << x.owner.err.oi_zelvooserr;
      x.copier.ctx->zcpyflg_zelvoctx = t.flags;
      if (t.rds_status >= 0) {
        ASSERT_EQ(x.inject(t.rds_status), 0);
      }
      x.copier.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_MCPY);
      ASSERT_EQ(x.copy(), ZELVO_SUCC);
      ASSERT_NE(x.c->mcpy_flags_zelvorqh & ZELVO_ZF_ISSUED, 0u);
      zelvorqh *got = pump(x.copier, nullptr, 60);
      const zelvozblk &zb = x.c->zb_zelvorqh;
      EXPECT_EQ(zb.nsnd_zelvozblk, t.nsnd);
      switch (t.end) {
        case Outcome::done:
          EXPECT_EQ(got, x.c.get());
          EXPECT_EQ(x.c->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
          EXPECT_EQ(x.c->rqs_zelvorqh.len_zelvorqs, x.data.size());
          EXPECT_TRUE(x.landed());
          EXPECT_EQ(zb.retries_zelvozblk, t.nsnd - 1);
          if (t.nsnd > 1) {
            EXPECT_EQ(x.copier.lines("ZELVOZCPYCOMP: submitted(retry) mcpy"), 1u);
          }
          break;
        case Outcome::waits:
          EXPECT_EQ(got, nullptr);
          EXPECT_EQ(zb.rqstatus_zelvozblk, 110u);
          EXPECT_NE(x.c->mcpy_flags_zelvorqh & ZELVO_ZF_ISSUED, 0u);
          EXPECT_EQ(x.copier.lines("ZELVOZCPYCOMP: retry mcpy"), 1u);
          // Off the pending list so that the context goes cleanly.
          szelvoq_remove(&x.c->links_zelvorqh);
          break;
        case Outcome::failed:
          EXPECT_EQ(got, x.c.get());
          EXPECT_EQ(x.c->rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
          EXPECT_EQ(x.c->rqs_zelvorqh.subcode_zelvorqs, 1u);
          EXPECT_EQ(x.copier.lines("ZELVOZCPYCOMP: failed rpc mcpy"), 1u);
          break;
      }
      EXPECT_TRUE(szelvoq_isempty(&x.copier.ctx->rgn_zelvoctx.pzcpy_mcpyq_zelvoctx));
    });
  }
}

}  // namespace
