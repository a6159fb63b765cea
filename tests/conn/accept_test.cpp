// The accept, connecting side: a scripted peer reads the connect datagram
// and answers with an accept laid out byte for byte; the connect completes
// through the wait call. Accepts that name no pending connect, or that do
// not echo its request time, draw a connection-invalid reply and complete
// nothing; a peer of the other byte order is converted both ways.
#include <gtest/gtest.h>

#include "core/alloc.h"
#include "core/port_ids.h"
#include "core/trace.h"
#include "core/lookup.h"
#include "connect_kit.h"

using namespace connkit;

namespace {

// Connects to the peer and returns the connect datagram it received.
ConMsg connect_and_read(Ctx &c, Conn &k, Peer &p, uint8_t conproto = 0x01) {
  const zelvoid id = p.portid(conproto);
  EXPECT_EQ(k.connect(c.ctx, &id), 1) << k.rqh.err_zelvorqh.loc_zelvooserr << " "
                                      << k.rqh.err_zelvorqh.oi_zelvooserr;
  ConMsg m;
  m.b = p.recv(2000);
  m.swap = p.swap;
  return m;
}

Peer::acceptfields answer(const Ctx &c, const ConMsg &m, uint16_t kind) {
  Peer::acceptfields s;
  s.kind = kind;
  s.dstadmno = c.ctx->admno_zelvoctx;
  s.sconno = m.sconno();
  s.creq = m.creq();
  return s;
}

// An endpoint statistics element for the peer's single address, as the
// registration call would append it.
void register_endpoint(Ctx &c, const Peer &p, uint64_t *estat) {
  auto *e = static_cast<zelvoepelem *>(
      zelvo_alloci(nullptr, c.ctx, sizeof(zelvoepelem), ZELVO_ALLOC_ZERO, "zelvomem:epelem:1", 1));
  ASSERT_NE(e, nullptr);
  e->epid_zelvoepelem.estr_zelvoepid = ZELVO_ESTR;
  e->epid_zelvoepelem.ent_zelvoepid[0].ip_zelvoepent = p.ip;
  e->epid_zelvoepelem.ent_zelvoepid[0].mask_zelvoepent = 8;
  e->epid_zelvoepelem.cnt_zelvoepid = 1;
  e->stats_zelvoepelem = estat;
  szelvoq_push_tail(&c.ctx->conn_zelvoctx.epelems_zelvoctx, &e->links_zelvoepelem);
}

TEST(Accept, ScriptedAcceptCompletesTheConnect) {
  struct row {
    uint8_t conproto;
    uint16_t accept_kind;
    uint64_t reap;
    uint32_t dmp;
  };
  // Protocol 0 answered by kind 12; protocol 1 by kind 30 with the
  // default reaping interval (60 minutes) and dump detail 5.
  const row rows[] = {{0x00, ZELVOMADM_APT, 0, 0}, {0x01, ZELVOMADM_APTU, 61440, 5}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.accept_kind);
      Conn k;  // client memory outlives the context
      Ctx c;
      ASSERT_TRUE(c.made) << c.err.loc_zelvooserr << " " << c.err.oi_zelvooserr;
      Peer p;
      // The peer's end point is registered: the connection counts into its
      // record (from the port id for protocol 0, from the accept for 1).
      uint64_t estat[10] = {};
      register_endpoint(c, p, estat);
      const ConMsg m = connect_and_read(c, k, p, r.conproto);
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(k.status(), ZELVO_INPROGRESS);
      EXPECT_EQ(k.win().estat_zelvoswin == estat, r.conproto == 0);
      EXPECT_EQ(k.win().state_zelvoswin, ZELVOCON_CONN_SENT);
      p.send_to(p.accept(answer(c, m, r.accept_kind)), c.admin_ip(), c.admin_port());
      zelvorqh *out = nullptr;
      ASSERT_EQ(c.wait(2000, &out), ZELVO_SUCC);
      EXPECT_EQ(out, &k.rqh);
      EXPECT_EQ(k.status(), ZELVO_SUCC);
      EXPECT_EQ(k.win().state_zelvoswin, ZELVOCON_OPEN);
      EXPECT_EQ(k.win().aconno_zelvoswin, 0x5151u);
      EXPECT_EQ(k.cnh->crqh_zelvocnh, nullptr);
      EXPECT_EQ(k.cnh->peerreap_zelvocnh, r.reap);
      EXPECT_EQ(k.cnh->peerdmp_zelvocnh, r.dmp);
      EXPECT_EQ(k.cnh->acptu16_zelvocnh, 3u);
      EXPECT_EQ(k.rqh.peerpid_zelvorqh, p.pid);
      EXPECT_EQ(k.rqh.peerip_zelvorqh, p.ip);
      EXPECT_EQ(k.rqh.peerport_zelvorqh, p.port);
      EXPECT_EQ(zelvolookupcnh(c.ctx, m.sconno()), k.cnh);
      EXPECT_EQ(c.ctx->conn_zelvoctx.opencnh_zelvoctx, 1u);
      EXPECT_STREQ(k.stats.state_zelvocstat, "");  // the internal record was used
      EXPECT_EQ(c.ctx->mstat_zelvoctx->rcv_acpt_msg_zelvomstat, 1u);
      EXPECT_EQ(k.win().estat_zelvoswin, static_cast<void *>(estat));
      // The data paths lead to the accepting port.
      ASSERT_EQ(zelvo_aggpt_count(&k.cnh->paths_zelvocnh), 1u);
      EXPECT_EQ(zelvo_aggpt_os(&k.cnh->paths_zelvocnh, 0)->port_szelvot, p.port);

      // The same accept again: the connection is open, nothing is sent.
      p.send_to(p.accept(answer(c, m, r.accept_kind)), c.admin_ip(), c.admin_port());
      EXPECT_EQ(c.wait(200), ZELVO_NOTFOUND);
      EXPECT_TRUE(p.recv(100).empty());
      EXPECT_EQ(c.ctx->conn_zelvoctx.opencnh_zelvoctx, 1u);

      // The open handle cannot be connected again: it is in the hash.
      zelvorqh again{};
      const zelvoid id = p.portid(r.conproto);
      EXPECT_EQ(zelvocon(c.ctx, k.cnh, &id, nullptr, 0, &again, 0, 8192, &k.ext, 0), 2);
      EXPECT_STREQ(again.err_zelvorqh.loc_zelvooserr, "zelvocon:cnh");
      EXPECT_EQ(zelvolookupcnh(c.ctx, m.sconno()), k.cnh);
      EXPECT_EQ(k.win().state_zelvoswin, ZELVOCON_OPEN);
    }
  });
}
// A connection-invalid message the context sent to the peer: its sconno
// and aconno, or false when the datagram is not one.
bool read_cni(const Peer &p, const Ctx &c, uint32_t *sconno, uint32_t *aconno, int ms = 1000) {
  const std::vector<uint8_t> b = p.recv(ms);
  if (b.size() != kAdm + 32) return false;
  const bool sw = p.swap;  // answers come in the order the accept came in
  if (get32(b, 0, sw) != ZELVO_ESTR || get32(b, kAdm, sw) != ZELVO_ESTR) return false;
  if (b[kFhdr] != ZELVO_FTYPE_ADMIN || get32(b, kFhdr + 8, sw) != 32) return false;
  if (get16(b, kAdm + 4, sw) != ZELVOMADM_CNI || get32(b, kAdm + 8, sw) != p.admno) return false;
  if (b[kBody] != 0 || get32(b, kBody + 12, sw) != c.ctx->admno_zelvoctx) return false;
  *sconno = get32(b, kBody + 4, sw);
  *aconno = get32(b, kBody + 8, sw);
  return true;
}

