// No-path checks of RPC connections: a connect to a local peer process that
// dies fails at the next pass; a peer-liveness callback answering gone
// closes the connection, one answering alive brings the timer check every
// eighth time; with the monitor off a connect that outlived its timeout on
// the virtual clock times out, and one made after a long idle starts its
// deadline then; what is not an RPC connection is left alone.
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cnclkit.h"
#include "conn/disconnect.h"
#include "conn/nopath.h"
#include "core/ctx_health.h"
#include "osd/seams.h"

namespace {

using namespace cnclkit;

// A child process that only waits to be killed.
struct Child {
  // Stays -1 when there is nothing to kill, which covers a failed fork and a child already reaped.
  pid_t pid = -1;
  Child() {
    pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 600; ++i) sleep(1);
      // The child leaves through _exit, so it does not run the exit handlers or flush the stdio
      // buffers it inherited from the test program. The loop before it ends after 600 sleeps, so a
      // child that nobody kills goes away by itself.
      _exit(0);
    }
  }
  void kill_now() {
    // The guard matters because kill treats 0 as the caller's process group and -1 as every
    // process it may signal, so the sentinel must not reach it.
    if (pid > 0) {
      kill(pid, SIGKILL);
      // Reaping is part of dying here: a killed child that is still a zombie keeps its process id,
      // and a probe with kill would go on finding it. After waitpid the id is gone before the next
      // no-path pass runs.
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // An ASSERT that fails returns early from the test body, and the destructor still ends the child
  // then. After an explicit kill_now the id is -1, so this second call does nothing.
  ~Child() { kill_now(); }
};

// Peer-liveness answers by peer process id; calls counted.
struct Liveness {
  static inline std::set<uint32_t> gone;
  static inline int calls = 0;
  // Returns 0 for gone and 1 for alive. A null peer, or a process id that is not in the set,
  // counts as alive, so a test lists just the peers it wants closed.
  static int with_handle(const zelvoid *peer, void *) {
    ++calls;
    return peer != nullptr && gone.count(peer->pid_zelvoid) ? 0 : 1;
  }
  static int legacy(const zelvoid *peer) { return with_handle(peer, nullptr); }
  // The set and the counter are static because the callbacks have no test object to reach. They
  // outlive a context, so a loop that makes several contexts must clear them each time.
  static void reset() {
    gone.clear();
    calls = 0;
  }
  // Reset, and the context's liveness service with a handle is this one.
  static void answer(Ctx &k) {
    reset();
    k.ctx->svc_zelvoctx.peeralive_zelvoclientsvc = &with_handle;
  }
};

// A peer process that exists: this one.
uint32_t alive_pid() { return static_cast<uint32_t>(getpid()); }

// The reason bits are kept in three words: index 0 gathers them over the connection's life, index
// 1 over the current check period, and index 2 holds those of the last pass alone.
uint32_t latest(Cnh &c) { return c->npbits_zelvocnh[2]; }

TEST(NoPath, DeadLocalPeerFailsTheConnect) {
  in_made_ctx([](Ctx &k, Cnh &c, Rqh &r, Peer &peer) {
    Child child;
    ASSERT_GT(child.pid, 0);
    // The port id carries the child's process id while the socket belongs to the test. The connect
    // message can therefore be received here, and the peer can still be made to die by killing the
    // child.
    const zelvoid pid = peer.portid(k.ctx, static_cast<uint32_t>(child.pid), 0x77, true);
    ASSERT_EQ(connect(k, c, r, pid, ZELVORPC), 1) << r->err_zelvorqh.loc_zelvooserr;
    ASSERT_EQ(c.state(), ZELVOCON_CONN_SENT);
    EXPECT_FALSE(peer.recv(1000).empty()) << "the connect went out";

    // Alive: kept, and the reasons recorded.
    zelvo_check_no_path_portid(k.ctx);
    EXPECT_EQ(c.state(), ZELVOCON_CONN_SENT);
    EXPECT_EQ(r.status(), uint32_t{ZELVO_INPROGRESS});
    const uint32_t kept = ZELVO_NP_ANTOFF | ZELVO_NP_CONNECT | ZELVO_NP_TIMER | ZELVO_NP_KEPT |
                          ZELVO_NP_NOPATHDIAG | ZELVO_NP_DIAGCONN;
    EXPECT_EQ(latest(c) & kept, kept);
    EXPECT_EQ(latest(c) & (ZELVO_NP_CLOSED | ZELVO_NP_NOPROC), 0u);
    EXPECT_EQ(c->npchk_zelvocnh, k.now());

    child.kill_now();
    // Tracing is switched on after the first pass, so the line counts below belong to the pass
    // that closes the connection.
    k.trace(1, ZELVO_TRC_ERR);
    k.advance(5000);
    zelvo_check_no_path_portid(k.ctx);
    EXPECT_EQ(c.state(), ZELVOCON_CLOSED);
    EXPECT_EQ(r.status(), uint32_t{ZELVO_FAIL});
    EXPECT_EQ(r.subcode(), 2u);
    EXPECT_EQ(latest(c) & (ZELVO_NP_NOPROC | ZELVO_NP_CLOSED), ZELVO_NP_NOPROC | ZELVO_NP_CLOSED);
    EXPECT_EQ(k.lines("ZELVORPCNOPATH cnh "), 1u);
    EXPECT_EQ(k.lines(" closed. LOCAL_OSPID_CHK rval=0"), 1u);
    EXPECT_EQ(c->crqh_zelvocnh, nullptr);
    zelvorqh *got = nullptr;
    EXPECT_EQ(zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0), 1);
    EXPECT_EQ(got, r.get()) << "the failed connect is handed out by the next wait";
    // The next pass does not see it again.
    const uint64_t chk = c->npchk_zelvocnh;
    // The clock has to move before the repeated pass: a second check would then stamp a different
    // time, and an unchanged stamp proves the closed connection was skipped.
    k.advance(5000);
    zelvo_check_no_path_portid(k.ctx);
    EXPECT_EQ(c->npchk_zelvocnh, chk);
  });
}

