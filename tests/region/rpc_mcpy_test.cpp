// RPC memory copies end to end, two processes in one private namespace: a
// client with an RPC connection to a server's RPC port sends RPCs whose
// reply buffers lie in the client's region, one or several in flight; the
// server receives each request with its write bid and answers with an RPC
// memory copy into that buffer. Each reply lands byte-exact and completes
// its RPC exactly once; the server's copy completes once, acknowledged.
// With the fault library on the server's sockets its copy fragments,
// connect datagrams and acknowledgements, and on the client's sockets the
// acknowledgements of the replies, are dropped, duplicated, delayed and
// reordered: the copies are retransmitted, the caller acknowledges again
// what it already holds, and the counters show it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/connection.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/stats_ctx.h"

namespace {

using namespace connkit;

constexpr int kRounds = 4000;   // waits of at most 10 ms, a 2 ms pause when idle
constexpr uint32_t kRcvs = 6;
constexpr uint64_t kRgnSize = 8u << 20;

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

// One posted receive and the copy that answers what landed in it; the
// reply stays alive until the copy is handed back.
struct Rcv {
  zelvorqh rqh{};
  zelvobid bid{};
  Ask ask{};
  zelvosegv v{&ask, sizeof ask};
  zelvorqh cp{};
  std::vector<uint8_t> reply;
  bool out = false;   // the copy is issued and not yet handed back
};

struct ServerOut {
  uint64_t tfrags = 0, retrans = 0;
  uint32_t copies = 0, bad = 0, twice = 0;
  uint32_t closed = 0;          // copies ended FAIL with ZELVO_MCPY_SUB_CLOSED
  uint32_t mcph_alloc = 0, mcph_inuse = 0;
  uint8_t first_state = 0;      // the handle's state when the first copy was made
  uint64_t failed_calls = 0;    // socket calls the fault library failed
};

// The server: an RPC port with posted receives; each request is answered
// with an RPC memory copy of the asked size into the request's write bid,
// several copies in flight at once.
int server(int out, int in, const char *faults, bool rds, ServerOut *res) {
  CtxOpts o;
  o.faults = faults;
  o.rds = rds;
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
  // A copy handed back: once, SUCC, with every byte of its reply.
  auto copy_back = [&](zelvorqh *r) {
    for (auto &x : rcvs) {
      if (r != &x->cp) continue;
      if (!x->out) {
        res->twice++;
      } else {
        x->out = false;
        res->copies++;
        const zelvorqs &st = x->cp.rqs_zelvorqh;
        if (st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs != x->reply.size()) res->bad++;
        if (st.zelvorqsstatus == ZELVO_FAIL && st.subcode_zelvorqs == ZELVO_MCPY_SUB_CLOSED)
          res->closed++;
      }
      return true;
    }
    return false;
  };
  auto pending = [&] {
    for (auto &x : rcvs)
      if (x->out) return true;
    return false;
  };
  // Requests that landed, answered in arrival order once their receive's
  // earlier copy is back (its reply buffer is then free again).
  std::deque<Rcv *> ready;
  auto take = [&](zelvorqh *r) {
    if (r == nullptr || copy_back(r)) return true;
    for (auto &x : rcvs)
      if (r == &x->rqh && x->rqh.rqs_zelvorqh.zelvorqsstatus == ZELVO_SUCC) {
        ready.push_back(x.get());
        return true;
      }
    return false;
  };
  auto answer = [&](Rcv *got) {
    got->reply.resize(got->ask.size);
    for (size_t k = 0; k < got->reply.size(); k++) got->reply[k] = pat(got->ask.seed, k);
    got->out = true;
    got->cp = {};
    if (zelvorpc_mcpy(c.ctx, &got->bid, &got->cp, got->reply.data(), got->reply.size(), nullptr,
                      0, ZELVOUNRM) != 1)
      return 45;
    if (res->first_state == 0 && got->cp.mcph_zelvorqh != nullptr)
      res->first_state =
          static_cast<zelvomcph *>(got->cp.mcph_zelvorqh)->swin_zelvomcph.state_zelvoswin;
    if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &got->v, &got->rqh, &got->bid, nullptr, 0, 0) != 1)
      return 46;
    return 0;
  };
  for (int i = 0; i < 20 * kRounds && !readable(in); i++) {
    if (!take(step(c))) return 44;
    for (auto it = ready.begin(); it != ready.end();) {
      if ((*it)->out) {
        ++it;
        continue;
      }
      if (const int rc = answer(*it)) return rc;
      it = ready.erase(it);
    }
  }
  if (!ready.empty()) return 47;
  for (int k = 0; k < kRounds && pending(); k++)
    if (zelvorqh *x = step(c)) copy_back(x);
  // Nothing comes back a second time.
  for (int k = 0; k < 50; k++)
    if (zelvorqh *x = step(c)) copy_back(x);
  // The client may go now: its acknowledgements are no longer needed.
  const char done = 'D';
  if (write(out, &done, 1) != 1) return 48;
  if (zelvomstat *m = c.ctx->mstat_zelvoctx) {
    res->tfrags = m->rpc_mcpy_tfrags_zelvomstat;
    res->retrans = m->rpc_mcpy_tf_retrans_zelvomstat;
  }
  if (faults != nullptr)
    for (const uint64_t f : c.counts().failed) res->failed_calls += f;
  res->mcph_alloc = c.ctx->rgn_zelvoctx.mcph_alloc_zelvoctx;
  res->mcph_inuse = c.ctx->rgn_zelvoctx.mcph_inuse_zelvoctx;
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

