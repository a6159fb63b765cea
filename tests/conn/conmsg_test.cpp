// The connect datagram as it leaves, byte for byte, and its retransmission
// schedule on a virtual clock: first at once, then 1000 ms later, then every
// 1024 ms, each copy one sequence number on. Lost connects and lost accepts
// are repaired by the retransmission; a failed send ends only its own
// connect.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "conn/connect.h"
#include "connect_kit.h"

using namespace connkit;

namespace {

// The body fields every connect carries, whatever its kind.
void check_body(const Ctx &c, const Conn &k, const Peer &p, const ConMsg &m) {
  const std::vector<uint8_t> &b = m.b;
  const size_t o = m.con();
  const zelvoctxconn &cc = c.ctx->conn_zelvoctx;
  EXPECT_EQ(get32(b, o + 0, false), 7u);                       // target port number
  EXPECT_EQ(get32(b, o + 4, false), k.win().sconno_zelvoswin);  // sconno
  EXPECT_EQ(0, std::memcmp(&b[o + 8], &cc.ptid_zelvoctx.aggpid_zelvoid, 32));
  EXPECT_EQ(b[o + 40], 0u);                                      // RDMA flag
  EXPECT_EQ(get16(b, o + 42, false), 0u);                        // region number
  EXPECT_EQ(get32(b, o + 44, false), c.ctx->admno_zelvoctx);     // the sender's admno
  EXPECT_EQ(get16(b, o + 48, false), 3u);                        // credit shift
  EXPECT_EQ(get32(b, o + 52, false), 63384u);                    // fragment size
  EXPECT_EQ(get16(b, o + 56, false), 32763u);                    // first sequence number
  EXPECT_EQ(0, std::memcmp(&b[o + 60], &cc.cid_zelvoctx, 16));   // client id
  EXPECT_EQ(0, std::memcmp(&b[o + 76], "contest", 8));           // name and a zero byte
  EXPECT_EQ(m.creq(), k.win().creqtime_zelvoswin);
  EXPECT_EQ(0, std::memcmp(&b[o + 92], &cc.ident_zelvoctx, 64)); // identity record
  for (size_t off = 156; off < 208; off += 4) EXPECT_EQ(get32(b, o + off, false), 0u) << off;
  (void)p;
}

TEST(ConMsg, DatagramBytes) {
  struct row {
    uint8_t conproto;
    uint32_t cookielen;
    uint16_t kind;
    uint32_t admlen;
  };
  const row rows[] = {{0x00, 0, ZELVOMADM_CON, 224},
                      {0x01, 0, ZELVOMADM_CONU, 292},
                      {0x01, 10, ZELVOMADM_CONU, 302}};
  ZT_NETNS({}, [&] {
    Conn ks[3];
    Ctx c;
    ASSERT_TRUE(c.made);
    Peer p;
    for (size_t i = 0; i < 3; i++) {
      const row &r = rows[i];
      SCOPED_TRACE(r.admlen);
      Conn &k = ks[i];
      const uint8_t cookie[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      k.cext.cookie_zelvoextcon = cookie;
      k.cext.cookielen_zelvoextcon = r.cookielen;
      const zelvoid id = p.portid(r.conproto);
      ASSERT_EQ(k.connect(c.ctx, &id), 1);
      ConMsg m;
      m.b = p.recv(1000);
      ASSERT_EQ(m.b.size(), kAdm + r.admlen);
      const std::vector<uint8_t> &b = m.b;
      // Message header.
      EXPECT_EQ(get32(b, 0, false), ZELVO_ESTR);
      EXPECT_EQ(get32(b, 12, false), ZELVO_MHDR_MAGIC);
      EXPECT_EQ(b[17], 3u);
      EXPECT_EQ(get32(b, 24, false), c.ctx->admno_zelvoctx);
      EXPECT_EQ(get32(b, 56, false), static_cast<uint32_t>(getpid()));
      EXPECT_EQ(get32(b, 4, false), get32(b, 68, false));
      EXPECT_EQ(get32(b, 8, false), get32(b, 72, false));
      // Fragment header.
      EXPECT_EQ(b[kFhdr + 0], ZELVO_FTYPE_ADMIN);
      EXPECT_EQ(b[kFhdr + 1], 0u);
      EXPECT_EQ(get16(b, kFhdr + 2, false), 1u);
      EXPECT_EQ(get16(b, kFhdr + 4, false), 0u);
      EXPECT_EQ(get32(b, kFhdr + 8, false), r.admlen);
      EXPECT_EQ(get32(b, kFhdr + 12, false), r.admlen);
      EXPECT_EQ(get32(b, kFhdr + 16, false), 0u);
      EXPECT_EQ(get16(b, kFhdr + 20, false), 0u);
      EXPECT_EQ(get16(b, kFhdr + 22, false), 0xffffu);
      EXPECT_EQ(get16(b, kFhdr + 24, false), 1u);
      // Admin header.
      EXPECT_EQ(get32(b, kAdm + 0, false), ZELVO_ESTR);
      EXPECT_EQ(m.kind(), r.kind);
      EXPECT_EQ(get16(b, kAdm + 6, false), 0u);
      EXPECT_EQ(get32(b, kAdm + 8, false), p.admno);
      EXPECT_EQ(get32(b, kAdm + 12, false), 0u);
      check_body(c, k, p, m);
      if (r.kind != ZELVOMADM_CONU) continue;
      EXPECT_EQ(get32(b, kBody, false), 0u);
      EXPECT_EQ(b[kBody + 4], 1u);
      EXPECT_EQ(b[kBody + 5], 2u);
      EXPECT_EQ(0, std::memcmp(&b[kBody + 216], &c.ctx->conn_zelvoctx.epid_zelvoctx, 40));
      // The connect extension with both copies of the admin number.
      const size_t x = kAdm + 272;
      EXPECT_EQ(get32(b, x, false), 0u);
      EXPECT_EQ(0, std::memcmp(&b[x + 4], &c.ctx->admno_zelvoctx, 4));
      EXPECT_EQ(b[x + 8], 0u);
      EXPECT_EQ(get16(b, x + 10, false), 16 + r.cookielen + 4);
      EXPECT_EQ(get16(b, x + 12, false), 16u);
      EXPECT_EQ(get16(b, x + 14, false), r.cookielen);
      EXPECT_EQ(0, std::memcmp(&b[x + 16], cookie, r.cookielen));
      EXPECT_EQ(0, std::memcmp(&b[x + 16 + r.cookielen], &c.ctx->admno_zelvoctx, 4));
    }
    EXPECT_EQ(c.ctx->mstat_zelvoctx->snt_con_msg_zelvomstat, 3u);
  });
}

TEST(ConMsg, RetransmissionScheduleOnTheVirtualClock) {
  // Offsets from the first send, ms, and the sequence number due then.
  struct step {
    uint64_t at;
    int seq;  // 0: nothing is sent
  };
  const step steps[] = {{999, 0}, {1000, 2}, {1500, 0}, {2023, 0}, {2024, 3},
                        {3047, 0}, {3048, 4}, {4072, 5}};
  ZT_NETNS({}, [&] {
    Conn k;
    CtxOpts o;
    o.vclock = true;
    Ctx c(o);
    ASSERT_TRUE(c.made);
    Peer p;
    const uint64_t t0 = g_vclock += 10;
    const zelvoid id = p.portid(0x00);
    ASSERT_EQ(k.connect(c.ctx, &id), 1);
    ConMsg first;
    first.b = p.recv(1000);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.seqn(), 1u);
    EXPECT_EQ(first.b[16] & 0x1, 0) << "a first send carries no retry bit";
    for (const step &s : steps) {
      SCOPED_TRACE(s.at);
      g_vclock = t0 + s.at;
      EXPECT_EQ(c.wait(0), ZELVO_TIMEDOUT);
      ConMsg m;
      m.b = p.recv(s.seq ? 1000 : 20);
      if (s.seq == 0) {
        EXPECT_TRUE(m.b.empty());
        continue;
      }
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(m.seqn(), static_cast<uint16_t>(s.seq));
      EXPECT_EQ(m.b[16] & 0x1, 1) << "retransmissions carry the retry bit";
      EXPECT_EQ(m.b[20], static_cast<uint8_t>(s.seq - 1)) << "transmissions on the path so far";
      // Apart from the sequence number and the transmission marks the
      // datagram is the same one.
      ConMsg a = m, f = first;
      a.b[kFhdr + 2] = f.b[kFhdr + 2] = 0;
      a.b[kFhdr + 3] = f.b[kFhdr + 3] = 0;
      a.b[16] = f.b[16] = 0;
      a.b[20] = f.b[20] = 0;
      EXPECT_EQ(a.b, f.b);
      EXPECT_EQ(k.win().state_zelvoswin, ZELVOCON_CONN_SENT);
    }
    EXPECT_EQ(c.ctx->mstat_zelvoctx->snt_con_msg_zelvomstat, 1u + 8u);
  });
}

// Fault-library settings whose loss the retransmitted connect repairs.
TEST(ConMsg, LossIsRepairedByRetransmission) {
  struct row {
    const char *faults;
    int dir;              // side of the library that drops
    int answer_from_seq;  // the connect sequence number that gets through
  };
  const row rows[] = {{"drop:dir=send,akind=1,nth=1", ZELVOFAULT_SEND, 2},
                      {"drop:dir=recv,akind=12,nth=1", ZELVOFAULT_RECV, 2}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.faults);
      Conn k;
      CtxOpts o;
      o.vclock = true;
      o.faults = r.faults;
      Ctx c(o);
      ASSERT_TRUE(c.made) << c.err.loc_zelvooserr;
      ASSERT_NE(c.faultlib, nullptr);
      Peer p;
      const zelvoid id = p.portid(0x00);
      ASSERT_EQ(k.connect(c.ctx, &id), 1);
      zelvorqh *out = nullptr;
      int got = 0;
      // At most six rounds of one virtual second each.
      for (int i = 0; i < 6 && k.status() == ZELVO_INPROGRESS; i++) {
        ConMsg m;
        m.b = p.recv(200);
        if (m.ok()) {
          if (got == 0) got = m.seqn();
          Peer::acceptfields s;
          s.dstadmno = c.ctx->admno_zelvoctx;
          s.sconno = m.sconno();
          s.creq = m.creq();
          p.send_to(p.accept(s), c.admin_ip(), c.admin_port());
        }
        EXPECT_NE(c.wait(0, &out), ZELVO_FAIL);
        g_vclock += 1024;
      }
      EXPECT_EQ(k.status(), ZELVO_SUCC);
      EXPECT_EQ(k.win().state_zelvoswin, ZELVOCON_OPEN);
      if (r.dir == ZELVOFAULT_SEND) {
        EXPECT_EQ(got, r.answer_from_seq);
      }
      EXPECT_EQ(c.counts().dropped[r.dir], 1u);
      if (out == nullptr) {
        EXPECT_EQ(c.wait(0, &out), ZELVO_SUCC);
      }
      EXPECT_EQ(out, &k.rqh);
    }
  });
}

