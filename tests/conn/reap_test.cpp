// Accept-handle reaping on the virtual clock: accept handles made by a
// scripted connector's connects, a reconfiguration callback that reports
// the peer gone or current (and may be slow), the process query the full
// pass sends and the connector's answer, the 15 s budget and its resume
// bucket, the fast check's threshold, bucket limit and watermarks; and the
// keep-alive ping of a connection to the context's own port.
#include <gtest/gtest.h>

#include "ctlkit.h"
#include "conn/keepalive.h"
#include "conn/reap.h"
#include "core/connection.h"
#include "core/clock.h"

using namespace ctlkit;

namespace {

// In milliseconds, the unit of the virtual clock.
constexpr uint64_t kMinute = 60000;

// 0 reports the peer gone; the tests use 1 for a current one.
int g_answer = 1;        // what the reconfiguration callback says
int g_calls = 0;
uint64_t g_slow = 0;     // ms each call takes on the virtual clock
uint32_t g_inst[3] = {};
// The callback is a plain function pointer with no context argument, so its answer, its count and
// the arguments it last saw are kept in globals.
int reconfig(uint32_t inst, uint32_t inc, uint32_t birth) {
  g_calls++;
  g_inst[0] = inst;
  g_inst[1] = inc;
  g_inst[2] = birth;
  // The clock moves inside the call, so the running pass sees its own time being spent.
  g_vclock += g_slow;
  return g_answer;
}

// A context on the virtual clock with a user port, a scripted peer and the callback installed. The
// port's constructor uses the context, so the context has to be declared first.
struct Reaper {
  Ctx c;
  UserPort up;
  Peer p;
  // Static, because it runs to build the context before the rest of the object exists.
  static CtxOpts opts() {
    CtxOpts o;
    o.vclock = true;
    return o;
  }
  Reaper() : c(opts()), up(c.ctx) {
    // The globals outlive each Reaper, so they are reset here; otherwise a row would start with
    // the count and answer of the one before it.
    g_answer = 1;
    g_calls = 0;
    g_slow = 0;
    c.ctx->svc_zelvoctx.reconfig_zelvoclientsvc = &reconfig;
  }
  zelvoach *connect(uint32_t sconno) {
    ConFields f;
    f.sconno = sconno;
    return accepted(c, up, p, f);
  }
  void pass(uint32_t fast) { zelvoreapach(c.ctx, fast); }
};

TEST(Reap, GoneIsClosedAndCurrentIsQueriedInAFullPass) {
  struct row {
    const char *what;
    int answer;
    uint32_t fast;
  };
  const row rows[] = {
      {"gone, full pass", 0, 0},
      {"current, full pass", 1, 0},
      {"gone, fast check", 0, 1},
      {"current, fast check", 1, 1},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Reaper t;
      ASSERT_TRUE(t.c.made && t.up.made);
      zelvoach *h = t.connect(0x7001);
      ASSERT_NE(h, nullptr);
      const uint32_t aconno = h->win_zelvoach.aconno_zelvoswin;
      // Takes the answer to the connect off the peer's socket, so that what is read later can only
      // come from the pass.
      t.p.drain();
      t.c.trace(3, 0x2040000);
      g_answer = r.answer;
      g_vclock += 61 * kMinute;
      // This is a point in time, not a duration, so a refresh shows as a larger value.
      const uint64_t before = h->win_zelvoach.inactive_time_zelvoswin;
      t.pass(r.fast);
      EXPECT_EQ(g_calls, 1);
      EXPECT_EQ(g_inst[0], 1u);
      EXPECT_EQ(g_inst[1], 2u);
      EXPECT_EQ(g_inst[2], 3u);
      EXPECT_EQ(has_aconno(t.up, aconno), r.answer != 0);
      EXPECT_EQ(t.c.lines("location=reconfig"), r.answer == 0 ? 2u : 0u);
      // The handle is closed in this case, so h must not be touched any more.
      if (r.answer == 0) continue;
      EXPECT_EQ(t.c.lines(r.fast ? "checkonly" : "snd query"), 1u);
      // A query that is expected gets up to 1000 ms to arrive; for the fast check, 50 ms of
      // silence is taken as proof that none was sent.
      const Answer q = read_answer(t.p, r.fast ? 50 : 1000);
      if (r.fast) {
        EXPECT_FALSE(q.ok()) << "a fast check sends no query";
        EXPECT_EQ(h->win_zelvoach.inactive_time_zelvoswin, before) << "nor refreshes the handle";
        continue;
      }
      ASSERT_TRUE(q.ok());
      EXPECT_EQ(q.kind(), ZELVOMADM_QRY);
      EXPECT_EQ(q.dstadmno(), t.p.admno);
      EXPECT_EQ(q.u32(0), 5151u) << "the connector's client id number";
      EXPECT_EQ(q.u32(4), aconno);
      // Sending the query already refreshes the handle, as no answer has been delivered yet.
      EXPECT_GT(h->win_zelvoach.inactive_time_zelvoswin, before);
      // Asked once per period: the next pass finds the handle refreshed.
      t.pass(0);
      // The count is still 1, as the refreshed handle is no longer idle long enough for the
      // callback to be asked.
      EXPECT_EQ(g_calls, 1);
      EXPECT_FALSE(read_answer(t.p, 50).ok());
      // The connector's node reports the process dead: the handle goes.
      deliver(t.c, t.p, adm_msg(t.p, t.c, ZELVOMADM_RPLY, {aconno, 0}));
      EXPECT_FALSE(has_aconno(t.up, aconno));
    }
  });
}