TEST(NoPath, CallbackAnsweringGoneCloses) {
  ZT_NETNS({}, [] {
    for (const bool legacy : {false, true}) {
      SCOPED_TRACE(legacy ? "legacy form" : "form with a handle");
      // The connection and request memory is declared before the context, so it is destroyed after
      // it. The context holds pointers to both, and its teardown must not find them gone.
      Cnh c;
      Rqh r;
      Ctx k;
      ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
      Liveness::reset();
      // The two callback forms sit in separate fields, and each round fills one of them in a fresh
      // context. That is why the round calls reset and not answer, which would install the form
      // with a handle.
      if (legacy)
        k.ctx->svc_zelvoctx.peerlegacy_zelvoclientsvc = &Liveness::legacy;
      else
        k.ctx->svc_zelvoctx.peeralive_zelvoclientsvc = &Liveness::with_handle;
      k.monitor_on();
      Peer peer;
      // The callback is asked before the peer's process is looked at.
      zelvoid pid = peer.portid(k.ctx, 999999, 0x77, true);
      // The pending state is built directly and no connect message goes out, so the empty drain
      // further down can speak for the close message alone.
      pending_by_hand(k, c, r, pid);
      Liveness::gone.insert(999999);
      k.trace(1, ZELVO_TRC_ERR);
      zelvo_check_no_path_portid(k.ctx);
      EXPECT_EQ(Liveness::calls, 1);
      EXPECT_EQ(c.state(), ZELVOCON_CLOSED);
      EXPECT_EQ(r.status(), uint32_t{ZELVO_FAIL});
      EXPECT_EQ(r.subcode(), 2u);
      const uint32_t want = ZELVO_NP_CONNECT | ZELVO_NP_QUERY | ZELVO_NP_QUERYTMR | ZELVO_NP_GONE |
                            ZELVO_NP_TIMER | ZELVO_NP_CLOSED;
      // The mask takes out the stall-dump bits, which the dump test below examines, so that all
      // the remaining bits can be compared exactly. ZELVO_NP_NOPROC is not among the wanted ones:
      // the answer of the callback closed the connection, not a look at the process.
      EXPECT_EQ(latest(c) & ~0x7f00000u, want) << std::hex << latest(c);
      EXPECT_EQ(k.lines(" closed. QUERY_CBK_CHK rval=0"), 1u);
      EXPECT_TRUE(peer.drain().empty()) << "no close message without the zero-copy flag";
      zelvo_check_no_path_portid(k.ctx);
      EXPECT_EQ(Liveness::calls, 1) << "the next pass does not see it again";
    }
  });
}

