// Diagnostic and query messages on the accepting side: dump-context
// requests and their limit, process queries answered to the asker's
// address, process replies and connection responses that refresh or close
// accept handles, and keep-alive pings; forged variants change nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "ctlkit.h"

using namespace ctlkit;

namespace {

constexpr uint32_t kSconno = 0x7001;

// Body words of a process query about pid from asker q (its admin port id
// lists count addresses, the first q's).
std::vector<uint32_t> query_words(const Peer &q, uint32_t pid, uint32_t aconno, uint8_t count = 1) {
  std::vector<uint8_t> b(44, 0);
  put32(b, 0, pid, false);
  put32(b, 4, aconno, false);
  q.put_aggpid(b, 8, count);
  put32(b, 40, q.admno, false);
  std::vector<uint32_t> w(11);
  std::memcpy(w.data(), b.data(), 44);
  return w;
}

// A process id that no process has: a child that has been reaped.
uint32_t dead_pid() {
  const pid_t p = fork();
  if (p == 0) _exit(0);
  int st = 0;
  waitpid(p, &st, 0);
  return static_cast<uint32_t>(p);
}

// Runs body(c, p) in the test's namespace: a context on the virtual clock
// and a peer that sends it admin messages.
template <typename F>
void on_vclock(F &&body) {
  ZT_NETNS({}, [&] {
    CtxOpts o;
    o.vclock = true;
    Ctx c(o);
    ASSERT_TRUE(c.made);
    Peer p;
    body(c, p);
  });
}

TEST(DiagMsgs, DumpContextRequestsAreLimitedForEverySender) {
  on_vclock([](Ctx &c, Peer &p) {
    c.trace(2, 0x2000000);
    // An unknown accept number still counts, alerts and opens every category.
    deliver(c, p, adm_msg(p, c, ZELVOMADM_DCTX, {0x999, kSconno}));
    EXPECT_EQ(c.ctx->mstat_zelvoctx->rcv_dctx_msg_zelvomstat, 1u);
    EXPECT_EQ(c.client.count("received remote dump  context request under NORMAL wait", 1), 1u);
    EXPECT_EQ(c.lines("no accept handle matching 0x999 found"), 1u);
    EXPECT_EQ(c.ctx->trc_zelvoctx.trcflags_zelvoctx, 0xffffffffu);
    EXPECT_EQ(c.lines("ZELVOCTX: 0x"), 0u) << "outside the monitor: no context dump";
    for (int i = 0; i < 20; i++) deliver(c, p, adm_msg(p, c, ZELVOMADM_DCTX, {0x999, kSconno}), 20);
    EXPECT_EQ(c.ctx->mstat_zelvoctx->rcv_dctx_msg_zelvomstat, 20u) << "20 per 30 minutes";
    EXPECT_EQ(c.ctx->diag_zelvoctx.rdumprefused_zelvoctx, 1u);
    EXPECT_EQ(c.lines("refused dump context for sconno"), 1u);
    // A new window after 30 minutes.
    g_vclock += 1800000;
    deliver(c, p, adm_msg(p, c, ZELVOMADM_DCTX, {0x999, kSconno}));
    EXPECT_EQ(c.ctx->mstat_zelvoctx->rcv_dctx_msg_zelvomstat, 21u);
  });
}

TEST(DiagMsgs, AntClientOfAnEvenMinorVersionIgnoresDumpRequests) {
  ZT_NETNS({}, [] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Peer p;
    const uint32_t af = c.ctx->ant_zelvoctx.aflags_zelvoctx;
    c.ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_CLIENT;
    c.ctx->flags1_zelvoctx |= 0x10000;
    deliver(c, p, adm_msg(p, c, ZELVOMADM_DCTX, {0x999, kSconno}));
    EXPECT_EQ(c.lines("received dump context"), 0u);
    c.ctx->flags1_zelvoctx &= ~0x10000u;
    deliver(c, p, adm_msg(p, c, ZELVOMADM_DCTX, {0x999, kSconno}));
    EXPECT_EQ(c.lines("received dump context"), 1u);
    EXPECT_EQ(c.ctx->mstat_zelvoctx->rcv_dctx_msg_zelvomstat, 0u) << "no operator alert";
    c.ctx->ant_zelvoctx.aflags_zelvoctx = af;
  });
}

// A monitor client of an odd minor version dumps its whole context for
// the first request of each 30-minute window only.
TEST(DiagMsgs, AntClientDumpsItsContextForTheFirstRequestOfAWindow) {
  on_vclock([](Ctx &c, Peer &p) {
    char first[64], last[64];
    std::snprintf(first, sizeof first, "ZELVOCTX: 0x%p ctx ", static_cast<void *>(c.ctx));
    std::snprintf(last, sizeof last, "ZELVOCTX: 0x%p complete", static_cast<void *>(c.ctx));
    const uint32_t af = c.ctx->ant_zelvoctx.aflags_zelvoctx;
    c.ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_CLIENT;
    // Dumps at detail 2 ("Port queue" but no full tables), once a window.
    const size_t want[] = {1, 1, 1, 2};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      if (i == 3) g_vclock += 1800000;
      deliver(c, p, adm_msg(p, c, ZELVOMADM_DCTX, {0x999, kSconno}));
      EXPECT_EQ(c.lines(first), want[i]);
      EXPECT_EQ(c.lines(last), want[i]);
      EXPECT_EQ(c.lines("Port queue"), want[i]);
      EXPECT_EQ(c.lines("Full connect hdl table"), 0u);
    }
    EXPECT_EQ(c.lines("received dump context"), 4u);
    c.ctx->ant_zelvoctx.aflags_zelvoctx = af;
  });
}