TEST(Reap, ThresholdsAndOutstandingReceives) {
  struct row {
    const char *what;
    uint64_t idle;
    uint32_t fast;
    bool busy;     // a receive outstanding in the window
    int calls;
  };
  // The idle times lie on both sides of an hour for the full pass, 3,540,000 and 3,660,000 ms. For
  // the fast check they lie on both sides of a sixteenth of an hour, 225,000 ms: 220,000 is too
  // short and 230,000 is enough. The busy row idles for ten hours, so only its outstanding receive
  // can hold the callback back.
  const row rows[] = {
      {"full pass, idle past the period", 61 * kMinute, 0, false, 1},
      {"full pass, idle within the period", 59 * kMinute, 0, false, 0},
      {"fast check, past a sixteenth", 230000, 1, false, 1},
      {"fast check, within a sixteenth", 220000, 1, false, 0},
      {"receives outstanding", 600 * kMinute, 0, true, 0},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Reaper t;
      ASSERT_TRUE(t.c.made && t.up.made);
      zelvoach *h = t.connect(0x7001);
      ASSERT_NE(h, nullptr);
      // One credit fewer makes the window look as if a receive were still in use; it is given back
      // after the pass so that the handle is torn down with a full window.
      if (r.busy) h->win_zelvoach.credits_zelvoswin--;
      g_vclock += r.idle;
      t.pass(r.fast);
      EXPECT_EQ(g_calls, r.calls);
      if (r.busy) h->win_zelvoach.credits_zelvoswin++;
    }
  });
}

TEST(Reap, NothingWithoutTheCallbackOrForAHandleNotMarked) {
  ZT_NETNS({}, [] {
    Reaper t;
    ASSERT_TRUE(t.c.made && t.up.made);
    zelvoach *h = t.connect(0x7001);
    ASSERT_NE(h, nullptr);
    // With this answer a handle that was asked about would be closed, so the handle count at the
    // end also shows that neither pass acted on it.
    g_answer = 0;
    g_vclock += 61 * kMinute;
    // The callback is installed but the handle is unmarked; further down the two are swapped, so
    // each condition is tested alone.
    h->reap_zelvoach = 0;
    t.pass(0);
    EXPECT_EQ(g_calls, 0);
    h->reap_zelvoach = 1;
    t.c.ctx->svc_zelvoctx.reconfig_zelvoclientsvc = nullptr;
    t.pass(0);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(t.c.ctx->conn_zelvoctx.ach_count_zelvoctx, 1u);
  });
}