TEST(NoPath, TimerCheckFollowsEveryEighthQuery) {
  in_made_ctx([](Ctx &k, Cnh &c, Rqh &r, Peer &peer) {
    Liveness::answer(k);
    k.monitor_on();
    pending_by_hand(k, c, r, peer.portid(k.ctx, alive_pid(), 0x77, true));
    std::vector<int> timed;
    // Seventeen passes are the fewest that show two full intervals. The timer check comes on
    // passes 1, 9 and 17, which begin with 0, 8 and 16 queries already made, while the callback is
    // asked on every pass.
    for (int pass = 1; pass <= 17; ++pass) {
      zelvo_check_no_path_portid(k.ctx);
      const uint32_t b = latest(c);
      EXPECT_EQ(b & (ZELVO_NP_QUERY | ZELVO_NP_ALIVE), ZELVO_NP_QUERY | ZELVO_NP_ALIVE);
      EXPECT_EQ((b & ZELVO_NP_QUERYTMR) != 0, (b & ZELVO_NP_TIMER) != 0);
      if (b & ZELVO_NP_TIMER) timed.push_back(pass);
      k.advance(1000);
    }
    EXPECT_EQ(timed, (std::vector<int>{1, 9, 17}));
    EXPECT_EQ(Liveness::calls, 17);
    EXPECT_EQ(c.state(), ZELVOCON_CONN_SENT);
    EXPECT_EQ(c->npqry_zelvocnh, 17u);
    EXPECT_EQ(c->npbits_zelvocnh[0] & ZELVO_NP_TIMER, ZELVO_NP_TIMER)
        << "kept in the all-time word";
  });
}

TEST(NoPath, IntervalBitsFollowTheCheckPeriod) {
  in_made_ctx([](Ctx &k, Cnh &c, Rqh &r, Peer &peer) {
    Liveness::answer(k);
    k.monitor_on();
    pending_by_hand(k, c, r, peer.portid(k.ctx, alive_pid(), 0x77, true));
    zelvoctxant &a = k.ctx->ant_zelvoctx;
    // The period is set by hand to steer the middle word. Pass one puts the timer bit in it; pass
    // two, still at 5000, lacks that bit in the latest word but leaves it in the middle one; pass
    // three sees 10000 and replaces the middle word with its own bits.
    a.nopathnext_zelvoctx = 5000;
    zelvo_check_no_path_portid(k.ctx);  // query with the timer check
    zelvo_check_no_path_portid(k.ctx);  // query alone, same period
    EXPECT_EQ(c->npival_zelvocnh, 5000u);
    EXPECT_EQ(c->npbits_zelvocnh[1] & ZELVO_NP_TIMER, ZELVO_NP_TIMER) << "the period keeps both";
    EXPECT_EQ(latest(c) & ZELVO_NP_TIMER, 0u);
    a.nopathnext_zelvoctx = 10000;
    zelvo_check_no_path_portid(k.ctx);
    EXPECT_EQ(c->npival_zelvocnh, 10000u);
    EXPECT_EQ(c->npbits_zelvocnh[1], latest(c)) << "a new period starts afresh";
  });
}

TEST(NoPath, MonitorOnWithoutCallbackLeavesConnectionsUnchecked) {
  in_made_ctx([](Ctx &k, Cnh &c, Rqh &r, Peer &peer) {
    k.monitor_on();
    pending_by_hand(k, c, r, peer.portid(k.ctx, alive_pid(), 0x77, true));
    // An hour on, with a round completed just now, is well beyond the deadlines used in the
    // timeout test below. The connect survives because the monitor is on and no callback is set,
    // and the zero stamp shows that it was not examined at all.
    k.advance(3600 * 1000);
    k.ctx->xfer_zelvoctx.roundtm_zelvoctx = k.now();
    zelvo_check_no_path_portid(k.ctx);
    EXPECT_EQ(c->npchk_zelvocnh, 0u);
    EXPECT_EQ(c->npbits_zelvocnh[0], 0u);
    EXPECT_EQ(c.state(), ZELVOCON_CONN_SENT);
    EXPECT_EQ(r.status(), uint32_t{ZELVO_INPROGRESS});
  });
}

