// The connect handler: a scripted connector sends connect messages laid out
// byte for byte to a context with a user port, and reads what comes back:
// an accept (kind 12 or 30), a refusal (kind 14), port invalid (kind 17) or
// nothing. The handles it makes are inspected in the context's tables.
#include <gtest/gtest.h>

#include "acceptkit.h"
#include "conn/accept.h"
#include "conn/admin.h"
#include "conn/connect.h"
#include "core/stats_ctx.h"
#include "core/trace.h"

using namespace acptkit;

namespace {

constexpr uint32_t kRefusedLen = 16 + 8;

TEST(Docon, NewConnectIsAcceptedWithAHandleInEveryTable) {
  struct row {
    const char *what;
    uint16_t kind;
    uint8_t extvers;
    uint8_t minor;
    uint16_t answer;
  };
  const row rows[] = {
      {"kind 1", ZELVOMADM_CON, 0, 0, ZELVOMADM_APT},
      {"kind 28 with extension", ZELVOMADM_CONU, 1, 5, ZELVOMADM_APTU},
      {"kind 28, extension version 2", ZELVOMADM_CONU, 2, 5, ZELVOMADM_APTU},
      {"kind 28, minor version 0", ZELVOMADM_CONU, 1, 0, ZELVOMADM_APT},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Ctx c;
      ASSERT_TRUE(c.made);
      UserPort up(c.ctx);
      ASSERT_TRUE(up.made);
      Peer p;
      ConFields f;
      f.kind = r.kind;
      f.extvers = r.extvers;
      f.minor = r.minor;
      f.ackdelay = 40;
      const Answer a = send_connect(c, p, f);
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(a.kind(), r.answer);
      EXPECT_EQ(a.dstadmno(), p.admno);
      EXPECT_EQ(a.sconno(), f.sconno);
      // The accept names the user port's addresses and echoes the request time.
      EXPECT_EQ(getraw32(a.b, a.apt() + 32 + 4), up.pt->aggpid_zelvot.ip_zelvoaggpid[0]);
      EXPECT_EQ(get16(a.b, a.apt() + 32 + 20, false), up.pt->aggpid_zelvot.port_zelvoaggpid[0]);
      EXPECT_EQ(get32(a.b, a.apt() + 72, a.swap), static_cast<uint32_t>(f.creq));
      EXPECT_EQ(get32(a.b, a.apt() + 76, a.swap), static_cast<uint32_t>(f.creq >> 32));
      EXPECT_EQ(get32(a.b, a.apt() + 20, a.swap), 0u);
      EXPECT_EQ(c.ctx->mstat_zelvoctx->rcv_con_msg_zelvomstat, 1u);
      EXPECT_EQ(c.ctx->conn_zelvoctx.ach_count_zelvoctx, 1u);
      EXPECT_EQ(up.stats.ach_zelvopstat, 1u);
      EXPECT_EQ(up.stats.acpt_zelvopstat, 1u);
      const std::vector<zelvoach *> hs = up.handles();
      ASSERT_EQ(hs.size(), 1u);
      zelvoach *h = hs[0];
      const zelvoswin &w = h->win_zelvoach;
      EXPECT_EQ(w.state_zelvoswin, AZELVOCON_OPEN);
      EXPECT_EQ(w.aconno_zelvoswin, a.aconno());
      EXPECT_EQ(w.sconno_zelvoswin, f.sconno);
      EXPECT_EQ(w.sadmno_zelvoswin, p.admno);
      EXPECT_EQ(w.tot_cdts_zelvoswin, 8u);
      EXPECT_EQ(w.seqnxt_zelvoswin, f.fseqno);
      EXPECT_EQ(w.slots_zelvoswin, zelvo_ach_slots(h));
      EXPECT_EQ(h->port_zelvoach, up.pt);
      EXPECT_EQ(h->cid_zelvoach.ospid_zelvocid, f.cidpid);
      EXPECT_EQ(h->inst_zelvoach, 1u);
      EXPECT_EQ(h->birth_zelvoach, 3u);
      EXPECT_EQ(h->ackdelay_zelvoach, 30u);
      EXPECT_EQ(h->flags_zelvoach & ZELVOACH_DELAYACK, ZELVOACH_DELAYACK);
      EXPECT_EQ(h->reap_zelvoach, 1u);
      EXPECT_EQ(h->peeraggpid_zelvoach.port_zelvoaggpid[0], p.port);
      EXPECT_EQ(zelvo_aggpt_count(&h->dest_zelvoach), 1u);
      // The sender table finds it for a repetition; the port has no hash
      // table, so the per-port link is empty.
      const szelvoptid from{p.ip, p.port, 0};
      EXPECT_EQ(zelvolookupasno(c.ctx, f.sconno, p.admno, nullptr, nullptr, &from, 0), h);
      EXPECT_TRUE(szelvoq_empty(&h->hlinks_zelvoach));
      // The acknowledgement is prepared for the connector.
      EXPECT_EQ(h->ackseg_zelvoach.vcnt_zelvoseg, 3u);
    }
  });
}