TEST(Reap, FullPassOutOfTimeResumesAtTheSameBucket) {
  ZT_NETNS({}, [] {
    Reaper t;
    ASSERT_TRUE(t.c.made && t.up.made);
    zelvoach *a = t.connect(0x7001);
    zelvoach *b = t.connect(0x7002);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uint32_t bucket = a->win_zelvoach.aconno_zelvoswin % ZELVO_ACHTBL_BUCKETS;
    // Consecutive accept numbers fall into neighbouring buckets, so a pass reaches the first
    // handle and then the second.
    ASSERT_EQ(b->win_zelvoach.aconno_zelvoswin % ZELVO_ACHTBL_BUCKETS, bucket + 1);
    t.c.trace(2, 0x2000000);
    g_vclock += 61 * kMinute;
    // 16,000 ms is more than the 15,000 ms budget, so the pass stops after the first handle and
    // never reaches the second.
    g_slow = 16000;   // a slow callback: one call spends the budget
    t.pass(0);
    EXPECT_EQ(g_calls, 1);
    // The bucket where time ran out is kept, not the one after it, because it may still hold
    // handles that were not looked at.
    EXPECT_EQ(t.c.ctx->xfer_zelvoctx.reapcut_zelvoctx, bucket);
    EXPECT_EQ(t.c.lines(" - break"), 1u);
    g_slow = 0;
    t.pass(0);
    EXPECT_EQ(t.c.lines("zelvoreapach: restart from idx"), 1u);
    EXPECT_EQ(g_calls, 2) << "the first handle was refreshed, the second one is checked";
    // A pass that gets through the table resets the resume point, so the next one starts from the
    // first bucket.
    EXPECT_EQ(t.c.ctx->xfer_zelvoctx.reapcut_zelvoctx, 0u);
  });
}

TEST(Reap, FastCheckLooksAtTheFirstBucketsUnlessItCloses) {
  for (const bool early : {false, true}) {
    SCOPED_TRACE(early ? "a handle closed in an early bucket" : "only a late bucket");
    ZT_NETNS({}, [&] {
      Reaper t;
      ASSERT_TRUE(t.c.made && t.up.made);
      zelvoach *e = nullptr;
      if (early) {
        // Setting the next accept number chooses the bucket: a number near 10 lands early in the
        // table, one near 300 beyond the buckets a fast check looks at.
        t.c.ctx->conn_zelvoctx.nxtaconno_zelvoctx = 10;
        e = t.connect(0x7001);
        ASSERT_NE(e, nullptr);
      }
      t.c.ctx->conn_zelvoctx.nxtaconno_zelvoctx = 300;
      zelvoach *l = t.connect(0x7002);
      ASSERT_NE(l, nullptr);
      ASSERT_GE(l->win_zelvoach.aconno_zelvoswin % ZELVO_ACHTBL_BUCKETS, 126u);
      g_answer = 0;
      g_vclock += 61 * kMinute;
      t.pass(1);
      // With only the late handle the fast check stops before its bucket and asks nothing. Once
      // the early handle has been closed it goes on, so both are asked about and closed.
      EXPECT_EQ(g_calls, early ? 2 : 0);
      EXPECT_EQ(t.c.ctx->conn_zelvoctx.ach_count_zelvoctx, 0u + (early ? 0u : 1u));
    });
  }
}

TEST(Reap, FastCheckLowersTheWatermarks) {
  struct row {
    uint32_t lo, hi, nlo, nhi;
  };
  // Low and high marks before and after: 4000 and 16000 are halved to 2000 and 8000. A low mark of
  // 1000 drops to 0 instead of 500 and the high mark stays at 4000; a low mark of 0 changes
  // nothing.
  const row rows[] = {{1000, 4000, 0, 4000}, {4000, 16000, 2000, 8000}, {0, 4000, 0, 4000}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.lo);
      Reaper t;
      ASSERT_TRUE(t.c.made && t.up.made);
      ASSERT_NE(t.connect(0x7001), nullptr);
      zelvoctxconn &k = t.c.ctx->conn_zelvoctx;
      k.achlowm_zelvoctx = r.lo;
      k.achhiwm_zelvoctx = r.hi;
      t.c.trace(2, 0x2000000);
      t.pass(0);
      EXPECT_EQ(k.achlowm_zelvoctx, r.lo) << "a full pass leaves them";
      // The clock has not moved since the connect, so no handle is due: the marks come down
      // without one being closed.
      t.pass(1);
      EXPECT_EQ(k.achlowm_zelvoctx, r.nlo);
      EXPECT_EQ(k.achhiwm_zelvoctx, r.nhi);
      EXPECT_EQ(t.c.lines("adjust ach watermarks down"), r.lo != 0 ? 1u : 0u);
    }
  });
}