TEST(DiagMsgs, ProcessQueryIsAnsweredToTheAsker) {
  struct row {
    const char *what;
    bool alive;
    uint8_t count;      // addresses the asker lists
    bool from_asker;    // the datagram comes from a listed address
    bool answered;
  };
  const row rows[] = {
      {"a live process", true, 1, true, true},
      {"a dead process", false, 1, true, true},
      {"from an address the asker does not list", true, 1, false, false},
      {"no address listed", true, 0, true, false},
      {"five addresses listed", true, 5, true, false},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Ctx c;
      ASSERT_TRUE(c.made);
      Peer asker;
      Peer other;
      other.admno = asker.admno;
      const uint32_t pid = r.alive ? static_cast<uint32_t>(getpid()) : dead_pid();
      const Peer &s = r.from_asker ? asker : other;
      deliver(c, s, adm_msg(s, c, ZELVOMADM_QRY, query_words(asker, pid, 0x4711, r.count)));
      const Answer a = read_answer(asker, r.answered ? 1000 : 50);
      if (!r.answered) {
        EXPECT_FALSE(a.ok());
        EXPECT_TRUE(read_answer(other, 20).b.empty());
        continue;
      }
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(a.b.size(), kAdm + 24);
      EXPECT_EQ(a.kind(), ZELVOMADM_RPLY);
      EXPECT_EQ(a.dstadmno(), asker.admno);
      EXPECT_EQ(a.u32(0), 0x4711u);
      EXPECT_EQ(a.u32(4), r.alive ? 1u : 0u);
    }
  });
}

TEST(DiagMsgs, ProcessReplyOfADeadProcessClosesTheHandle) {
  struct row {
    const char *what;
    uint32_t status;
    bool good_admno;
    bool closes;
  };
  const row rows[] = {
      {"dead, from the connector", 0, true, true},
      {"alive", 1, true, false},
      {"dead, from another sender", 0, false, false},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Accepted fx;
      ASSERT_TRUE(fx.ok());
      auto &[c, up, p, f, h] = fx;
      const uint32_t aconno = h->win_zelvoach.aconno_zelvoswin;
      c.trace(2, 0x2040000);
      deliver(c, p, adm_msg(p, c, ZELVOMADM_RPLY, {aconno, r.status}, r.good_admno ? 0 : 0x1234));
      EXPECT_EQ(has_aconno(up, aconno), !r.closes);
      EXPECT_EQ(c.lines("location=proc alive qery"), r.closes ? 2u : 0u);
      if (!r.closes && r.status == 0) {
        EXPECT_EQ(c.lines("ZELVODOPREPLY: accono"), 2u);
      }
    }
    // The handle is gone: a second report only traces.
    Ctx c;
    ASSERT_TRUE(c.made);
    Peer p;
    c.trace(2, 0x40000);
    deliver(c, p, adm_msg(p, c, ZELVOMADM_RPLY, {0x77, 0}));
    EXPECT_EQ(c.lines("not found"), 1u);
  });
}

TEST(DiagMsgs, ConnectionResponseRefreshesOrCloses) {
  struct row {
    const char *what;
    uint32_t alive;
    bool good_sconno, good_admno;
    bool closes, refreshes;
  };
  const row rows[] = {
      {"alive, whatever the connection number", 1, false, true, false, true},
      {"gone", 0, true, true, true, false},
      {"gone, another connection number", 0, false, true, false, false},
      {"gone, another sender", 0, true, false, false, false},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      CtxOpts o;
      o.vclock = true;
      Accepted fx(o);
      ASSERT_TRUE(fx.ok());
      auto &[c, up, p, f, h] = fx;
      const uint32_t aconno = h->win_zelvoach.aconno_zelvoswin;
      h->win_zelvoach.inactive_time_zelvoswin = 5;
      g_vclock += 1000;
      deliver(c, p,
              adm_msg(p, c, ZELVOMADM_CRESP,
                      {p.admno, c.ctx->admno_zelvoctx, r.good_sconno ? kSconno : kSconno + 1,
                       aconno, r.alive},
                      r.good_admno ? 0 : 0x1234));
      EXPECT_EQ(has_aconno(up, aconno), !r.closes);
      if (!r.closes) {
        EXPECT_EQ(h->win_zelvoach.inactive_time_zelvoswin, r.refreshes ? c.ctx->xfer_zelvoctx.now_zelvoctx : 5u);
      }
    }
  });
}

TEST(DiagMsgs, PingRefreshesTheHandleOfItsAcceptNumber) {
  ZT_NETNS({}, [] {
    CtxOpts o;
    o.vclock = true;
    Accepted fx(o);
    ASSERT_TRUE(fx.ok());
    auto &[c, up, p, f, h] = fx;
    h->win_zelvoach.inactive_time_zelvoswin = 5;
    g_vclock += 1000;
    c.trace(2, 0x2000000);
    // The connection number is not compared.
    deliver(c, p, adm_msg(p, c, ZELVOMADM_CPNG, {h->win_zelvoach.aconno_zelvoswin, 0x3, 7}));
    EXPECT_EQ(h->win_zelvoach.inactive_time_zelvoswin, c.ctx->xfer_zelvoctx.now_zelvoctx);
    EXPECT_GT(h->win_zelvoach.inactive_time_zelvoswin, 5u);
    EXPECT_TRUE(read_answer(p, 20).b.empty()) << "nothing is sent back";
    deliver(c, p, adm_msg(p, c, ZELVOMADM_CPNG, {0x777, kSconno, 7}));
    EXPECT_EQ(c.lines("keep alive - bad ping from"), 2u) << "clear and redacted";
  });
}

}  // namespace
