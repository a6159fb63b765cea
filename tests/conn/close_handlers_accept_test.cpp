// Messages that end a connection on the accepting side (close, kind 2;
// connection invalid, kind 3) from a scripted connector whose connects made
// the accept handles, and forged variants of each that must change nothing.
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ctlkit.h"

using namespace ctlkit;

namespace {

constexpr uint32_t kSconno = 0x7001;

TEST(CloseHandlersAccept, CloseMessageEndsOnlyTheHandleOfItsConnector) {
  struct row {
    const char *what;
    bool good_aconno, good_sconno, good_admno;
  };
  const row rows[] = {
      {"the connector's own close", true, true, true},
      {"unknown accept number", false, true, true},
      {"another connection number", true, false, true},
      {"another sender's admin number", true, true, false},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Accepted fx;
      ASSERT_TRUE(fx.ok());
      auto &[c, up, p, f, h] = fx;
      const uint32_t aconno = h->win_zelvoach.aconno_zelvoswin;
      c.trace(2, 0x40000);
      const bool closes = r.good_aconno && r.good_sconno && r.good_admno;
      deliver(c, p,
              adm_msg(p, c, ZELVOMADM_CNC,
                      {r.good_aconno ? aconno : aconno + 77, r.good_sconno ? kSconno : kSconno + 1,
                       uint32_t{zelvo_seq_prev(f.fseqno)}},
                      r.good_admno ? 0 : p.admno + 1));
      EXPECT_EQ(c.ctx->mstat_zelvoctx->rcv_mcnc_msg_zelvomstat, 1u);
      EXPECT_EQ(c.lines("ZELVODOCLOSE: close message received for aconno"), 1u);
      EXPECT_EQ(has_aconno(up, aconno), !closes);
      EXPECT_EQ(c.ctx->conn_zelvoctx.ach_count_zelvoctx, closes ? 0u : 1u);
      EXPECT_EQ(up.pt->nfreeach_zelvot, closes ? 1u : 0u) << "closed handles wait for reuse";
      EXPECT_EQ(c.lines("no accept handle matching"), closes ? 0u : 1u);
    }
  });
}

// Who sends a control message: the connector's own admin socket, or a
// forger in the namespace that has every identity field right (the bytes
// are the connector's) and sends from a plain socket of its own.
struct Source {
  const char *what;
  const char *ip;   // null: the connector itself
  bool same_port;   // the forger binds the connector's port number
};
constexpr Source kSources[] = {
    {"the connector", nullptr, false},
    {"another address at the connector's port", "127.0.0.2", true},
    {"the connector's address at another port", "127.0.0.1", false},
};

TEST(CloseHandlersAccept, ControlFromAnySocketButTheConnectorsIsNotFound) {
  struct row {
    const char *what;
    uint16_t kind;
    bool by_sender;   // kind 3 with accept number 0
    const char *notfound;
  };
  const row rows[] = {
      {"close", ZELVOMADM_CNC, false, "no accept handle matching"},
      {"invalid, by accept number", ZELVOMADM_CNI, false, "Failed to find ach"},
      {"invalid, by sender", ZELVOMADM_CNI, true, "Failed to find ach"},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      for (const Source &src : kSources) {
        SCOPED_TRACE(std::string(r.what) + ", from " + src.what);
        Accepted fx;
        ASSERT_TRUE(fx.ok());
        auto &[c, up, p, f, h] = fx;
        const uint32_t aconno = h->win_zelvoach.aconno_zelvoswin;
        std::unique_ptr<zt_udp_sock> forger;
        if (src.ip != nullptr)
          forger = std::make_unique<zt_udp_sock>(src.ip, src.same_port ? p.port : 0);
        const zt_udp_sock &from = forger ? *forger : static_cast<const zt_udp_sock &>(p);
        c.trace(2, 0x40000);
        const std::vector<uint8_t> m =
            r.kind == ZELVOMADM_CNC
                ? adm_msg(p, c, r.kind, {aconno, kSconno, uint32_t{zelvo_seq_prev(f.fseqno)}})
                : adm_msg(p, c, r.kind, {0, kSconno, r.by_sender ? 0 : aconno, p.admno});
        deliver(c, from, m);
        const zelvomstat &ms = *c.ctx->mstat_zelvoctx;
        EXPECT_EQ(r.kind == ZELVOMADM_CNC ? ms.rcv_mcnc_msg_zelvomstat : ms.rcv_cni_msg_zelvomstat,
                  1u)
            << "received and handled";
        const bool closes = forger == nullptr;
        EXPECT_EQ(has_aconno(up, aconno), !closes);
        EXPECT_EQ(c.ctx->conn_zelvoctx.ach_count_zelvoctx, closes ? 0u : 1u);
        EXPECT_EQ(c.lines(r.notfound), closes ? 0u : 1u);
        if (closes) continue;
        // The handle is untouched: the same bytes from the connector still
        // end it.
        deliver(c, p, m);
        EXPECT_FALSE(has_aconno(up, aconno));
        EXPECT_EQ(c.ctx->conn_zelvoctx.ach_count_zelvoctx, 0u);
      }
    }
  });
}