TEST(Accept, UnknownOrForgedAcceptsAreAnsweredWithConnectionInvalid) {
  struct row {
    const char *what;
    int32_t sconno_delta;   // added to the pending connect's sconno
    uint64_t creq_delta;    // added to its request time
    bool cni;               // a connection-invalid reply is expected
    bool other_admno;       // addressed to another admin number
  };
  const row rows[] = {
      {"unknown sconno", 7, 0, true, false},
      {"request time not echoed", 0, 1, true, false},
      {"request time zero", 0, ~uint64_t{0}, true, false},
      {"another context's admin number", 0, 0, false, true},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      Conn k;
      Ctx c;
      ASSERT_TRUE(c.made);
      Peer p;
      const ConMsg m = connect_and_read(c, k, p);
      ASSERT_TRUE(m.ok());
      Peer::acceptfields s = answer(c, m, ZELVOMADM_APTU);
      s.sconno += static_cast<uint32_t>(r.sconno_delta);
      s.creq = r.creq_delta == ~uint64_t{0} ? 0 : s.creq + r.creq_delta;
      if (m.creq() == 0 && r.creq_delta == ~uint64_t{0}) s.creq = 1;
      if (r.other_admno) s.dstadmno ^= 0x10001;
      p.send_to(p.accept(s), c.admin_ip(), c.admin_port());
      // Nothing completes; the connect stays pending.
      EXPECT_EQ(c.wait(300), ZELVO_TIMEDOUT);
      EXPECT_EQ(k.status(), ZELVO_INPROGRESS);
      EXPECT_EQ(k.win().state_zelvoswin, ZELVOCON_CONN_SENT);
      EXPECT_EQ(zelvolookupcnh(c.ctx, m.sconno()), nullptr);
      uint32_t sc = 0, ac = 0;
      bool got = false;
      // Retransmitted connects may come first; the reply is among the next
      // few datagrams.
      for (int i = 0; i < 4 && !got; i++) got = read_cni(p, c, &sc, &ac, 200);
      EXPECT_EQ(got, r.cni);
      if (got) {
        EXPECT_EQ(sc, s.sconno);
        EXPECT_EQ(ac, s.aconno);
        EXPECT_EQ(c.ctx->mstat_zelvoctx->snt_cni_msg_zelvomstat, 1u);
      }
    }
  });
}

