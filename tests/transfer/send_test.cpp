// Send path against the scripted peer: sequence numbers across 65535 with
// the credit of the skipped 0, fragments of larger messages, the last
// credit, a closed window and the back-pressure pass; acknowledgements
// that complete messages once with their summed length, late, duplicate,
// beyond-window, never-sent and forged ones that change nothing, and the
// other byte order.
#include <gtest/gtest.h>

#include <cstdio>

#include "sendkit.h"
#include "transfer/ack.h"
#include "transfer/segment.h"

namespace {

using namespace sendkit;

// Fragments of 8192 bytes: lo carries 9000.
zt_netns_opts mtu9000() {
  zt_netns_opts o;
  o.lo_mtu = 9000;
  return o;
}
constexpr size_t kOne = 100;            // one fragment
constexpr size_t kTwo = 8192 + 1000;    // two
constexpr size_t kThree = 2 * 8192 + 5; // three

TEST(Send, FragmentsAcrossTheWrapAndTheCreditOfZero) {
  struct row {
    uint16_t start;      // first number of the window
    int before;          // one-fragment sends made first
    std::vector<uint16_t> numbers;  // the two-fragment message's numbers sent
    uint16_t next;       // seqnxt after the send
    uint32_t credits;    // left after the send
  };
  const row rows[] = {
      // Fragments 65534, 65535 and 1 in flight of eight slots.
      {65534, 1, {65535, 1}, 2, 4},
      // Three credits at 65535: 65535, the skipped 0 and 1 take them all.
      {65530, 5, {65535, 1}, 2, 0},
      // Two credits at 65535: only 65535 goes out, the next number waits at 1.
      {65529, 6, {65535}, 1, 0},
  };
  ZT_NETNS(mtu9000(), [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.start);
      Link l;
      ASSERT_TRUE(l.ok);
      ASSERT_EQ(l.win().fragsz_zelvoswin, 8192u);
      ASSERT_EQ(l.win().tot_cdts_zelvoswin, 8u);
      l.win().seqnxt_zelvoswin = l.win().last_ack_zelvoswin = r.start;
      std::vector<zelvorqh *> one(static_cast<size_t>(r.before));
      for (zelvorqh *&q : one) ASSERT_EQ(l.send(kOne, &q), 1);
      zelvorqh *two = nullptr;
      ASSERT_EQ(l.send(kTwo, &two), 1);
      const std::vector<Frag> f = l.frags();
      ASSERT_EQ(f.size(), one.size() + r.numbers.size());
      for (size_t i = 0; i < one.size(); i++) {
        EXPECT_EQ(f[i].seqn, static_cast<uint16_t>(r.start + i));
        EXPECT_EQ(f[i].tot, 1u);
        EXPECT_EQ(f[i].flen, kOne);
      }
      for (size_t i = 0; i < r.numbers.size(); i++) {
        const Frag &x = f[one.size() + i];
        EXPECT_EQ(x.seqn, r.numbers[i]);
        EXPECT_EQ(x.first, 65535u);
        EXPECT_EQ(x.fragno, i);
        EXPECT_EQ(x.tot, 2u);
        EXPECT_EQ(x.ulen, kTwo);
        EXPECT_EQ(x.bsconno, 0u) << "no acknowledgement rides on data";
        EXPECT_EQ(x.acqn, 0u);
      }
      EXPECT_EQ(l.win().seqnxt_zelvoswin, r.next);
      EXPECT_EQ(l.win().credits_zelvoswin, r.credits);
      EXPECT_EQ(two->rqs_zelvorqh.zelvorqsstatus, uint32_t{ZELVO_INPROGRESS});
      const bool waiting = r.numbers.size() == 1;
      EXPECT_EQ(l.c->sndqlen_zelvocnh, waiting ? 1u : 0u);
      if (waiting) {
        EXPECT_EQ(two->seg_zelvorqh.nxt_frag_no_zelvosegfmt, 1u);
        // The receiver rests at 0: everything up to 65535 is acknowledged,
        // the credit of 0 stays held and the second fragment goes out.
        l.ack(0);
        EXPECT_EQ(l.win().credits_zelvoswin, 7u);
        l.service();
        const std::vector<Frag> g = l.frags();
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0].seqn, 1u);
        EXPECT_EQ(g[0].fragno, 1u);
        EXPECT_EQ(l.win().credits_zelvoswin, 6u);
      }
      l.ack(2);
      EXPECT_EQ(l.win().last_ack_zelvoswin, 2u);
      EXPECT_EQ(l.win().credits_zelvoswin, 8u) << "all credits back, the one of 0 too";
      EXPECT_EQ(l.inuse(), 0u);
      const std::vector<zelvorqh *> d = l.done();
      ASSERT_EQ(d.size(), one.size() + 1);
      for (zelvorqh *q : d) EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, uint32_t{ZELVO_SUCC});
      EXPECT_EQ(two->rqs_zelvorqh.len_zelvorqs, kTwo);
      EXPECT_EQ(l.on_ackq(), 0u);
      EXPECT_FALSE(l.on_xmit()) << "an idle connection leaves the transmit list";
      EXPECT_EQ(l.c.cs.num_suc_zelvocstat, one.size() + 1);
      EXPECT_EQ(l.c.cs.last_ack_zelvocstat, 2u);
      EXPECT_EQ(l.c.cs.on_wire_zelvocstat, 0u);
    }
  });
}