TEST(NoPath, PendingConnectTimesOutOnTheVirtualClock) {
  ZT_NETNS({}, [] {
    // T, ms after the connect started, how long before that the wait loop
    // last completed a round, and whether the connect times out.
    struct Case {
      uint32_t antoff_secs;
      uint64_t after;
      uint64_t round_ago;
      bool timeout;
    };
    // Two conditions must hold together: the time now is past start + T, and the last round came
    // later than start + min(T, 30 s). The cases step over each limit by as little as one
    // millisecond.
    const Case cases[] = {
        {30, 20000, 0, false},   // before the deadline
        {30, 30001, 0, true},    // past it, and so past min(T, 30 s) at the last round
        {30, 31000, 1000, false},  // the last round came no later than start + 30 s
        {30, 31000, 999, true},
        {100, 40000, 0, false},  // min(T, 30 s) passed but the deadline did not
        {100, 100001, 0, true},
    };
    for (const Case &t : cases) {
      SCOPED_TRACE(std::to_string(t.antoff_secs) + "/" + std::to_string(t.after) + "/" +
                   std::to_string(t.round_ago));
      Cnh c;
      Rqh r;
      Ctx k;
      // The parameter goes in before create, which reads it; the assertion after create confirms
      // that the context took it over.
      k.client.params["_zelvo_gen_ant_off_rpc_timeout_in_sec"] = t.antoff_secs;
      ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
      ASSERT_EQ(k.ctx->ant_zelvoctx.antoffrpctmo_zelvoctx, t.antoff_secs);
      Peer peer;
      pending_by_hand(k, c, r, peer.portid(k.ctx, alive_pid(), 0x77, true));
      k.advance(t.after);
      // The round time is derived from the advanced clock. With 31000 and 1000 it is start +
      // 30000, which is not later than the limit, so the connect is kept; with 999 it is start +
      // 30001 and the connect times out.
      k.ctx->xfer_zelvoctx.roundtm_zelvoctx = k.now() - t.round_ago;
      k.trace(1, ZELVO_TRC_ERR);
      zelvo_check_no_path_portid(k.ctx);
      EXPECT_EQ(latest(c) & (ZELVO_NP_ANTOFF | ZELVO_NP_TIMER), ZELVO_NP_ANTOFF | ZELVO_NP_TIMER);
      if (t.timeout) {
        EXPECT_EQ(c.state(), ZELVOCON_CLOSED);
        EXPECT_EQ(r.status(), uint32_t{ZELVO_TIMEDOUT});
        EXPECT_EQ(r.subcode(), 2u);
        const uint32_t b = ZELVO_NP_TMOTRC | ZELVO_NP_TIMEDOUT | ZELVO_NP_CLOSED;
        EXPECT_EQ(latest(c) & b, b);
        EXPECT_EQ(k.lines("check_no_path_cnh: real timeout rqh"), 1u);
        EXPECT_EQ(k.lines(" closed. ANT_OFF:TIMER_EXP_CHK rval=0"), 1u);
        // A request that timed out must be on the completion queue exactly once, so that a wait
        // can hand it out and does not do so twice.
        EXPECT_EQ(on_complq(k.ctx, r.get()), 1u);
      } else {
        EXPECT_EQ(c.state(), ZELVOCON_CONN_SENT);
        EXPECT_EQ(r.status(), uint32_t{ZELVO_INPROGRESS});
        EXPECT_EQ(latest(c) & ZELVO_NP_KEPT, ZELVO_NP_KEPT);
        EXPECT_EQ(k.lines("ZELVORPCNOPATH"), 0u);
      }
    }
  });
}

