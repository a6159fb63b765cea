// Region events, the BDP words as context creation reads them, the
// summary and the idle check.
#include "rpckit.h"

#include <optional>
#include "core/region_hooks.h"
#include "region/entry.h"

using namespace rpckit;

namespace {
constexpr uint32_t kBdp = 0x42445031u;
}  // namespace

TEST(RgnEvents, BdpWordsFromTheSpareParameters) {
  struct Case {
    bool bdp;
    std::optional<uint32_t> p1, p2, p3;
    uint64_t ctkexp, ti;
    uint32_t ena, dis;
  } cases[] = {
      {true, 4999, 0x2, 0x10, 23000, 1800000, 0x2, 0x10},
      {true, 5000, 0x1000, 0x40000, 5000, 0, 0x1000, 0x40000},
      {true, std::nullopt, std::nullopt, std::nullopt, 23000, 0, 0, 0},
      {false, 9000, 0x8, 0x4, 23000, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ctkexp + c.ena);
    Ctx k;
    if (c.bdp) k.client.params["_wbmn_testing"] = kBdp;
    if (c.p1) k.client.params["_zelvo_spare_param1"] = *c.p1;
    if (c.p2) k.client.params["_zelvo_spare_param2"] = *c.p2;
    if (c.p3) k.client.params["_zelvo_spare_param3"] = *c.p3;
    ZT_NETNS({}, [&] {
      ASSERT_EQ(k.create(), 1);
      const zelvorpcdiag &d = k.ctx->rgn_zelvoctx.rpcd_zelvoctx;
      EXPECT_EQ(d.ctkexp_zelvorpcdiag, c.ctkexp);
      EXPECT_EQ(d.ti_zelvorpcdiag, c.ti);
      EXPECT_EQ(d.ena_zelvorpcdiag, c.ena);
      EXPECT_EQ(d.dis_zelvorpcdiag, c.dis);
      EXPECT_EQ(k.lines("BDSDIAG param"), 0u);  // not at creation
    });
  }
}

// An event traced once per summary period with ena 0x1000, every time
// with 0x2000, never recorded with dis 0x40000.
TEST(RgnEvents, RecordingAndItsLine) {
  struct Case {
    uint32_t ena, dis;
    size_t lines;
    uint64_t evt;
  } cases[] = {{0x1000, 0, 1, 0x4}, {0x2000, 0, 3, 0x4}, {0, 0, 0, 0x4}, {0x2000, 0x40000, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ena + c.dis);
    ZT_NETNS({}, [&] {
      Region w;
      Link l;
      ASSERT_TRUE(l.ok);
      ASSERT_EQ(w.map(l.k), 1);
      l.diag().ena_zelvorpcdiag = c.ena;
      l.diag().dis_zelvorpcdiag = c.dis;
      for (int i = 0; i < 3; ++i) zelvorpc_record_event(l.k.ctx, w.get(), l.c.h, 0x4, 2880);
      EXPECT_EQ(l.k.lines("record event @2880 rgn 0x"), c.lines);
      EXPECT_EQ(l.diag().evt_zelvorpcdiag, c.evt);
      EXPECT_EQ(l.diag().acc_zelvorpcdiag, c.evt);
      EXPECT_EQ(w->evt_zelvorgn, c.evt);
      EXPECT_EQ(l.c->events_zelvocnh, c.evt);
      if (c.lines != 0) {
        EXPECT_EQ(l.k.lines(" evt 0x4 acc 0x0\n"), 1u);
        if (c.lines > 1) {
          EXPECT_EQ(l.k.lines(" evt 0x4 acc 0x4\n"), c.lines - 1);
        }
      }
    });
  }
}