TEST(Send, OneCreditLeftAndThreeFragmentsCompletingOnce) {
  ZT_NETNS(mtu9000(), [&] {
    Link l;
    ASSERT_TRUE(l.ok);
    const uint16_t s0 = l.win().seqnxt_zelvoswin;
    for (int i = 0; i < 7; i++) ASSERT_EQ(l.send(kOne), 1);
    ASSERT_EQ(l.win().credits_zelvoswin, 1u);
    zelvorqh *big = nullptr;
    ASSERT_EQ(l.send(kThree, &big, 3), 1);
    EXPECT_EQ(l.frags().size(), 8u);
    EXPECT_EQ(big->seg_zelvorqh.nxt_frag_no_zelvosegfmt, 1u) << "one fragment out";
    EXPECT_EQ(l.c->sndq_zelvocnh.next_szelvoq, &big->links_zelvorqh) << "still first";
    EXPECT_EQ(l.c->sndqlen_zelvocnh, 1u);
    EXPECT_EQ(l.c.cs.xmit_q_zelvocstat, 1u);
    EXPECT_EQ(l.c.cs.xmit_q_hwm_zelvocstat, 1u);
    // The seven small ones acknowledged: the other two fragments go out.
    l.ack(static_cast<uint16_t>(s0 + 7));
    EXPECT_EQ(l.done().size(), 7u);
    l.service();
    const std::vector<Frag> f = l.frags();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].fragno, 1u);
    EXPECT_EQ(f[1].fragno, 2u);
    EXPECT_EQ(f[0].flen + f[1].flen, kThree - 8192);
    EXPECT_EQ(l.c->sndqlen_zelvocnh, 0u);
    EXPECT_EQ(l.on_ackq(), 1u);
    // One acknowledgement for the three: completed once, summed length.
    l.ack(static_cast<uint16_t>(s0 + 10));
    const std::vector<zelvorqh *> d = l.done();
    ASSERT_EQ(d.size(), 8u);
    EXPECT_EQ(d.back(), big);
    EXPECT_EQ(big->rqs_zelvorqh.len_zelvorqs, kThree);
    EXPECT_EQ(big->rqs_zelvorqh.zelvorqsstatus, uint32_t{ZELVO_SUCC});
    // The same acknowledgement again, and one older: nothing moves.
    l.ack(static_cast<uint16_t>(s0 + 10));
    l.ack(static_cast<uint16_t>(s0 + 9));
    EXPECT_EQ(l.done().size(), 8u);
    EXPECT_EQ(l.win().credits_zelvoswin, 8u);
    EXPECT_EQ(l.win().last_ack_zelvoswin, static_cast<uint16_t>(s0 + 10));
    EXPECT_EQ(l.c.cs.num_suc_zelvocstat, 8u);
    EXPECT_EQ(l.c->nacks_zelvocnh, 4u);
    // The handed-out requests come in completion order.
    for (zelvorqh *want : d) {
      zelvorqh *got = nullptr;
      EXPECT_EQ(zelvowait(&l.k.err, l.ctx(), nullptr, &got, 0, nullptr, 0), ZELVO_SUCC);
      EXPECT_EQ(got, want);
    }
  });
}

