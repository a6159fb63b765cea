// Retransmission through the send service on the virtual clock: the
// schedule from ertt (or the acknowledgement delay) doubling to 1024 ms,
// the retry bit kept for every later fragment of the request, the OS
// results of the fault library (not sent now, congested, failed on the
// first send and on a retransmission), and the round-trip estimate with
// Karn's rule.
#include <gtest/gtest.h>

#include "sendkit.h"
#include "transfer/ack.h"
#include "transfer/segment.h"
#include "core/wait_hooks.h"
#include "core/whist_rec.h"

namespace {

using namespace sendkit;

zt_netns_opts mtu9000() {
  zt_netns_opts o;
  o.lo_mtu = 9000;
  return o;
}

TEST(Retransmit, ScheduleThroughTheSendService) {
  struct row {
    uint32_t ertt, ackdelay;
    std::vector<uint64_t> gaps;   // from each transmission to the next
  };
  const row rows[] = {{16, 0, {16, 32, 64, 128, 256, 512, 1024, 1024}},
                      {600, 0, {600, 1024, 1024}},
                      {16, 50, {50, 32, 64}}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.ertt * 1000 + r.ackdelay);
      Link l;
      ASSERT_TRUE(l.ok);
      l.c->rto_zelvocnh = r.ertt;
      l.c->ackdelay_zelvocnh = r.ackdelay;
      ASSERT_EQ(l.send(100), 1);
      ASSERT_EQ(l.frags().size(), 1u);
      zelvoswslot &slot = zelvo_cnh_slots(l.c.h)[l.win().last_ack_zelvoswin & 7];
      const uint64_t first = slot.sent_zelvoswslot;
      for (size_t n = 0; n < r.gaps.size(); n++) {
        l.service(r.gaps[n] - 1);
        EXPECT_TRUE(l.frags().empty()) << "not due yet " << n;
        l.service(1);
        const std::vector<Frag> f = l.frags();
        ASSERT_EQ(f.size(), 1u) << n;
        EXPECT_EQ(f[0].flags & 0x1, 1) << "retry bit";
        EXPECT_EQ(f[0].xcnt[0], n + 1) << "earlier transmissions on the path";
        EXPECT_EQ(slot.ntx_zelvoswslot, n + 2);
      }
      EXPECT_EQ(slot.sent_zelvoswslot, first) << "the first transmission's time stays";
      EXPECT_EQ(l.c.cs.retrans_zelvocstat, r.gaps.size());
      EXPECT_GT(l.c->resends_zelvocnh, 0u);
      EXPECT_EQ(l.inuse(), 1u);
    }
  });
}

TEST(Retransmit, RetryBitStaysForLaterFragments) {
  ZT_NETNS(mtu9000(), [&] {
    Link l;
    ASSERT_TRUE(l.ok);
    const uint16_t s0 = l.win().seqnxt_zelvoswin;
    for (int i = 0; i < 7; i++) ASSERT_EQ(l.send(100), 1);
    zelvorqh *big = nullptr;
    ASSERT_EQ(l.send(2 * 8192 + 5, &big), 1);
    std::vector<Frag> f = l.frags();
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[7].flags & 0x1, 0);
    l.service(16);
    f = l.frags();
    ASSERT_EQ(f.size(), 8u) << "all eight were due";
    for (const Frag &x : f) EXPECT_EQ(x.flags & 0x1, 1);
    // Credits back for the seven: the two later fragments carry the bit.
    l.ack(static_cast<uint16_t>(s0 + 7));
    l.service();
    f = l.frags();
    ASSERT_EQ(f.size(), 2u);
    for (const Frag &x : f) {
      EXPECT_EQ(x.flags & 0x1, 1);
      EXPECT_EQ(x.xcnt[0], 0u) << "a first transmission";
    }
    // Another request starts without it.
    ASSERT_EQ(l.send(100), 1);
    f = l.frags();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].flags & 0x1, 0);
  });
}

TEST(Retransmit, OsResultsThroughTheFaultLibrary) {
  struct row {
    const char *faults;
    bool congested;
  };
  const row rows[] = {{"fail:call=sendmsg,errno=EINVAL,kind=data,nth=1", false},
                      {"fail:call=sendmsg,errno=ENOBUFS,kind=data,nth=1", true}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.faults);
      Link l(r.faults);
      ASSERT_TRUE(l.ok);
      ASSERT_EQ(zelvo_whistst_make(&l.k.err, l.ctx(), "test", 1), 1);
      const auto *hist = static_cast<const zelvowhistst *>(l.ctx()->xfer_zelvoctx.whist_zelvoctx);
      zelvorqh *q = nullptr;
      ASSERT_EQ(l.send(100, &q), 1);
      EXPECT_TRUE(hist->cur_zelvowhistst.events_zelvowhper & ZELVO_WHEV_SNDHELD);
      EXPECT_EQ(l.faults().failed[9], 1u);
      EXPECT_TRUE(l.frags().empty());
      // The fragment owns its slot and number and waits for its time.
      EXPECT_EQ(l.inuse(), 1u);
      EXPECT_EQ(l.win().credits_zelvoswin, 7u);
      zelvoswslot &slot = zelvo_cnh_slots(l.c.h)[l.win().last_ack_zelvoswin & 7];
      EXPECT_EQ(slot.ntx_zelvoswslot, 1u);
      EXPECT_EQ(l.c->congested_zelvocnh, r.congested ? 1u : 0u);
      EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, uint32_t{ZELVO_INPROGRESS});
      l.service(15);
      EXPECT_TRUE(l.frags().empty());
      l.service(1);
      EXPECT_EQ(l.frags().size(), 1u);
      EXPECT_EQ(l.c->congested_zelvocnh, 0u);
      l.ack(static_cast<uint16_t>(l.win().last_ack_zelvoswin + 1));
      EXPECT_EQ(l.done().size(), 1u);
    }
  });
}

