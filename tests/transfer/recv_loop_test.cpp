// The user-port receive service and the handling of data nobody takes:
// the reaping budget shared round robin over a port's sockets, the
// pre-take rule, lost acknowledgements answered at once unless one is
// due, and the throttled no-buffer report with the port's flag.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "route_kit.h"
#include "../rdsstub/rdskit.h"
#include "core/accept_handle.h"
#include "core/region.h"
#include "core/ctx.h"
#include "transfer/recv.h"
#include "conn/accept.h"
#include "conn/path.h"
#include "osd/poll.h"
#include "zelvofault.h"

namespace {

using namespace routekit;

// A port of the context's port list whose sockets are plain sockets.
struct ListedPort {
  Env &e;
  std::vector<std::unique_ptr<zt_udp_sock>> socks;
  ListedPort(Env &env, uint32_t n) : e(env) {
    zelvoaggpt &a = e.p.pt.apt_zelvot;
    for (uint32_t i = 0; i < n; i++) {
      socks.push_back(std::make_unique<zt_udp_sock>());
      szelvot &s = a.pt_zelvoaggpt[i].pt_zelvoaggmem;
      s.ip_szelvot = socks.back()->ip;
      s.port_szelvot = socks.back()->port;
      s.local_szelvot = &s;
      s.sock_szelvot.fd_sszelvosock = socks.back()->fd;
      s.sock_szelvot.proto_sszelvosock = SZELVO_PROTO_UDP;
    }
    a.ptcnt_zelvoaggpt = n;
    szelvoq_push_tail(&e.k.ctx->conn_zelvoctx.ports_zelvoctx, &e.p.pt.links_zelvot);
  }
  ~ListedPort() { szelvoq_remove(&e.p.pt.links_zelvot); }
  szelvot &os(uint32_t i) { return e.p.pt.apt_zelvot.pt_zelvoaggpt[i].pt_zelvoaggmem; }
  void readable() {
    for (uint32_t i = 0; i < socks.size(); i++) os(i).flags_szelvot |= SZELVOT_READ;
  }
  void send(uint32_t i, const std::vector<uint8_t> &b) {
    e.peer.send(b.data(), b.size(), socks[i]->ip, socks[i]->port);
  }
  // Datagrams still waiting on socket i.
  uint32_t waiting(uint32_t i) {
    uint32_t n = 0;
    std::vector<uint8_t> buf(70000);
    while (n < 100 && recv(socks[i]->fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) n++;
    return n;
  }
};

TEST(RecvLoop, BudgetIsSharedRoundRobin) {
  ZT_NETNS({}, [] {
    Env e;
    ListedPort lp(e, 2);
    for (uint32_t i = 0; i < 2; i++)
      for (int n = 0; n < 3; n++) lp.send(i, {});
    e.k.ctx->prm_zelvoctx.reaping_zelvoprmst = 1;
    lp.readable();
    zelvorusr(e.k.ctx);
    EXPECT_EQ(e.invl(), 2u) << "one datagram from each socket";
    e.k.ctx->prm_zelvoctx.reaping_zelvoprmst = 0;
    lp.readable();
    zelvorusr(e.k.ctx);
    EXPECT_EQ(e.invl(), 6u);
    EXPECT_FALSE(lp.os(0).flags_szelvot & SZELVOT_READ) << "an empty socket loses its mark";
    EXPECT_FALSE(lp.os(1).flags_szelvot & SZELVOT_READ);
    EXPECT_EQ(lp.waiting(0) + lp.waiting(1), 0u);
  });
}

TEST(RecvLoop, SocketWithoutMarkIsNotRead) {
  ZT_NETNS({}, [] {
    Env e;
    ListedPort lp(e, 2);
    lp.send(0, {});
    lp.send(1, {});
    lp.os(1).flags_szelvot |= SZELVOT_READ;
    zelvorusr(e.k.ctx);
    EXPECT_EQ(e.invl(), 1u);
    EXPECT_EQ(lp.waiting(0), 1u);
  });
}

TEST(RecvLoop, PreTakeOnlyWhenReceivesFitOneFragment) {
  for (bool fits : {true, false}) {
    SCOPED_TRACE(fits);
    ZT_NETNS({}, [&] {
      Env e;
      ListedPort lp(e, 1);
      Ach &h = e.accept(10, 3, 40);
      Rcv r(fits ? 40 : 100);
      ASSERT_EQ(r.post(e.k, e.p), 1);
      e.p.pt.min_frag_sz_ach = 40;
      e.k.ctx->trc_zelvoctx.trclevel_zelvoctx = 3;
      e.k.ctx->trc_zelvoctx.trcflags_zelvoctx = ZELVO_TRC_RCV;
      lp.send(0, bytes(e.frag_for(h, 0, 20, 3)));
      lp.readable();
      zelvorusr(e.k.ctx);
      size_t taken = 0, peeked = 0;
      for (const zt_line &l : e.k.client.lines) {
        if (l.text.find("ZELVORUSR: RCVFRAG") == std::string::npos) continue;
        if (l.text.find("rqh: (nil)") != std::string::npos) peeked++;
        else taken++;
      }
      EXPECT_EQ(taken, fits ? 1u : 0u);
      // The read that took the datagram also found the socket empty: no
      // further turn reads nothing.
      EXPECT_EQ(peeked, fits ? 0u : 1u);
      const std::vector<zelvorqh *> done = completed(e.k);
      ASSERT_EQ(done.size(), 1u) << "completed by the service";
      EXPECT_EQ(r.len(), 20u);
      EXPECT_EQ(r.buf[0], 3u);
      EXPECT_EQ(r.buf[19], 22u);
      take_completed(e.k);
    });
  }
}

// Many datagrams queued at once on one socket, read by batched reads:
// the pass takes no more than its budget, the rest waits for the next pass
// (partly in the stage, which the poll reports), the messages complete in
// their order byte for byte, bad datagrams among them are tossed on their
// own, and a fault on one datagram's read reaches that datagram only.
TEST(RecvLoop, BatchedDrainKeepsBudgetAndOrder) {
  struct Case {
    const char *name;
    bool pre;            // receives taken before the read (fit one fragment)
    const char *faults;  // fault-library setting, or null
    uint32_t lost;       // message index the faults cost, or 99
  };
  const Case cases[] = {
      {"read straight into taken receives", true, nullptr, 99},
      {"peeked, then read into place", false, nullptr, 99},
      {"a dropped datagram in the batch", true, "drop:dir=recv,kind=data,nth=4", 3},
      {"a failed read in the batch", true, "fail:call=recvmsg,errno=EIO,nth=3", 99},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZT_NETNS({}, [&] {
      connkit::CtxOpts o;
      o.faults = c.faults != nullptr ? "seed=1" : nullptr;
      Env e(o);
      ListedPort lp(e, 1);
      Ach &h = e.accept(10, 3, 40);
      constexpr uint32_t kMsgs = 8;
      std::vector<std::unique_ptr<Rcv>> rcvs;
      // One more receive than messages: a failed read uses one up.
      for (uint32_t i = 0; i <= kMsgs; i++) {
        rcvs.push_back(std::make_unique<Rcv>(c.pre ? 40 : 100));
        ASSERT_EQ(rcvs.back()->post(e.k, e.p), 1);
      }
      e.p.pt.min_frag_sz_ach = 40;
      if (c.faults != nullptr) {
        auto fn = reinterpret_cast<zelvofault_configure_fn>(
            dlsym(e.k.faultlib, "zelvofault_configure"));
        ASSERT_EQ(fn(c.faults), 0);
      }
      // Eight messages of 1 to 36 bytes, an empty datagram after the third.
      std::vector<std::vector<uint8_t>> want;
      for (uint32_t i = 0; i < kMsgs; i++) {
        const uint32_t len = 1 + 5 * i;
        Frag x = frag(static_cast<uint16_t>(h.w().seqnxt_zelvoswin + i), 0, len, 40,
                      static_cast<uint8_t>(16 * i));
        x.m.acno_zelvomhdr = h.w().aconno_zelvoswin;
        x.m.admno_zelvomhdr = kPeerAdmno;
        x.m.sconno_zelvomhdr = kPeerSconno;
        lp.send(0, bytes(x));
        if (i == 2) lp.send(0, {});
        std::vector<uint8_t> w(len);
        for (uint32_t b = 0; b < len; b++) w[b] = static_cast<uint8_t>(16 * i + b);
        if (i != c.lost) want.push_back(w);
      }
      usleep(20000);
      // A pass with a budget of 4 takes four datagrams.
      e.k.ctx->prm_zelvoctx.reaping_zelvoprmst = 4;
      lp.readable();
      zelvorusr(e.k.ctx);
      const bool failing = std::string(c.name).find("failed") != std::string::npos;
      // A failed read ends its socket's turn in this pass.
      if (!failing) {
        EXPECT_NE(lp.os(0).flags_szelvot & SZELVOT_READ, 0) << "more wait";
      }
      const size_t first = completed(e.k).size();
      EXPECT_LE(first, 4u);
      EXPECT_GE(first, c.faults != nullptr ? 2u : 3u);
      // Later passes, each after a poll of the socket, take the rest.
      e.k.ctx->prm_zelvoctx.reaping_zelvoprmst = 0;
      szelvot *ports[] = {&lp.os(0)};
      for (int pass = 0; pass < 3; pass++) {
        lp.os(0).flags_szelvot = SZELVOT_READPENDING;
        if (szelvo_selectex(&e.k.err, zelvo_osctx(e.k.ctx), ports, 1, 100, nullptr, 0) !=
            SZELVO_SUCC)
          break;
        zelvorusr(e.k.ctx);
      }
      EXPECT_EQ(lp.os(0).flags_szelvot & SZELVOT_READ, 0);
      EXPECT_EQ(lp.waiting(0), 0u);
      const std::vector<zelvorqh *> done = completed(e.k);
      take_completed(e.k);
      std::vector<std::vector<uint8_t>> got;
      size_t failed = 0;
      for (zelvorqh *r : done) {
        for (auto &rv : rcvs) {
          if (&rv->r != r) continue;
          if (rv->status() == static_cast<uint32_t>(ZELVO_FAIL)) {
            failed++;
            continue;
          }
          EXPECT_EQ(rv->status(), static_cast<uint32_t>(ZELVO_SUCC));
          got.emplace_back(rv->buf.begin(), rv->buf.begin() + static_cast<long>(rv->len()));
        }
      }
      if (c.lost != 99) {
        // The lost message holds the ones after it: only those before it
        // are complete, in order.
        ASSERT_LE(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << i;
        EXPECT_EQ(got.size(), c.lost);
      } else {
        EXPECT_EQ(got, want) << "every message, in order, byte for byte";
      }
      // The failed read completes the one receive it was for.
      EXPECT_EQ(failed, failing ? 1u : 0u);
      EXPECT_EQ(e.invl(), 1u) << "the empty datagram only";
    });
  }
}

uint32_t body_u32(Ach &h, size_t off) {
  uint32_t v;
  std::memcpy(&v, h.a->ackmsg_zelvoach + 16 + off, sizeof v);
  return v;
}
uint64_t body_u64(Ach &h, size_t off) {
  uint64_t v;
  std::memcpy(&v, h.a->ackmsg_zelvoach + 16 + off, sizeof v);
  return v;
}

TEST(LostAck, DuplicateIsAnsweredUnlessAnAckIsDue) {
  struct C {
    const char *name;
    bool data, due;
    uint64_t sent;
  };
  for (const C c : {C{"with data", true, false, 1}, C{"without data", false, false, 1},
                    C{"with data, ack due", true, true, 0},
                    C{"without data, ack due", false, true, 1}}) {
    SCOPED_TRACE(c.name);
    ZT_NETNS({}, [&] {
      Env e;
      Ach &h = e.accept(3);
      if (c.due) {
        h.a->onackl_zelvoach = 1;
        h.a->doack_zelvoach = 1;
      }
      Frag x = e.frag_for(h, 0, c.data ? 10 : 0);
      x.f.seqn_zelvofhdr = 65535;   // 4 behind 3, across the unused 0
      x.f.first_seqn_zelvofhdr = 65535;
      e.send(bytes(x));
      zelvolostack(e.k.ctx, e.p.p(), e.os());
      EXPECT_FALSE(e.waiting());
      EXPECT_EQ(body_u32(h, 60), 1u) << "lost-acknowledgement count";
      EXPECT_EQ(body_u64(h, 24), c.sent) << "acknowledgements sent";
      if (c.sent != 0) {
        const auto *m = reinterpret_cast<const zelvomadm *>(h.a->ackmsg_zelvoach);
        EXPECT_EQ(m->body_zelvomadm.ack_zelvomadm.ackseq_zelvomack, 3u);
      }
      EXPECT_FALSE(e.p.pt.flags_zelvot & ZELVO_PT_DROPPED);
    });
  }
}

TEST(LostAck, NewDataWithoutBufferIsThrottled) {
  ZT_NETNS({}, [] {
    Env e;
    Ach &h = e.accept(3);
    e.k.ctx->trc_zelvoctx.trclevel_zelvoctx = 4;
    e.k.ctx->trc_zelvoctx.trcflags_zelvoctx = 0x2100000;
    const uint64_t t0 = 1000000;
    std::vector<uint32_t> levels;
    for (uint64_t t : {t0, t0 + 5000, t0 + 10001}) {
      e.k.ctx->xfer_zelvoctx.now_zelvoctx = t;
      Frag x = e.frag_for(h, 0, 10);
      x.f.seqn_zelvofhdr = 5;
      e.send(bytes(x));
      const size_t before = e.k.client.lines.size();
      zelvolostack(e.k.ctx, e.p.p(), e.os());
      EXPECT_FALSE(e.waiting()) << "UDP: read away";
      for (size_t i = before; i < e.k.client.lines.size(); i++)
        if (e.k.client.lines[i].text.find("ZELVOLOSTACK: message seqno") != std::string::npos)
          levels.push_back(e.k.client.lines[i].level);
    }
    EXPECT_EQ(levels, (std::vector<uint32_t>{2, 4, 2}));
    EXPECT_EQ(body_u32(h, 64), 3u) << "no-buffer count";
    EXPECT_TRUE(e.p.pt.flags_zelvot & ZELVO_PT_DROPPED);
  });
}

TEST(LostAck, NoBufferFlagWithoutTracing) {
  ZT_NETNS({}, [] {
    Env e;
    Ach &h = e.accept(3);
    e.k.ctx->trc_zelvoctx.trclevel_zelvoctx = 0;
    e.k.ctx->trc_zelvoctx.trcflags_zelvoctx = 0;
    Frag x = e.frag_for(h, 0, 10);
    e.send(bytes(x));
    zelvolostack(e.k.ctx, e.p.p(), e.os());
    EXPECT_TRUE(e.p.pt.flags_zelvot & ZELVO_PT_DROPPED);
    EXPECT_FALSE(e.waiting());
  });
}

}  // namespace

namespace {

// A region with a port of its own is drained by the region service when
// the context has more mapped regions than its shared ports serve; a
// fragment whose locator names no buffer is read away.
TEST(RecvLoop, RegionOwnPortIsDrained) {
  for (bool phase : {true, false}) {
    SCOPED_TRACE(phase);
    ZT_NETNS({}, [&] {
      Env e;
      zt_udp_sock s;
      auto rgn = std::make_unique<zelvorgn>();
      szelvot &os = rgn->port_zelvorgn.pt_zelvorgnport.pt_zelvoaggpt[0].pt_zelvoaggmem;
      os.ip_szelvot = s.ip;
      os.port_szelvot = s.port;
      os.local_szelvot = &os;
      os.sock_szelvot.fd_sszelvosock = s.fd;
      os.sock_szelvot.proto_sszelvosock = SZELVO_PROTO_UDP;
      rgn->port_zelvorgn.pt_zelvorgnport.ptcnt_zelvoaggpt = 1;
      rgn->flags_zelvorgn = ZELVO_RGN_OWNPORT;
      zelvorgnstate &rs = e.k.ctx->rgn_zelvoctx.rgnst_zelvoctx;
      if (rs.rgnq_zelvorgnstate.next_szelvoq == nullptr) szelvoq_init(&rs.rgnq_zelvorgnstate);
      szelvoq_push_tail(&rs.rgnq_zelvorgnstate, &rgn->link_zelvorgn);
      const uint32_t n0 = rs.nrgns_zelvorgnstate, sh0 = rs.nshrgns_zelvorgnstate,
                     ns0 = rs.nslots_zelvorgnstate;
      zelvorgn **slots0 = rs.mapped_rgns_zelvorgnstate;
      zelvorgn *table[1] = {rgn.get()};
      rs.mapped_rgns_zelvorgnstate = table;
      rs.nslots_zelvorgnstate = 1;
      rgn->idx_zelvorgn = 0;
      rs.nrgns_zelvorgnstate = phase ? 1 : 0;
      rs.nshrgns_zelvorgnstate = 0;
      e.k.ctx->trc_zelvoctx.trclevel_zelvoctx = 2;
      e.k.ctx->trc_zelvoctx.trcflags_zelvoctx = ZELVO_TRC_ERR;
      Frag x = frag(1, 0, 10, 40);
      x.m.locator_zelvomhdr = 9;
      const std::vector<uint8_t> b = bytes(x);
      e.peer.send(b.data(), b.size(), s.ip, s.port);
      os.flags_szelvot |= SZELVOT_READ;
      zelvorrgn(e.k.ctx);
      uint8_t c;
      EXPECT_EQ(recv(s.fd, &c, 1, MSG_DONTWAIT) < 0, phase);
      EXPECT_EQ(e.k.lines("Invalid locator 9 for packet"), phase ? 1u : 0u);
      szelvoq_remove(&rgn->link_zelvorgn);
      rs.nrgns_zelvorgnstate = n0;
      rs.nshrgns_zelvorgnstate = sh0;
      rs.mapped_rgns_zelvorgnstate = slots0;
      rs.nslots_zelvorgnstate = ns0;
    });
  }
}

}  // namespace

namespace {

// The acknowledgement a duplicate asks for reaches the connector's admin
// port at once, with the next expected number.
TEST(LostAck, DuplicateAcknowledgementReachesTheConnector) {
  ZT_NETNS({}, [] {
    Env e;
    Ach &h = e.accept(300);
    zt_udp_sock conn;   // the connector's admin port
    zelvoaggpid id{};
    id.ptcnt_zelvoaggpid = 1;
    id.proto_zelvoaggpid = 2;
    id.mtu_zelvoaggpid = 65535;
    id.ip_zelvoaggpid[0] = conn.ip;
    id.port_zelvoaggpid[0] = conn.port;
    id.mask_zelvoaggpid[0] = 8;
    ASSERT_EQ(zelvo_id2pt_rte(e.k.ctx, &id, &e.k.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot,
                              &h.a->dest_zelvoach, &e.k.err, 0, 0, nullptr, 0, nullptr, "test"),
              1);
    zelvo_initialize_ackseg(e.k.ctx, &h.w(), &h.a->ackmhdr_zelvoach,
                            reinterpret_cast<zelvomadm *>(h.a->ackmsg_zelvoach),
                            &h.a->ackseg_zelvoach);
    Frag x = e.frag_for(h, 0, 10);
    x.f.seqn_zelvofhdr = 299;
    x.f.first_seqn_zelvofhdr = 299;
    e.send(bytes(x));
    zelvolostack(e.k.ctx, e.p.p(), e.os());
    const std::vector<uint8_t> b = conn.recv(2000);
    ASSERT_GE(b.size(), ZELVO_MHDR_LEN + ZELVO_FHDR_LEN + 16 + sizeof(zelvomack));
    const uint8_t *adm = b.data() + ZELVO_MHDR_LEN + ZELVO_FHDR_LEN;
    uint16_t kind = 0;
    std::memcpy(&kind, adm + 4, 2);
    EXPECT_EQ(kind, ZELVOMADM_ACK);
    zelvomack ack;
    std::memcpy(&ack, adm + 16, sizeof ack);
    EXPECT_EQ(ack.ackseq_zelvomack, 300u);
    EXPECT_EQ(body_u64(h, 24), 1u);
  });
}

}  // namespace

namespace {

// On RDS a duplicate is not answered with an acknowledgement: the datagram
// is read away whole and traced, and the next one behind it stays queued
// untouched for a receive to come.
TEST(LostAck, RdsDuplicateIsReadAwayAndTraced) {
  ZT_NETNS(rdskit::netns(), [] {
    ASSERT_EQ(rdskit::lib().configure(""), 0);
    connkit::CtxOpts o;
    o.rds = true;
    Env e(o);
    ASSERT_TRUE(e.k.made) << e.k.err.oi_zelvooserr;
    ASSERT_TRUE(zelvo_rds_on(e.k.ctx));
    Ach &h = e.accept(300);
    const int fd = rdskit::rds_bound("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = e.os()->ip_szelvot;
    dst.sin_port = e.os()->port_szelvot;
    const int rfd = e.os()->sock_szelvot.fd_sszelvosock;
    auto send = [&](uint16_t seq, uint32_t len) {
      Frag x = e.frag_for(h, 0, len);
      x.f.seqn_zelvofhdr = seq;
      x.f.first_seqn_zelvofhdr = seq;
      const std::vector<uint8_t> b = bytes(x);
      return rdskit::send_to(fd, dst, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    };
    ASSERT_TRUE(send(299, 30));
    ASSERT_TRUE(send(300, 10));
    ASSERT_TRUE(rdskit::readable(rfd, 1000));
    zelvolostack(e.k.ctx, e.p.p(), e.os());
    EXPECT_EQ(e.k.lines("ZELVOLOSTACK: duplicate seqno: 299 expected seqno: 300 on RDS dropped"),
              1u);
    EXPECT_EQ(body_u32(h, 60), 0u) << "no lost acknowledgement counted";
    EXPECT_EQ(body_u64(h, 24), 0u) << "no acknowledgement sent";
    // The next datagram is the new one, whole.
    ASSERT_TRUE(rdskit::readable(rfd, 0));
    std::vector<uint8_t> b(200);
    const rdskit::Rcv got = rdskit::recv_from(rfd, b.data(), b.size(), MSG_PEEK);
    ASSERT_EQ(got.n, static_cast<ssize_t>(ZELVO_MHDR_LEN + ZELVO_FHDR_LEN + 10));
    zelvofhdr f;
    std::memcpy(&f, b.data() + ZELVO_MHDR_LEN, sizeof f);
    EXPECT_EQ(f.seqn_zelvofhdr, 300u);
    rdskit::lib().close(fd);
  });
}

}  // namespace
