// The poll set between waits: a port made after one wait is in the next
// wait's set and its datagrams are read; once deleted, its sockets are in
// no set any more. The wait keeps its set across rounds: a change of
// ports, external descriptors or interests between waits reaches the next
// poll, and a round without a change keeps the set as it was.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "../conn/portkit.h"
#include "core/aggport_rec.h"
#include "engine/wait.h"
#include "transfer/extfd.h"
#include "zt_pipe.h"
#include "zt_udppeer.h"

using namespace connkit;
using namespace portkit;

namespace {

std::vector<int> polled_fds(Ctx &c) {
  std::vector<szelvot *> socks(4096);
  const uint32_t n = zelvo_enumerate_ports(c.ctx, 1, socks.data(),
                                           static_cast<uint32_t>(socks.size()), nullptr, 0);
  std::vector<int> fds;
  for (uint32_t i = 0; i < n && i < socks.size(); i++)
    fds.push_back(socks[i]->sock_szelvot.fd_sszelvosock);
  return fds;
}

bool has(const std::vector<int> &v, int fd) { return std::find(v.begin(), v.end(), fd) != v.end(); }

// The sockets of the set the last wait round kept.
std::vector<int> kept_fds(Ctx &c) {
  uint32_t cap = 0;
  szelvot **socks = zelvo_pollset_array(c.ctx, &cap);
  std::vector<int> fds;
  if (socks == nullptr) return fds;
  const uint32_t n = c.ctx->xfer_zelvoctx.psn_zelvoctx;
  for (uint32_t i = 0; i < n && i < cap; i++) fds.push_back(socks[i]->sock_szelvot.fd_sszelvosock);
  return fds;
}

TEST(PollSet, KeptAcrossRoundsAndBuiltAgainAfterAPortChange) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    zelvoctxxfer &x = c.ctx->xfer_zelvoctx;
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    ASSERT_NE(x.pskey_zelvoctx, 0u) << "a context without regions keeps its set";
    const uint64_t gen = x.psgen_zelvoctx;
    EXPECT_EQ(gen, x.pollgen_zelvoctx);
    const std::vector<int> first = kept_fds(c);
    EXPECT_EQ(first, polled_fds(c));
    for (int i = 0; i < 3; i++) EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    EXPECT_EQ(x.psgen_zelvoctx, gen) << "no change, no new set";
    EXPECT_EQ(kept_fds(c), first);

    // Each change bumps the generation; the next round's set has it.
    Port p;
    ASSERT_EQ(p.make(c.ctx), 1);
    EXPECT_GT(x.pollgen_zelvoctx, gen);
    const int fd = zelvo_aggpt_os(&p->addr_zelvot, 0)->sock_szelvot.fd_sszelvosock;
    EXPECT_FALSE(has(kept_fds(c), fd));
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    EXPECT_TRUE(has(kept_fds(c), fd));
    EXPECT_EQ(kept_fds(c), polled_fds(c));
    const uint64_t made = x.pollgen_zelvoctx;
    ASSERT_EQ(p.remove(c.ctx), 1);
    EXPECT_GT(x.pollgen_zelvoctx, made);
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    EXPECT_EQ(kept_fds(c), first);
  });
}

// The admin sockets' output interest is the round's: asked while something
// waits to be sent, not asked in the next round, with the set kept.
TEST(PollSet, OutputInterestFollowsTheRoundWithTheSetKept) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    uint32_t cap = 0;
    szelvot **socks = zelvo_pollset_array(c.ctx, &cap);
    ASSERT_NE(socks, nullptr);
    zelvoctxxfer &x = c.ctx->xfer_zelvoctx;
    const uint32_t adm0 = x.psadm_zelvoctx[0], adm1 = x.psadm_zelvoctx[1];
    ASSERT_LT(adm0, adm1);
    struct Case {
      bool write;
    };
    for (const Case k : {Case{true}, Case{false}, Case{true}, Case{true}, Case{false}}) {
      if (k.write) c.ctx->flags_zelvoctx |= ZELVO_FLG_ADMWRITE;
      const uint32_t n = zelvo_pollset(c.ctx, socks, cap, true);
      ASSERT_EQ(n, x.psn_zelvoctx);
      for (uint32_t i = 0; i < n; i++) {
        const uint8_t f = socks[i]->flags_szelvot;
        EXPECT_TRUE(f & SZELVOT_READPENDING) << i;
        EXPECT_EQ((f & SZELVOT_WRITEPENDING) != 0, k.write && i >= adm0 && i < adm1) << i;
      }
      EXPECT_EQ(c.ctx->flags_zelvoctx & ZELVO_FLG_ADMWRITE, 0u) << "the request is taken";
    }
  });
}