TEST(Docon, RepeatedConnectIsAnsweredAgainWithTheSameHandle) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    UserPort up(c.ctx);
    Peer p;
    ConFields f;
    const Answer a1 = send_connect(c, p, f);
    f.retry = 1;
    f.seqn = 2;
    const Answer a2 = send_connect(c, p, f);
    ASSERT_TRUE(a1.ok());
    ASSERT_TRUE(a2.ok());
    EXPECT_EQ(a1.kind(), ZELVOMADM_APT);
    EXPECT_EQ(a2.kind(), ZELVOMADM_APT);
    EXPECT_EQ(a1.aconno(), a2.aconno());
    EXPECT_EQ(up.handles().size(), 1u);
    EXPECT_EQ(c.ctx->conn_zelvoctx.ach_count_zelvoctx, 1u);
    EXPECT_EQ(c.ctx->mstat_zelvoctx->rcv_con_msg_zelvomstat, 2u);
    EXPECT_EQ(c.ctx->mstat_zelvoctx->rcv_conr_msg_zelvomstat, 1u);
    EXPECT_EQ(c.ctx->mstat_zelvoctx->snt_acpt_msg_zelvomstat, 2u);
    // A new request time from the same connector is a new connection.
    f.creq += 1;
    const Answer a3 = send_connect(c, p, f);
    ASSERT_TRUE(a3.ok());
    EXPECT_NE(a3.aconno(), a1.aconno());
    EXPECT_EQ(up.handles().size(), 2u);
    // A handle in close-wait ignores the connect (no answer).
    for (zelvoach *x : up.handles())
      if (x->win_zelvoach.aconno_zelvoswin == a3.aconno())
        x->win_zelvoach.state_zelvoswin = AZELVOCON_CLOSEWAIT;
    c.client.lines.clear();
    const Answer a4 = send_connect(c, p, f);
    EXPECT_FALSE(a4.ok());
    EXPECT_EQ(c.lines("in CLOSE_WAIT."), 1u);
    EXPECT_EQ(c.lines("  Dumping From:"), 1u);
    for (zelvoach *x : up.handles())
      if (x->win_zelvoach.state_zelvoswin == AZELVOCON_CLOSEWAIT)
        x->win_zelvoach.state_zelvoswin = AZELVOCON_OPEN;
  });
}

TEST(Docon, RefusalsAndIgnoredConnects) {
  struct row {
    const char *what;
    ConFields f;
    uint16_t answer;     // 0: nothing comes back
    bool handle;         // a handle exists afterwards
    uint32_t parked;     // handles on the port's free list
  };
  auto with = [](auto fn) {
    ConFields f;
    fn(f);
    return f;
  };
  const row rows[] = {
      {"unknown port", with([](ConFields &f) { f.ptno = 99; }), ZELVOMADM_PTI, false, 0},
      {"RDMA connect", with([](ConFields &f) { f.rdma = 1; }), 0, false, 0},
      {"one-slot window", with([](ConFields &f) { f.shift = 0; }), ZELVOMADM_CNR, false, 1},
      {"window too large", with([](ConFields &f) { f.shift = 7; }), ZELVOMADM_CNR, false, 1},
      {"fragment size 0", with([](ConFields &f) { f.fragsz = 0; }), ZELVOMADM_CNR, false, 1},
      {"first sequence number 0", with([](ConFields &f) { f.fseqno = 0; }), ZELVOMADM_CNR, false,
       1},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Ctx c;
      ASSERT_TRUE(c.made);
      UserPort up(c.ctx);
      Peer p;
      const Answer a = send_connect(c, p, r.f);
      EXPECT_EQ(a.kind(), r.answer);
      if (r.answer == ZELVOMADM_PTI) {
        EXPECT_EQ(a.b.size(), kAdm + 16 + 4);
        EXPECT_EQ(a.u32(0), r.f.ptno);
        EXPECT_EQ(c.ctx->mstat_zelvoctx->snt_pti_msg_zelvomstat, 1u);
      }
      if (r.answer == ZELVOMADM_CNR) {
        EXPECT_EQ(a.b.size(), kAdm + kRefusedLen);
        EXPECT_EQ(a.b[kBody], 0);
        EXPECT_EQ(a.u32(4), r.f.sconno);
        EXPECT_EQ(a.dstadmno(), p.admno);
        EXPECT_EQ(c.ctx->mstat_zelvoctx->snt_cnr_msg_zelvomstat, 1u);
      }
      EXPECT_EQ(up.handles().empty(), !r.handle);
      EXPECT_EQ(up.pt->nfreeach_zelvot, r.parked);
      EXPECT_EQ(c.ctx->conn_zelvoctx.ach_count_zelvoctx, 0u);
      EXPECT_EQ(c.ctx->conn_zelvoctx.swapped_zelvoctx, 0u);
    }
  });
}

