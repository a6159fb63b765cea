// The wait loop in its full shape: results 1, 3, 7 and 10 with their
// history entries, a port's wait leaving other completions queued, the
// port queries, long timeouts served by several passes, the timeout line,
// the caller errors refused, the extended history on the virtual clock and
// the timed-wait alarm.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../conn/portkit.h"
#include "core/whist_rec.h"
#include "transfer/complete.h"
#include "engine/wait.h"
#include "engine/wait_history.h"

using namespace connkit;
using namespace portkit;

namespace {

const zelvowhent &last_entry(zelvoctx *ctx, uint32_t back = 1) {
  const zelvoctxxfer &x = ctx->xfer_zelvoctx;
  return x.whring_zelvoctx[(x.whidx_zelvoctx - back) % ZELVO_WHIST_ENTRIES];
}

int wait_port(Ctx &c, zelvot *pt, zelvorqh **out, uint32_t ms, uint32_t flags = 0,
              zelvowaitqry *q = nullptr) {
  *out = nullptr;
  return zelvowait(&c.err, c.ctx, pt, out, ms, q, flags);
}

TEST(WaitLoop, ResultsAndTheirHistoryEntries) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Port p;
    ASSERT_EQ(p.make(c.ctx), 1);
    zelvorqh *out = nullptr;
    // 7: nothing pending, after one round.
    uint32_t idx = c.ctx->xfer_zelvoctx.whidx_zelvoctx;
    EXPECT_EQ(c.wait(2000, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(c.ctx->xfer_zelvoctx.whidx_zelvoctx, idx + 1);
    EXPECT_EQ(last_entry(c.ctx).kind_zelvowhent, ZELVO_WHIST_NORMAL);
    EXPECT_EQ(last_entry(c.ctx).rc_zelvowhent, ZELVO_NOTFOUND);
    // 3: a posted receive keeps the wait waiting.
    zelvorqh pend;
    post_rcv(&pend, p.pt.get());
    EXPECT_EQ(c.wait(20, &out), ZELVO_TIMEDOUT);
    EXPECT_EQ(last_entry(c.ctx).rc_zelvowhent, ZELVO_TIMEDOUT);
    // 10 then 1 on a port's wait: both are its receives.
    zelvorqh r1, r2;
    complete_rcv(c.ctx, &r1, p.pt.get());
    complete_rcv(c.ctx, &r2, p.pt.get());
    EXPECT_EQ(wait_port(c, p.pt.get(), &out, 100, 0x400000), ZELVO_MOREDATA);
    EXPECT_EQ(out, &r1);
    EXPECT_EQ(last_entry(c.ctx).rc_zelvowhent, ZELVO_MOREDATA);
    EXPECT_EQ(wait_port(c, p.pt.get(), &out, 100, 0x400000), ZELVO_SUCC);
    EXPECT_EQ(out, &r2);
    EXPECT_EQ(last_entry(c.ctx).rc_zelvowhent, ZELVO_SUCC);
    EXPECT_EQ(p->nreqs_zelvot, 1u);  // the posted one
    // A fast reap writes no entry; the next client wait records the count.
    zelvorqh s;
    make_rqh(&s, zelvorqtypSND);
    zelvorqhcomplete(c.ctx, &s, ZELVO_SUCC, 0, 1);
    idx = c.ctx->xfer_zelvoctx.whidx_zelvoctx;
    EXPECT_EQ(c.wait(0, &out), ZELVO_SUCC);
    EXPECT_EQ(c.ctx->xfer_zelvoctx.whidx_zelvoctx, idx);
    EXPECT_EQ(c.wait(0, &out), ZELVO_TIMEDOUT);
    EXPECT_EQ(last_entry(c.ctx).fastreaps_zelvowhent, 1u);
    EXPECT_EQ(c.ctx->mstat_zelvoctx->fastreaps_zelvomstat, 0u);
    zelvorqhcomplete(c.ctx, &pend, ZELVO_CANCELED, 0, 1);
    EXPECT_EQ(p.remove(c.ctx), 1);
  });
}

