// Closing a memory-copy connect handle on the RDS stand-in with zero-copy
// pushes held in flight, by the other two closers: context deletion and
// the no-path time-out of a copy that never left the send queue. Every
// copy the handle held ends exactly once, failed with sub-code 2, the held
// pushes are cancelled first, and no late completion hands anything out
// again. With a transport that swallows the cancel's completion, the close
// still ends every copy once after the cancel's bound, and the context
// goes on: a new copy connects again and the context deletes cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mcphrdskit.h"
#include "conn/nopath.h"

namespace {

using namespace mcphrds;

// The kit's clock, moved on by g_step at each reading while a test asks
// for it: the cancel's bound is counted on this clock.
uint64_t g_step = 0;
uint64_t ticking() { return g_vclock += g_step; }

// A handle with copies in every state it can hold them: one waiting for a
// new key, two pushes held in flight, a copy the held queue had no room
// for and a zero-copy and a datagram copy queued behind it.
struct Loaded {
  Rqh waiting, flight1, flight2, behind_zc, behind;
  std::vector<Rqh> early = std::vector<Rqh>(24);
  std::vector<uint8_t> data = std::vector<uint8_t>(512 * 1024, 0x3c);
  zelvorqh *full = nullptr;
  size_t n = 0;  // early copies that ended when the kernel took them
  zelvomcph *m = nullptr;
  uint32_t sconno = 0;
  zelvords_hold_fn hold = nullptr;
  zelvords_release_fn release = nullptr;
  zelvords_counters_fn counters = nullptr;
  zelvords_configure_fn configure = nullptr;

