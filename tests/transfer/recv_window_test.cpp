// Receive windows of accept handles fed through the landing functions: the
// slide across the unused 0 with its held credit, the rest at 0, messages
// completing strictly in order, duplicates and held retransmissions,
// fragments outside the window or numbered 0, truncation, RDS order only,
// the close-wait finish on RDS, and the count of completions made outside
// a library call.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "recvkit.h"
#include "core/stats_ctx.h"
#include "core/wait_hooks.h"

namespace {

using namespace recvkit;

std::vector<std::unique_ptr<Rcv>> post_n(Ctx &k, Port &p, int n, uint32_t len) {
  std::vector<std::unique_ptr<Rcv>> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(std::make_unique<Rcv>(len));
    EXPECT_EQ(v.back()->post(k, p), 1);
  }
  return v;
}

// One-fragment message of 10 bytes at sequence number s, tagged by s.
Frag one(uint16_t s, uint8_t retry = 0) { return frag(s, 0, 10, 40, static_cast<uint8_t>(s), retry); }

TEST(RecvWindow, EightSlotsAcrossTheWrap) {
  ZT_NETNS({}, [] {
    Ctx k;
    ASSERT_TRUE(k.made) << k.err.oi_zelvooserr;
    inlib(k);
    Port p(k.ctx);
    Ach h(k, p, 65533);
    auto r = post_n(k, p, 8, 10);
    ASSERT_EQ(h.w().tot_cdts_zelvoswin, 8u);
    uint32_t credits = 8;
    for (uint16_t s : {uint16_t{65534}, uint16_t{65535}, uint16_t{1}, uint16_t{2}}) {
      Frag x = one(s);
      EXPECT_EQ(deliver(k, p, h, x), 1) << s;
      EXPECT_EQ(h.w().credits_zelvoswin, --credits);
      EXPECT_EQ(h.w().seqnxt_zelvoswin, 65533);
    }
    EXPECT_EQ(h.a->doack_zelvoach, 0u) << "fragments ahead ask for no acknowledgement";
    EXPECT_TRUE(h.a->flags_zelvoach & ZELVOACH_ONRAMQ);
    EXPECT_EQ(h.a->nahead_zelvoach, 4u);
    Frag x = one(65533);
    EXPECT_EQ(deliver(k, p, h, x), 1);
    EXPECT_EQ(h.w().seqnxt_zelvoswin, 3);
    EXPECT_EQ(h.w().credits_zelvoswin, 2u) << "8 - 5 in use - 1 held for 0";
    EXPECT_EQ(h.w().status_zelvoswin[0], ZELVO_SWIN_SLOT_FREE);
    EXPECT_EQ(h.a->doack_zelvoach, 1u);
    EXPECT_EQ(h.a->onackl_zelvoach, 1u);
    EXPECT_FALSE(h.a->flags_zelvoach & ZELVOACH_ONRAMQ) << "nothing beyond the in-order span";

    zelvopstprcrcv1(k.ctx, p.p());
    const auto done = completed(k);
    ASSERT_EQ(done.size(), 5u);
    const uint16_t order[] = {65533, 65534, 65535, 1, 2};
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const zelvorqh *q = done[i];
      EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
      EXPECT_EQ(q->rqs_zelvorqh.len_zelvorqs, 10u);
      EXPECT_EQ(q->peerpid_zelvorqh, kPeerPid);
      EXPECT_EQ(q->bphandle_zelvorqh, nullptr);
      EXPECT_FALSE(q->flags_zelvorqh & ZELVORQH_INWIN);
      const auto *b = static_cast<const uint8_t *>(q->seg_zelvorqh.ubuf_zelvosegfmt[0].ptr_zelvosegv);
      EXPECT_EQ(b[0], static_cast<uint8_t>(order[i]));
    }
    EXPECT_EQ(h.w().last_ack_zelvoswin, 3);
    EXPECT_EQ(h.w().credits_zelvoswin, 8u);
    EXPECT_EQ(p.stats.succ_zelvopstat, 5u);
    EXPECT_EQ(p.stats.rbufs_zelvopstat, 3u);
    take_completed(k);
  });
}