TEST(WaitLoop, PortWaitSkipsRequestsWithoutPortAndLeavesOthersQueued) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Port a, b;
    ASSERT_EQ(a.make(c.ctx), 1);
    ASSERT_EQ(b.make(c.ctx), 1);
    zelvorqh snd, con, rb, ra;
    make_rqh(&snd, zelvorqtypSND);
    make_rqh(&con, zelvorqtypCON);
    zelvorqhcomplete(c.ctx, &snd, ZELVO_SUCC, 0, 1);
    zelvorqhcomplete(c.ctx, &con, ZELVO_FAIL, 0, 1);
    complete_rcv(c.ctx, &rb, b.pt.get());
    complete_rcv(c.ctx, &ra, a.pt.get());
    zelvorqh *out = nullptr;
    c.trace(5, 0x200000 | 0x100000);
    EXPECT_EQ(wait_port(c, a.pt.get(), &out, 100), ZELVO_SUCC);
    EXPECT_EQ(out, &ra);
    EXPECT_EQ(complq_len(c.ctx), 3u);
    EXPECT_EQ(c.lines("<- 0)ZELVOWAIT: complete rqh 0x"), 1u);
    EXPECT_EQ(c.lines("done type RCV status SUCC timeouts 0"), 1u);
    EXPECT_EQ(c.lines("Return rcv rqh"), 1u);
    // The others come out in completion order to a wait for any.
    for (zelvorqh *want : {&snd, &con, &rb}) {
      EXPECT_EQ(c.wait(0, &out), ZELVO_SUCC);
      EXPECT_EQ(out, want);
    }
    EXPECT_EQ(c.lines("}: ZELVOWAIT: complete rqh 0x"), 3u);
    EXPECT_EQ(c.lines("done type CON status FAIL"), 1u);
    EXPECT_EQ(a.remove(c.ctx), 1);
    EXPECT_EQ(b.remove(c.ctx), 1);
  });
}

TEST(WaitLoop, CallerErrorsAreRefused) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Port p;
    ASSERT_EQ(p.make(c.ctx), 1);
    zelvorqh r, u;
    complete_rcv(c.ctx, &r, p.pt.get());
    zelvorqh *out = &r;
    EXPECT_EQ(zelvowait(&c.err, c.ctx, p.pt.get(), &out, 100, nullptr, 0), ZELVO_FAIL);
    EXPECT_STREQ(c.err.loc_zelvooserr, "zelvowait5");
    EXPECT_EQ(complq_len(c.ctx), 1u);
    // A region update that is not armed.
    make_rqh(&u, zelvorqtypMUPD);
    out = &u;
    EXPECT_EQ(zelvowait(&c.err, c.ctx, nullptr, &out, 100, nullptr, 0), ZELVO_FAIL);
    EXPECT_STREQ(c.err.loc_zelvooserr, "wait_mupdrq");
    EXPECT_EQ(complq_len(c.ctx), 1u);
    EXPECT_EQ(c.wait(0, &out), ZELVO_SUCC);
    EXPECT_EQ(out, &r);
    EXPECT_EQ(p.remove(c.ctx), 1);
  });
}