TEST(Retransmit, FailedSendsFailTheRequestAndTheConnectionOnce) {
  struct row {
    const char *faults;
    uint32_t subcode;     // of the request whose send failed
    size_t delivered;     // data datagrams that reached the peer
  };
  // Two one-fragment sends: the first transmission of the first fails, or
  // the first retransmission (the third data send) does.
  const row rows[] = {{"fail:call=sendmsg,errno=EIO,kind=data,nth=1", 2, 0},
                      {"fail:call=sendmsg,errno=EIO,kind=data,nth=3", 1, 2}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.faults);
      Link l(r.faults);
      ASSERT_TRUE(l.ok);
      zelvorqh *a = nullptr, *b = nullptr;
      ASSERT_EQ(l.send(100, &a), 1);
      if (r.subcode == 1) {
        ASSERT_EQ(l.send(100, &b), 1);
        l.service(16);
      }
      EXPECT_EQ(l.frags().size(), r.delivered);
      EXPECT_EQ(a->rqs_zelvorqh.zelvorqsstatus, uint32_t{ZELVO_FAIL});
      EXPECT_EQ(a->rqs_zelvorqh.subcode_zelvorqs, r.subcode);
      EXPECT_STREQ(a->err_zelvorqh.op_zelvooserr, "sendmsg");
      EXPECT_EQ(a->err_zelvorqh.oserrno_zelvooserr, 5u);
      EXPECT_EQ(l.win().state_zelvoswin, ZELVOCON_CLOSED);
      EXPECT_FALSE(l.on_xmit());
      EXPECT_EQ(l.inuse(), 0u);
      const std::vector<zelvorqh *> d = l.done();
      EXPECT_EQ(on_complq(l.ctx(), a), 1u) << "completed once";
      if (b != nullptr) {
        EXPECT_EQ(on_complq(l.ctx(), b), 1u);
        EXPECT_EQ(b->rqs_zelvorqh.zelvorqsstatus, uint32_t{ZELVO_FAIL});
        EXPECT_EQ(d.size(), 2u);
      } else {
        EXPECT_EQ(d.size(), 1u);
      }
      EXPECT_GE(l.c.cs.num_fail_zelvocstat, 1u);
      // A later pass has nothing of the connection left to send.
      l.service(2000);
      EXPECT_TRUE(l.frags().empty());
      EXPECT_EQ(l.done().size(), d.size());
    }
  });
}

TEST(Rtt, SamplesFromAcknowledgementsAndKarnsRule) {
  ZT_NETNS({}, [&] {
    Link l;
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.c->rto_zelvocnh, 16u);
    auto round = [&](uint64_t after, bool retransmit) {
      const uint16_t s = l.win().seqnxt_zelvoswin;
      ASSERT_EQ(l.send(100), 1);
      if (retransmit) l.service(l.c->rto_zelvocnh);
      l.k.advance(after);
      l.ack(static_cast<uint16_t>(s + 1));
      l.frags();
    };
    round(100, false);
    EXPECT_EQ(l.c->srtt8_zelvocnh, 800u);
    EXPECT_EQ(l.c->rttvar4_zelvocnh, 0u);
    EXPECT_EQ(l.c->rto_zelvocnh, 100u);
    round(20, false);
    EXPECT_EQ(l.c->srtt8_zelvocnh, 720u);
    EXPECT_EQ(l.c->rttvar4_zelvocnh, 80u);
    EXPECT_EQ(l.c->rto_zelvocnh, 130u);
    EXPECT_EQ(l.c.cs.errt_zelvocstat, 130u);
    // A retransmitted fragment gives no sample: the time-out doubles.
    round(5, true);
    EXPECT_EQ(l.c->rto_zelvocnh, 260u);
    EXPECT_EQ(l.c->srtt8_zelvocnh, 720u);
  });
}