// The window rests at 0 after 65535 until fragment 1 comes; fragment 1 then
// counts as in order and asks for an acknowledgement. Completed before it
// comes, the window rests with last_ack = seqnxt = 0 and holds no credit.
TEST(RecvWindow, RestAtZeroThenFragmentOne) {
  for (const bool complete_first : {false, true}) {
    SCOPED_TRACE(complete_first);
    ZT_NETNS({}, [&] {
      Ctx k;
      ASSERT_TRUE(k.made);
      inlib(k);
      Port p(k.ctx);
      Ach h(k, p, 65533);
      auto r = post_n(k, p, 4, 10);
      for (uint16_t s : {uint16_t{65533}, uint16_t{65534}, uint16_t{65535}}) {
        Frag x = one(s);
        EXPECT_EQ(deliver(k, p, h, x), 1);
      }
      EXPECT_EQ(h.w().seqnxt_zelvoswin, 0);
      EXPECT_EQ(h.w().credits_zelvoswin, 5u) << "the credit for 0 is not taken at rest";
      if (complete_first) {
        zelvopstprcrcv1(k.ctx, p.p());
        EXPECT_EQ(completed(k).size(), 3u);
        EXPECT_EQ(h.w().last_ack_zelvoswin, 0);
        EXPECT_EQ(h.w().seqnxt_zelvoswin, 0);
        EXPECT_EQ(h.w().credits_zelvoswin, 8u);
      }
      Frag x = one(1);
      uint32_t landed = 7;
      zelvorqh *q = zelvo_find_recvrqh(k.ctx, p.p(), h.a, &x.m, &x.f, nullptr);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(zelvo_window_land_recv(k.ctx, &h.w(), &x.m, &x.f, q, h.a, &landed, nullptr, nullptr), 1u);
      EXPECT_EQ(landed, 1u);
      q->seg_zelvorqh.rcvd_zelvosegfmt += x.f.flen_zelvofhdr;
      EXPECT_EQ(h.w().seqnxt_zelvoswin, 2);
      EXPECT_EQ(h.w().last_ack_zelvoswin, complete_first ? 1 : 65533);
      EXPECT_EQ(h.w().credits_zelvoswin, complete_first ? 7u : 3u);
      const uint32_t n = zelvo_window_completions(k.ctx, &h.w(), h.a);
      EXPECT_EQ(n, complete_first ? 1u : 4u);
      EXPECT_EQ(h.w().last_ack_zelvoswin, 2);
      EXPECT_EQ(h.w().credits_zelvoswin, 8u);
      take_completed(k);
    });
  }
}

