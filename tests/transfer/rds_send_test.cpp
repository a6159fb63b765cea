// Sends over RDS on the stand-in, to a peer process that reads when told:
// every message is one fragment that completes as soon as the kernel takes
// it; a congested destination keeps the refused message first on the send
// queue, and the send service drains the queue in order once the peer
// has read.
#include <gtest/gtest.h>

#include "../conn/cnclkit.h"
#include "../rdsstub/rdskit.h"
#include "transfer/send.h"

namespace {

constexpr int kRcv = 20000;     // the peer's SO_RCVBUF: congested beyond it
constexpr size_t kLen = 4000;
constexpr int kSends = 12;

zelvoid rds_portid(zelvoctx *ctx, const sockaddr_in &a) {
  zelvoid id{};
  id.estr_zelvoid = ZELVO_ESTR;
  id.magic_zelvoid = ZELVO_ID_MAGIC;
  id.ptno_zelvoid = 7;
  id.admno_zelvoid = 0x77;
  id.pid_zelvoid = 4242;
  zelvoaggpid &p = id.aggpid_zelvoid;
  p.ptcnt_zelvoaggpid = 1;
  p.proto_zelvoaggpid = 3;
  p.mtu_zelvoaggpid = ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.mtu_zelvoaggpid;
  p.ip_zelvoaggpid[0] = a.sin_addr.s_addr;
  p.port_zelvoaggpid[0] = a.sin_port;
  p.mask_zelvoaggpid[0] = 8;
  return id;
}

TEST(RdsSend, CompletesAtOnceAndACongestedDestinationKeepsTheRequestFirst) {
  ZT_NETNS(rdskit::netns(), [&] {
    ASSERT_EQ(rdskit::lib().configure(""), 0);
    const sockaddr_in dst = rdskit::addr("127.0.0.1", 7600);
    rdskit::Peer rx;
    ASSERT_TRUE(rx.start([&](const rdskit::Chan &ch) {
      const int fd = rdskit::rds_socket();
      PEER_CHECK(rdskit::set_int(fd, SOL_SOCKET, SO_RCVBUF, kRcv) == 0);
      PEER_CHECK(rdskit::bind_to(fd, dst) == 0);
      PEER_CHECK(ch.send(1));
      // Reads as many messages as it is told, then says how many it read.
      for (int round = 0; round < 20; round++) {
        int want = 0;
        if (!ch.recv(&want, 30000)) return 0;
        std::vector<uint8_t> buf(kLen + 200);
        for (int i = 0; i < want; i++)
          PEER_CHECK(rdskit::recv_wait(fd, buf.data(), buf.size()).n ==
                     static_cast<ssize_t>(76 + 28 + kLen));
        PEER_CHECK(ch.send(want));
      }
      return 0;
    }));
    int ready = 0;
    ASSERT_TRUE(rx.chan().recv(&ready));

    using cnclkit::Rqh;
    cnclkit::Cnh c;
    std::vector<Rqh> rq(kSends);
    std::vector<uint8_t> data(kLen, 0x5a);
    cnclkit::Ctx k;
    ASSERT_EQ(k.create(true), 1) << k.err.oi_zelvooserr;
    ASSERT_TRUE(zelvo_rds_on(k.ctx));
    cnclkit::open_by_hand(k, c, rds_portid(k.ctx, dst), 2, false);
    k.trace(2, 0x80000);

    int taken = 0;   // completed before their zelvovsnd returned
    for (int i = 0; i < kSends; i++) {
      zelvosegv v{data.data(), data.size()};
      ASSERT_EQ(zelvovsnd(k.ctx, c.h, 1, &v, nullptr, rq[i].get(), nullptr, 0), ZELVO_SUCC);
      if (rq[i].status() == ZELVO_SUCC) {
        EXPECT_EQ(taken, i) << "in order, before any refusal";
        taken++;
      }
    }
    ASSERT_GT(taken, 0);
    ASSERT_LT(taken, kSends) << "the destination became congested";
    EXPECT_EQ(c->sndqlen_zelvocnh, static_cast<uint32_t>(kSends - taken));
    EXPECT_EQ(c->sndq_zelvocnh.next_szelvoq, &rq[taken]->links_zelvorqh) << "kept first";
    EXPECT_EQ(rq[taken]->seg_zelvorqh.nxt_frag_no_zelvosegfmt, 0u);
    EXPECT_EQ(c->congested_zelvocnh, 1u);
    EXPECT_GE(k.lines("ZELVORDS: xmit nobufs rqh"), 1u);
    EXPECT_EQ(k.lines("ZELVORDS: snd completed rqh"), static_cast<size_t>(taken));
    EXPECT_TRUE(c->iflags_zelvocnh & ZELVOCNH_ONPQ);
    EXPECT_EQ(c.win().status_zelvoswin[0], ZELVO_SWIN_SLOT_FREE);

    // The peer reads what arrived; each send-service pass sends more.
    int read = 0;
    for (int pass = 0; pass < 10 && read < kSends; pass++) {
      int done = 0;
      for (const Rqh &r : rq) done += r.status() == ZELVO_SUCC ? 1 : 0;
      const int want = done - read;
      ASSERT_TRUE(rx.chan().send(want));
      int got = 0;
      ASSERT_TRUE(rx.chan().recv(&got));
      read += got;
      zelvosusr(k.ctx);
    }
    EXPECT_EQ(read, kSends);
    const std::vector<zelvorqh *> d = cnclkit::complq(k.ctx);
    ASSERT_EQ(d.size(), static_cast<size_t>(kSends));
    for (int i = 0; i < kSends; i++) {
      EXPECT_EQ(d[i], rq[i].get()) << "completed in the order sent";
      EXPECT_EQ(rq[i]->rqs_zelvorqh.len_zelvorqs, kLen);
    }
    EXPECT_EQ(c->sndqlen_zelvocnh, 0u);
    EXPECT_FALSE(c->iflags_zelvocnh & ZELVOCNH_ONPQ) << "idle: off the transmit list";
    EXPECT_EQ(c.cs.xmit_q_zelvocstat, 0u);
  });
}

}  // namespace