TEST(Send, ClosedWindowFailsAtOnce) {
  ZT_NETNS({}, [&] {
    Cnh c;
    Rqh r, con;
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    Peer peer;
    pending_by_hand(k, c, con, peer.portid(k.ctx, 4242, 0x77, false), false);
    r->rqs_zelvorqh.cval_zelvorqs = 0x1234;
    uint8_t data[64] = {};
    zelvosegv v{data, sizeof data};
    EXPECT_EQ(zelvovsnd(k.ctx, c.h, 1, &v, nullptr, r.get(), nullptr, 0x10), ZELVO_FAIL);
    EXPECT_EQ(r.status(), uint32_t{ZELVO_FAIL});
    EXPECT_EQ(r.subcode(), 2u);
    EXPECT_EQ(r->type_zelvorqh, zelvorqtypSND);
    EXPECT_EQ(r->cnh_zelvorqh, c.h);
    EXPECT_EQ(r->rqs_zelvorqh.zelvorqsflg, 0x10u);
    EXPECT_EQ(r->rqs_zelvorqh.cval_zelvorqs, 0u) << "the whole handle was cleared";
    EXPECT_TRUE(szelvoq_isempty(&c->sndq_zelvocnh));
    EXPECT_FALSE(c->iflags_zelvocnh & ZELVOCNH_ONPQ);
    EXPECT_TRUE(complq(k.ctx).empty());
    peer.drain();
    EXPECT_TRUE(peer.drain().empty());
  });
}

TEST(Send, BackPressurePassOnEvery21stSendOverMaxSends) {
  ZT_NETNS({}, [&] {
    Link l;
    ASSERT_TRUE(l.ok);
    const uint32_t maxs = l.win().max_sends_zelvoswin;
    ASSERT_EQ(maxs, 8u);
    std::vector<int> passes;   // sends (1-based) during which a wait pass polled
    for (int i = 1; i <= 8 + static_cast<int>(maxs) + 42; i++) {
      const uint64_t polls = l.ctx()->xfer_zelvoctx.nselect_zelvoctx;
      ASSERT_EQ(l.send(kOne), 1);
      if (l.ctx()->xfer_zelvoctx.nselect_zelvoctx != polls) passes.push_back(i);
    }
    // Eight go out; the queue holds more than eight from the 17th send on.
    const int first_over = 8 + static_cast<int>(maxs) + 1;
    EXPECT_EQ(passes, (std::vector<int>{first_over + 20, first_over + 41}));
    EXPECT_EQ(l.c->backp_zelvocnh, 0u);
    EXPECT_TRUE(l.done().empty()) << "the pass hands nothing out";
    EXPECT_EQ(l.c->sndqlen_zelvocnh, maxs + 42u);
    EXPECT_EQ(l.c.cs.xmit_q_hwm_zelvocstat, maxs + 42u);
    EXPECT_EQ(l.c.cs.sends_zelvocstat, 8u + maxs + 42u);
  });
}