TEST(Rtt, EstimateTable) {
  struct row {
    uint32_t before[3];
    uint64_t sent, now;
    uint32_t clean;
    uint32_t after[3];
  };
  const row rows[] = {
      {{16, 0, 0}, 1000, 1100, 1, {100, 0, 800}},
      {{100, 0, 800}, 1000, 1020, 1, {130, 80, 720}},
      {{16, 0, 0}, 1000, 6000, 1, {1024, 0, 8192}},   // a sample counts as 1024 at most
      {{16, 0, 0}, 1000, 1003, 1, {16, 0, 24}},       // never below 16
      {{16, 0, 0}, 2000, 1000, 1, {16, 0, 0}},        // a send time after the clock: 0
      {{16, 0, 0}, 0, 0, 0, {32, 0, 0}},
      {{600, 7, 9}, 0, 0, 0, {1024, 7, 9}},
      {{1024, 7, 9}, 0, 0, 0, {1024, 7, 9}},
  };
  auto holder = std::make_unique<zelvoctx>();
  for (const row &r : rows) {
    uint32_t rtt[3] = {r.before[0], r.before[1], r.before[2]};
    holder->xfer_zelvoctx.now_zelvoctx = r.now;
    zelvo_set_ertt(holder.get(), r.sent, r.clean, rtt);
    EXPECT_EQ(rtt[0], r.after[0]) << r.before[0] << " " << r.now - r.sent;
    EXPECT_EQ(rtt[1], r.after[1]);
    EXPECT_EQ(rtt[2], r.after[2]);
  }
}

}  // namespace

namespace {

// Two paths to a peer of two addresses: the offers alternate between them
// and each path's count stops at 255.
TEST(Retransmit, PerPathCountsSaturateOverTwoPaths) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    zt_udp_sock a("127.0.0.1"), b("127.0.0.2");
    zelvoaggpid id{};
    id.ptcnt_zelvoaggpid = 2;
    id.proto_zelvoaggpid = 2;
    id.mtu_zelvoaggpid = k.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.mtu_zelvoaggpid;
    id.ip_zelvoaggpid[0] = a.ip;
    id.port_zelvoaggpid[0] = a.port;
    id.ip_zelvoaggpid[1] = b.ip;
    id.port_zelvoaggpid[1] = b.port;
    id.mask_zelvoaggpid[0] = id.mask_zelvoaggpid[1] = 8;
    zelvoaggpt paths{};
    ASSERT_EQ(zelvo_id2pt_rte(k.ctx, &id, &k.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot, &paths,
                              &k.err, 1, 0, nullptr, 0, nullptr, "test"),
              1);
    ASSERT_EQ(zelvo_aggpt_count(&paths), 2u);
    zelvomhdr mhdr{};
    zelvoswslot slot{};
    uint8_t data[16] = {};
    const zelvosegv buf{data, sizeof data};
    zelvoseginit(k.ctx, &slot.seg_zelvoswslot, &mhdr, 1, &buf);
    slot.fhdr_zelvoswslot.ftype_zelvofhdr = ZELVO_FTYPE_DATA;
    slot.fhdr_zelvoswslot.flen_zelvofhdr = sizeof data;
    slot.seg_zelvoswslot.v_zelvoseg[1] = {&slot.fhdr_zelvoswslot, sizeof slot.fhdr_zelvoswslot};
    size_t got[2] = {};
    uint8_t last = 0;
    for (int i = 0; i < 600; i++) {
      k.advance(1024);
      ASSERT_EQ(zelvofragsnd(&k.err, k.ctx, nullptr, &paths, &slot.seg_zelvoswslot, &slot, 9, 16,
                             0, 1, 0, nullptr, nullptr, nullptr),
                zelvosndres::SENT);
      if (i > 0) {
        EXPECT_NE(slot.lastpath_zelvoswslot, last) << "round robin";
      }
      last = slot.lastpath_zelvoswslot;
      got[0] += a.recv(0).empty() ? 0 : 1;
      got[1] += b.recv(0).empty() ? 0 : 1;
    }
    EXPECT_EQ(got[0] + got[1], 600u);
    EXPECT_EQ(got[0], 300u);
    EXPECT_EQ(slot.pathtx_zelvoswslot[0], 255u);
    EXPECT_EQ(slot.pathtx_zelvoswslot[1], 255u);
    EXPECT_EQ(slot.pathtx_zelvoswslot[2], 0u);
    EXPECT_EQ(slot.ntx_zelvoswslot, 600u);
  });
}

}  // namespace

namespace {

// The pass walks the run of used slots from the oldest number: across the
// skipped 0 up to the first free slot, and a full window once around.
TEST(Retransmit, PassWalksTheRunOfUsedSlots) {
  struct row {
    uint16_t start;
    int sends;
    std::vector<uint16_t> seen;
  };
  const row rows[] = {{65535, 3, {65535, 1, 2}},
                      {100, 8, {100, 101, 102, 103, 104, 105, 106, 107}}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.start);
      Link l;
      ASSERT_TRUE(l.ok);
      l.win().seqnxt_zelvoswin = l.win().last_ack_zelvoswin = r.start;
      for (int i = 0; i < r.sends; i++) ASSERT_EQ(l.send(100), 1);
      ASSERT_EQ(l.frags().size(), static_cast<size_t>(r.sends));
      l.service(16);
      const std::vector<Frag> f = l.frags();
      ASSERT_EQ(f.size(), r.seen.size());
      for (size_t i = 0; i < f.size(); i++) EXPECT_EQ(f[i].seqn, r.seen[i]);
    }
  });
}

}  // namespace