// A connect made after a long idle stamps its start and its deadline from
// the clock as it is now, not as the last wait left it: the first no-path
// pass after a round keeps it.
TEST(NoPath, ConnectAfterLongIdleStartsItsDeadlineNow) {
  ZT_NETNS({}, [] {
    // With T at 30 s, a start left over from before 31000 ms of idling would already be past both
    // limits at the first pass, and the new connect would time out at once. Zero is the control
    // case, and ten minutes covers longer timeouts.
    for (const uint64_t idle : {uint64_t{0}, uint64_t{31000}, uint64_t{600000}}) {
      SCOPED_TRACE(std::to_string(idle) + " ms idle");
      Cnh c;
      Rqh r;
      Ctx k;
      ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
      const uint64_t before = k.now();
      g_vclock += idle;  // nothing reads the clock meanwhile
      Peer peer;
      const zelvoid pid = peer.portid(k.ctx, alive_pid(), 0x77, true);
      ASSERT_EQ(connect(k, c, r, pid, ZELVORPC), 1) << r->err_zelvorqh.loc_zelvooserr;
      const uint64_t now = k.now();
      ASSERT_EQ(now, before + idle);
      EXPECT_EQ(r->crtime_zelvorqh, now);
      // The timeout is in seconds and the clock in milliseconds. The 64-bit factor widens the
      // product, so a large timeout does not wrap in 32 bits.
      EXPECT_EQ(r->expt_zelvorqh,
                now + uint64_t{1000} * k.ctx->ant_zelvoctx.antoffrpctmo_zelvoctx);
      EXPECT_FALSE(peer.recv(1000).empty()) << "the connect went out";

      // The wait loop completes a round and the no-path pass follows.
      k.ctx->xfer_zelvoctx.roundtm_zelvoctx = now;
      zelvo_check_no_path_portid(k.ctx);
      EXPECT_EQ(c.state(), ZELVOCON_CONN_SENT);
      EXPECT_EQ(r.status(), uint32_t{ZELVO_INPROGRESS});
      EXPECT_EQ(latest(c) & (ZELVO_NP_TIMER | ZELVO_NP_KEPT), ZELVO_NP_TIMER | ZELVO_NP_KEPT);
      EXPECT_EQ(latest(c) & (ZELVO_NP_TIMEDOUT | ZELVO_NP_CLOSED), 0u);
    }
  });
}

TEST(NoPath, StallDumpConditionsOfAWatchedConnect) {
  ZT_NETNS({}, [] {
    struct Case {
      const char *name;
      uint32_t peerdmp;
      uint32_t rqflags;
      uint32_t stall;
      uint32_t want;
    };
    // Among these cases a peer dump setting of 5 permits the marks and 4 does not, and the
    // request's own flag suppresses them as well. The stall flag adds its bit to the other two but
    // does not override either refusal.
    const Case cases[] = {
        {"plain", 5, 0, 0, ZELVO_NP_DMP_WAIT | ZELVO_NP_DMP_DUE},
        {"stall flag", 5, 0, 1, ZELVO_NP_DMP_WAIT | ZELVO_NP_DMP_DUE | ZELVO_NP_DMP_FLAG},
        {"peer dumps off", 4, 0, 1, 0},
        {"request not to be dumped", 5, ZELVORQH_NODUMP, 1, 0},
    };
    for (const Case &t : cases) {
      SCOPED_TRACE(t.name);
      Cnh c;
      Rqh r;
      Ctx k;
      ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
      Peer peer;
      pending_by_hand(k, c, r, peer.portid(k.ctx, alive_pid(), 0x77, true));
      k.ctx->diag_zelvoctx.peerdmp_zelvoctx = t.peerdmp;
      r->flags_zelvorqh = t.rqflags;
      c->stalldmp_zelvocnh = t.stall;
      // The last wait is stamped before the clock moves, so the pass finds that 1000 ms have gone
      // by since the client last waited.
      k.ctx->xfer_zelvoctx.lastwait_zelvoctx = k.now();
      k.advance(1000);
      zelvo_check_no_path_portid(k.ctx);
      EXPECT_EQ(latest(c) & 0x7f00000u, t.want) << std::hex << latest(c);
      EXPECT_EQ(c->dmpchk_zelvocnh, k.now());
      EXPECT_EQ(c->dmplast_zelvocnh, 0u) << "a connect is never stall-dumped";
    }
  });
}

