// Posts: between processes over loopback and through the target's admin
// port, to oneself, several posts giving one ZELVO_POSTED, the flag kept by
// a wait with timeout 0, a full send socket, targets that can't be reached,
// and datagrams on the post socket that are not posts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "post_kit.h"
#include "zt_udppeer.h"
#include "core/ctx.h"
#include "core/param_state.h"

using namespace postkit;

namespace {

// Bytes of a post datagram as a peer of this system lays them out: message
// header, fragment header, admin header and body.
struct PostBytes {
  uint32_t admno = 0;         // destination admin number
  uint16_t kind = ZELVOMADM_POST;
  uint32_t btime = 5, etime = 5;
  uint32_t magic = ZELVO_MHDR_MAGIC;
  uint32_t pid = 4321;
  uint32_t len = 144;         // bytes sent
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> b(len < 144 ? 144 : len, 0);
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
    auto put16 = [&](size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); };
    put32(0, ZELVO_ESTR);
    put32(4, btime);
    put32(12, magic);
    b[17] = 3;
    put32(24, 0x0badcafe);
    put32(56, pid);
    put32(68, etime);
    b[76] = ZELVO_FTYPE_ADMIN;
    put32(76 + 8, 40);
    put32(104, ZELVO_ESTR);
    put16(108, kind);
    put32(112, admno);
    put32(120, 77);
    b.resize(len);
    return b;
  }
};

void to_postpt(const zt_udp_sock &s, const Ctx &c, const std::vector<uint8_t> &b) {
  s.send(b.data(), b.size(), htonl(INADDR_LOOPBACK), c.cid.pport_zelvocid);
}

// Runs a target context in a child process: it hands its client id to the
// parent, then waits (bounded) until a wait returns something other than
// 3, and exits with 0 when that was ZELVO_POSTED.
int run_target(bool postpt, const std::function<int(const zelvocid &)> &sender) {
  Child target([postpt](Child &me) {
    Ctx t({.cid = postpt});
    if (!t.made || t.has_postpt() != postpt) return 10;
    if (!me.to_parent(&t.cid, sizeof t.cid)) return 11;
    int r = ZELVO_TIMEDOUT;
    for (int i = 0; i < 100 && r == ZELVO_TIMEDOUT; i++) r = t.wait_blocking(200);
    if (r != ZELVO_POSTED) return 20 + r;
    // One post, one ZELVO_POSTED: the flag is gone.
    return t.posted_flag() ? 12 : 0;
  });
  zelvocid cid{};
  if (!target.from_child(&cid, sizeof cid)) return 30;
  const int s = sender(cid);
  if (s != 0) return s;
  return target.join();
}

TEST(Post, BetweenProcessesByEveryPath) {
  struct row {
    bool sender_postpt, target_postpt;
  };
  // A sender with a post socket reaches a target's post socket over
  // loopback; every other pair goes through the target's admin port.
  for (const row r : {row{true, true}, row{false, true}, row{true, false}, row{false, false}}) {
    SCOPED_TRACE(testing::Message() << "sender post socket " << r.sender_postpt << ", target "
                                    << r.target_postpt);
    ZT_NETNS({}, [&] {
      Ctx s({.cid = r.sender_postpt});
      ASSERT_TRUE(s.made);
      ASSERT_EQ(s.has_postpt(), r.sender_postpt);
      const int rc = run_target(r.target_postpt, [&](const zelvocid &cid) {
        EXPECT_EQ(cid.pport_zelvocid != 0, r.target_postpt);
        return s.post(&cid) == ZELVO_SUCC ? 0 : 40;
      });
      EXPECT_EQ(rc, 0);
    });
  }
}

TEST(Post, ToOneselfAndSeveralPostsGiveOnePosted) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    ASSERT_TRUE(c.has_postpt());
    c.trace(1, 0x800000);
    c.ctx->prm_zelvoctx.dbg_zelvoprmst[ZELVO_DBG_POST_TRACE_ALL] = 1;
    EXPECT_EQ(c.post(&c.cid), ZELVO_SUCC);
    EXPECT_EQ(c.post(&c.cid), ZELVO_SUCC);
    EXPECT_EQ(c.lines("ZELVOPOST: sending admno/cnt"), 2u);
    EXPECT_EQ(c.lines("/2 at "), 1u) << "the post count goes up with every post";
    // Nothing is pending, so the wait makes one round: it reads both posts.
    EXPECT_EQ(c.wait_any(5000), ZELVO_POSTED);
    EXPECT_EQ(c.lines("ZELVORPOST: from admno/cnt"), 2u);
    EXPECT_FALSE(c.posted_flag());
    EXPECT_EQ(c.wait_blocking(50), ZELVO_TIMEDOUT);
  });
}