TEST(Reap, TheWaitLoopRunsTheFullPassWhenItIsDue) {
  ZT_NETNS({}, [] {
    Reaper t;
    ASSERT_TRUE(t.c.made && t.up.made);
    zelvoach *h = t.connect(0x7001);
    ASSERT_NE(h, nullptr);
    const uint32_t aconno = h->win_zelvoach.aconno_zelvoswin;
    g_answer = 0;
    g_vclock += 30 * kMinute;
    // The test never calls the pass itself; the wait has to start it. At 30 minutes it is not due,
    // and after 31 more, 61 in all, it is.
    t.c.wait(0);
    EXPECT_EQ(g_calls, 0) << "not due yet";
    g_vclock += 31 * kMinute;
    t.c.wait(0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_FALSE(has_aconno(t.up, aconno));
  });
}

// A connection to the context's own port: its acceptor announced a
// keep-alive interval, and a ping refreshes the accept handle.
TEST(KeepAlive, PingsRefreshTheAcceptHandle) {
  ZT_NETNS({}, [] {
    // Declared before the context and so destroyed after it: the connection's memory outlives the
    // context that refers to it.
    Conn k;
    CtxOpts o;
    o.vclock = true;
    Ctx c(o);
    ASSERT_TRUE(c.made);
    UserPort up(c.ctx);
    ASSERT_TRUE(up.made);
    EXPECT_FALSE(zelvo_keep_alive_on(c.ctx)) << "off from creation";
    ASSERT_EQ(k.connect(c.ctx, &up.id), 1);
    bool open = false;
    for (int i = 0; i < 200 && !open; i++) {
      zelvorqh *r = nullptr;
      c.wait(10, &r);
      open = r == &k.rqh;
      // A poll without descriptors is just a real pause of 5 ms. The virtual clock does not move
      // by itself, so the loop is bounded by its 200 rounds.
      if (!open) poll(nullptr, 0, 5);
    }
    ASSERT_TRUE(open);
    ASSERT_EQ(k.cnh->peerreap_zelvocnh, 60u * 1024);
    const std::vector<zelvoach *> hs = up.handles();
    ASSERT_EQ(hs.size(), 1u);
    zelvoach *h = hs[0];
    // A value that no refresh would write, so that the loop below can tell when the ping has
    // arrived.
    h->win_zelvoach.inactive_time_zelvoswin = 5;
    g_vclock += 1000;
    zelvo_keep_alive_switch(c.ctx, true);
    const uint64_t now = zelvo_now(c.ctx);
    // Puts the next cycle 600,000 ms ahead. The announced interval of 61,440 would run out long
    // before that, so this connection needs a ping now.
    c.ctx->xfer_zelvoctx.kanext_zelvoctx = now + 600000;
    zelvo_keep_alive(c.ctx);
    EXPECT_EQ(k.cnh->lastping_zelvocnh, now);
    EXPECT_EQ(c.ctx->mstat_zelvoctx->pings_zelvomstat, 1u);
    for (int i = 0; i < 50 && h->win_zelvoach.inactive_time_zelvoswin == 5; i++) {
      c.wait(0);
      poll(nullptr, 0, 2);
    }
    // Exactly now, since the virtual clock has stood still between the ping and its arrival.
    EXPECT_EQ(h->win_zelvoach.inactive_time_zelvoswin, now);
    // Its interval runs out before the next cycle again: pinged again.
    zelvo_keep_alive(c.ctx);
    EXPECT_EQ(c.ctx->mstat_zelvoctx->pings_zelvomstat, 2u);
    // An interval that outlasts the next cycle is left alone.
    k.cnh->peerreap_zelvocnh = 700000;
    // 700,000 reaches past the next cycle at 600,000, so that cycle would still be in time and the
    // count stays at 2.
    zelvo_keep_alive(c.ctx);
    EXPECT_EQ(c.ctx->mstat_zelvoctx->pings_zelvomstat, 2u);
    zelvo_keep_alive_switch(c.ctx, false);
  });
}

}  // namespace