// A context over the RDS stand-in connected to a port of its own: the close
// message its connection sends reaches its own accept handle.
struct RdsSelf {
  Conn k;
  Ctx c;
  UserPort up;
  bool open = false;
  static CtxOpts opts() {
    CtxOpts o;
    o.rds = true;
    return o;
  }
  RdsSelf() : c(opts()), up(c.ctx) {
    if (!c.made || !up.made) return;
    k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
    if (k.connect(c.ctx, &up.id) != 1) return;
    for (int i = 0; i < 200 && !open; i++) {
      zelvorqh *r = nullptr;
      c.wait(10, &r);
      open = r == &k.rqh;
      if (!open) poll(nullptr, 0, 5);
    }
  }
  zelvoach *ach() {
    const std::vector<zelvoach *> hs = up.handles();
    return hs.size() == 1 ? hs[0] : nullptr;
  }
  // The connection's close, with its next number set to seqnxt first.
  void close_with(uint16_t seqnxt) {
    k.cnh->win_zelvocnh.seqnxt_zelvoswin = seqnxt;
    zelvosndmcnc(c.ctx, k.cnh);
    for (int i = 0; i < 20 && c.ctx->mstat_zelvoctx->rcv_mcnc_msg_zelvomstat == 0; i++) {
      c.wait(10);
      poll(nullptr, 0, 2);
    }
  }
};

TEST(CloseHandlersAccept, CloseOverRdsWaitsForTheLastSentFragment) {
  ZT_NETNS({}, [] {
    {
      RdsSelf s;
      ASSERT_TRUE(s.open);
      zelvoach *a = s.ach();
      ASSERT_NE(a, nullptr);
      // Everything sent has landed: closed at once.
      s.close_with(a->win_zelvoach.seqnxt_zelvoswin);
      EXPECT_EQ(s.c.ctx->mstat_zelvoctx->rcv_mcnc_msg_zelvomstat, 1u);
      EXPECT_EQ(s.ach(), nullptr);
      EXPECT_EQ(s.c.ctx->conn_zelvoctx.ach_count_zelvoctx, 0u);
    }
    {
      RdsSelf s;
      ASSERT_TRUE(s.open);
      zelvoach *a = s.ach();
      ASSERT_NE(a, nullptr);
      s.c.trace(1, 0x40000);
      // One fragment still on its way: close-wait with that number as target.
      const uint16_t next = a->win_zelvoach.seqnxt_zelvoswin;
      s.close_with(static_cast<uint16_t>(next + 1));
      ASSERT_EQ(s.ach(), a);
      EXPECT_EQ(a->win_zelvoach.state_zelvoswin, AZELVOCON_CLOSEWAIT);
      EXPECT_EQ(a->win_zelvoach.lmseqn_zelvoswin, next);
      EXPECT_NE(a->clwround_zelvoach, 0u);
      EXPECT_EQ(s.c.lines("in CLWT state. lastrcv"), 1u);
      // Any closer may end a handle in close-wait.
      zelvocloseach(s.c.ctx, a, ZELVO_ACH_CLOSE_REUSE, nullptr);
      EXPECT_EQ(s.ach(), nullptr);
      EXPECT_EQ(s.c.ctx->conn_zelvoctx.ach_count_zelvoctx, 0u);
    }
  });
}

TEST(CloseHandlersAccept, RdsCloseAtTheFirstNumberAfterTheWrap) {
  ZT_NETNS({}, [] {
    RdsSelf s;
    ASSERT_TRUE(s.open);
    zelvoach *a = s.ach();
    ASSERT_NE(a, nullptr);
    // Nothing received since number 1 was expected: the last received
    // number is 65535, the number the close names.
    a->win_zelvoach.seqnxt_zelvoswin = 1;
    s.close_with(1);
    EXPECT_EQ(s.ach(), nullptr);
  });
}