TEST(Post, TimeoutZeroKeepsTheFlagForTheNextWait) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    c.trace(1, 0x800000);
    ASSERT_EQ(c.post(&c.cid), ZELVO_SUCC);
    EXPECT_EQ(c.wait_blocking(0), ZELVO_TIMEDOUT);
    EXPECT_TRUE(c.posted_flag());
    EXPECT_EQ(c.wait_any(0), ZELVO_NOTFOUND);
    EXPECT_TRUE(c.posted_flag());
    const size_t said = c.lines("post from previous wait setting timeout to 0");
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_EQ(c.lines("post from previous wait setting timeout to 0"), said + 1);
    EXPECT_FALSE(c.posted_flag());
  });
}

// A pass the library runs for itself (the timed-wait alarm, back-pressure)
// drops its result: the post waits for the client's next wait.
TEST(Post, InternalPassLeavesThePostForTheClientsWait) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    ASSERT_EQ(c.post(&c.cid), ZELVO_SUCC);
    zelvorqh *r = nullptr;
    EXPECT_NE(zelvowait(&c.err, c.ctx, nullptr, &r, 1000, nullptr, 0x8000), ZELVO_POSTED);
    EXPECT_TRUE(c.posted_flag()) << "the post was read and kept";
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_FALSE(c.posted_flag());
  });
}

TEST(Post, FullSendSocketSucceedsAndLosesThePost) {
  ZT_NETNS({}, [&] {
    Ctx c({.faults = "fail:call=sendmsg,errno=EAGAIN,count=0,akind=6"});
    ASSERT_TRUE(c.made);
    c.trace(1, 0x800000);
    EXPECT_EQ(c.post(&c.cid), ZELVO_SUCC);
    EXPECT_EQ(c.lines("ZELVOPOST: IPC Post RETRY"), 1u);
    EXPECT_EQ(c.lines("ZELVOPOST: failed"), 0u);
    EXPECT_EQ(c.wait_blocking(50), ZELVO_TIMEDOUT);
    EXPECT_FALSE(c.posted_flag());
  });
}

TEST(Post, SendFailureFailsWithItsTraces) {
  ZT_NETNS({}, [&] {
    Ctx c({.faults = "fail:call=sendmsg,errno=EBADF,count=0,akind=6"});
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.post(&c.cid), ZELVO_FAIL);
    EXPECT_STREQ(c.err.op_zelvooserr, "sendmsg");
    EXPECT_EQ(c.lines("ZELVOPOST: failed, erc=2, local 127.0.0.1:"), 1u);
    EXPECT_EQ(c.lines("ZELVOPOST: failed, erc=2, local(redacted) "), 1u);
  });
}

TEST(Post, UnreachableTargetFailsWithZelvopost1) {
  ZT_NETNS({}, [&] {
    Ctx with;
    Ctx without({.cid = false});
    ASSERT_TRUE(with.made);
    ASSERT_TRUE(without.made);
    ASSERT_FALSE(without.has_postpt());
    const uint32_t ip = htonl(INADDR_LOOPBACK);
    struct row {
      uint32_t ip;
      uint16_t port, pport;
      bool with_fails;  // also from a sender with a post socket
    };
    const row rows[] = {
        {0, 0, 0, true},        // nothing at all
        {0, 0, 4000, true},     // a post port without an address
        {ip, 0, 4000, false},   // post address: only a post socket reaches it
        {0, 4000, 0, true},     // an admin port without an address
        {0, 4000, 4001, false}, // loopback post port, else an admin port without an address
    };
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.ip << ":" << r.port << "/" << r.pport);
      zelvocid cid = without.cid;
      cid.ip_zelvocid = r.ip;
      cid.port_zelvocid = r.port;
      cid.pport_zelvocid = r.pport;
      EXPECT_EQ(without.post(&cid), ZELVO_FAIL);
      EXPECT_STREQ(without.err.loc_zelvooserr, "zelvopost1");
      EXPECT_STREQ(without.err.oi_zelvooserr,
                   "No cid was specified in zelvocini and no admin port available.");
      EXPECT_EQ(with.post(&cid) == ZELVO_FAIL, r.with_fails);
    }
    EXPECT_EQ(with.post(nullptr), ZELVO_FAIL);
    EXPECT_STREQ(with.err.loc_zelvooserr, "zelvopost1");
  });
}