TEST(WaitLoop, PortQueryNeedsHandsBackEmptyReceives) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Port a, b, d;
    ASSERT_EQ(a.make(c.ctx, true), 1);
    ASSERT_EQ(b.make(c.ctx), 1);
    ASSERT_EQ(d.make(c.ctx), 1);
    a->required_empty_buffers_zelvot = 3;
    b->required_ddp_buffers_zelvot = 2;
    zelvorqh e1, e2;
    post_rcv(&e1, a.pt.get(), true);
    post_rcv(&e2, a.pt.get(), true);
    a.stats.empty_rbufs_zelvopstat = 2;
    zelvowaitptrec recs[4];
    zelvowaitqry q{ZELVO_WAITQRY_NEEDS, 0, recs, 4, 0};
    zelvorqh *out = nullptr;
    // The returned empties are completions: the wait hands the first one.
    EXPECT_EQ(wait_port(c, a.pt.get(), &out, 0, 0x4000, &q), ZELVO_SUCC);
    EXPECT_EQ(q.count_zelvowaitqry, 2u);
    EXPECT_EQ(recs[0].port_zelvowaitptrec, a.pt.get());
    EXPECT_EQ(recs[0].need_zelvowaitptrec, 4u);
    EXPECT_EQ(recs[0].count_zelvowaitptrec, 3u);
    EXPECT_EQ(recs[1].port_zelvowaitptrec, b.pt.get());
    EXPECT_EQ(recs[1].need_zelvowaitptrec, 2u);
    EXPECT_EQ(recs[1].count_zelvowaitptrec, 2u);
    EXPECT_EQ(out, &e1);
    for (zelvorqh *r : {&e1, &e2}) {
      EXPECT_EQ(r->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_CANCELED));
      EXPECT_TRUE(r->rqs_zelvorqh.zelvorqsflg & 0x100u);
    }
    EXPECT_EQ(a->nempty_zelvot, 0u);
    EXPECT_EQ(a.stats.empty_rbufs_zelvopstat, 0u);
    EXPECT_EQ(wait_port(c, a.pt.get(), &out, 0), ZELVO_SUCC);
    EXPECT_EQ(out, &e2);
    EXPECT_EQ(a->nreqs_zelvot, 0u);
    for (Port *p : {&a, &b, &d}) EXPECT_EQ(p->remove(c.ctx), 1);
  });
}

TEST(WaitLoop, PortQueryDroppedReportsAndClearsMarks) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Port a, b, d;
    for (Port *p : {&a, &b, &d}) ASSERT_EQ(p->make(c.ctx), 1);
    a->flags_zelvot |= ZELVO_PT_DROPPED;
    d->flags_zelvot |= ZELVO_PT_DROPPED;
    zelvot *arr[1] = {};
    zelvowaitqry q{ZELVO_WAITQRY_DROPPED, 0, arr, 0, 0};
    zelvowaitargs w{nullptr, nullptr, 0x2000, &q};
    // Capacity 1: the first marked port is reported and cleared.
    EXPECT_TRUE(zelvo_wait_port_queries(c.ctx, w, 1));
    EXPECT_EQ(q.count_zelvowaitqry, 1u);
    EXPECT_EQ(arr[0], a.pt.get());
    EXPECT_FALSE(a->flags_zelvot & ZELVO_PT_DROPPED);
    EXPECT_TRUE(d->flags_zelvot & ZELVO_PT_DROPPED);
    EXPECT_TRUE(zelvo_wait_port_queries(c.ctx, w, 1));
    EXPECT_EQ(arr[0], d.pt.get());
    EXPECT_FALSE(zelvo_wait_port_queries(c.ctx, w, 1));
    EXPECT_EQ(q.count_zelvowaitqry, 0u);
    // Without the flag nothing is reported.
    a->flags_zelvot |= ZELVO_PT_DROPPED;
    zelvowaitargs nof{nullptr, nullptr, 0, &q};
    EXPECT_FALSE(zelvo_wait_port_queries(c.ctx, nof, 1));
    EXPECT_TRUE(a->flags_zelvot & ZELVO_PT_DROPPED);
    // A wait answers the query with the count reset: each round clears
    // the marks before it polls.
    q.count_zelvowaitqry = 1;
    zelvorqh *out = nullptr;
    EXPECT_EQ(zelvowait(&c.err, c.ctx, nullptr, &out, 0, &q, 0x2000), ZELVO_NOTFOUND);
    EXPECT_EQ(q.count_zelvowaitqry, 0u);
    for (Port *p : {&a, &b, &d}) EXPECT_EQ(p->remove(c.ctx), 1);
  });
}

TEST(WaitLoop, LongTimeoutServedBySeveralPasses) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Port p;
    ASSERT_EQ(p.make(c.ctx), 1);
    zelvorqh pend;
    post_rcv(&pend, p.pt.get());
    c.ctx->prm_zelvoctx.ifdetect_zelvoprmst = 1;  // passes of at most one second
    const uint32_t idx = c.ctx->xfer_zelvoctx.whidx_zelvoctx;
    zelvorqh *out = nullptr;
    EXPECT_EQ(c.wait(2300, &out), ZELVO_TIMEDOUT);
    const uint32_t passes = c.ctx->xfer_zelvoctx.whidx_zelvoctx - idx;
    EXPECT_GE(passes, 3u);
    for (uint32_t k = 1; k <= passes && k <= ZELVO_WHIST_ENTRIES; ++k)
      EXPECT_EQ(last_entry(c.ctx, k).rc_zelvowhent, ZELVO_TIMEDOUT);
    zelvorqhcomplete(c.ctx, &pend, ZELVO_CANCELED, 0, 1);
    EXPECT_EQ(p.remove(c.ctx), 1);
  });
}