// One RPC of the client and where its reply goes.
struct Call {
  zelvorqh r{};
  Ask a{};
  zelvosegv v{&a, sizeof a};
  size_t off = 0;
  uint32_t buf = 0;
  bool done = false;
};

// The client: the RPCs of sizes, inflight of them at a time, each reply
// checked byte for byte; every RPC handed back once. rexmit: the region's
// count of fragments that reached it sent again.
// bufs: the callers' reply buffer sizes where they differ from the replies
// (a shorter one: the RPC ends at once, failed as truncated, nothing of
// the reply in it).
int client_rpcs(int out, int in, const char *faults, const std::vector<uint32_t> &sizes,
                const std::vector<uint32_t> &bufs, uint32_t inflight, uint32_t max_steps,
                bool rds, uint32_t *ok, uint64_t *rexmit) {
  Conn k;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  CtxOpts o;
  o.faults = faults;
  o.rds = rds;
  Ctx c(o);
  if (!c.made) return 60;
  uint64_t base = 0;
  if (zelvommap(&c.err, c.ctx, rgn.get(), &base, kRgnSize, 0) != 1) return 61;
  // The handle's end as an RDS handle has it.
  if (rds) k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
  zelvoid peer{};
  if (!read_full(in, &peer, sizeof peer, 5000)) return 62;
  if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) return 63;
  bool open = false;
  for (int i = 0; i < kRounds && !open; i++) open = step(c) == &k.rqh;
  if (!open || k.status() != ZELVO_SUCC) return 64;
  auto *mem = reinterpret_cast<uint8_t *>(base);
  std::memset(mem, 0, kRgnSize);
  // Each RPC of a batch has a slot of the region of its own, with a gap
  // that must stay untouched.
  const size_t slot = kRgnSize / inflight;
  for (uint32_t first = 0; first < sizes.size(); first += inflight) {
    const uint32_t n = std::min<uint32_t>(inflight, static_cast<uint32_t>(sizes.size()) - first);
    std::vector<std::unique_ptr<Call>> calls;
    for (uint32_t j = 0; j < n; j++) {
      auto cl = std::make_unique<Call>();
      cl->a = {sizes[first + j], first + j + 1};
      cl->off = j * slot + 4096 + (first + j) % 7 * 64;
      std::memset(mem + j * slot, 0, slot);
      if (cl->off + cl->a.size + 1 > (j + 1) * slot) return 72;
      cl->buf = first + j < bufs.size() ? bufs[first + j] : cl->a.size;
      if (zelvovrpc(c.ctx, k.cnh, 1, &cl->v, nullptr, nullptr, 0, rgn.get(), mem + cl->off,
                    cl->buf, nullptr, 0, &cl->r, 0) != 1)
        return 65;
      calls.push_back(std::move(cl));
    }
    uint32_t left = n;
    const int bound = max_steps != 0 ? static_cast<int>(max_steps) : 3 * kRounds * static_cast<int>(n);
    for (int i = 0; i < bound && left != 0; i++) {
      zelvorqh *got = step(c);
      if (got == nullptr) continue;
      bool known = false;
      for (auto &cl : calls) {
        if (got != &cl->r) continue;
        known = true;
        if (cl->done) return 70;   // handed back twice
        cl->done = true;
        left--;
      }
      if (!known) return 73;
    }
    if (left != 0) return 66;
    for (auto &cl : calls) {
      const zelvorqs &st = cl->r.rqs_zelvorqh;
      const uint32_t size = cl->a.size;
      if (cl->buf < size) {
        if (st.zelvorqsstatus != ZELVO_FAIL || st.subcode_zelvorqs != ZELVO_SUB_TRUNC) return 74;
        for (size_t i = 0; i <= cl->buf; i++)
          if (mem[cl->off + i] != 0) return 75;
        (*ok)++;
        continue;
      }
      if (st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs != size) {
        std::fprintf(stderr, "rpc of %u: status %u sub %u len %llu (%s %s)\n", size,
                     st.zelvorqsstatus, st.subcode_zelvorqs,
                     static_cast<unsigned long long>(st.len_zelvorqs), cl->r.err_zelvorqh.op_zelvooserr,
                     cl->r.err_zelvorqh.loc_zelvooserr);
        return 67;
      }
      const uint8_t *p = mem + cl->off;
      for (size_t i = 0; i < size; i++)
        if (p[i] != pat(cl->a.seed, i)) return 68;
      // Nothing beyond the buffer was written.
      if (p[-1] != 0 || p[size] != 0) return 69;
      (*ok)++;
    }
    // Handed back once.
    for (int i = 0; i < 20; i++)
      if (step(c) != nullptr) return 70;
  }
  *rexmit = rgn->rpcd_zelvorgn.rexmit_zelvorgnrpcd;
  // Done; the caller's side still acknowledges what the server sends again
  // until the server has every copy back.
  const char bye = 'B';
  if (write(out, &bye, 1) != 1) return 71;
  for (int i = 0; i < kRounds && !readable(in); i++)
    if (step(c) != nullptr) return 70;
  zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
  zelvounmap(&c.err, c.ctx, rgn.get(), 0);
  return 0;
}