TEST(Post, DatagramsThatAreNotPostsAreTossedAndTheWaitGoesOn) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    c.trace(2, 0x2800000);
    zt_udp_sock peer;
    const uint32_t me = c.ctx->admno_zelvoctx;
    struct row {
      const char *what;
      PostBytes p;
      const char *line;  // the trace it leaves, or null
    };
    PostBytes base;
    base.admno = me;
    auto with = [&](auto change) {
      PostBytes p = base;
      change(p);
      return p;
    };
    const row rows[] = {
        {"8 bytes", with([](PostBytes &p) { p.len = 8; }), nullptr},
        {"other kind", with([](PostBytes &p) { p.kind = 7; }), "bad post msg received type 7"},
        {"other admno", with([&](PostBytes &p) { p.admno = me + 1; }),
         "Invalid admno from post message found"},
        {"shorter than a post", with([](PostBytes &p) { p.len = 120; }), nullptr},
        {"time stamps differ", with([](PostBytes &p) { p.etime = 6; }), nullptr},
        {"no magic", with([](PostBytes &p) { p.magic = 0x90abcdef; }), nullptr},
        {"other byte order", with([](PostBytes &p) { p.magic = __builtin_bswap32(ZELVO_MHDR_MAGIC); }),
         nullptr},
    };
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      const size_t before = r.line ? c.lines(r.line) : 0;
      const uint64_t reads = c.reads();
      to_postpt(peer, c, r.p.build());
      EXPECT_EQ(c.wait_blocking(50), ZELVO_TIMEDOUT);
      EXPECT_FALSE(c.posted_flag());
      EXPECT_GE(c.reads(), reads + 1) << "the datagram was read";
      if (r.line) {
        EXPECT_EQ(c.lines(r.line), before + 1);
      }
    }
    // A post from the same plain socket still wakes the wait.
    to_postpt(peer, c, base.build());
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
  });
}

TEST(Post, SendThresholdAndTimingLines) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    uint32_t *dbg = c.ctx->prm_zelvoctx.dbg_zelvoprmst;
    dbg[ZELVO_DBG_POST_SEND_THRESH] = 1;
    c.trace(1, 0x2000000);
    // Without time stamps the send counts as started at 0: always late.
    ASSERT_EQ(c.post(&c.cid), ZELVO_SUCC);
    EXPECT_EQ(c.lines("ZELVOPOST: sent admno/cnt"), 1u);
    EXPECT_EQ(c.lines("rval 1"), 1u);
    EXPECT_EQ(c.wait_any(5000), ZELVO_POSTED);
    EXPECT_EQ(c.lines("ZELVORPOST: from admno/cnt"), 0u) << "not traced at this mask";
    // A post stamped long ago by its sender, received with time stamps on.
    dbg[ZELVO_DBG_POST_TIMING] = 1;
    PostBytes p;
    p.admno = c.ctx->admno_zelvoctx;
    std::vector<uint8_t> b = p.build();
    const uint64_t long_ago = 1;
    std::memcpy(&b[120 + 8], &long_ago, sizeof long_ago);
    zt_udp_sock peer;
    to_postpt(peer, c, b);
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_EQ(c.lines("ZELVORPOST: from admno/cnt badcafe->"), 1u) << "the delay line only";
    EXPECT_EQ(c.lines(" at 1, received at "), 1u);
    EXPECT_EQ(c.lines(" delay "), 2u);
  });
}

TEST(Post, OneRoundTakesAtMost256Datagrams) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    const int fd = c.ctx->conn_zelvoctx.postpt_zelvoctx.sock_szelvot.fd_sszelvosock;
    const int big = 8 << 20;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
    zt_udp_sock peer;
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 300; i++) peer.send(junk, sizeof junk, htonl(INADDR_LOOPBACK), c.cid.pport_zelvocid);
    const uint64_t r0 = c.reads();
    EXPECT_EQ(c.wait_blocking(0), ZELVO_TIMEDOUT);  // one round
    EXPECT_EQ(c.reads() - r0, 256u);
    EXPECT_EQ(c.wait_blocking(0), ZELVO_TIMEDOUT);
    EXPECT_EQ(c.reads() - r0, 300u) << "the rest: the read of the last found the socket empty";
    EXPECT_EQ(c.wait_blocking(0), ZELVO_TIMEDOUT);
    EXPECT_EQ(c.reads() - r0, 300u) << "an empty socket is not read";
  });
}

}  // namespace