TEST(WaitLoop, TheThousandTwentyFourthTimeoutIsTraced) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Port p;
    ASSERT_EQ(p.make(c.ctx), 1);
    zelvorqh pend;
    post_rcv(&pend, p.pt.get());
    c.trace(3, 0x200000);
    c.ctx->xfer_zelvoctx.tmocnt_zelvoctx = 1022;
    zelvorqh *out = nullptr;
    EXPECT_EQ(c.wait(0, &out), ZELVO_TIMEDOUT);
    EXPECT_EQ(c.lines("timeouts since last completion"), 0u);
    EXPECT_EQ(c.wait(0, &out), ZELVO_TIMEDOUT);
    EXPECT_EQ(c.lines("ZELVOWAIT: 1024 timeouts since last completion"), 1u);
    zelvorqhcomplete(c.ctx, &pend, ZELVO_CANCELED, 0, 1);
    EXPECT_EQ(p.remove(c.ctx), 1);
  });
}

TEST(WaitLoop, ExtendedHistoryPeriodsOnTheVirtualClock) {
  ZT_NETNS({}, [&] {
    Ctx c({.vclock = true});
    ASSERT_TRUE(c.made);
    Port p;
    ASSERT_EQ(p.make(c.ctx), 1);
    auto *h = static_cast<zelvowhistst *>(c.ctx->xfer_zelvoctx.whist_zelvoctx);
    ASSERT_NE(h, nullptr);
    g_vclock += 1024 - zelvo_now(c.ctx) % 1024;  // the start of a period
    zelvorqh *out = nullptr;
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);  // opens the period
    const uint32_t idx = h->idx_zelvowhistst;
    g_vclock += 100;
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(h->idx_zelvowhistst, idx);
    EXPECT_EQ(h->cur_zelvowhistst.nwait_zelvowhper, 2u);
    EXPECT_EQ(h->cur_zelvowhistst.nloop_zelvowhper, 2u);
    EXPECT_EQ(h->cur_zelvowhistst.nsel_zelvowhper, 2u);
    EXPECT_EQ(h->cur_zelvowhistst.nosvc_zelvowhper, 100u);
    // Two periods later: one saved entry, the gap opens the new period.
    const uint64_t start = h->start_zelvowhistst;
    g_vclock += 2048;
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(h->idx_zelvowhistst, idx + 1);
    const zelvowhper &saved = h->saved_zelvowhistst[idx % ZELVO_WHISTST_PERIODS];
    EXPECT_EQ(saved.time_zelvowhper, start);
    EXPECT_EQ(saved.nwait_zelvowhper, 2u);
    EXPECT_EQ(h->cur_zelvowhistst.prev_zelvowhper, 2048);
    EXPECT_EQ(h->cur_zelvowhistst.nwait_zelvowhper, 1u);
    // A fast reap that returns 10 counts without changing the period.
    zelvorqh s1, s2;
    make_rqh(&s1, zelvorqtypSND);
    make_rqh(&s2, zelvorqtypSND);
    zelvorqhcomplete(c.ctx, &s1, ZELVO_SUCC, 0, 1);
    zelvorqhcomplete(c.ctx, &s2, ZELVO_SUCC, 0, 1);
    g_vclock += 5000;
    EXPECT_EQ(c.wait(0, &out, 0x400000), ZELVO_MOREDATA);
    EXPECT_EQ(h->idx_zelvowhistst, idx + 1);
    EXPECT_EQ(h->cur_zelvowhistst.ncomp_zelvowhper, 1u);
    EXPECT_EQ(h->cur_zelvowhistst.nwait_zelvowhper, 2u);
    EXPECT_EQ(c.wait(0, &out, 0x400000), ZELVO_SUCC);  // rotates
    EXPECT_EQ(h->idx_zelvowhistst, idx + 2);
    EXPECT_EQ(h->cur_zelvowhistst.prev_zelvowhper, 5000);
    EXPECT_EQ(p.remove(c.ctx), 1);
  });
}

