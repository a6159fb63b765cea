// Early heart-beat-miss notification on a real master made with it: monitor
// entries whose parts went unanswered past their early deadline are found
// by the wait loop's 100-ms check and delivered, one per completed
// interface-status request, with their cookie; a delivered miss that is
// over gives the clear notice; an answered part keeps its entry from
// missing; a master without the option never notifies.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../netcfg/nsmkit.h"
#include "../conn/connect_kit.h"
#include "antctx.h"
#include "monkit.h"
#include "health/entry.h"
#include "core/trace.h"
#include "core/request_rec.h"

using antctx::Mon;

namespace {

zt_netns_opts ns() {
  zt_netns_opts o;
  o.lo_addrs = {{"127.1.0.2", 20, ""}};
  return o;
}

// A master with the periodic heart-beat work off, so that only the hand-made
// entries' states move.
struct Master : Mon {
  explicit Master(bool early) : Mon(antctx::kMaster | (early ? antctx::kEarly : 0), 0, {"127.1.0.2"}) {
    m.client.params["_zelvo_udp_interface_detection_time_secs"] = 0;
  }
};

// A watched peer port with its parts, linked on the monitor queue; the
// test owns it and takes it off again.
struct entry {
  std::unique_ptr<zelvome> me{new zelvome{}};
  szelvot local{};
  entry(zelvoctx *ctx, uint64_t cookie, std::vector<const char *> addrs) {
    me->cookie_zelvome = cookie;
    me->useqno_zelvome = 1;
    me->pid_zelvome.pid_zelvoid = 4242;
    local.ip_szelvot = inet_addr("127.1.0.2");
    zelvoaggpid &a = me->pid_zelvome.aggpid_zelvoid;
    a.ptcnt_zelvoaggpid = static_cast<uint8_t>(addrs.size());
    for (size_t i = 0; i < addrs.size(); ++i) {
      a.ip_zelvoaggpid[i] = inet_addr(addrs[i]);
      a.mask_zelvoaggpid[i] = 20;
      zelvome1 &p = me->part_zelvome[i];
      p.nsmid_zelvome1 = 0x14000000u + static_cast<uint32_t>(ntohl(a.ip_zelvoaggpid[i]) & 0xFFF);
      p.paths_zelvome1.ptcnt_zelvoaggpt = 1;
      p.paths_zelvome1.pt_zelvoaggpt[0].pt_zelvoaggmem.local_szelvot = &local;
      p.expiry_zelvome1 = UINT64_MAX - 1;
      p.early_zelvome1 = UINT64_MAX;
    }
    me->nparts_zelvome = static_cast<uint32_t>(addrs.size());
    szelvoq_push_tail(&ctx->ant_zelvoctx.meq_zelvoctx, &me->links_zelvome);
  }
  ~entry() { szelvoq_remove(&me->links_zelvome); }
  // A beat of part i left and went unanswered past its early deadline.
  void silent(uint32_t i, uint64_t now) {
    me->part_zelvome[i].hb_not_responded_zelvome1 = 1;
    me->part_zelvome[i].early_zelvome1 = now;
  }
  // A response arrived on part i.
  void answered(uint32_t i) {
    me->part_zelvome[i].hb_not_responded_zelvome1 = 0;
    me->part_zelvome[i].early_zelvome1 = UINT64_MAX;
  }
  uint8_t state() const { return me->early_nfy_state_zelvome; }
};

uint64_t now_of(Mon &m) { return m.ctx()->xfer_zelvoctx.now_zelvoctx; }

// Queues a request and waits (bounded) until a wait hands one out; the
// request, or null when none came within the bound.
zelvorqh *notice(Mon &m, zelvorqh *rq, uint32_t ms = 400) {
  zelvooserr err{};
  EXPECT_EQ(zelvoqueueisc(&err, m.ctx(), rq), 1);
  zelvorqh *got = nullptr;
  const int r = m.wait(&got, ms);
  return r == ZELVO_SUCC ? got : nullptr;
}

TEST(EarlyNfy, MissAndClearNoticesWithTheEntrysCookie) {
  ZT_NETNS(ns(), [&] {
    Master mst(true);
    ASSERT_EQ(mst.create(), 1) << mst.m.err.oi_zelvooserr;
    ASSERT_TRUE(mst.aflags() & ZELVO_ANT_EARLYNFY);
    mst.m.client.lines.clear();
    entry e(mst.ctx(), 0xC0FFEE, {"127.1.0.5"});
    e.silent(0, now_of(mst));

    zelvorqh rq{};
    ASSERT_EQ(notice(mst, &rq), &rq);
    EXPECT_EQ(rq.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    EXPECT_EQ(rq.rqs_zelvorqh.cval_zelvorqs, 0xC0FFEEu);
    EXPECT_TRUE(rq.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY);
    EXPECT_EQ(e.state(), ZELVO_EARLY_NFY_HB_MISS_DELIVERED);
    EXPECT_FALSE(mst.aflags() & ZELVO_ANT_NFYCHG);
    EXPECT_EQ(mst.m.client.count("Failed to receive heartbeat response, detected during "
                                 "HB_EXP_CHK for me"),
              1u);
    EXPECT_EQ(mst.m.client.count("(cur_state: 0) within RTT: 100 cur_ts: "), 1u);
    char part[128];
    std::snprintf(part, sizeof part, "   ZELVO: [0] 127.1.0.5/20 id 0x14000005 s0 0x%x Early Exp: ",
                  ntohl(inet_addr("127.1.0.2")));
    EXPECT_EQ(mst.m.client.count_label(part, ZELVO_LBL_CLEAR), 1u) << part;
    EXPECT_EQ(mst.m.client.count_label("   ZELVO: [0](redacted) R:", ZELVO_LBL_VAR), 1u);
    EXPECT_EQ(mst.m.client.count_label("/20 id 0x14000005 s0 0x0 Early Exp: ", ZELVO_LBL_VAR), 1u);
    EXPECT_EQ(mst.m.client.count("127.1.0.2"), 0u) << "the local address shows as a number";

    // Still silent and delivered: no new notice.
    zelvorqh rq2{};
    EXPECT_EQ(notice(mst, &rq2, 250), nullptr);
    EXPECT_EQ(rq2.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));

    // A round gets a beat out: the entry moves to CLEARED and the queued
    // request carries the clear notice, same cookie.
    e.me->part_zelvome[0].early_zelvome1 = now_of(mst) + 100000;
    e.me->early_nfy_state_zelvome = ZELVO_EARLY_NFY_HB_MISS_CLEARED;
    mst.aflags() |= ZELVO_ANT_NFYCHG;
    zelvorqh *got = nullptr;
    ASSERT_EQ(mst.wait(&got, 0), ZELVO_SUCC);
    EXPECT_EQ(got, &rq2);
    EXPECT_EQ(rq2.rqs_zelvorqh.cval_zelvorqs, 0xC0FFEEu);
    EXPECT_FALSE(rq2.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY);
    EXPECT_EQ(e.state(), ZELVO_EARLY_NFY_STATE_NONE);

    // Continued silence: the miss again.
    e.silent(0, now_of(mst));
    zelvorqh rq3{};
    ASSERT_EQ(notice(mst, &rq3), &rq3);
    EXPECT_EQ(rq3.rqs_zelvorqh.cval_zelvorqs, 0xC0FFEEu);
    EXPECT_TRUE(rq3.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY);
    EXPECT_EQ(mst.m.client.count("detected during HB_EXP_CHK"), 2u);
  });
}

TEST(EarlyNfy, TwoEntriesNeedTwoRequests) {
  ZT_NETNS(ns(), [&] {
    Master mst(true);
    ASSERT_EQ(mst.create(), 1) << mst.m.err.oi_zelvooserr;
    entry e1(mst.ctx(), 11, {"127.1.0.5"}), e2(mst.ctx(), 22, {"127.1.0.6"});
    e1.silent(0, now_of(mst));
    e2.silent(0, now_of(mst));
    zelvorqh a{}, b{};
    ASSERT_EQ(notice(mst, &a), &a);
    EXPECT_EQ(a.rqs_zelvorqh.cval_zelvorqs, 11u);
    EXPECT_TRUE(a.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY);
    EXPECT_TRUE(mst.aflags() & ZELVO_ANT_NFYCHG) << "the second waits for a request";
    EXPECT_EQ(e2.state(), ZELVO_EARLY_NFY_HB_MISS_REALIZED);
    ASSERT_EQ(notice(mst, &b, 0), &b);
    EXPECT_EQ(b.rqs_zelvorqh.cval_zelvorqs, 22u);
    EXPECT_TRUE(b.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY);
    EXPECT_FALSE(mst.aflags() & ZELVO_ANT_NFYCHG);
    EXPECT_EQ(e1.state(), ZELVO_EARLY_NFY_HB_MISS_DELIVERED);
    EXPECT_EQ(e2.state(), ZELVO_EARLY_NFY_HB_MISS_DELIVERED);
  });
}

// One answered part of two keeps the entry from missing; a master made
// without early notification never notifies; a clear notice not yet
// delivered stays through a new miss.
TEST(EarlyNfy, NoNoticeWithoutAMissOrWithoutTheOption) {
  ZT_NETNS(ns(), [&] {
    {
      Master mst(true);
      ASSERT_EQ(mst.create(), 1) << mst.m.err.oi_zelvooserr;
      entry e(mst.ctx(), 7, {"127.1.0.5", "127.1.0.6"});
      e.silent(0, now_of(mst));
      e.answered(1);
      entry c(mst.ctx(), 8, {"127.1.0.7"});
      c.silent(0, now_of(mst));
      c.me->early_nfy_state_zelvome = ZELVO_EARLY_NFY_HB_MISS_CLEARED;
      zelvorqh rq{};
      zelvooserr err{};
      ASSERT_EQ(zelvoqueueisc(&err, mst.ctx(), &rq), 1);
      EXPECT_EQ(mst.wait(nullptr, 250), ZELVO_TIMEDOUT);
      EXPECT_EQ(rq.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
      EXPECT_EQ(e.state(), ZELVO_EARLY_NFY_STATE_NONE);
      EXPECT_EQ(c.state(), ZELVO_EARLY_NFY_HB_MISS_CLEARED);
      EXPECT_EQ(mst.m.client.count("detected during HB_EXP_CHK"), 0u);
      // The clear notice goes out with the next completed request.
      mst.aflags() |= ZELVO_ANT_NFYCHG;
      zelvorqh *got = nullptr;
      ASSERT_EQ(mst.wait(&got, 0), ZELVO_SUCC);
      EXPECT_EQ(got, &rq);
      EXPECT_EQ(rq.rqs_zelvorqh.cval_zelvorqs, 8u);
      EXPECT_FALSE(rq.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY);
      EXPECT_EQ(c.state(), ZELVO_EARLY_NFY_STATE_NONE);
    }
    {
      Master mst(false);
      ASSERT_EQ(mst.create(), 1) << mst.m.err.oi_zelvooserr;
      ASSERT_FALSE(mst.aflags() & ZELVO_ANT_EARLYNFY);
      entry e(mst.ctx(), 9, {"127.1.0.5"});
      e.silent(0, now_of(mst));
      zelvorqh rq{};
      EXPECT_EQ(notice(mst, &rq, 300), nullptr);
      EXPECT_EQ(e.state(), ZELVO_EARLY_NFY_STATE_NONE);
      EXPECT_EQ(rq.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
    }
  });
}

// A map change and a miss at once: one request publishes the map and
// carries the entry's notice.
TEST(EarlyNfy, MapChangeAndMissInOneRequest) {
  ZT_NETNS(ns(), [&] {
    Master mst(true);
    ASSERT_EQ(mst.create(), 1) << mst.m.err.oi_zelvooserr;
    entry e(mst.ctx(), 5, {"127.1.0.5"});
    e.silent(0, now_of(mst));
    zelvooserr err{};
    zelvonetmapchg c{ntohl(inet_addr("127.1.0.9")), 0, {}};
    ASSERT_EQ(zelvonetmapapply(&err, mst.ctx(), &c), 1);
    // The map change completes the request at once; the 100-ms check has
    // not run yet, so the next request takes the miss.
    zelvorqh a{}, b{};
    ASSERT_EQ(notice(mst, &a, 0), &a);
    EXPECT_EQ(a.rqs_zelvorqh.cval_zelvorqs, 0u);
    EXPECT_TRUE(mst.published());
    ASSERT_EQ(notice(mst, &b), &b);
    EXPECT_EQ(b.rqs_zelvorqh.cval_zelvorqs, 5u);
    EXPECT_TRUE(b.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY);
    // Both at once.
    e.me->early_nfy_state_zelvome = ZELVO_EARLY_NFY_HB_MISS_CLEARED;
    mst.aflags() |= ZELVO_ANT_NFYCHG;
    c.status_zelvonetmapchg = 1;
    ASSERT_EQ(zelvonetmapapply(&err, mst.ctx(), &c), 1);
    zelvorqh d{};
    ASSERT_EQ(notice(mst, &d, 0), &d);
    EXPECT_EQ(d.rqs_zelvorqh.cval_zelvorqs, 5u);
    EXPECT_FALSE(d.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY);
    EXPECT_TRUE(mst.published());
    EXPECT_FALSE(mst.aflags() & (ZELVO_ANT_NFYCHG | ZELVO_ANT_MAPCHG));
  });
}

// A peer that never answers, on the virtual clock: the beat that left with
// the monitor add goes unanswered for 100 ms and the queued request carries
// the miss long before the entry expires; the next round gets a beat out
// and the clear notice follows with the same cookie; continued silence
// gives the miss again.
TEST(EarlyNfy, WithheldResponsesFromAScriptedPeer) {
  zt_netns_opts o;
  for (const char *ip : {"127.1.0.2", "127.1.0.50"}) o.lo_addrs.push_back({ip, 16, ""});
  o.timeout_ms = 20000;
  ZT_NETNS(o, [&] {
    monkit::MasterOpts mo;
    mo.role = antctx::kMaster | antctx::kEarly;
    monkit::Master mst(mo);
    ASSERT_TRUE(mst.made) << mst.err.oi_zelvooserr;
    ASSERT_TRUE(mst.ant().aflags_zelvoctx & ZELVO_ANT_EARLYNFY);
    connkit::Peer peer{false, "127.1.0.50"};
    const zelvoid pid = monkit::peer_id({{peer.ip, peer.port, 16}}, false, 9, peer.admno);
    ASSERT_EQ(mst.add(pid, 0xBEEF), 1) << mst.err.oi_zelvooserr;
    ASSERT_FALSE(peer.recv(1000).empty()) << "the add's beat";
    // The first wait runs the periodic round, whose beat renews the early
    // deadline.
    EXPECT_EQ(mst.wait(0), ZELVO_NOTFOUND);
    auto take = [&](zelvorqh *rq, int passes) -> zelvorqh * {
      zelvooserr err{};
      EXPECT_EQ(zelvoqueueisc(&err, mst.ctx, rq), 1);
      for (int i = 0; i < passes; ++i) {
        zelvorqh *got = nullptr;
        if (zelvowait(&err, mst.ctx, nullptr, &got, 0, nullptr, 0) == ZELVO_SUCC) return got;
        monkit::g_clock += 50;
      }
      return nullptr;
    };
    const auto me = monkit::entries(&mst.ant().meq_zelvoctx);
    ASSERT_EQ(me.size(), 1u);

    zelvorqh miss{};
    monkit::g_clock += 150;
    ASSERT_EQ(take(&miss, 10), &miss);
    EXPECT_EQ(miss.rqs_zelvorqh.cval_zelvorqs, 0xBEEFu);
    EXPECT_TRUE(miss.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY);
    EXPECT_EQ(me[0]->early_nfy_state_zelvome, ZELVO_EARLY_NFY_HB_MISS_DELIVERED);
    EXPECT_EQ(monkit::entries(&mst.ant().meq_zelvoctx).size(), 1u) << "not expired yet";
    EXPECT_EQ(mst.client.count("detected during HB_EXP_CHK"), 1u);

    // The next round (one interval on) sends a beat: the clear notice.
    zelvorqh clear{};
    monkit::g_clock += 5000;
    ASSERT_EQ(take(&clear, 10), &clear);
    EXPECT_EQ(clear.rqs_zelvorqh.cval_zelvorqs, 0xBEEFu);
    EXPECT_FALSE(clear.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY);
    EXPECT_EQ(me[0]->early_nfy_state_zelvome, ZELVO_EARLY_NFY_STATE_NONE);

    // Still silent: the miss once more.
    zelvorqh again{};
    monkit::g_clock += 150;
    ASSERT_EQ(take(&again, 10), &again);
    EXPECT_EQ(again.rqs_zelvorqh.cval_zelvorqs, 0xBEEFu);
    EXPECT_TRUE(again.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY);
    EXPECT_EQ(mst.remove(pid), 1);
  });
}

// A pending state of any other value is a broken invariant.
TEST(EarlyNfyDeath, UnknownStateAtDelivery) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  nsmkit::MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER | ZELVO_ANT_EARLYNFY);
  szelvoq_init(&k.ctx()->ant_zelvoctx.meq_zelvoctx);
  auto me = std::make_unique<zelvome>();
  me->early_nfy_state_zelvome = 7;
  szelvoq_push_tail(&k.ctx()->ant_zelvoctx.meq_zelvoctx, &me->links_zelvome);
  auto rq = std::make_unique<zelvorqh>();
  EXPECT_DEATH(
      {
        nsmkit::g_echo = true;
        zelvo_check_me_with_pending_nfy(k.ctx(), rq.get());
      },
      "zelvo_check_me_with_pending_nfy:invlstate");
  szelvoq_remove(&me->links_zelvome);
}

}  // namespace