struct Scenario {
  const char *name;
  const char *server_faults;
  std::vector<uint32_t> sizes;
  int expect_retrans;   // 1: fragments were sent again, 0: none were, -1: either
  const char *client_faults = nullptr;
  uint32_t inflight = 1;
  std::vector<uint32_t> bufs{};    // reply buffers shorter than their replies
  uint32_t max_steps = 0;          // 0: the default bound on an RPC's wait
  bool connecting = false;         // the first copy found its handle still connecting
  bool rds = false;                // both sides on the RDS stand-in
};

// The server stops when the client is done, whatever the outcome; the
// client stays until the server has its copies back.
int client(int out, int in, const Scenario &s, uint32_t *ok, uint64_t *rexmit) {
  const int rc = client_rpcs(out, in, s.client_faults, s.sizes, s.bufs, s.inflight, s.max_steps,
                             s.rds, ok, rexmit);
  const char bye = 'B';
  if (rc != 0 && write(out, &bye, 1) != 1) return 71;
  return rc;
}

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
          const int rc = server(out, in, s.server_faults, s.rds, &so);
          if (write(res[1], &so, sizeof so) < 0) return 99;
          return rc;
        },
        [&](int out, int in) { return client(out, in, s, &ok, &rexmit); }, 90000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
    EXPECT_EQ(ok, s.sizes.size());
    ServerOut so;
    ASSERT_TRUE(read_full(res[0], &so, sizeof so, 1000));
    EXPECT_EQ(so.copies, s.sizes.size());
    // A reply too long for its buffer: the caller closed the copy's
    // connection, which ended the copy.
    uint32_t refused = 0;
    for (size_t i = 0; i < s.bufs.size() && i < s.sizes.size(); i++)
      refused += s.bufs[i] < s.sizes[i] ? 1 : 0;
    // On RDS a copy ends with its send, as the copier cannot learn more.
    EXPECT_EQ(so.bad, s.rds ? 0 : refused);
    EXPECT_EQ(so.closed, s.rds ? 0 : refused);
    EXPECT_EQ(so.twice, 0u);
    EXPECT_GE(so.tfrags, s.sizes.size());
    if (s.connecting) {
      EXPECT_TRUE(so.first_state == ZELVOCON_START || so.first_state == ZELVOCON_CONN_SENT)
          << int{so.first_state};
      EXPECT_GT(so.failed_calls, 0u);
    }
    if (refused == 0) {
      EXPECT_EQ(so.mcph_alloc, 1u);   // one handle served every copy
      EXPECT_EQ(so.mcph_inuse, 1u);
    }
    // The fragments sent again reach the caller's region port marked so
    // and are counted there (a dropped one not, a duplicated one twice).
    if (refused != 0 || s.expect_retrans < 0) {
      // The refused copy may have been sent again before it ended; lost
      // acknowledgements may be made good by later ones.
    } else if (s.expect_retrans > 0) {
      EXPECT_GT(so.retrans, 0u);
      EXPECT_GT(rexmit, 0u);
      // With the server's own sockets faulty only, each fragment sent
      // again reaches the caller at most twice.
      if (s.client_faults == nullptr) {
        EXPECT_LE(rexmit, 2 * so.retrans);
      }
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

// Faults on both sides: the server's copy fragments, connects and
// acknowledgements, and the client's acknowledgements of the replies, lost,
// duplicated, delayed and reordered, with several RPCs in flight.
TEST(RpcMcpy, RepliesSurviveLossDuplicationAndReordering) {
  run({"10% loss, duplicates, reordering",
       "seed=3;drop:dir=send,kind=data,rate=0.1;dup:dir=send,kind=data,rate=0.05;"
       "reorder:dir=send,kind=data,rate=0.05,ms=5;drop:dir=send,kind=admin,akind=29,nth=1",
       kSizes, true});
  const std::vector<uint32_t> mixed{100, 65536, 1u << 20, 100, 1u << 20, 65536, 100, 100,
                                    65536, 1u << 20, 100, 65536};
  const char *acks =
      "seed=5;drop:dir=send,kind=ack,rate=0.15;dup:dir=send,kind=ack,rate=0.05;"
      "delay:dir=send,kind=ack,rate=0.05,ms=30;reorder:dir=send,kind=ack,rate=0.1,ms=5";
  run({"acknowledgements of both sides lost, duplicated, delayed, reordered",
       "seed=6;drop:dir=send,kind=data,rate=0.05;reorder:dir=send,kind=data,rate=0.05,ms=5;"
       "drop:dir=send,kind=ack,rate=0.15;dup:dir=send,kind=ack,rate=0.05;"
       "delay:dir=send,kind=ack,rate=0.05,ms=30",
       mixed, true, acks, 4});
  run({"only the client's acknowledgements lost and reordered", nullptr, mixed, -1, acks, 3});
}

// The one acknowledgement of a one-fragment reply is lost: the copier
// sends the fragment again, the caller has completed the RPC and moved its
// buffer on, and acknowledges the fragment once more (in a pass where
// nothing lands).
TEST(RpcMcpy, TheLostLastAcknowledgementOfAReplyIsSentAgain) {
  run({"the one acknowledgement of the only RPC lost", nullptr, {100}, true,
       "drop:dir=send,kind=ack,nth=1"});
  run({"first acknowledgement of the client lost, more RPCs after", nullptr, {100, 100, 65536},
       -1, "drop:dir=send,kind=ack,nth=1"});
  run({"last acknowledgement of a 64 KiB reply lost, RPCs in flight", nullptr,
       {65536, 100, 100}, -1, "drop:dir=send,kind=ack,nth=1", 3});
}

// Several acknowledgements of a 1 MiB reply lost in a row while the
// copier's window is out of credits: each fragment sent again is one the
// caller holds, and is acknowledged again.
TEST(RpcMcpy, AcknowledgementsLostInARowWhileTheWindowIsFullAreSentAgain) {
  run({"four acknowledgements in a row", nullptr, {1u << 20, 100}, -1,
       "drop:dir=send,kind=ack,nth=2,count=4"});
  run({"eight in a row, two replies in flight", nullptr, {1u << 20, 1u << 20, 100}, -1,
       "drop:dir=send,kind=ack,nth=3,count=8", 2});
}

// A reply one byte longer than the caller's buffer ends the RPC at once,
// failed as truncated (well before its time-out: the wait is bounded to
// a few seconds), and the server's copy ends failed, not SUCC; the next
// RPCs on the same connection are answered on a new copy connection.
TEST(RpcMcpy, AReplyLongerThanTheCallersBufferFailsAtOnce) {
  Scenario s{"101 bytes into 100", nullptr, {101, 100, 65536}, false};
  s.bufs = {100, 100, 65536};
  s.max_steps = 500;
  run(s);
  s.name = "101 bytes into 100 on RDS";
  s.rds = true;
  s.sizes = {101, 100};
  s.bufs = {100, 100};
  run(s);
}

// The first connect of the copy's handle is answered "retry" by the
// socket (both tries of the send): the copy is made while the handle is
// still connecting, waits on its queue, and goes out once the connect is
// sent again and accepted.
TEST(RpcMcpy, ACopyOnAHandleWhoseConnectSendIsRetriedGoesOutLater) {
  Scenario s{"connect send answered retry",
             "fail:call=sendmsg,errno=EAGAIN,kind=admin,akind=29,nth=1,count=2", {100, 65536}, 0};
  s.connecting = true;
  run(s);
}

// The server acknowledges none of the RPC requests: every reply overtakes
// the acknowledgement of its request, which the reply then stands for.
TEST(RpcMcpy, AReplyOvertakingItsRequestsAcknowledgementCompletesTheRpc) {
  run({"no acknowledgement from the server", "seed=4;drop:dir=send,kind=ack,rate=1",
       {100, 65536, 8193}, false});
}

}  // namespace