TEST(WaitLoop, HistoryRingWrapsAfterSixteen) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    const uint32_t idx = c.ctx->xfer_zelvoctx.whidx_zelvoctx;
    zelvorqh *out = nullptr;
    for (int i = 0; i < 17; ++i) EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(c.ctx->xfer_zelvoctx.whidx_zelvoctx, idx + 17);
    zelvo_whist_add(c.ctx, ZELVO_WHIST_ALARM, 3, 5, 7, 9);
    const zelvowhent &e = c.ctx->xfer_zelvoctx.whring_zelvoctx[(idx + 17) % 16];
    EXPECT_EQ(e.kind_zelvowhent, ZELVO_WHIST_ALARM);
    EXPECT_EQ(e.fastreaps_zelvowhent, 5u);
    EXPECT_EQ(e.wtime_zelvowhent, 7u);
    EXPECT_EQ(e.gap_zelvowhent, 9u);
  });
}

// Sleeps in steps, for at most ms, until done() holds; signals cut steps
// short.
template <class F>
void sleep_until(F done, int ms) {
  for (int i = 0; i < ms / 10 && !done(); ++i) {
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

TEST(WaitLoop, TimedWaitAlarmPassesBetweenCallsAndCountsBusyOnes) {
  ZT_NETNS({}, [&] {
    Ctx c({.params = {{"_zelvo_udp_timed_wait_seconds", 1},
                       {"_zelvo_udp_timed_wait_buffering", 65536}}});
    ASSERT_TRUE(c.made);
    ASSERT_EQ(c.ctx->prm_zelvoctx.twait_zelvoprmst, 1u);
    c.trace(2, 0x200000);
    Port p;
    ASSERT_EQ(p.make(c.ctx), 1);
    zelvorqh pend;
    post_rcv(&pend, p.pt.get());
    zelvomstat *ms = c.ctx->mstat_zelvoctx;
    // Between calls: a pass with its history entry, its line deferred.
    sleep_until([&] { return ms->twaitcalled_zelvomstat >= 1; }, 5000);
    ASSERT_GE(ms->twaitcalled_zelvomstat, 1u);
    EXPECT_EQ(ms->twaitblocked_zelvomstat, 0u);
    EXPECT_EQ(last_entry(c.ctx).kind_zelvowhent, ZELVO_WHIST_ALARM);
    EXPECT_EQ(c.lines("ZELVO_TWAIT: called"), 0u);
    zelvorqh *out = nullptr;
    EXPECT_EQ(c.wait(0, &out), ZELVO_TIMEDOUT);  // flushes the deferred lines
    EXPECT_GE(c.lines("ZELVO_TWAIT: called"), 1u);
    // Inside a call: only counted.
    const uint64_t called = ms->twaitcalled_zelvomstat;
    for (int i = 0; i < 5 && ms->twaitcalled_zelvomstat == called; ++i)
      EXPECT_EQ(c.wait(1500, &out), ZELVO_TIMEDOUT);
    EXPECT_GE(ms->twaitblocked_zelvomstat, 1u);
    zelvorqhcomplete(c.ctx, &pend, ZELVO_CANCELED, 0, 1);
    c.ctx->prm_zelvoctx.twait_zelvoprmst = 0;  // the next alarm stops re-arming
    EXPECT_EQ(p.remove(c.ctx), 1);
  });
}

TEST(WaitLoop, AlarmBusyWarningAfterAMinuteAndErrnoKept) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    c.trace(2, 0x200000);
    zelvoctx *ctx = c.ctx;
    ctx->prm_zelvoctx.twait_zelvoprmst = 20;
    // Busy alarms: the third of 20 s gives the warning and restarts.
    ctx->callflags |= ZELVO_CALL_INLIB;
    for (int i = 0; i < 2; ++i) zelvo_twait(nullptr, ctx);
    EXPECT_EQ(ctx->xfer_zelvoctx.twbusy_zelvoctx, 2u);
    errno = 1234;
    zelvo_twait(nullptr, ctx);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(ctx->xfer_zelvoctx.twbusy_zelvoctx, 0u);
    ctx->callflags &= ~ZELVO_CALL_INLIB;
    EXPECT_EQ(ctx->mstat_zelvoctx->twaitblocked_zelvomstat, 3u);
    // An idle alarm runs a pass and keeps errno too.
    const uint32_t idx = ctx->xfer_zelvoctx.whidx_zelvoctx;
    errno = 4321;
    zelvo_twait(nullptr, ctx);
    EXPECT_EQ(errno, 4321);
    EXPECT_EQ(ctx->xfer_zelvoctx.whidx_zelvoctx, idx + 1);
    EXPECT_EQ(last_entry(ctx).kind_zelvowhent, ZELVO_WHIST_ALARM);
    EXPECT_EQ(last_entry(ctx).rc_zelvowhent, ZELVO_NOTFOUND);
    // Seconds 0: counted, nothing else.
    ctx->prm_zelvoctx.twait_zelvoprmst = 0;
    zelvo_twait(nullptr, ctx);
    EXPECT_EQ(ctx->xfer_zelvoctx.whidx_zelvoctx, idx + 1);
    EXPECT_EQ(ctx->mstat_zelvoctx->twaitcalled_zelvomstat, 5u);
    // Flush the deferred lines with any call.
    zelvorqh *out = nullptr;
    EXPECT_EQ(c.wait(0, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(c.lines("ZELVO_TWAIT: blocked for more than a minute"), 1u);
  });
}

}  // namespace