TEST(Ack, OutOfRangeAndNeverSentLeaveTheWindow) {
  struct row {
    const char *what;
    int16_t ackseq;        // relative to the first number
    const char *line;      // null: a BADSEQ report
  };
  // Four fragments in flight of eight slots.
  const row rows[] = {
      {"beyond the window", 9, nullptr},
      {"far behind", -2001, nullptr},
      {"never sent", 6, "ZELVODOACK: BAD SLOT STATE message from 127.0.0.1"},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Link l;
      ASSERT_TRUE(l.ok);
      l.k.trace(2, ZELVO_TRC_ERR);
      const uint16_t s0 = l.win().seqnxt_zelvoswin;
      for (int i = 0; i < 4; i++) ASSERT_EQ(l.send(kOne), 1);
      l.frags();
      const zelvoswin before = l.win();
      const uint32_t rto = l.c->rto_zelvocnh;
      l.ack(static_cast<uint16_t>(s0 + r.ackseq));
      EXPECT_EQ(std::memcmp(&before, &l.win(), offsetof(zelvoswinf, peerts_zelvoswin)), 0)
          << "the window is as it was";
      EXPECT_EQ(l.inuse(), 4u);
      EXPECT_TRUE(l.done().empty());
      EXPECT_EQ(l.c->rto_zelvocnh, rto);
      EXPECT_EQ(l.win().state_zelvoswin, ZELVOCON_OPEN) << "the connection stays open";
      if (r.line == nullptr) {
        EXPECT_EQ(l.win().badseq_zelvoswin, 1u);
        EXPECT_EQ(l.k.lines("BADSEQ("), 2u) << "clear and redacted";
        EXPECT_EQ(l.k.lines("(redacted)"), 1u);
      } else {
        EXPECT_EQ(l.k.lines(r.line), 1u);
        EXPECT_EQ(l.k.lines("BAD SLOT STATE message from (redacted)R:"), 1u);
      }
      // The right acknowledgement still completes all four.
      l.ack(static_cast<uint16_t>(s0 + 4));
      EXPECT_EQ(l.done().size(), 4u);
      EXPECT_EQ(l.win().credits_zelvoswin, 8u);
    }
  });
}

TEST(Ack, BeyondTheWindowOfAMemoryCopyWindow) {
  // The memory-copy path has no plausibility check of its own: the window
  // update refuses the number and reports BAD ACK.
  ZT_NETNS({}, [&] {
    Link l;
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.send(kOne), 1);
    const zelvoswin before = l.win();
    zelvodoack(l.ctx(), l.c.h, nullptr, static_cast<uint16_t>(before.last_ack_zelvoswin + 9), 5,
               nullptr);
    EXPECT_EQ(std::memcmp(&before, &l.win(), offsetof(zelvoswinf, peerts_zelvoswin)), 0);
    EXPECT_EQ(l.k.lines("ZELVODOACK: BAD ACK message from 127.0.0.1, sconno"), 1u);
    EXPECT_EQ(l.k.lines("ZELVODOACK: BAD ACK message from(redacted) R:"), 1u);
    EXPECT_EQ(l.c->nacks_zelvocnh, 1u) << "only the count and time change";
    // Then the window and the whole context at detail 2.
    char first[64], last[64];
    std::snprintf(first, sizeof first, "ZELVOCTX: 0x%p ctx ", static_cast<void *>(l.ctx()));
    std::snprintf(last, sizeof last, "ZELVOCTX: 0x%p complete", static_cast<void *>(l.ctx()));
    EXPECT_EQ(l.k.lines(first), 1u);
    EXPECT_EQ(l.k.lines(last), 1u);
    EXPECT_EQ(l.k.lines("Full connect hdl table"), 0u);
    EXPECT_EQ(l.k.lines(" cnh (nil) : RDMA: "), 1u) << "the window's owner line";
  });
}

TEST(Ack, ForgedAndUnknownAreAnsweredAsInvalid) {
  struct row {
    const char *what;
    AckOpts o;
  };
  const row rows[] = {
      {"another admin number", {0x99, 0, 0, 0, false}},
      {"unknown connection", {0, 0x7777, 0, 0, false}},
      {"unknown memory copy", {0, 0, 1, 0, false}},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Link l;
      ASSERT_TRUE(l.ok);
      l.k.trace(1, 0x80000);
      const uint16_t s0 = l.win().seqnxt_zelvoswin;
      ASSERT_EQ(l.send(kOne), 1);
      l.frags();
      l.ack(static_cast<uint16_t>(s0 + 1), r.o);
      EXPECT_EQ(l.inuse(), 1u);
      EXPECT_TRUE(l.done().empty());
      EXPECT_EQ(l.c->nacks_zelvocnh, 0u);
      // The sender learns that the connection is not known here.
      const std::vector<uint8_t> d = l.peer.recv(500);
      ASSERT_GE(d.size(), kAdm + 16);
      EXPECT_EQ(admkind(d), ZELVOMADM_CNI);
      EXPECT_EQ(l.k.lines("zelvodoackmsg invalid sconno"), 1u);
      EXPECT_EQ(l.ctx()->conn_zelvoctx.swapped_zelvoctx, 0u);
    }
  });
}