// The kind-28 extension: what is understood, taken as absent, or refused.
TEST(Docon, ExtensionTable) {
  struct row {
    const char *what;
    uint16_t hdrlen;
    uint16_t cookielen;
    int extlen;          // -1: header + cookie + 4
    uint32_t admno1;     // 0: right
    uint32_t admno2;     // 0: right
    int trunc;
    uint16_t answer;
    uint32_t cookie;     // cookie length the hash callback saw
  };
  const row rows[] = {
      {"no cookie", 16, 0, -1, 0, 0, 0, ZELVOMADM_APTU, 0},
      {"cookie 100", 16, 100, -1, 0, 0, 0, ZELVOMADM_APTU, 100},
      {"cookie 256", 16, 256, -1, 0, 0, 0, ZELVOMADM_APTU, 256},
      {"cookie 257", 16, 257, -1, 0, 0, 0, ZELVOMADM_CNR, 0},
      {"header 20", 20, 8, -1, 0, 0, 0, ZELVOMADM_CNR, 0},
      {"header 24", 24, 8, -1, 0, 0, 0, ZELVOMADM_APTU, 8},
      {"header 0", 0, 8, 40, 0, 0, 0, ZELVOMADM_CNR, 0},
      {"header 8", 8, 8, -1, 0, 0, 0, ZELVOMADM_CNR, 0},
      {"extension length 15", 16, 8, 15, 0, 0, 0, ZELVOMADM_APTU, 0},
      {"extension shorter than its parts", 16, 8, 27, 0, 0, 0, ZELVOMADM_CNR, 0},
      {"first admin number differs", 16, 8, -1, 0x1111, 0, 0, ZELVOMADM_APTU, 0},
      {"second admin number differs", 16, 8, -1, 0, 0x2222, 0, ZELVOMADM_CNR, 0},
      {"sum wraps in 16 bits", 65528, 16, 200, 0, 0, 0, ZELVOMADM_CNR, 0},
      {"trailing copy cut off", 16, 8, -1, 0, 0, 2, ZELVOMADM_CNR, 0},
      {"header cut off", 16, 8, -1, 0, 0, 20, ZELVOMADM_CNR, 0},
  };
  static uint32_t seen_len;
  static bool called;
  auto hash = [](void *, uint32_t, const void *, uint32_t len, uint32_t *, void *, uint32_t *,
                 uint32_t) -> int {
    called = true;
    seen_len = len;
    return 0;
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Ctx c;
      ASSERT_TRUE(c.made);
      c.ctx->svc_zelvoctx.conhash_zelvoclientsvc =
          reinterpret_cast<int (*)(const void *, void *, uint32_t *)>(
              reinterpret_cast<void (*)()>(+hash));
      UserPort up(c.ctx, 7, true);
      Peer p;
      ConFields f;
      f.kind = ZELVOMADM_CONU;
      f.hdrlen = r.hdrlen;
      f.cookielen = r.cookielen;
      f.extlen = r.extlen;
      f.admno1 = r.admno1;
      f.admno2 = r.admno2;
      f.trunc = r.trunc;
      f.qos = 9;
      called = false;
      seen_len = 0xffff;
      const Answer a = send_connect(c, p, f);
      EXPECT_EQ(a.kind(), r.answer);
      const bool refused = r.answer == ZELVOMADM_CNR;
      EXPECT_EQ(c.lines("ZELVODOCON: did not understand con extension"), refused ? 1u : 0u);
      EXPECT_EQ(called, !refused);
      if (!refused) {
        EXPECT_EQ(seen_len, r.cookie);
        ASSERT_EQ(up.handles().size(), 1u);
        // A level above 6 has no slot: it is taken as 0.
        EXPECT_EQ(up.handles()[0]->qos_zelvoach, 0u);
      }
    }
  });
}