TEST(RgnEvents, SummaryAndItsPeriod) {
  with_mapped_link([&](Region &w, Rqh &r, Link &l) {
    zelvorpcdiag &d = l.diag();
    // Nothing accumulated, no periodic summaries: nothing even forced.
    zelvorpc_flush_stats(l.k.ctx, 1);
    EXPECT_EQ(l.k.lines("RDSMRDIAG summary"), 0u);
    d.ena_zelvorpcdiag = 0x2;
    d.ti_zelvorpcdiag = 1000;  // a short period on the virtual clock
    d.acc_zelvorpcdiag = 0x80;
    d.ainc_zelvorpcdiag = 3;
    l.k.advance(1001);  // the context clock starts at 0
    const uint64_t now = l.k.now();
    // The first RPC finds the first period over (it started at 0).
    ASSERT_EQ(l.rpc(l.c, w, r, g_rpcmsg), 1);
    const std::string line =
        "RDSMRDIAG summary  ela=" + std::to_string(now) + " saved=0 (r 0) forced=0 ainval=3 evt=80\n";
    EXPECT_EQ(l.k.lines(line.c_str()), 1u);
    EXPECT_EQ(d.lt_zelvorpcdiag, now);
    EXPECT_EQ(d.acc_zelvorpcdiag, 0u);
    EXPECT_EQ(d.ainc_zelvorpcdiag, 0u);
    zelvorpc_flush_stats(l.k.ctx, 0);
    EXPECT_EQ(l.k.lines("RDSMRDIAG summary"), 1u);
    l.k.advance(1000);
    zelvorpc_flush_stats(l.k.ctx, 0);
    EXPECT_EQ(l.k.lines("RDSMRDIAG summary"), 1u);
    l.k.advance(1);
    zelvorpc_flush_stats(l.k.ctx, 0);
    EXPECT_EQ(l.k.lines("RDSMRDIAG summary  ela=1001 saved=0 (r 0) forced=0 ainval=0 evt=0\n"), 1u);
  });
}

// With ena 0x8 and a force threshold the idle check marks a quiet region
// idle (the RPC fails no_path), a connection made after the mark
// reactivates it; a warning threshold warns once.
TEST(RgnEvents, IdleMarkWarnReactivate) {
  ZT_NETNS({}, [&] {
    Region w;
    Rqh r1, r2, r3, con2, con3;
    Cnh c2, c3;
    Link l;
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(w.map(l.k), 1);
    zelvorpcdiag &d = l.diag();
    d.ena_zelvorpcdiag = 0x8;
    d.eidle_zelvorpcdiag = 1000;
    d.fidle_zelvorpcdiag = 5000;
    l.k.advance(1001);
    ASSERT_EQ(l.rpc(l.c, w, r1, g_rpcmsg), 1);
    EXPECT_EQ(r1.status(), uint32_t{ZELVO_INPROGRESS});
    EXPECT_NE(w->rwidle_zelvorgn, 0u);
    EXPECT_EQ(l.k.lines("RDSMRDIAG warn_idle rgn="), 2u);
    // Disconnected: quiet again, then past the force threshold.
    ASSERT_EQ(zelvodis(&l.k.err, l.k.ctx, l.c.h, nullptr, 0), 1);
    w->nrpc_zelvorgn = 0;
    l.pump();
    (void)l.peer.drain();
    ASSERT_TRUE(l.connect(c2, con2, 0xa2));
    l.k.advance(5000);
    ASSERT_EQ(l.rpc(c2, w, r2, g_rpcmsg), 1);
    EXPECT_EQ(r2.status(), uint32_t{ZELVO_FAIL});
    EXPECT_EQ(op(r2), "no_path");
    EXPECT_EQ(w->idle_zelvorgn, 1u);
    EXPECT_EQ(w->idlemarked_zelvorgn, 1u);
    EXPECT_EQ(l.k.lines("RDSMRDIAG mark_idle rgn="), 2u);
    EXPECT_GT(w->ridle_zelvorgn, c2->cinit_zelvocnh);
    // A newer connection reactivates it (with the thresholds off: the idle
    // time measured before the reactivation would mark it again).
    d.fidle_zelvorpcdiag = d.eidle_zelvorpcdiag = 0;
    l.pump();
    (void)l.peer.drain();
    ASSERT_TRUE(l.connect(c3, con3, 0xa3));
    ASSERT_GT(c3->cinit_zelvocnh, w->ridle_zelvorgn);
    ASSERT_EQ(l.rpc(c3, w, r3, g_rpcmsg), 1);
    EXPECT_EQ(r3.status(), uint32_t{ZELVO_INPROGRESS}) << op(r3) << " " << loc(r3);
    EXPECT_EQ(w->idle_zelvorgn, 0u);
    EXPECT_EQ(w->rwidle_zelvorgn, 0u);
    EXPECT_EQ(l.k.lines("RDSMRDIAG UNEXPECTED reactivate rgn="), 2u);
    EXPECT_EQ(l.k.lines("cell(redeacted) "), 1u);
    EXPECT_NE(w->evt_zelvorgn & ZELVO_EVT_REACTIVATE, 0u);
  });
}