TEST(Accept, AcceptWithoutUsableAddressFailsTheConnect) {
  // No address, or more than an aggregated port holds.
  const uint8_t counts[] = {0, 5, 7};
  ZT_NETNS({}, [&] {
    for (const uint8_t n : counts) {
      SCOPED_TRACE(static_cast<int>(n));
      Conn k;
      Ctx c;
      ASSERT_TRUE(c.made);
      Peer p;
      const ConMsg m = connect_and_read(c, k, p);
      ASSERT_TRUE(m.ok());
      Peer::acceptfields s = answer(c, m, ZELVOMADM_APT);
      s.count = n;
      p.send_to(p.accept(s), c.admin_ip(), c.admin_port());
      zelvorqh *out = nullptr;
      ASSERT_EQ(c.wait(2000, &out), ZELVO_SUCC);
      EXPECT_EQ(out, &k.rqh);
      EXPECT_EQ(k.status(), ZELVO_FAIL);
      EXPECT_EQ(k.subcode(), 3u);
      EXPECT_EQ(k.win().state_zelvoswin, ZELVOCON_CLOSED);
      EXPECT_EQ(k.cnh->crqh_zelvocnh, nullptr);
      EXPECT_TRUE(szelvoq_empty(&c.ctx->conn_zelvoctx.conq_zelvoctx));
      EXPECT_EQ(zelvolookupcnh(c.ctx, m.sconno()), nullptr);
      // Nothing else is queued or pending.
      EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    }
  });
}