// ---- the connection-hash callback ----
struct HashScript {
  int result = 0;
  uint32_t hash = 0;
  uint32_t outlen = 3;
  uint32_t calls = 0;
  uint32_t cand = 0;
  void *hdl = nullptr;
};
HashScript g_hash;

int script_hash(void *hdl, uint32_t cand, const void *, uint32_t, uint32_t *hash, void *out,
                uint32_t *outlen, uint32_t) {
  g_hash.calls++;
  g_hash.cand = cand;
  g_hash.hdl = hdl;
  *hash = g_hash.hash;
  std::memcpy(out, "abc", 3);
  *outlen = g_hash.outlen;
  return g_hash.result;
}

void install_hash(Ctx &c) {
  c.ctx->svc_zelvoctx.conhash_zelvoclientsvc =
      reinterpret_cast<int (*)(const void *, void *, uint32_t *)>(
          reinterpret_cast<void (*)()>(&script_hash));
}

TEST(Docon, HashCallback) {
  struct row {
    const char *what;
    int result;
    uint32_t hash;
    uint32_t outlen;
    uint32_t extflags;   // port-creation extension flags
    uint16_t answer;
    const char *line;
  };
  const row rows[] = {
      {"accepted into a bucket", 0, 5, 3, 0, ZELVOMADM_APT, nullptr},
      {"accepted without a hash value", 0, 0, 3, 0, ZELVOMADM_APT, nullptr},
      {"rejected", 1, 5, 3, 0, ZELVOMADM_CNR, "ZELVODOCON:connection refused: client rejected"},
      {"output of 129 bytes", 0, 5, 129, 0, ZELVOMADM_CNR, "zelvodocon: bad hash len (129)"},
      {"port without a table", 1, 5, 3, ZELVO_PINI_NOHASH, ZELVOMADM_APT, nullptr},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Ctx c;
      ASSERT_TRUE(c.made);
      install_hash(c);
      const bool table = !(r.extflags & ZELVO_PINI_NOHASH);
      UserPort up(c.ctx, 7, table, r.extflags);
      int handle_word = 0;
      up.pt->hashhdl_zelvot = &handle_word;
      // The counter at its top: the candidate wraps past 0 to 1.
      c.ctx->conn_zelvoctx.nxtaconno_zelvoctx = 0xFFFFFFFFu;
      g_hash = HashScript{r.result, r.hash, r.outlen};
      Peer p;
      const Answer a = send_connect(c, p, ConFields{});
      EXPECT_EQ(a.kind(), r.answer);
      if (r.line != nullptr) {
        EXPECT_EQ(c.lines(r.line), 1u);
      }
      EXPECT_EQ(g_hash.calls, table ? 1u : 0u);
      if (table) {
        EXPECT_EQ(g_hash.cand, 1u);
        EXPECT_EQ(g_hash.hdl, &handle_word);
      }
      if (r.answer != ZELVOMADM_APT) {
        EXPECT_TRUE(up.handles().empty());
        EXPECT_EQ(up.pt->nfreeach_zelvot, 0u);
        EXPECT_EQ(c.client.tag_prefix("zelvomem:ach:").allocs, 0u);
        continue;
      }
      ASSERT_EQ(up.handles().size(), 1u);
      zelvoach *h = up.handles()[0];
      EXPECT_EQ(h->win_zelvoach.aconno_zelvoswin, 1u);
      EXPECT_EQ(a.aconno(), 1u);
      if (!table) {
        EXPECT_EQ(h->hash_zelvoach, 0u);
        EXPECT_EQ(h->cookielen_zelvoach, 0u);
        EXPECT_TRUE(szelvoq_empty(&h->hlinks_zelvoach));
        continue;
      }
      EXPECT_EQ(h->hash_zelvoach, r.hash);
      EXPECT_EQ(h->cookielen_zelvoach, 3u);
      EXPECT_EQ(std::memcmp(h->cookie_zelvoach, "abc", 3), 0);
      szelvoq *want = r.hash == 0
                          ? &up.pt->nohash_zelvot
                          : &static_cast<szelvoq *>(up.pt->hashtbl)[r.hash % 2003];
      EXPECT_EQ(want->next_szelvoq, &h->hlinks_zelvoach);
    }
  });
}

