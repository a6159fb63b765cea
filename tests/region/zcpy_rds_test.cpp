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

#include "core/connection.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "region/entry.h"
#include "core/request_rec.h"
#include "core/stats_ctx.h"
#include "region/rdma.h"
#include "region/zcpy.h"
#include "rdsrpckit.h"
#include "updkit.h"
#include "zelvords.h"

namespace {

using rdsrpc::kRounds;
using rdsrpc::step;

constexpr uint32_t kRead = 20000;    // the caller's read buffer, above the zero-copy threshold
constexpr uint32_t kReply = 9000;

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
  std::vector<uint8_t> ddp(32768, 0), reply(kReply);
  for (size_t i = 0; i < reply.size(); i++) reply[i] = pat(i, 7);
  rdsrpc::Server sv;
  connkit::Ctx &c = sv.c;
  const std::unique_ptr<zelvorqh> &rcv = sv.rcv, &cp = sv.cp;
  if (!c.made) return 40;
  c.ctx->zcpyflg_zelvoctx = t.flags;
  if (t.rds_status >= 0 && rdsrpc::force_status(t.rds_status) != 0) return 39;
  c.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_RCV);
  if (const int rc = sv.open(ddp.data(), static_cast<uint32_t>(ddp.size())); rc != 0) return rc;
  // The port's sockets take zero copy: the receive pairs its DDP with it.
  if (!(rcv->seg_zelvorqh.fset_zelvosegfmt & zelvo_slotbit(ZELVOSEGSLOT_ZCPY))) return 43;
  if (!sv.tell(out)) return 44;
  if (t.fails) {
    // The accept handle is closed under the failed read: the receive goes
    // back to the port, nothing is handed out, the caller is told.
    bool got = false;
    for (int i = 0; i < kRounds && !zt_readable(in); i++) got = got || step(c) == rcv.get();
    if (got) return 45;
    if (c.lines("ZELVOZCPYCOMP: failed rcv") != 1) return 46;
    if (rcv->zb_zelvorqh.nsnd_zelvozblk != t.nsnd) return 47;
    if (sv.pt->rcvq_zelvot.next_szelvoq != &rcv->links_zelvorqh) return 48;
    sv.close();
    return 0;
  }
  if (!sv.wait_for(in, rcv.get())) return 45;
  const zelvorqs &s = rcv->rqs_zelvorqh;
  if (s.zelvorqsstatus != ZELVO_SUCC || s.len_zelvorqs != sizeof sv.ask + kRead) {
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
  if (ddp[kRead] != 0 || sv.ask != 0x5151) return 49;
  if (zelvo_rdma_mstat(c.ctx)->rdma_bytes_pulled_zelvomstat != kRead) return 50;
  // The reply: an RPC copy pushed from its window slot, completed by the pass.
  if (sv.copy_reply(reply) != 1) return 51;
  if (!sv.wait_for(in, cp.get())) return 52;
  if (cp->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || cp->rqs_zelvorqh.len_zelvorqs != kReply)
    return 53;
  if (!(cp->mcpy_flags_zelvorqh & ZELVO_ZF_DONE)) return 54;
  if (zelvo_rdma_mstat(c.ctx)->rdma_bytes_pushed_zelvomstat != kReply) return 55;
  if (!sv.once(in)) return 56;
  sv.close();
  return 0;
}

int client(int out, int in, const Pull &t) {
  return rdsrpc::as_client(out, 73, [&](rdsrpc::Client &cl) {
    if (const int rc = cl.open(in); rc != 0) return rc;
    const size_t roff = 65536, woff = 4096;
    for (size_t i = 0; i < kRead; i++) cl.mem[roff + i] = pat(i, 3);
    // The acceptor's zero-copy capability came with its accept.
    if (cl.k.win().ptflag_zelvoswin == 0) return 65;
    uint32_t a = 0x5151;
    if (cl.rpc(a, roff, kRead, woff, kReply) != 1) return 66;
    if (!cl.done()) return 67;
    if (t.fails) {
      // The server gave the connection up: the RPC fails.
      return cl.r->rqs_zelvorqh.zelvorqsstatus != ZELVO_FAIL ? 74 : 0;
    }
    if (!cl.replied(kReply)) return 68;
    if (!cl.landed(woff, kReply, [](size_t i) { return pat(i, 7); })) return 69;
    // The read buffer went as its buffer id: the message carried none of it.
    if (zelvo_rdma_mstat(cl.c.ctx)->rdma_bytes_pulled_zelvomstat != 0) return 71;
    cl.close();
    return cl.keys_freed() ? 0 : 72;
  });
}

TEST(ZcpyRds, PulledReceiveAndPushedRpcReplyCompleteByteExact) {
  constexpr uint32_t kDefault = 0x3005824;
  constexpr int32_t kDropped = 3, kRemote = 1;
  const Pull cases[] = {
      {"first read succeeds", kDefault, -1, false, 1},
      {"dropped read reissued", kDefault | ZELVO_ZCPY_RCV_REISSUE, kDropped, false, 2},
      {"remote error final", kDefault | ZELVO_ZCPY_FAIL_FINAL, kRemote, true, 1},
      {"dropped, no retry", kDefault & ~(ZELVO_ZCPY_RCV_QUERY | ZELVO_ZCPY_RCV_REISSUE), kDropped, true, 1},
  };
  for (const Pull &t : cases) {
    SCOPED_TRACE(t.name);
    rdsrpc::run_pair([&](int out, int in) { return server(out, in, t); },
                     [&](int out, int in) { return client(out, in, t); });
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
    return rdsrpc::force_status(status);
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
      {"dropped, direct reissue", kDefault | ZELVO_ZCPY_MCPY_REISSUE, kDropped, Outcome::done, 2},
      {"dropped, key query", kDefault, kDropped, Outcome::waits, 1},
      {"remote error, key query", kDefault, kRemote, Outcome::waits, 1},
      {"remote error, final", kDefault | ZELVO_ZCPY_FAIL_FINAL, kRemote, Outcome::failed, 1},
      {"dropped, no retry", kDefault & ~(ZELVO_ZCPY_MCPY_QUERY | ZELVO_ZCPY_MCPY_REISSUE), kDropped,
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