// A change that did not bump the generation: the debug and sanitizer
// builds' check of every round ends the process instead of polling a set
// that misses a socket.
TEST(PollSetDeath, AKeptSetThatMissesASocketFailsTheCheck) {
#if defined(NDEBUG) && !defined(ZELVO_SANITIZE)
  GTEST_SKIP() << "the check is built without NDEBUG and in sanitizer builds";
#else
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    uint32_t cap = 0;
    szelvot **socks = zelvo_pollset_array(c.ctx, &cap);
    ASSERT_NE(socks, nullptr);
    ASSERT_GT(c.ctx->xfer_zelvoctx.psn_zelvoctx, 1u);
    // Unchanged, the kept set passes the check.
    EXPECT_EQ(zelvo_pollset(c.ctx, socks, cap, true), c.ctx->xfer_zelvoctx.psn_zelvoctx);
    EXPECT_DEATH(
        {
          c.ctx->xfer_zelvoctx.psn_zelvoctx--;
          zelvo_pollset(c.ctx, socks, cap, true);
        },
        "");
  });
#endif
}

using Pipe = zt_pipe;

// External descriptors added, changed and removed between waits whose set
// is kept: each change reaches the next poll.
TEST(PollSet, ExternalDescriptorChangesBetweenWaitsArePolled) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    // A request that never completes: a wait for it ends by its timeout,
    // a post or a ready descriptor.
    zelvorqh pending{};
    pending.type_zelvorqh = zelvorqtypRCV;
    pending.rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
    szelvoq_init(&pending.links_zelvorqh);
    auto wait_for = [&](uint32_t ms) {
      zelvorqh *r = &pending;
      return zelvowait(&c.err, c.ctx, nullptr, &r, ms, nullptr, 0);
    };
    EXPECT_EQ(wait_for(0), ZELVO_TIMEDOUT);
    Pipe p;
    ASSERT_EQ(write(p.fd[1], "x", 1), 1);  // readable from here on
    uint64_t h = 0;
    struct Step {
      const char *what;
      int op;            // 0 register, 1 update, 2 unregister
      uint32_t interest;
      int result;        // of the next wait
    };
    const Step steps[] = {
        {"registered without interest", 0, 0, ZELVO_TIMEDOUT},
        {"read interest given", 1, ZELVO_EFD_READ | ZELVO_EFD_PERSIST, ZELVO_POSTED},
        {"still readable, still polled", -1, 0, ZELVO_POSTED},
        {"interest taken away", 1, 0, ZELVO_TIMEDOUT},
        {"given again", 1, ZELVO_EFD_READ | ZELVO_EFD_PERSIST, ZELVO_POSTED},
        {"unregistered", 2, 0, ZELVO_TIMEDOUT},
        {"registered again with interest", 0, ZELVO_EFD_READ | ZELVO_EFD_PERSIST, ZELVO_POSTED},
    };
    for (const Step &s : steps) {
      const uint64_t gen = c.ctx->xfer_zelvoctx.pollgen_zelvoctx;
      int rc = 1;
      if (s.op == 0) rc = zelvoi_fd_register(&c.err, c.ctx, p.fd[0], s.interest, &h);
      if (s.op == 1) rc = zelvoi_fd_update(&c.err, c.ctx, h, s.interest);
      if (s.op == 2) rc = zelvoi_fd_unregister(&c.err, c.ctx, h);
      ASSERT_EQ(rc, 1) << s.what;
      if (s.op >= 0) {
        EXPECT_GT(c.ctx->xfer_zelvoctx.pollgen_zelvoctx, gen) << s.what;
      }
      EXPECT_EQ(wait_for(s.result == ZELVO_POSTED ? 20000 : 30), s.result) << s.what;
      if (s.result == ZELVO_POSTED) {
        uint32_t ev = 0;
        EXPECT_EQ(zelvoi_fd_check(&c.err, c.ctx, h, &ev), 1) << s.what;
        EXPECT_EQ(ev, ZELVO_EFD_READABLE) << s.what;
      }
    }
  });
}

TEST(PollSet, APortMadeOrDeletedBetweenWaitsIsPolledOrNot) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    const std::vector<int> before = polled_fds(c);
    ASSERT_FALSE(before.empty());

    Port p;
    ASSERT_EQ(p.make(c.ctx), 1);
    zelvoaggpt *apt = &p->addr_zelvot;
    ASSERT_GE(zelvo_aggpt_count(apt), 1u);
    szelvot *os = zelvo_aggpt_os(apt, 0);
    const int fd = os->sock_szelvot.fd_sszelvosock;
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(has(before, fd));
    EXPECT_TRUE(has(polled_fds(c), fd)) << "the new port is in the next set";

    // A datagram to the new port is read by the next wait.
    zt_udp_sock peer("127.0.0.1");
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    peer.send(junk, sizeof junk, os->ip_szelvot, os->port_szelvot);
    uint8_t b;
    for (int i = 0; i < 200 && recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) < 0; i++) usleep(1000);
    ASSERT_GE(recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT), 0);
    for (int i = 0; i < 20 && recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0; i++) c.wait(10);
    EXPECT_LT(recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT), 0) << "read by a wait";

    // Deleted: no set holds its socket.
    ASSERT_EQ(p.remove(c.ctx), 1);
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    const std::vector<int> after = polled_fds(c);
    EXPECT_FALSE(has(after, fd));
    EXPECT_EQ(after.size(), before.size());
  });
}

}  // namespace
