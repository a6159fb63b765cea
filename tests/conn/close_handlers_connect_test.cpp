// Messages that end a connection or a pending connect on the connecting
// side: accept-side close (kind 10), accept number invalid (kind 13),
// refusal (kind 14), connection closed (kind 15) and port invalid (kind 17),
// sent by a scripted acceptor to a context whose connections and connects
// are set up by hand; forged variants change nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cnclkit.h"
#include "conn/control.h"
#include "core/accept_handle.h"
#include "core/stats_ctx.h"
#include "core/copy_handles.h"

namespace {

using namespace cnclkit;

constexpr uint32_t kPeerAdm = 0x0badcafe;
constexpr uint32_t kPeerPid = 4242;

// An admin datagram from the peer socket: message and fragment headers
// naming sender admin number hdradmno, then the admin message.
std::vector<uint8_t> adm(Ctx &k, uint16_t kind, const std::vector<uint32_t> &words,
                         uint32_t hdradmno = kPeerAdm, uint32_t ip = 0) {
  const uint32_t admlen = 16 + static_cast<uint32_t>(words.size()) * 4;
  std::vector<uint8_t> b(kAdm + admlen, 0);
  auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
  put32(0, ZELVO_ESTR);
  put32(4, 77);
  put32(12, ZELVO_MHDR_MAGIC);
  b[17] = 3;
  put32(24, hdradmno);
  put32(52, ip);
  put32(56, kPeerPid);
  put32(68, 77);
  b[76] = ZELVO_FTYPE_ADMIN;
  put32(76 + 8, admlen);
  put32(kAdm, ZELVO_ESTR);
  const uint16_t kd = kind;
  std::memcpy(&b[kAdm + 4], &kd, 2);
  put32(kAdm + 8, k.ctx->admno_zelvoctx);
  for (size_t i = 0; i < words.size(); i++) put32(kAdm + 16 + 4 * i, words[i]);
  return b;
}

// Sends it to the context's admin port from any socket (the scripted peer
// or another) and lets one wait handle it.
void deliver(Ctx &k, const zt_udp_sock &from, const std::vector<uint8_t> &m) {
  const zelvoaggpid &own = k.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
  from.send(m.data(), m.size(), own.ip_zelvoaggpid[0], own.port_zelvoaggpid[0]);
  // A few waits of no time (the virtual clock stands still).
  for (int i = 0; i < 4; i++) {
    poll(nullptr, 0, 2);
    zelvorqh *got = nullptr;
    zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0);
  }
}

TEST(CloseHandlersConnect, AcceptSideCloseCancelsOnlyFromTheAcceptor) {
  for (const bool forged : {false, true}) {
    SCOPED_TRACE(forged ? "another sender's admin number" : "the acceptor's close");
    ZT_NETNS({}, [&] {
      Cnh c;
      Ctx k;
      ASSERT_EQ(k.create(), 1);
      Peer peer;
      open_by_hand(k, c, peer.portid(k.ctx, kPeerPid, kPeerAdm, false));
      deliver(k, peer, adm(k, ZELVOMADM_ACNC, {0x51}, forged ? kPeerAdm + 1 : kPeerAdm));
      EXPECT_EQ(k.ctx->mstat_zelvoctx->rcv_acnc_msg_zelvomstat, 1u);
      EXPECT_EQ(c.state(), forged ? ZELVOCON_OPEN : ZELVOCON_CLOSED);
      EXPECT_EQ(zelvolookupcnh(k.ctx, 0x51) != nullptr, forged);
    });
  }
}