TEST(Ack, PeerOfTheOtherByteOrder) {
  ZT_NETNS(mtu9000(), [&] {
    Link l;
    ASSERT_TRUE(l.ok);
    l.ctx()->cvtaggpid_zelvoctx = 1;
    l.win().transform_side_zelvoswin = 1;
    l.k.trace(3, 0x80000);
    const uint16_t s0 = l.win().seqnxt_zelvoswin;
    zelvorqh *r = nullptr;
    ASSERT_EQ(l.send(kTwo, &r), 1);
    const std::vector<Frag> f = l.frags(true);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].seqn, s0);
    EXPECT_EQ(f[1].seqn, static_cast<uint16_t>(s0 + 1));
    EXPECT_EQ(f[0].sconno, l.win().sconno_zelvoswin) << "the header template converted";
    EXPECT_EQ(f[0].flen + f[1].flen, kTwo);
    AckOpts o;
    o.swap = true;
    l.ack(static_cast<uint16_t>(s0 + 2), o);
    ASSERT_EQ(l.done().size(), 1u);
    EXPECT_EQ(r->rqs_zelvorqh.len_zelvorqs, kTwo) << "lengths read back in this order";
    EXPECT_EQ(l.win().credits_zelvoswin, 8u);
    EXPECT_EQ(l.k.lines("ZELVOISND: cnh:"), 1u);
    EXPECT_GE(l.k.lines("ZELVODOACK: cnh_seqno:"), 2u);
  });
}

}  // namespace

namespace {

// The internal send of an RPC completes without being queued; its pair of
// ordering values (wait round, send time) against the connection's latest
// pair records events 33 and 34 or moves the pair on.
TEST(Ack, OrderingOfInternalRpcSends) {
  struct row {
    uint64_t p, q;          // the send's round and time
    uint64_t evbit;         // event recorded, 0 none
    bool moves;             // the latest pair becomes (p, q)
    uint32_t sw;            // region-RPC switch word
  };
  const row rows[] = {{20, 50, 1ull << 33, false, 0}, {5, 200, 1ull << 34, false, 0},
                      {20, 100, 0, true, 0},         {5, 100, 0, false, 0},
                      {20, 50, 0, false, 0x40000}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.p * 1000 + r.q);
      Link l;
      ASSERT_TRUE(l.ok);
      l.ctx()->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag = r.sw;
      l.ctx()->rgn_zelvoctx.rpcd_zelvoctx.ena_zelvorpcdiag = 0x1000;
      l.c->rpcord_zelvocnh[0] = 10;
      l.c->rpcord_zelvocnh[1] = 100;
      const uint16_t s0 = l.win().seqnxt_zelvoswin;
      zelvorqh *q = nullptr;
      ASSERT_EQ(l.send(kOne, &q), 1);
      q->flags_zelvorqh |= ZELVORQH_RPC;
      q->crround_zelvorqh = r.p;
      q->crtime_zelvorqh = r.q;
      l.k.advance(5);
      l.ack(static_cast<uint16_t>(s0 + 1));
      EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, uint32_t{ZELVO_SUCC});
      EXPECT_TRUE(l.done().empty()) << "the RPC completes with its reply";
      EXPECT_EQ(l.on_ackq(), 0u);
      EXPECT_EQ(l.c->events_zelvocnh, r.evbit);
      EXPECT_EQ(l.ctx()->rgn_zelvoctx.rpcd_zelvoctx.evt_zelvorpcdiag, r.evbit);
      EXPECT_EQ(l.ctx()->rgn_zelvoctx.rpcd_zelvoctx.acc_zelvorpcdiag, r.evbit);
      EXPECT_EQ(l.k.lines("record event @"), r.evbit != 0 ? 1u : 0u);
      // The event bit and the accumulator before it, in hexadecimal.
      if (r.evbit != 0) {
        char tail[64];
        std::snprintf(tail, sizeof tail, " evt 0x%llx acc 0x0\n",
                      static_cast<unsigned long long>(r.evbit));
        EXPECT_EQ(l.k.lines(tail), 1u);
        EXPECT_EQ(l.k.lines(r.evbit == (1ull << 33) ? "record event @27693 rgn (nil) cnh 0x"
                                                    : "record event @27725 rgn (nil) cnh 0x"),
                  1u);
      }
      EXPECT_EQ(l.c->rpcord_zelvocnh[0], r.moves ? r.p : 10u);
      EXPECT_EQ(l.c->rpcord_zelvocnh[1], r.moves ? r.q : 100u);
      EXPECT_EQ(l.c->rpcfirst_zelvocnh != 0, r.moves);
    }
  });
}

}  // namespace