// The idle check rereads BDP when its entry asks for periodic reloads, at
// most every 300000 ms of the context clock, and traces the new words;
// without the request it never rereads.
TEST(RgnEvents, IdleCheckReloadsBdpPeriodically) {
  ZT_NETNS({}, [&] {
    Region w;
    Rqh r[4];
    Link l(false);
    l.k.client.params["_wbmn_testing"] = kBdp;
    l.k.client.params["_zelvo_spare_param1"] = 6000;
    ASSERT_TRUE(l.setup());
    ASSERT_EQ(w.map(l.k), 1);
    zelvodbgst &st = l.k.ctx->prm_zelvoctx.dbgst_zelvoprmst;
    const zelvorpcdiag &d = l.diag();
    ASSERT_EQ(d.ctkexp_zelvorpcdiag, 6000u);
    const uint64_t loaded = st.loadtm_zelvodbgst;
    l.k.client.params["_zelvo_spare_param1"] = 7000;
    l.k.client.params["_zelvo_spare_param2"] = 0x1000;
    l.k.client.params["_zelvo_spare_param3"] = 0x2;
    enum Ask { kSet, kClear, kLeave };  // the periodic request before the RPC
    struct Step {
      Ask ask;
      uint64_t at;        // ms of the context clock after the creation's load
      uint64_t ctkexp;    // what the words are afterwards
      size_t lines;       // "BDSDIAG param" lines so far
    } steps[] = {
        {kSet, 299999, 6000, 0},    // asked, too early
        {kClear, 400000, 6000, 0},  // not asked: nothing reread
        {kSet, 400000, 7000, 1},    // reread, traced
        {kLeave, 800000, 7000, 1},  // the reload cleared the request
    };
    for (size_t i = 0; i < std::size(steps); i++) {
      const Step &s = steps[i];
      SCOPED_TRACE(i);
      if (s.ask != kLeave) st.status_zelvodbgst = s.ask == kSet ? ZELVO_DBGST_RELOAD : 0;
      cnclkit::g_vclock += loaded + s.at - l.k.now();
      ASSERT_EQ(l.rpc(l.c, w, r[i], g_rpcmsg, 4096 * i), 1);
      EXPECT_EQ(r[i].status(), uint32_t{ZELVO_INPROGRESS});
      EXPECT_EQ(d.ctkexp_zelvorpcdiag, s.ctkexp);
      EXPECT_EQ(l.k.lines("BDSDIAG param"), s.lines);
    }
    EXPECT_EQ(d.ena_zelvorpcdiag, 0x1000u);
    EXPECT_EQ(d.dis_zelvorpcdiag, 0x2u);
    EXPECT_EQ(st.status_zelvodbgst, 0u);
    EXPECT_EQ(l.k.lines("}: BDSDIAG param force 0 warn 0 ctrackexp 7000 enable 1000 disable 2\n"),
              1u);
    EXPECT_EQ(l.k.lines("}: DBG.BDP param p1 "), 1u);
  });
}