TEST(RecvWindow, DuplicateAndHeldRetransmission) {
  ZT_NETNS({}, [] {
    Ctx k;
    ASSERT_TRUE(k.made);
    inlib(k);
    Port p(k.ctx);
    Ach h(k, p, 100);
    auto r = post_n(k, p, 4, 10);
    Frag ahead = one(101);
    EXPECT_EQ(deliver(k, p, h, ahead), 1);
    EXPECT_EQ(h.a->doack_zelvoach, 0u);
    Frag again = one(101, 1);
    EXPECT_EQ(deliver(k, p, h, again), ZELVO_RCV_NOTLANDED) << "held ahead: tossed";
    EXPECT_EQ(h.a->doack_zelvoach, 0u) << "without an acknowledgement";
    EXPECT_EQ(p.stats.lost_msgs_zelvopstat, 0u) << "a retransmission not landed is not lost data";
    EXPECT_EQ(p.queued(), 3u) << "the held message's request stays bound";

    Frag next = one(100);
    EXPECT_EQ(deliver(k, p, h, next), 1);
    EXPECT_EQ(h.a->doack_zelvoach, 1u);
    h.a->doack_zelvoach = 0;   // the acknowledgement went out
    Frag dup = one(100);
    EXPECT_EQ(deliver(k, p, h, dup), ZELVO_RCV_NOTLANDED);
    EXPECT_EQ(h.a->doack_zelvoach, 1u) << "a duplicate of an in-order fragment asks for one";
    EXPECT_EQ(h.w().seqnxt_zelvoswin, 102);

    // A retransmitted fragment that lands is lost data: counted per
    // interface by the earlier transmissions and in the endpoint record.
    Frag lost = one(102, 1);
    lost.m.xcnt_zelvomhdr[0] = 2;
    const uint64_t *est = static_cast<const uint64_t *>(h.w().estat_zelvoswin);
    const uint64_t dropped = est[3];
    const uint64_t rx = k.ctx->mstat_zelvoctx->rx_zelvomstat;
    EXPECT_EQ(deliver(k, p, h, lost), 1);
    EXPECT_EQ(p.stats.lost_msgs_zelvopstat, 1u);
    EXPECT_EQ(k.ctx->mstat_zelvoctx->rx_zelvomstat, rx + 1);
    EXPECT_EQ(est[3], dropped + 20);
    zelvopstprcrcv1(k.ctx, p.p());
    const auto done = completed(k);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done.back()->loss_zelvorqh[0], 20u);
    take_completed(k);
  });
}

// In delayed-ack mode only the fragment that first makes an acknowledgement
// due sets its due time; the handle joins the port's ack list once.
TEST(RecvWindow, DelayedAckDueTime) {
  ZT_NETNS({}, [] {
    Ctx k;
    ASSERT_TRUE(k.made);
    inlib(k);
    Port p(k.ctx);
    Ach h(k, p, 100);
    h.a->flags_zelvoach |= ZELVOACH_DELAYACK;
    h.a->ackdelay_zelvoach = 30;
    auto r = post_n(k, p, 3, 10);
    uint64_t &now = k.ctx->xfer_zelvoctx.now_zelvoctx;
    const uint64_t t0 = now;
    Frag x = one(100);
    EXPECT_EQ(deliver(k, p, h, x), 1);
    EXPECT_EQ(h.a->ttack_zelvoach, t0 + 30);
    now += 5;
    Frag y = one(101);
    EXPECT_EQ(deliver(k, p, h, y), 1);
    EXPECT_EQ(h.a->ttack_zelvoach, t0 + 30);
    EXPECT_EQ(h.a->lastrcv_zelvoach, t0 + 5);
    size_t on = 0;
    for (szelvoq *q = p.pt.ackq_zelvot.next_szelvoq; q != &p.pt.ackq_zelvot && on < 10; q = q->next_szelvoq) on++;
    EXPECT_EQ(on, 1u);
    zelvopstprcrcv1(k.ctx, p.p());
    EXPECT_EQ(completed(k).size(), 2u);
    take_completed(k);
  });
}

// Fragments a peer can send that the window refuses: beyond the window and
// numbered 0. Neither lands, neither changes the window, both are counted
// as out of sequence.
TEST(RecvWindow, OutOfWindowAndSeqnoZeroDropped) {
  ZT_NETNS({}, [] {
    Ctx k;
    ASSERT_TRUE(k.made);
    inlib(k);
    k.trace(2, ZELVO_TRC_ERR);
    Port p(k.ctx);
    Ach h(k, p, 100);
    auto r = post_n(k, p, 2, 10);
    const zelvoswin before = h.w();
    struct Case {
      uint16_t seqn;
      const char *line;
    };
    const Case cases[] = {{108, "INVALID RECV delivered_seqno: 108 expected_seqno: 100"},
                          {0, "BADSEQ seqno 0"}};
    uint64_t bad = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.seqn);
      Frag x = one(c.seqn == 0 ? 100 : c.seqn);
      x.f.seqn_zelvofhdr = c.seqn;
      EXPECT_EQ(deliver(k, p, h, x), ZELVO_RCV_NOTLANDED);
      EXPECT_EQ(h.w().badseq_zelvoswin, ++bad);
      EXPECT_EQ(h.w().seqnxt_zelvoswin, before.seqnxt_zelvoswin);
      EXPECT_EQ(h.w().credits_zelvoswin, before.credits_zelvoswin);
      EXPECT_EQ(std::memcmp(h.w().status_zelvoswin, before.status_zelvoswin, 64), 0);
      EXPECT_GE(k.lines(c.line), 1u);
      EXPECT_EQ(p.queued(), 2u) << "the request is back on the port";
    }
    EXPECT_EQ(completed(k).size(), 0u);
  });
}