TEST(ConMsg, FailedSendEndsOnlyItsOwnConnect) {
  ZT_NETNS({}, [&] {
    Conn a, b;
    CtxOpts o;
    o.vclock = true;
    // Sends: a, b, then a's retransmission fails.
    o.faults = "fail:call=sendmsg,errno=EACCES,akind=1,nth=3";
    Ctx c(o);
    ASSERT_TRUE(c.made);
    Peer p;
    const zelvoid id = p.portid(0x00);
    ASSERT_EQ(a.connect(c.ctx, &id), 1);
    ASSERT_EQ(b.connect(c.ctx, &id), 1);
    EXPECT_EQ(p.drain(), 2u);
    g_vclock += 1000;
    // The pass that failed it hands it out at once.
    zelvorqh *out = nullptr;
    EXPECT_EQ(c.wait(0, &out), ZELVO_SUCC);
    EXPECT_EQ(out, &a.rqh);
    EXPECT_EQ(a.status(), ZELVO_FAIL);
    EXPECT_EQ(a.subcode(), 1u);
    EXPECT_EQ(a.win().state_zelvoswin, ZELVOCON_CLOSED);
    EXPECT_EQ(a.cnh->crqh_zelvocnh, nullptr);
    EXPECT_STREQ(a.rqh.err_zelvorqh.op_zelvooserr, "sendmsg");
    // b was still offered in the same pass.
    ConMsg m;
    m.b = p.recv(1000);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.sconno(), b.win().sconno_zelvoswin);
    EXPECT_EQ(m.seqn(), 2u);
    EXPECT_EQ(b.status(), ZELVO_INPROGRESS);
    EXPECT_EQ(c.wait(0, &out), ZELVO_TIMEDOUT);
  });
}

TEST(ConMsg, RdsConnectNotTakenIsTriedWithin16ms) {
  ZT_NETNS({}, [&] {
    zelvorqh r{};
    Ctx c;
    ASSERT_TRUE(c.made);
    c.ctx->xfer_zelvoctx.now_zelvoctx = 5000;
    uint64_t due = 6000;
    zelvo_snd_con_req_adjust_unxmit_ttrt_post(c.ctx, &r, &due, 4);
    EXPECT_EQ(due, 6000u) << "UDP keeps its schedule";
    c.ctx->net_zelvoctx.proto_zelvoctxnet = 3;
    zelvo_snd_con_req_adjust_unxmit_ttrt_post(c.ctx, &r, &due, 4);
    EXPECT_EQ(due, 5016u);
    due = 0;
    zelvo_snd_con_req_adjust_unxmit_ttrt_post(c.ctx, &r, &due, 4);
    EXPECT_EQ(due, 0u);
    c.ctx->net_zelvoctx.proto_zelvoctxnet = 2;
  });
}

}  // namespace