  std::vector<zelvorqh *> held() {
    return {waiting.get(), flight1.get(), flight2.get(), full, behind_zc.get(), behind.get()};
  }
  // Brings the kit up and loads the handle.
  void start(Kit &t) {
    ASSERT_TRUE(t.up());
    load(t);
  }
  void load(Kit &t) {
    hold = reinterpret_cast<zelvords_hold_fn>(t.fn("zelvords_hold"));
    release = reinterpret_cast<zelvords_release_fn>(t.fn("zelvords_release"));
    counters = reinterpret_cast<zelvords_counters_fn>(t.fn("zelvords_counters"));
    configure = reinterpret_cast<zelvords_configure_fn>(t.fn("zelvords_configure"));
    ASSERT_TRUE(hold != nullptr && release != nullptr && counters != nullptr &&
                configure != nullptr);
    sconno = open_waiting(t, waiting.get(), data.data(), 4096);
    ASSERT_NE(sconno, 0u);
    m = t.handle();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->swin_zelvomcph.state_zelvoswin, ZELVOCON_OPEN);
    ASSERT_EQ(hold(t.me.sin_addr.s_addr, t.me.sin_port), 0);
    zelvobid b1 = t.bid(true), b2 = t.bid(true);
    ASSERT_EQ(zelvorpc_mcpy(t.c.ctx, &b1, flight1.get(), data.data(), 8192, nullptr, 0, 0), 1);
    ASSERT_EQ(zelvorpc_mcpy(t.c.ctx, &b2, flight2.get(), data.data(), 100, nullptr, 0, 0), 1);
    for (zelvorqh *r : {flight1.get(), flight2.get()}) {
      ASSERT_NE(r->mcpy_flags_zelvorqh & ZELVO_ZF_DUE, 0u);
      ASSERT_TRUE(on(&m->zcpyq_zelvomcph, r));
    }
    fill_held_queue(t, early, data, n, full);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(on(&m->sendq_zelvomcph, full));
    zelvobid b3 = t.bid(true), b4 = t.bid(false);
    ASSERT_EQ(zelvorpc_mcpy(t.c.ctx, &b3, behind_zc.get(), data.data(), 300, nullptr, 0, 0), 1);
    ASSERT_EQ(zelvorpc_mcpy(t.c.ctx, &b4, behind.get(), data.data(), 200, nullptr, 0, 0), 1);
    t.pump(static_cast<int>(n) + 3);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(t.ends(early[i].get()), 1u) << i;
    for (zelvorqh *r : held()) {
      ASSERT_EQ(t.ends(r), 0u);
      ASSERT_EQ(r->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
    }
  }
};

TEST(McphCloseRdsMore, DeletingTheContextEndsEveryHeldCopyOnceAndCancelsThePushes) {
  ZT_NETNS({.timeout_ms = 60000}, [&] {
    Loaded l;
    Kit t;
    l.start(t);
    if (HasFatalFailure()) return;
    zelvords_counts before{}, after{};
    l.counters(&before);
    ASSERT_EQ(t.c.destroy(), 1);
    t.c.made = false;
    l.counters(&after);
    // Deletion closes the handle: its copies end failed with sub-code 2;
    // the completion list goes with the context, so none is handed out,
    // and none is left linked into it.
    for (zelvorqh *r : l.held()) {
      expect_closed(r);
      const szelvoq &k = r->links_zelvorqh;
      EXPECT_TRUE(k.next_szelvoq == nullptr || k.next_szelvoq == &r->links_zelvorqh);
    }
    EXPECT_GE(after.canceled, before.canceled + 2);
    EXPECT_EQ(t.handed.size(), l.n);
    // What was still held goes now and finds no socket that waits for it.
    l.release(t.me.sin_addr.s_addr, t.me.sin_port, ZELVORDS_DELIVER);
    t.drain(50);
    for (zelvorqh *r : l.held()) expect_closed(r);
  });
}

TEST(McphCloseRdsMore, TheNoPathTimeOutClosesTheHandleAndEndsEveryHeldCopyOnce) {
  ZT_NETNS({.timeout_ms = 60000}, [&] {
    Loaded l;
    Kit t;
    l.start(t);
    if (HasFatalFailure()) return;
    zelvomcph *m = l.m;
    // The first copy of the send queue is the one the check reads: it is
    // overdue once the clock passes its deadline.
    ASSERT_TRUE(on(&m->sendq_zelvomcph, l.full));
    ASSERT_EQ(m->sendq_zelvomcph.next_szelvoq, &l.full->links_zelvorqh);
    const uint64_t due = l.full->expt_zelvorqh;
    ASSERT_GT(due, 0u);
    zelvo_check_no_path_portid(t.c.ctx);  // not yet due: nothing happens
    EXPECT_EQ(t.c.lines("ZELVORPCMCPY TIMEDOUT"), 0u);
    EXPECT_EQ(m->swin_zelvomcph.state_zelvoswin, ZELVOCON_OPEN);
    const uint64_t saved = g_vclock;
    g_vclock += due - t.c.ctx->xfer_zelvoctx.now_zelvoctx + 1;
    zelvords_counts before{}, after{};
    l.counters(&before);
    zelvo_check_no_path_portid(t.c.ctx);
    l.counters(&after);
    const uint64_t now = t.c.ctx->xfer_zelvoctx.now_zelvoctx;
    char want[256];
    std::snprintf(want, sizeof want, "(%d -> %d)ZELVORPCMCPY TIMEDOUT mcph %p closed (curts %u).\n",
                  static_cast<int>(getpid()), static_cast<int>(kOwnerPid), static_cast<void *>(m),
                  static_cast<unsigned>(now >> 10));
    EXPECT_EQ(t.c.lines(want), 1u) << want;
    EXPECT_GE(after.canceled, before.canceled + 2);
    t.pump(20);
    expect_closed_once_no_late(t, m, l.held(), l.release, l.n + 6);
    g_vclock = saved;
  });
}

// The stand-in removes the held pushes on cancel but reports no completion
// for them: each cancel gives up after its bound (counted on a clock that
// moves on here at each reading), the copies still end once, and the
// context goes on.
TEST(McphCloseRdsMore, ACloseWhoseCancelsGetNoCompletionStillEndsEveryCopyOnce) {
  ZT_NETNS({.timeout_ms = 120000}, [&] {
    Loaded l;
    Kit t;
    t.c.clock(&ticking);
    ASSERT_TRUE(t.up());
    auto configure = reinterpret_cast<zelvords_configure_fn>(t.fn("zelvords_configure"));
    ASSERT_NE(configure, nullptr);
    ASSERT_EQ(configure("swallowcancel"), 0);
    l.load(t);
    if (HasFatalFailure()) return;
    zelvomcph *m = l.m;
    zelvords_counts before{}, after{};
    l.counters(&before);
    zelvomacni ni{};
    ni.sconno_zelvomacni = l.sconno;
    ni.admno_zelvomacni = kOwnerAdmno;
    ni.aconno_zelvomacni = kAconno;
    ni.mcpy_zelvomacni = 1;
    t.to_admin(admin(ZELVOMADM_ACNI, t.c.ctx->admno_zelvoctx, &ni, sizeof ni));
    g_step = 2500;
    t.pump(20);
    g_step = 0;
    l.counters(&after);
    EXPECT_GE(t.c.lines("ZELVODOAINVALMCPH: mcph"), 1u);
    EXPECT_EQ(t.c.lines("ZELVORDMACNCL: could not cancel rdma in"), 2u);
    EXPECT_GE(after.canceled, before.canceled + 2);
    expect_closed_once_no_late(t, m, l.held(), l.release, l.n + 6);

    // The context goes on: a new copy to the owner connects again, on the
    // kept handle, and the context deletes cleanly.
    Rqh again;
    zelvobid b = t.bid(true);
    ASSERT_EQ(zelvorpc_mcpy(t.c.ctx, &b, again.get(), l.data.data(), 64, nullptr, 0, 0), 1);
    const auto con = t.drain(500);
    ASSERT_EQ(con.size(), 1u);
    EXPECT_EQ(at<uint16_t>(con[0], kHdrs + 4), ZELVOMADM_CONR);
    EXPECT_EQ(t.handle(), nullptr);  // connecting: on the pending queue
    EXPECT_EQ(t.c.destroy(), 1);
    t.c.made = false;
    expect_closed(again.get());
  });
}

}  // namespace