// A message of three fragments completes only when its last fragment is
// passed in order, whatever the arrival order; every passed fragment gives
// its credit back at once, and the data is the sender's byte for byte.
TEST(RecvWindow, ThreeFragmentMessageInAnyOrder) {
  const std::vector<std::vector<uint32_t>> orders = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
  for (const auto &order : orders) {
    SCOPED_TRACE(order[0] * 100 + order[1] * 10 + order[2]);
    ZT_NETNS({}, [&] {
      Ctx k;
      ASSERT_TRUE(k.made);
      inlib(k);
      Port p(k.ctx);
      Ach h(k, p, 65534);    // 65534, 65535, 1
      auto r = post_n(k, p, 2, 100);
      for (size_t i = 0; i < order.size(); ++i) {
        Frag x = frag(65534, order[i], 100, 40, 9);
        EXPECT_EQ(deliver(k, p, h, x), 1);
        const uint32_t n = zelvo_window_completions(k.ctx, &h.w(), h.a);
        EXPECT_EQ(n, i + 1 == order.size() ? 1u : 0u);
        EXPECT_EQ(h.w().last_ack_zelvoswin, h.w().seqnxt_zelvoswin);
        if (i + 1 < order.size()) {
          EXPECT_EQ(r[0]->status(), static_cast<uint32_t>(ZELVO_INPROGRESS));
        }
      }
      EXPECT_EQ(h.w().credits_zelvoswin, 8u);
      EXPECT_EQ(h.w().seqnxt_zelvoswin, 2);
      ASSERT_EQ(r[0]->status(), static_cast<uint32_t>(ZELVO_SUCC));
      EXPECT_EQ(r[0]->len(), 100u);
      for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(r[0]->buf[i], static_cast<uint8_t>(i + 9)) << i;
      EXPECT_EQ(p.queued(), 1u);
      take_completed(k);
    });
  }
}

// The message is longer than the receive: the fix-up refuses the fragment
// (the receive path's truncation path), nothing lands. A completed message
// whose received bytes exceed the capacity fails with sub-code 5.
TEST(RecvWindow, Truncation) {
  ZT_NETNS({}, [] {
    Ctx k;
    ASSERT_TRUE(k.made);
    inlib(k);
    Port p(k.ctx);
    Ach h(k, p, 100);
    auto r = post_n(k, p, 2, 10);
    Frag big = frag(100, 0, 20, 40);
    EXPECT_EQ(deliver(k, p, h, big), ZELVO_RCV_TRUNC);
    EXPECT_EQ(h.w().seqnxt_zelvoswin, 100);
    EXPECT_EQ(h.w().credits_zelvoswin, 8u);
    EXPECT_EQ(r[0]->r.bphandle_zelvorqh, nullptr);
    EXPECT_EQ(p.queued(), 2u);

    Frag ok = one(100);
    EXPECT_EQ(deliver(k, p, h, ok), 1);
    zelvorqh *q = &r[1]->r;   // the request given back went to the tail
    if (q->bphandle_zelvorqh == nullptr) q = &r[0]->r;
    q->seg_zelvorqh.rcvd_zelvosegfmt += 5;   // a read that brought more than the layout
    EXPECT_EQ(zelvo_window_completions(k.ctx, &h.w(), h.a), 1u);
    EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_FAIL));
    EXPECT_EQ(q->rqs_zelvorqh.subcode_zelvorqs, 5u);
    EXPECT_EQ(q->rqs_zelvorqh.len_zelvorqs, 15u);
    take_completed(k);
  });
}