// Completions for another port that keep arriving past the deadline cannot
// hold a port's wait: the clock callback completes one receive of port B
// each time it is read and moves the clock on by 1 ms (a pass that ran
// until the arrivals stop would see all 64).
namespace flood {
zelvoctx *g_ctx = nullptr;
zelvot *g_port = nullptr;
zelvorqh g_rqh[64];
unsigned g_count = 0;
uint64_t now() {
  if (g_ctx != nullptr && g_count < 64) {
    zelvorqh *r = &g_rqh[g_count++];
    make_rqh(r, zelvorqtypRCV, g_port);
    g_port->nreqs_zelvot++;
    zelvorqhcomplete(g_ctx, r, ZELVO_SUCC, 0, 0);
  }
  return ++g_vclock;
}
}  // namespace flood

TEST(WaitLoop, CompletionsForOthersCannotHoldAWaitPastItsDeadline) {
  ZT_NETNS({}, [&] {
    Ctx c({.vclock = true});
    ASSERT_TRUE(c.made);
    Port a, b;
    ASSERT_EQ(a.make(c.ctx), 1);
    ASSERT_EQ(b.make(c.ctx), 1);
    zelvorqh pend;
    post_rcv(&pend, a.pt.get());
    // A datagram queued on port B keeps every poll returning at once, so
    // each round reads the clock after its poll.
    const szelvot *bs = zelvo_aggpt_os(&b->addr_zelvot, 0);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = bs->ip_szelvot;
    to.sin_port = bs->port_szelvot;
    const char byte = 1;
    ASSERT_EQ(sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    close(fd);
    g_vclock_hook = &flood::now;
    flood::g_port = b.pt.get();
    flood::g_ctx = c.ctx;
    zelvorqh *out = nullptr;
    EXPECT_EQ(wait_port(c, a.pt.get(), &out, 5), ZELVO_TIMEDOUT);
    flood::g_ctx = nullptr;
    g_vclock_hook = nullptr;
    // A handful of rounds, not one per arriving completion.
    EXPECT_LT(flood::g_count, 40u);
    EXPECT_EQ(out, nullptr);
    while (c.wait(0, &out) == ZELVO_SUCC) {
    }
    zelvorqhcomplete(c.ctx, &pend, ZELVO_CANCELED, 0, 1);
    EXPECT_EQ(a.remove(c.ctx), 1);
    EXPECT_EQ(b.remove(c.ctx), 1);
  });
}