TEST(CloseHandlersConnect, AcceptNumberInvalidByState) {
  struct row {
    const char *what;
    uint8_t state;
    uint8_t after;
    const char *line;
  };
  const row rows[] = {
      {"open", ZELVOCON_OPEN, ZELVOCON_CLOSED, "getting closed. inactive"},
      {"connect sent", ZELVOCON_CONN_SENT, ZELVOCON_CONN_SENT, "not open (state 3)"},
      {"closed", ZELVOCON_CLOSED, ZELVOCON_CLOSED, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ZT_NETNS({}, [&] {
      Cnh c;
      Ctx k;
      ASSERT_EQ(k.create(), 1);
      Peer peer;
      open_by_hand(k, c, peer.portid(k.ctx, kPeerPid, kPeerAdm, false));
      c.win().state_zelvoswin = r.state;
      deliver(k, peer, adm(k, ZELVOMADM_ACNI, {0x51, kPeerAdm, 0xa1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(k.ctx->mstat_zelvoctx->rcv_acni_msg_zelvomstat, 1u);
      EXPECT_EQ(c.state(), r.after);
      if (r.line != nullptr) {
        EXPECT_EQ(k.lines(r.line), 1u);
      }
    });
  }
}

TEST(CloseHandlersConnect, AcceptNumberInvalidForAnUnknownConnectionTraces) {
  ZT_NETNS({}, [] {
    Cnh c;
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    Peer peer;
    open_by_hand(k, c, peer.portid(k.ctx, kPeerPid, kPeerAdm, false));
    k.trace(2, 0x40000);
    deliver(k, peer, adm(k, ZELVOMADM_ACNI, {0x51, kPeerAdm, 0xa2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(k.lines("zelvodoainvalcon: no cnh found"), 1u);
    EXPECT_EQ(c.state(), ZELVOCON_OPEN);
  });
}

// Kind 14 fails the pending connect it names, only from the peer it went to.
TEST(CloseHandlersConnect, RefusalFailsThePendingConnect) {
  struct row {
    const char *what;
    uint32_t sconno;
    uint32_t hdradmno;
    bool fails;
  };
  const row rows[] = {
      {"the connect's peer", 0x52, kPeerAdm, true},
      {"another connection number", 0x53, kPeerAdm, false},
      {"another sender", 0x52, kPeerAdm + 1, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ZT_NETNS({}, [&] {
      Cnh c;
      Rqh q;
      Ctx k;
      ASSERT_EQ(k.create(), 1);
      Peer peer;
      pending_by_hand(k, c, q, peer.portid(k.ctx, kPeerPid, kPeerAdm, false), false);
      deliver(k, peer, adm(k, ZELVOMADM_CNR, {0, r.sconno}, r.hdradmno));
      EXPECT_EQ(k.ctx->mstat_zelvoctx->rcv_cnr_msg_zelvomstat, 1u);
      if (!r.fails) {
        EXPECT_EQ(q.status(), ZELVO_INPROGRESS);
        EXPECT_EQ(c.state(), ZELVOCON_CONN_SENT);
        EXPECT_TRUE(on_list(&k.ctx->conn_zelvoctx.conq_zelvoctx, &q->links_zelvorqh));
        return;
      }
      EXPECT_EQ(c.state(), ZELVOCON_CLOSED);
      EXPECT_EQ(c->crqh_zelvocnh, nullptr);
      // The wait of the delivery handed it out, or it waits on the list.
      EXPECT_EQ(q.status(), ZELVO_FAIL);
      EXPECT_EQ(q.subcode(), 1u);
      EXPECT_STREQ(q->err_zelvorqh.op_zelvooserr, "connect");
      // The location field holds 12 characters.
      EXPECT_STREQ(q->err_zelvorqh.loc_zelvooserr, "zelvodoaconr");
      EXPECT_STREQ(q->err_zelvorqh.oi_zelvooserr, "remote process rejected connection");
      EXPECT_FALSE(on_list(&k.ctx->conn_zelvoctx.conq_zelvoctx, &q->links_zelvorqh));
    });
  }
}

TEST(CloseHandlersConnect, RefusalOfAnOpenConnectionChangesNothing) {
  ZT_NETNS({}, [] {
    Cnh c;
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    Peer peer;
    open_by_hand(k, c, peer.portid(k.ctx, kPeerPid, kPeerAdm, false));
    deliver(k, peer, adm(k, ZELVOMADM_CNR, {0, 0x51}));
    EXPECT_EQ(c.state(), ZELVOCON_OPEN);
  });
}

// Kind 15 ends only the first pending connect of its connection number,
// and fails it: the connection never opened.
TEST(CloseHandlersConnect, ConnectionClosedFailsTheFirstMatchOnly) {
  for (const bool forged : {false, true}) {
    SCOPED_TRACE(forged ? "another sender" : "the connect's peer");
    ZT_NETNS({}, [&] {
      Cnh a, b;
      Rqh qa, qb;
      Ctx k;
      ASSERT_EQ(k.create(), 1);
      Peer peer;
      const zelvoid pid = peer.portid(k.ctx, kPeerPid, kPeerAdm, false);
      pending_by_hand(k, a, qa, pid, false, 0x52);
      pending_by_hand(k, b, qb, pid, false, 0x52);
      deliver(k, peer, adm(k, ZELVOMADM_CD, {0x52}, forged ? kPeerAdm + 1 : kPeerAdm));
      EXPECT_EQ(qa.status(), forged ? ZELVO_INPROGRESS : ZELVO_FAIL);
      EXPECT_EQ(a.state(), forged ? ZELVOCON_CONN_SENT : ZELVOCON_CLOSED);
      if (!forged) {
        EXPECT_EQ(qa.subcode(), 1u);
        EXPECT_STREQ(qa->err_zelvorqh.oi_zelvooserr, "remote process closed connection");
      }
      EXPECT_EQ(qb.status(), ZELVO_INPROGRESS);
      EXPECT_TRUE(on_list(&k.ctx->conn_zelvoctx.conq_zelvoctx, &qb->links_zelvorqh));
    });
  }
}

// Kind 17 fails every pending connect to that port number at that peer.
TEST(CloseHandlersConnect, PortInvalidFailsEveryConnectToThatPort) {
  ZT_NETNS({}, [] {
    Cnh a, b, c6, o;
    Rqh qa, qb, q6, qo;
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    Peer peer;
    Peer other;
    zelvoid p5 = peer.portid(k.ctx, kPeerPid, kPeerAdm, false);
    p5.ptno_zelvoid = 5;
    zelvoid p6 = p5;
    p6.ptno_zelvoid = 6;
    zelvoid o5 = other.portid(k.ctx, kPeerPid, kPeerAdm, false);
    o5.ptno_zelvoid = 5;
    pending_by_hand(k, a, qa, p5, false, 0x61);
    pending_by_hand(k, b, qb, p5, false, 0x62);
    pending_by_hand(k, c6, q6, p6, false, 0x63);
    pending_by_hand(k, o, qo, o5, false, 0x64);
    // A forger first: another admin number in the header.
    deliver(k, peer, adm(k, ZELVOMADM_PTI, {5}, kPeerAdm + 1));
    EXPECT_EQ(qa.status(), ZELVO_INPROGRESS);
    deliver(k, peer, adm(k, ZELVOMADM_PTI, {5}));
    EXPECT_EQ(k.ctx->mstat_zelvoctx->rcv_pti_msg_zelvomstat, 2u);
    for (Rqh *q : {&qa, &qb}) {
      EXPECT_EQ(q->status(), ZELVO_FAIL);
      EXPECT_EQ(q->subcode(), 3u);
    }
    EXPECT_EQ(a.state(), ZELVOCON_CLOSED);
    EXPECT_EQ(b.state(), ZELVOCON_CLOSED);
    EXPECT_EQ(q6.status(), ZELVO_INPROGRESS) << "another port";
    EXPECT_EQ(qo.status(), ZELVO_INPROGRESS) << "another address";
  });
}

// Every kind that ends a connection or a pending connect, with all its
// identity fields right, from the acceptor's admin socket and from a forger
// in the namespace: on another address at the acceptor's port, or on the
// acceptor's address at another port. Only the acceptor's message acts; a
// forged one takes the handler's not-found path and leaves the handle as it
// was, so that the acceptor's own message still acts afterwards.
TEST(CloseHandlersConnect, ControlFromAnySocketButTheAcceptorsChangesNothing) {
  using counter = uint32_t zelvomstat::*;
  struct row {
    const char *what;
    uint16_t kind;
    bool pending;                  // a pending connect, else an open connection
    std::vector<uint32_t> words;   // the body
    counter received;              // null: the kind keeps no counter
    const char *notfound;          // the not-found line, if the handler traces one
  };
  const std::vector<uint32_t> acni = {0x51, kPeerAdm, 0xa1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const row rows[] = {
      {"accept-side close", ZELVOMADM_ACNC, false, {0x51}, &zelvomstat::rcv_acnc_msg_zelvomstat,
       nullptr},
      {"accept number invalid", ZELVOMADM_ACNI, false, acni,
       &zelvomstat::rcv_acni_msg_zelvomstat, "zelvodoainvalcon: no cnh found"},
      {"connection refused", ZELVOMADM_CNR, true, {0, 0x52}, &zelvomstat::rcv_cnr_msg_zelvomstat,
       nullptr},
      {"connection closed", ZELVOMADM_CD, true, {0x52}, nullptr, nullptr},
      {"port invalid", ZELVOMADM_PTI, true, {7}, &zelvomstat::rcv_pti_msg_zelvomstat, nullptr},
  };
  struct source {
    const char *what;
    const char *ip;   // null: the acceptor itself
    bool same_port;
  };
  const source sources[] = {
      {"the acceptor", nullptr, false},
      {"another address at the acceptor's port", "127.0.0.2", true},
      {"the acceptor's address at another port", "127.0.0.1", false},
  };
  for (const row &r : rows) {
    for (const source &src : sources) {
      SCOPED_TRACE(std::string(r.what) + ", from " + src.what);
      ZT_NETNS({}, [&] {
        Cnh c;
        Rqh q;
        Ctx k;
        ASSERT_EQ(k.create(), 1);
        Peer peer;
        const zelvoid pid = peer.portid(k.ctx, kPeerPid, kPeerAdm, false);
        if (r.pending)
          pending_by_hand(k, c, q, pid, false);
        else
          open_by_hand(k, c, pid);
        const uint8_t before = c.state();
        std::unique_ptr<zt_udp_sock> forger;
        if (src.ip != nullptr)
          forger = std::make_unique<zt_udp_sock>(src.ip, src.same_port ? peer.port : 0);
        const zt_udp_sock &from = forger ? *forger : static_cast<const zt_udp_sock &>(peer);
        k.trace(2, 0x40000);
        const std::vector<uint8_t> m = adm(k, r.kind, r.words, kPeerAdm, peer.ip);
        deliver(k, from, m);
        if (r.received != nullptr) {
          EXPECT_EQ(k.ctx->mstat_zelvoctx->*r.received, 1u) << "received and handled";
        }
        const bool acts = forger == nullptr;
        auto check = [&](bool acted) {
          EXPECT_EQ(c.state(), acted ? static_cast<uint8_t>(ZELVOCON_CLOSED) : before);
          if (r.pending) {
            EXPECT_EQ(q.status(), acted ? ZELVO_FAIL : ZELVO_INPROGRESS);
            EXPECT_EQ(on_list(&k.ctx->conn_zelvoctx.conq_zelvoctx, &q->links_zelvorqh), !acted);
          } else {
            EXPECT_EQ(zelvolookupcnh(k.ctx, 0x51) != nullptr, !acted);
          }
        };
        check(acts);
        if (r.notfound != nullptr) {
          EXPECT_EQ(k.lines(r.notfound), acts ? 0u : 1u);
        }
        if (acts) return;
        deliver(k, peer, m);
        check(true);
      });
    }
  }
}

// Kind 13 for a memory-copy connection: the handle holds only the region
// port's id, so the address is what decides; the port is not known.
TEST(CloseHandlersConnect, MemoryCopyInvalidOnlyFromThePeersAddress) {
  struct source {
    const char *what;
    const char *ip;
    bool closes;
  };
  const source sources[] = {
      {"the region port's address at another port", "127.0.0.1", true},
      {"another address", "127.0.0.2", false},
  };
  for (const source &src : sources) {
    SCOPED_TRACE(src.what);
    ZT_NETNS({}, [&] {
      auto m = std::make_unique<zelvomcph>();
      Ctx k;
      ASSERT_EQ(k.create(), 1);
      Peer region;   // the peer's region port
      m->swin_zelvomcph.sconno_zelvoswin = 0x61;
      m->swin_zelvomcph.aadmno_zelvoswin = kPeerAdm;
      m->admpid_zelvomcph = region.portid(k.ctx, kPeerPid, kPeerAdm, false).aggpid_zelvoid;
      szelvoq_init(&m->hlinks_zelvomcph);
      zelvoctxrgn &rs = k.ctx->rgn_zelvoctx;
      ASSERT_EQ(rs.mcphtbl_zelvoctx, nullptr);
      for (szelvoq &l : rs.mcph_zelvoctx)
        if (l.next_szelvoq == nullptr) szelvoq_init(&l);
      szelvoq_push_tail(&rs.mcph_zelvoctx[0], &m->links_zelvomcph);
      zt_udp_sock from(src.ip);
      deliver(k, from, adm(k, ZELVOMADM_ACNI, {0x61, kPeerAdm, 0xa1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(k.ctx->mstat_zelvoctx->rcv_acni_msg_zelvomstat, 1u);
      EXPECT_EQ(k.lines("ZELVODOAINVALMCPH: mcph"), src.closes ? 1u : 0u);
      szelvoq_remove(&m->links_zelvomcph);
    });
  }
}

// Kind 22: the connecting side answers whether the connection exists, to
// the admin port the query names.
TEST(DiagMsgsConnect, ConnectionQueryIsAnswered) {
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "known connection" : "unknown accept number");
    ZT_NETNS({}, [&] {
      Cnh c;
      Ctx k;
      ASSERT_EQ(k.create(), 1);
      Peer peer;
      const zelvoid pid = peer.portid(k.ctx, kPeerPid, kPeerAdm, false);
      open_by_hand(k, c, pid);
      std::vector<uint32_t> w = {k.ctx->admno_zelvoctx, kPeerAdm, 0x51, known ? 0xa1u : 0xa2u};
      std::vector<uint32_t> agg(8);
      std::memcpy(agg.data(), &pid.aggpid_zelvoid, 32);
      w.insert(w.end(), agg.begin(), agg.end());
      deliver(k, peer, adm(k, ZELVOMADM_CQRY, w));
      std::vector<uint8_t> a;
      for (const std::vector<uint8_t> &d : peer.drain())
        if (admkind(d) == ZELVOMADM_CRESP) a = d;
      ASSERT_EQ(a.size(), kAdm + 36);
      EXPECT_EQ(field<uint32_t>(a, kAdm + 8), kPeerAdm);
      EXPECT_EQ(field<uint32_t>(a, kAdm + 16), k.ctx->admno_zelvoctx);
      EXPECT_EQ(field<uint32_t>(a, kAdm + 24), 0x51u);
      EXPECT_EQ(field<uint32_t>(a, kAdm + 32), known ? 1u : 0u);
    });
  }
}

// Kind 21: a sent message still held in the send window is dumped.
TEST(DiagMsgsConnect, DumpMessageOfAHeldSlot) {
  ZT_NETNS({}, [] {
    Cnh c;
    Rqh r;
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    Peer peer;
    open_by_hand(k, c, peer.portid(k.ctx, kPeerPid, kPeerAdm, false));
    send_by_hand(k, c, r);
    const uint16_t seq = 32765;
    const uint32_t slot = seq & 7u;
    fill_slot(c, slot, r);
    zelvoswslot &s = zelvo_cnh_slots(c.h)[slot];
    s.fhdr_zelvoswslot.seqn_zelvofhdr = seq;
    static char data[16] = "held message";
    s.seg_zelvoswslot.v_zelvoseg[0] = {data, sizeof data};
    s.seg_zelvoswslot.vcnt_zelvoseg = 1;
    deliver(k, peer, adm(k, ZELVOMADM_DMSG, {0xa1, 0x51, uint32_t{seq} + 8}));
    EXPECT_EQ(k.lines("failed to find message sconno 0x51 seqno 32773"), 1u) << "a newer number";
    EXPECT_EQ(k.ctx->mstat_zelvoctx->rcv_dmsg_msg_zelvomstat, 0u);
    deliver(k, peer, adm(k, ZELVOMADM_DMSG, {0xa1, 0x51, seq}));
    EXPECT_EQ(k.lines("dumping sent message due to long message protection"), 1u);
    EXPECT_EQ(k.lines("vec[0]"), 1u);
    EXPECT_EQ(k.ctx->mstat_zelvoctx->rcv_dmsg_msg_zelvomstat, 1u);
    deliver(k, peer, adm(k, ZELVOMADM_DMSG, {0xa1, 0x99, seq}));
    EXPECT_EQ(k.lines("failed to find connection sconno 0x99"), 1u);
    c.win().status_zelvoswin[slot] = ZELVO_SWIN_SLOT_FREE;
  });
}

}  // namespace