// On RDS the window only checks the order: nothing is stored, 65535 is
// followed by 1, and a fragment out of order is refused and counted.
TEST(RecvWindow, RdsOrderOnly) {
  ZT_NETNS({}, [] {
    Ctx k;
    ASSERT_TRUE(k.made);
    inlib(k);
    Port p(k.ctx);
    Ach h(k, p, 65535);
    auto r = post_n(k, p, 3, 10);
    k.ctx->net_zelvoctx.proto_zelvoctxnet = 3;
    const uint32_t credits = h.w().credits_zelvoswin;
    Frag x = one(65535);
    EXPECT_EQ(deliver(k, p, h, x), 1);
    EXPECT_EQ(h.w().seqnxt_zelvoswin, 1);
    EXPECT_EQ(h.w().credits_zelvoswin, credits);
    for (uint8_t st : h.w().status_zelvoswin) EXPECT_EQ(st, ZELVO_SWIN_SLOT_FREE);
    EXPECT_EQ(h.a->onackl_zelvoach, 0u);
    Frag late = one(5);
    EXPECT_EQ(deliver(k, p, h, late), ZELVO_RCV_NOTLANDED);
    EXPECT_EQ(h.w().badseq_zelvoswin, 1u);
    EXPECT_EQ(h.w().seqnxt_zelvoswin, 1);
    k.ctx->net_zelvoctx.proto_zelvoctxnet = 2;
  });
}

// RDS close-wait: only a handle in close-wait whose final fragment landed is
// marked for closing, and the receive path closes it after its accounting;
// in the close-wait round itself without a reason.
TEST(RecvWindow, RdsCloseWaitFinish) {
  struct Case {
    uint8_t state;
    uint16_t lmseqn;
    bool same_round;
    bool due;
    const char *reason;
  };
  const Case cases[] = {{AZELVOCON_CLOSEWAIT, 10, false, true, "rds finish"},
                        {AZELVOCON_CLOSEWAIT, 10, true, true, nullptr},
                        {AZELVOCON_CLOSEWAIT, 11, false, false, nullptr},
                        {AZELVOCON_OPEN, 10, false, false, nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state) * 1000 + c.lmseqn);
    ZT_NETNS({}, [&] {
      Ctx k;
      ASSERT_TRUE(k.made);
      inlib(k);
      Port p(k.ctx);
      Ach h(k, p, 10);
      auto r = post_n(k, p, 1, 10);
      k.ctx->net_zelvoctx.proto_zelvoctxnet = 3;
      h.w().state_zelvoswin = c.state;
      h.w().lmseqn_zelvoswin = c.lmseqn;
      const uint64_t sel = k.ctx->xfer_zelvoctx.nselect_zelvoctx;
      h.a->clwround_zelvoach = c.same_round ? sel : sel + 1;
      Frag x = one(10);
      EXPECT_EQ(deliver(k, p, h, x), 1);
      const char *why = "unset";
      EXPECT_EQ(zelvo_rds_finish_due(k.ctx, h.a, &why), c.due);
      if (c.due) {
        if (c.reason == nullptr)
          EXPECT_EQ(why, nullptr);
        else
          EXPECT_STREQ(why, c.reason);
        EXPECT_FALSE(zelvo_rds_finish_due(k.ctx, h.a, &why)) << "once";
      }
      k.ctx->net_zelvoctx.proto_zelvoctxnet = 2;
    });
  }
}

}  // namespace