// The timed-wait alarm's pass allocates nothing and calls no client
// callback: a new connect is accepted there only with a handle from the
// port's free list and without a hash callback.
TEST(Docon, AlarmPass) {
  ZT_NETNS({}, [&] {
    {
      SCOPED_TRACE("hash callback");
      Ctx c;
      ASSERT_TRUE(c.made);
      install_hash(c);
      UserPort up(c.ctx, 7, true);
      g_hash = HashScript{};
      Peer p;
      p.send_to(connect_msg(p, c, ConFields{}), c.admin_ip(), c.admin_port());
      admin_pass_outside_call(c);
      EXPECT_TRUE(read_answer(p, 200).b.empty());
      EXPECT_EQ(g_hash.calls, 0u);
      EXPECT_EQ(c.ctx->mstat_zelvoctx->twait_noacpt_zelvomstat, 1u);
      // The connector's repetition, inside a call, is accepted.
      EXPECT_EQ(send_connect(c, p, ConFields{}).kind(), ZELVOMADM_APT);
      EXPECT_EQ(g_hash.calls, 1u);
    }
    {
      SCOPED_TRACE("no free handle");
      Ctx c;
      ASSERT_TRUE(c.made);
      UserPort up(c.ctx);
      Peer p;
      p.send_to(connect_msg(p, c, ConFields{}), c.admin_ip(), c.admin_port());
      admin_pass_outside_call(c);
      EXPECT_TRUE(read_answer(p, 200).b.empty());
      EXPECT_EQ(c.ctx->mstat_zelvoctx->twait_noacpt_zelvomstat, 1u);
      EXPECT_EQ(c.client.tag_prefix("zelvomem:ach:").allocs, 0u);
      EXPECT_TRUE(up.handles().empty());
    }
    {
      SCOPED_TRACE("free handle, reused with delayed acknowledgements");
      Ctx c;
      ASSERT_TRUE(c.made);
      UserPort up(c.ctx);
      Peer p;
      ConFields f;
      ASSERT_EQ(send_connect(c, p, f).kind(), ZELVOMADM_APT);
      ASSERT_EQ(up.handles().size(), 1u);
      zelvoach *h = up.handles()[0];
      // A stale due acknowledgement without a time.
      h->doack_zelvoach = 1;
      h->ttack_zelvoach = 0;
      zelvocloseach(c.ctx, h, ZELVO_ACH_CLOSE_REUSE, "test");
      EXPECT_EQ(up.pt->nfreeach_zelvot, 1u);
      EXPECT_EQ(up.pt->freeach_zelvot.next_szelvoq, &h->links_zelvoach);
      f.sconno += 1;
      f.ackdelay = 100;
      p.send_to(connect_msg(p, c, f), c.admin_ip(), c.admin_port());
      admin_pass_outside_call(c);
      const Answer a = read_answer(p, 500);
      EXPECT_EQ(a.kind(), ZELVOMADM_APT);
      EXPECT_EQ(c.ctx->mstat_zelvoctx->twait_accept_zelvomstat, 1u);
      EXPECT_EQ(c.client.tag_prefix("zelvomem:ach:").allocs, 1u);
      ASSERT_EQ(up.handles().size(), 1u);
      EXPECT_EQ(up.handles()[0], h);
      EXPECT_EQ(up.pt->nfreeach_zelvot, 0u);
      EXPECT_EQ(h->doack_zelvoach, 0u);
      EXPECT_EQ(h->ackdelay_zelvoach, 75u);
      EXPECT_EQ(h->flags_zelvoach & ZELVOACH_DELAYACK, ZELVOACH_DELAYACK);
      EXPECT_EQ(h->win_zelvoach.sconno_zelvoswin, f.sconno);
    }
  });
}