TEST(Accept, PeerOfTheOtherByteOrder) {
  ZT_NETNS({}, [&] {
    CtxOpts o;
    o.convert = true;
    o.vclock = true;
    Conn k;
    Ctx c(o);
    ASSERT_TRUE(c.made);
    Peer p(true);
    const ConMsg m = connect_and_read(c, k, p, 0x01);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(k.win().transform_side_zelvoswin, 1u);
    // The connect came in the peer's order: every header and field reads
    // right when taken that way.
    EXPECT_EQ(get32(m.b, 0, true), ZELVO_ESTR);
    EXPECT_EQ(get32(m.b, 12, true), ZELVO_MHDR_MAGIC);
    EXPECT_EQ(get32(m.b, 24, true), c.ctx->admno_zelvoctx);
    EXPECT_EQ(get16(m.b, kFhdr + 2, true), 1u);
    EXPECT_EQ(get32(m.b, kFhdr + 8, true), 292u);
    EXPECT_EQ(get32(m.b, kAdm, true), ZELVO_ESTR);
    EXPECT_EQ(m.kind(), ZELVOMADM_CONU);
    EXPECT_EQ(get32(m.b, kAdm + 8, true), p.admno);
    EXPECT_EQ(m.sconno(), k.win().sconno_zelvoswin);
    EXPECT_EQ(get32(m.b, m.con() + 52, true), 63384u);
    EXPECT_EQ(get16(m.b, m.con() + 56, true), 32763u);
    EXPECT_EQ(m.creq(), k.win().creqtime_zelvoswin);
    // The aggregated port id's addresses and ports are not turned.
    EXPECT_EQ(getraw32(m.b, m.con() + 12), c.admin_ip());
    // Its retransmission carries the next sequence number, also turned.
    g_vclock += 1000;
    EXPECT_EQ(c.wait(0), ZELVO_TIMEDOUT);
    ConMsg m2;
    m2.b = p.recv(1000);
    m2.swap = true;
    ASSERT_TRUE(m2.ok());
    EXPECT_EQ(m2.seqn(), 2u);
    EXPECT_EQ(m2.sconno(), m.sconno());

    p.send_to(p.accept(answer(c, m, ZELVOMADM_APTU)), c.admin_ip(), c.admin_port());
    zelvorqh *out = nullptr;
    ASSERT_EQ(c.wait(2000, &out), ZELVO_SUCC);
    EXPECT_EQ(k.status(), ZELVO_SUCC);
    EXPECT_EQ(k.win().aconno_zelvoswin, 0x5151u);
    EXPECT_EQ(k.cnh->peerreap_zelvocnh, 61440u);
    EXPECT_EQ(k.cnh->peerdmp_zelvocnh, 5u);

    // An unknown accept in the other order is answered in that order.
    Peer::acceptfields s = answer(c, m, ZELVOMADM_APTU);
    s.sconno += 99;
    p.send_to(p.accept(s), c.admin_ip(), c.admin_port());
    EXPECT_EQ(c.wait(300), ZELVO_NOTFOUND);
    uint32_t sc = 0, ac = 0;
    ASSERT_TRUE(read_cni(p, c, &sc, &ac));
    EXPECT_EQ(sc, s.sconno);
  });
}

TEST(Accept, OtherByteOrderWithoutConversionIsRefused) {
  ZT_NETNS({}, [&] {
    Conn k;
    Ctx c;
    ASSERT_TRUE(c.made);
    c.trace(1, ZELVO_TRC_ERR);
    Peer p(true);
    // The port id is converted whatever the setting; the connect goes out
    // in this side's order.
    const ConMsg m0 = connect_and_read(c, k, p, 0x01);
    ASSERT_TRUE(m0.ok());
    EXPECT_EQ(k.win().transform_side_zelvoswin, 0u);
    ConMsg m = m0;
    m.swap = false;
    p.send_to(p.accept(answer(c, m, ZELVOMADM_APTU)), c.admin_ip(), c.admin_port());
    EXPECT_EQ(c.wait(300), ZELVO_TIMEDOUT);
    EXPECT_EQ(k.status(), ZELVO_INPROGRESS);
    EXPECT_GE(c.lines("unrecognized structure header: 4030201 [transformed msg]"), 1u);
  });
}

}  // namespace