namespace {

// A context connected to a port of its own, over real sockets. Messages
// that complete in the timed-wait alarm's pass, outside any library call,
// are counted in twait_rcv; those completed in a wait are not.
TEST(RecvWindow, CompletionsOutsideACallAreCountedForTheAlarm) {
  ZT_NETNS({}, [] {
    constexpr uint32_t kLen = 100;
    std::unique_ptr<zelvot> pt(new zelvot{});
    zelvopstat ps{};
    zelvoid id{};
    connkit::Conn k;
    zelvorqh r1{}, r2{}, s1{}, s2{};
    std::vector<uint8_t> b1(kLen, 0), b2(kLen, 0), data(kLen);
    for (uint32_t i = 0; i < kLen; i++) data[i] = static_cast<uint8_t>(i + 1);
    zelvosegv v1{b1.data(), kLen}, v2{b2.data(), kLen}, sv{data.data(), kLen};
    // The alarm is armed for 30 s: the passes below are the test's own.
    Ctx c({.params = {{"_zelvo_udp_timed_wait_seconds", 30}}});
    ASSERT_TRUE(c.made);
    ASSERT_EQ(c.ctx->prm_zelvoctx.twait_zelvoprmst, 30u);
    ASSERT_EQ(zelvopini_with_stats(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, nullptr, &ps, 0),
              1);
    ASSERT_EQ(k.connect(c.ctx, &id, kLen), 1);
    std::vector<zelvorqh *> handed;
    auto out = [&](const zelvorqh *q) {
      return std::find(handed.begin(), handed.end(), q) != handed.end();
    };
    auto wait_for = [&](const zelvorqh *q) {
      for (int i = 0; i < 500 && !out(q); i++) {
        zelvorqh *got = nullptr;
        c.wait(10, &got);
        if (got != nullptr) handed.push_back(got);
        else poll(nullptr, 0, 2);
      }
      return out(q);
    };
    ASSERT_TRUE(wait_for(&k.rqh));
    ASSERT_EQ(k.status(), ZELVO_SUCC);
    const zelvomstat &ms = *c.ctx->mstat_zelvoctx;
    EXPECT_EQ(ms.twait_rcv_zelvomstat, 0u);

    // The alarm's passes, between calls: the message lands and completes
    // there (the passes hand nothing out).
    ASSERT_EQ(zelvovrcv(c.ctx, pt.get(), 1, &v1, 0, &r1, nullptr, 0), 1);
    ASSERT_EQ(zelvovsnd(c.ctx, k.cnh, 1, &sv, nullptr, &s1, nullptr, 0), 1);
    ASSERT_FALSE(zelvo_call_in_progress(c.ctx));
    for (int i = 0; i < 200 && r1.rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS; i++) {
      zelvo_twait(nullptr, c.ctx);
      poll(nullptr, 0, 2);
    }
    ASSERT_EQ(r1.rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(ms.twait_rcv_zelvomstat, 1u);
    ASSERT_TRUE(wait_for(&r1));
    EXPECT_EQ(r1.rqs_zelvorqh.len_zelvorqs, kLen);
    EXPECT_EQ(b1, data);
    ASSERT_TRUE(wait_for(&s1));

    // Inside a wait: not counted.
    ASSERT_EQ(zelvovrcv(c.ctx, pt.get(), 1, &v2, 0, &r2, nullptr, 0), 1);
    ASSERT_EQ(zelvovsnd(c.ctx, k.cnh, 1, &sv, nullptr, &s2, nullptr, 0), 1);
    ASSERT_TRUE(wait_for(&r2));
    EXPECT_EQ(r2.rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(b2, data);
    EXPECT_EQ(ms.twait_rcv_zelvomstat, 1u);
    ASSERT_TRUE(wait_for(&s2));
    zelvooserr e{};
    EXPECT_EQ(zelvodis(&e, c.ctx, k.cnh, nullptr, 0), 1);
    zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  });
}

}  // namespace