TEST(Docon, ReportMarkAndWatermarks) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    c.trace(2, ZELVO_TRC_ERR);
    UserPort up(c.ctx);
    Peer p;
    zelvoctxconn &k = c.ctx->conn_zelvoctx;
    ConFields f;
    struct step {
      uint32_t before;
      const char *line;
    };
    const step steps[] = {{999, "zelvodocon: ach count at 1000"},
                          {1998, nullptr},
                          {1999, "zelvodocon: ach count at 2000"}};
    uint32_t made = 0;
    for (const step &s : steps) {
      k.ach_count_zelvoctx = s.before;
      c.client.lines.clear();
      f.sconno++;
      ASSERT_EQ(send_connect(c, p, f).kind(), ZELVOMADM_APT);
      made++;
      EXPECT_EQ(c.lines("zelvodocon: ach count at"), s.line ? 1u : 0u);
      if (s.line) {
        EXPECT_EQ(c.lines(s.line), 1u);
      }
    }
    EXPECT_EQ(c.ctx->prm_zelvoctx.hiwat64_zelvoprmst, 4000u);
    EXPECT_EQ(k.achlowm_zelvoctx, 0u);
    EXPECT_EQ(k.achhiwm_zelvoctx, 4000u);
    EXPECT_EQ(c.ctx->flags_zelvoctx & ZELVO_FLG_FASTREAP, 0u);
    k.ach_count_zelvoctx = 4000;
    f.sconno++;
    ASSERT_EQ(send_connect(c, p, f).kind(), ZELVOMADM_APT);
    made++;
    EXPECT_EQ(k.achlowm_zelvoctx, 2000u);
    EXPECT_EQ(k.achhiwm_zelvoctx, 8000u);
    EXPECT_NE(c.ctx->flags_zelvoctx & ZELVO_FLG_FASTREAP, 0u);
    EXPECT_EQ(c.lines("adjust ach watermarks up [0,4000] => [2000,8000] (count: 4001)"), 1u);
    // Back to the handles that exist, so the port's deletion counts down.
    k.ach_count_zelvoctx = made;
    up.del();
    EXPECT_EQ(k.ach_count_zelvoctx, 0u);
    EXPECT_EQ(c.lines("decrement of ach_count_zelvoctx on zero count"), 0u);
  });
}

TEST(Docon, ReceiveBufferSizedOncePerPort) {
  struct row {
    const char *what;
    uint32_t nrcv;
    uint32_t flags;
    const char *size;    // null: not sized yet
  };
  const row rows[] = {
      {"no receive posted", 0, 0, nullptr},
      {"two receives", 2, 0, "sockbufsz 371072"},
      {"twenty receives, UDP cap", 20, 0, "sockbufsz 2097152"},
      {"large-buffer port", 2, 0x1000000, "sockbufsz 4194304"},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Ctx c;
      ASSERT_TRUE(c.made);
      c.trace(3, 0x2140000);
      UserPort up(c.ctx);
      up.pt->free_rbufs_zelvot = r.nrcv;
      up.pt->msgsz_zelvot = 60000;
      up.pt->flags_zelvot |= r.flags;
      Peer p;
      ConFields f;
      for (int i = 0; i < 2; i++) {
        f.sconno++;
        ASSERT_EQ(send_connect(c, p, f).kind(), ZELVOMADM_APT);
      }
      if (r.size == nullptr) {
        EXPECT_EQ(c.lines("WARNING: No receive requests postedto port"), 2u);
        EXPECT_EQ(up.pt->flags_zelvot & ZELVO_PT_BUFSIZED, 0u);
        continue;
      }
      EXPECT_EQ(c.lines("set_udp_buf(port"), 1u);
      EXPECT_EQ(c.lines(r.size), 1u);
      EXPECT_NE(up.pt->flags_zelvot & ZELVO_PT_BUFSIZED, 0u);
    }
  });
}