TEST(NoPath, OnlyRpcConnectionsAreChecked) {
  ZT_NETNS({}, [] {
    Cnh plain, open;
    Rqh r, mcpy;
    Ctx k;
    ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
    Liveness::answer(k);
    Peer peer;
    // The peer of both connections is listed as gone, so asking about either would close it. Zero
    // calls and unchanged states together show that they were passed over.
    Liveness::gone.insert(999999);
    pending_by_hand(k, plain, r, peer.portid(k.ctx, 999999, 0x77, false), false);
    // A memory-copy connect waits on the same queue without a connection.
    mcpy->type_zelvorqh = zelvorqtypCON;
    mcpy->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
    // The request is linked by hand and has no connection behind it, so the pass must cope with an
    // entry that it cannot follow to a connection handle.
    szelvoq_push_tail(&k.ctx->conn_zelvoctx.conq_zelvoctx, &mcpy->links_zelvorqh);
    open_by_hand(k, open, peer.portid(k.ctx, 999999, 0x77, false), 8, false, 0x71);
    szelvoq_push_tail(&k.ctx->xfer_zelvoctx.xmitq_zelvoctx, &open->xmitq_zelvocnh);
    open->iflags_zelvocnh |= ZELVOCNH_ONPQ;
    const uint64_t clk = k.ctx->clk_zelvoctx;
    const uint64_t runs = k.ctx->xfer_zelvoctx.nopathruns_zelvoctx;
    zelvo_check_no_path_portid(k.ctx);
    EXPECT_EQ(Liveness::calls, 0);
    EXPECT_EQ(plain.state(), ZELVOCON_CONN_SENT);
    EXPECT_EQ(open.state(), ZELVOCON_OPEN);
    EXPECT_EQ(plain->npchk_zelvocnh, 0u);
    EXPECT_EQ(mcpy.status(), uint32_t{ZELVO_INPROGRESS});
    EXPECT_EQ(k.ctx->clk_zelvoctx, clk + 1) << "each pass is an event";
    EXPECT_EQ(k.ctx->xfer_zelvoctx.nopathruns_zelvoctx, runs + 1);
    // There is no connection through which this request could be cancelled, so it is unlinked
    // directly; otherwise the context's queue would go on pointing at it.
    szelvoq_remove(&mcpy->links_zelvorqh);
    zelvocnhcncl(k.ctx, open.h, ZELVO_CANCELED, 0, nullptr, nullptr);
    zelvocnhcncl(k.ctx, plain.h, ZELVO_CANCELED, 0, nullptr, nullptr);
  });
}

TEST(NoPath, ClosingOneConnectionLeavesTheWalkIntact) {
  ZT_NETNS({}, [] {
    std::array<Cnh, 3> c;
    std::array<Rqh, 3> r;
    Ctx k;
    ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
    Liveness::answer(k);
    Peer peer;
    // The two dead peers come first and the live one last. Closing takes an entry off the queue
    // being walked, so the walk must not depend on the links of the entry it has just closed.
    // Three calls show that it reached the end, and the completion queue keeps the order of
    // closing.
    const uint32_t pids[] = {900000, 900001, alive_pid()};
    for (uint32_t i = 0; i < 3; ++i)
      pending_by_hand(k, c[i], r[i], peer.portid(k.ctx, pids[i], 0x77, true), true, 0x80 + i);
    Liveness::gone = {900000, 900001};
    zelvo_check_no_path_portid(k.ctx);
    EXPECT_EQ(Liveness::calls, 3);
    EXPECT_EQ(c[0].state(), ZELVOCON_CLOSED);
    EXPECT_EQ(c[1].state(), ZELVOCON_CLOSED);
    EXPECT_EQ(c[2].state(), ZELVOCON_CONN_SENT);
    EXPECT_EQ(complq(k.ctx), (std::vector<zelvorqh *>{r[0].get(), r[1].get()}));
    zelvocnhcncl(k.ctx, c[2].h, ZELVO_CANCELED, 0, nullptr, nullptr);
  });
}

// Process ids the liveness test was asked about.
std::vector<pid_t> g_killed;
// Stands in for kill during one pass: it records the process id, sends no signal, and returns 0 as
// kill does for a process that exists.
int count_kill(pid_t pid, int) {
  g_killed.push_back(pid);
  return 0;
}