namespace {

// The sender has sent 65535 and rests at 0 (the skip takes its credit only
// with the next fragment). An acknowledgement of 1 covers the skipped
// number: the sender steps over 0 then, so no credit is counted twice and
// a full window of later sends fits its slots.
TEST(Ack, SkippedZeroAcknowledgedBeforeTheSenderSteppedOverIt) {
  ZT_NETNS({}, [&] {
    Link l;
    ASSERT_TRUE(l.ok);
    l.win().seqnxt_zelvoswin = l.win().last_ack_zelvoswin = 65530;
    for (int i = 0; i < 6; i++) ASSERT_EQ(l.send(kOne), 1);
    ASSERT_EQ(l.win().seqnxt_zelvoswin, 0u);
    ASSERT_EQ(l.win().credits_zelvoswin, 2u);
    l.ack(1);
    EXPECT_EQ(l.done().size(), 6u);
    EXPECT_EQ(l.win().seqnxt_zelvoswin, 1u);
    EXPECT_EQ(l.win().credits_zelvoswin, 8u);
    EXPECT_EQ(l.win().last_ack_zelvoswin, 1u);
    l.frags();
    for (int i = 0; i < 9; i++) ASSERT_EQ(l.send(kOne), 1);
    const std::vector<Frag> f = l.frags();
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f.front().seqn, 1u);
    EXPECT_EQ(f.back().seqn, 8u);
    EXPECT_EQ(l.win().credits_zelvoswin, 0u);
    EXPECT_EQ(l.c->sndqlen_zelvocnh, 1u);
    l.ack(9);
    l.service();
    ASSERT_EQ(l.frags().size(), 1u);
    EXPECT_EQ(l.win().credits_zelvoswin, 7u);
  });
}

}  // namespace

namespace {

// A never-sent number past the skipped 0: nothing is returned, not even
// the credit of 0, and the sender still rests at 0.
TEST(Ack, NeverSentBeyondTheSkippedZero) {
  ZT_NETNS({}, [&] {
    Link l;
    ASSERT_TRUE(l.ok);
    l.win().seqnxt_zelvoswin = l.win().last_ack_zelvoswin = 65534;
    for (int i = 0; i < 2; i++) ASSERT_EQ(l.send(kOne), 1);
    ASSERT_EQ(l.win().seqnxt_zelvoswin, 0u);
    const zelvoswin before = l.win();
    l.ack(2);
    EXPECT_EQ(std::memcmp(&before, &l.win(), offsetof(zelvoswinf, peerts_zelvoswin)), 0);
    EXPECT_EQ(l.k.lines("ZELVODOACK: BAD SLOT STATE message from 127.0.0.1"), 1u);
    EXPECT_TRUE(l.done().empty());
    l.ack(0);
    EXPECT_EQ(l.done().size(), 2u);
    EXPECT_EQ(l.win().credits_zelvoswin, 8u);
  });
}

}  // namespace