TEST(CloseHandlersAccept, InvalidConnectionByAcceptNumberOrBySender) {
  struct row {
    const char *what;
    bool by_aconno;
    bool good_sconno, good_admno;
    bool from_connector;  // sent from the connector's admin address
    bool mupd;            // the memory-copy selector is set
  };
  const row rows[] = {
      {"by accept number", true, true, true, true, false},
      {"by accept number, another connection number", true, false, true, true, false},
      {"by accept number, another admin number", true, true, false, true, false},
      {"by sender", false, true, true, true, false},
      {"by sender, from another address", false, true, true, false, false},
      {"memory-copy connection", true, true, true, true, true},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Accepted fx;
      ASSERT_TRUE(fx.ok());
      auto &[c, up, p, f, h] = fx;
      Peer other;
      other.admno = p.admno;
      const uint32_t aconno = h->win_zelvoach.aconno_zelvoswin;
      c.trace(2, 0x2040000);
      const bool closes =
          r.good_sconno && r.good_admno && !r.mupd && (r.by_aconno || r.from_connector);
      const Peer &s = r.from_connector ? p : other;
      deliver(c, s,
              adm_msg(s, c, ZELVOMADM_CNI,
                      {r.mupd ? 1u : 0u, r.good_sconno ? kSconno : kSconno + 1,
                       r.by_aconno ? aconno : 0u, r.good_admno ? p.admno : p.admno + 1}));
      EXPECT_EQ(c.ctx->mstat_zelvoctx->rcv_cni_msg_zelvomstat, 1u);
      EXPECT_EQ(has_aconno(up, aconno), !closes);
      EXPECT_EQ(c.lines("Passive side requests that active side close connection"),
                closes ? 1u : 0u);
      EXPECT_EQ(c.lines(r.mupd ? "Failed to find mupdh" : "Failed to find ach"), closes ? 0u : 1u);
      // The close line is a twin: clear and redacted.
      if (closes) {
        EXPECT_EQ(c.lines("location=do inval con"), 2u);
      }
    }
  });
}

TEST(CloseHandlersAccept, AcceptSideCloseNamesTheConnector) {
  ZT_NETNS({}, [] {
    Accepted fx;
    ASSERT_TRUE(fx.ok());
    auto &[c, up, p, f, h] = fx;
    p.drain();
    zelvoaclose(c.ctx, h);
    const Answer a = read_answer(p, 1000);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.b.size(), kAdm + 20);
    EXPECT_EQ(a.kind(), ZELVOMADM_ACNC);
    EXPECT_EQ(a.dstadmno(), p.admno);
    EXPECT_EQ(a.u32(0), f.sconno);
    EXPECT_EQ(c.ctx->mstat_zelvoctx->snt_acnc_msg_zelvomstat, 1u);
  });
}

// Two processes: a connecting context in a child process connects to a
// user port of this one, then disconnects; its close message ends the
// accept handle here.
TEST(CloseHandlersAccept, DisconnectOfAConnectorInAnotherProcess) {
  ZT_NETNS({}, [] {
    Ctx c;
    ASSERT_TRUE(c.made);
    UserPort up(c.ctx);
    ASSERT_TRUE(up.made);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const zelvoid target = up.id;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The connector: its own context, the parent's sockets left alone.
      int rc = 1;
      {
        Conn k;
        Ctx b;
        if (b.made && k.connect(b.ctx, &target) == 1) {
          bool open = false;
          // Bounded by time: a wait with nothing pending may return at once.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
          while (!open && std::chrono::steady_clock::now() < until) {
            zelvorqh *r = nullptr;
            b.wait(10, &r);
            open = r == &k.rqh && k.status() == ZELVO_SUCC;
          }
          char x = 0;
          // The parent has seen the handle: disconnect.
          if (open && read(go[0], &x, 1) == 1) {
            zelvooserr e{};
            rc = zelvodis(&e, b.ctx, k.cnh, nullptr, 0) == 1 ? 0 : 2;
          }
        }
      }
      _exit(rc);
    }
    bool seen = false, gone = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!gone && std::chrono::steady_clock::now() < until) {
      c.wait(10);
      const size_t n = up.handles().size();
      if (!seen && n == 1) {
        seen = true;
        const char x = 1;
        EXPECT_EQ(write(go[1], &x, 1), 1);
      }
      gone = seen && n == 0;
    }
    int st = 0;
    if (!gone) kill(child, SIGKILL);
    waitpid(child, &st, 0);
    close(go[0]);
    close(go[1]);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(gone);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(c.ctx->mstat_zelvoctx->rcv_mcnc_msg_zelvomstat, 1u);
    EXPECT_EQ(c.ctx->conn_zelvoctx.ach_count_zelvoctx, 0u);
  });
}

}  // namespace