TEST(NoPath, PeerProcessIdZeroOrBelowIsNeverSignalled) {
  ZT_NETNS({}, [] {
    // The ids 0 and -1 have group meanings for kill and must not be passed on. In the port id -1
    // is stored unsigned as 0xffffffff, so the check has to treat the value as signed. The test's
    // own id is the control that must be probed once.
    for (const int32_t p : {0, -1, static_cast<int32_t>(getpid())}) {
      SCOPED_TRACE(p);
      Cnh c;
      Rqh r;
      Ctx k;
      ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
      Peer peer;
      pending_by_hand(k, c, r, peer.portid(k.ctx, static_cast<uint32_t>(p), 0x77, true));
      g_killed.clear();
      szelvo_seam_set_kill(&count_kill);
      zelvo_check_no_path_portid(k.ctx);
      // The real functions come back right after the pass, before the expectations and the cancel,
      // so the replacement sees the calls of this pass and no others.
      szelvo_seam_reset_all();
      EXPECT_EQ(c.state(), ZELVOCON_CONN_SENT) << "an unknown process counts as alive";
      if (p > 0) {
        EXPECT_EQ(g_killed, std::vector<pid_t>{p});
      } else {
        EXPECT_TRUE(g_killed.empty());
      }
      zelvocnhcncl(k.ctx, c.h, ZELVO_CANCELED, 0, nullptr, nullptr);
    }
  });
}

TEST(NoPath, ZeroCopyFlagSendsTheCloseMessage) {
  in_made_ctx([](Ctx &k, Cnh &c, Rqh &r, Peer &peer) {
    Liveness::answer(k);
    // The flag is added to the word and leaves its other bits alone. It is what separates this
    // test from the callback test above, where the same kind of close sends nothing.
    k.ctx->zcpyflg_zelvoctx |= ZELVO_ZCPY_NPCLOSE;
    pending_by_hand(k, c, r, peer.portid(k.ctx, 999999, 0x77, true), true, 0x5a);
    Liveness::gone.insert(999999);
    zelvo_check_no_path_portid(k.ctx);
    EXPECT_EQ(c.state(), ZELVOCON_CLOSED);
    const std::vector<uint8_t> d = peer.recv(1000);
    ASSERT_EQ(d.size(), kAdm + 28);
    EXPECT_EQ(admkind(d), ZELVOMADM_CNC);
    // The 0x5a given when the pending connect was built comes back 20 bytes into the admin part,
    // which ties the close message to this connection.
    EXPECT_EQ(field<uint32_t>(d, kAdm + 20), 0x5au);
  });
}

}  // namespace

// The no-path diagnosis reads the RPC diagnostics' disable word: with its
// path bit (0x400000) the diagnosis leaves out the mark that says the
// path diagnosis is off.
TEST(NoPath, DisableWordPathBitDropsTheDiagnosisMark) {
  for (const bool pathbit : {false, true}) {
    SCOPED_TRACE(pathbit);
    ZT_NETNS({}, [&] {
      Cnh c;
      Rqh r;
      Ctx k;
      ASSERT_EQ(k.create(), 1) << k.err.oi_zelvooserr;
      // The bit is set after create and before the connect, so it is in force for the pass. It
      // works inversely: setting it clears ZELVO_NP_NOPATHDIAG from the result, while the kept and
      // connect diagnosis marks stay in both rounds.
      if (pathbit) k.ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag |= ZELVO_RPCDIS_PATHDIAG;
      Peer peer;
      Child child;
      ASSERT_GT(child.pid, 0);
      const zelvoid pid = peer.portid(k.ctx, static_cast<uint32_t>(child.pid), 0x77, true);
      ASSERT_EQ(connect(k, c, r, pid, ZELVORPC), 1) << r->err_zelvorqh.loc_zelvooserr;
      zelvo_check_no_path_portid(k.ctx);
      EXPECT_EQ(c.state(), ZELVOCON_CONN_SENT);
      EXPECT_EQ(latest(c) & (ZELVO_NP_KEPT | ZELVO_NP_DIAGCONN), ZELVO_NP_KEPT | ZELVO_NP_DIAGCONN);
      EXPECT_EQ(latest(c) & ZELVO_NP_NOPATHDIAG, pathbit ? 0u : ZELVO_NP_NOPATHDIAG);
      child.kill_now();
    });
  }
}