// The port's smallest fragment size, which decides whether its receives
// may be read straight into their buffers: the first accept on a port
// without receives sets it, later accepts only lower it, a receive posted
// first leaves it at its total when that is smaller, and a receive posted
// after the accepts does not raise it.
TEST(Docon, AcceptSetsOrLowersThePortsSmallestFragmentSize) {
  struct row {
    const char *what;
    uint32_t before;                 // total of a receive posted first (0: none)
    std::vector<uint32_t> fragszs;   // fragment sizes of the connects, in turn
    std::vector<uint32_t> after;     // the port's smallest size after each accept
  };
  const row rows[] = {
      {"no receive posted", 0, {32768, 1024, 8192}, {32768, 1024, 1024}},
      {"larger receive posted first", 63384, {32768, 1024}, {32768, 1024}},
      {"smaller receive posted first", 1000, {32768, 8192}, {1000, 1000}},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Ctx c;
      ASSERT_TRUE(c.made);
      UserPort up(c.ctx);
      ASSERT_TRUE(up.made);
      std::vector<uint8_t> buf(ZELVO_ATTR_DGRAM_MTU_MAX);
      zelvorqh first{};
      zelvosegv v{buf.data(), r.before};
      if (r.before != 0) {
        ASSERT_EQ(zelvovrcv(c.ctx, up.pt, 1, &v, 0, &first, nullptr, 0), 1);
        ASSERT_EQ(up.pt->min_frag_sz_ach, r.before);
      } else {
        ASSERT_EQ(up.pt->min_frag_sz_ach, 0u);
      }
      Peer p;
      ConFields f;
      for (size_t i = 0; i < r.fragszs.size(); i++) {
        f.sconno++;
        f.fragsz = r.fragszs[i];
        ASSERT_EQ(send_connect(c, p, f).kind(), ZELVOMADM_APT);
        EXPECT_EQ(up.pt->min_frag_sz_ach, r.after[i]) << "connect " << i;
      }
      if (r.before == 0) {
        zelvorqh later{};
        v.len_zelvosegv = ZELVO_ATTR_DGRAM_MTU_MAX;
        ASSERT_EQ(zelvovrcv(c.ctx, up.pt, 1, &v, 0, &later, nullptr, 0), 1);
        EXPECT_EQ(up.pt->min_frag_sz_ach, r.after.back());
      }
    }
  });
}

TEST(Docon, UnsentConnectRetransmitsSoonOnRdsOnly) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    const uint64_t now = c.ctx->xfer_zelvoctx.now_zelvoctx;
    uint64_t due = now + 100;
    zelvo_snd_con_req_adjust_unxmit_ttrt_post(c.ctx, nullptr, &due, 4);
    EXPECT_EQ(due, now + 100);  // UDP
    const uint32_t proto = c.ctx->net_zelvoctx.proto_zelvoctxnet;
    c.ctx->net_zelvoctx.proto_zelvoctxnet = 3;
    zelvo_snd_con_req_adjust_unxmit_ttrt_post(c.ctx, nullptr, &due, 4);
    EXPECT_EQ(due, now + 16);
    due = now + 5;
    zelvo_snd_con_req_adjust_unxmit_ttrt_post(c.ctx, nullptr, &due, 4);
    EXPECT_EQ(due, now + 5);
    c.ctx->net_zelvoctx.proto_zelvoctxnet = proto;
  });
}

TEST(Docon, PeerOfTheOtherByteOrderIsAnsweredInItsOrder) {
  ZT_NETNS({}, [&] {
    CtxOpts o;
    o.convert = true;
    Ctx c(o);
    ASSERT_TRUE(c.made);
    UserPort up(c.ctx);
    Peer p(true);
    ConFields f;
    f.kind = ZELVOMADM_CONU;
    f.cookielen = 8;
    f.ptno = 99;
    Answer a = send_connect(c, p, f);
    ASSERT_EQ(a.kind(), ZELVOMADM_PTI);
    EXPECT_EQ(get32(a.b, 0, true), ZELVO_ESTR);
    EXPECT_EQ(get32(a.b, kFhdr + 8, true), 20u);
    EXPECT_EQ(a.u32(0), 99u);
    EXPECT_EQ(a.dstadmno(), p.admno);
    f.ptno = 7;
    a = send_connect(c, p, f);
    ASSERT_EQ(a.kind(), ZELVOMADM_APTU);
    EXPECT_EQ(a.sconno(), f.sconno);
    ASSERT_EQ(up.handles().size(), 1u);
    zelvoach *h = up.handles()[0];
    EXPECT_EQ(h->win_zelvoach.transform_side_zelvoswin, 1u);
    EXPECT_EQ(h->win_zelvoach.sadmno_zelvoswin, p.admno);
    EXPECT_EQ(h->win_zelvoach.seqnxt_zelvoswin, f.fseqno);
    EXPECT_EQ(c.ctx->conn_zelvoctx.swapped_zelvoctx, 0u);
    // The prepared acknowledgement is in the peer's order too.
    EXPECT_EQ(__builtin_bswap32(*reinterpret_cast<const uint32_t *>(h->ackmsg_zelvoach)),
              ZELVO_ESTR);
  });
}

}  // namespace
