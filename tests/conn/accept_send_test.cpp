// The accepting side's pieces of the handshake: the accept message of each
// kind as it leaves, the acknowledgement message kept in a handle, and the
// lookup that tells a repeated connect from a new one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "connect_kit.h"
#include "conn/accept.h"
#include "conn/path.h"
#include "transfer/window.h"
#include "core/accept_handle.h"

using namespace connkit;

namespace {

// A passive window for a connect of the peer, and the paths back to it.
struct side {
  // The context comes before the peer and the records, and the constructor relies on it being
  // built first.
  Ctx c;
  Peer p;
  zelvoaggpt paths{};
  zelvoach ach{};
  zelvomcon body{};
  explicit side(bool other = false, bool convert = false) : c(opts(convert)), p(other) {
    const zelvoid id = p.portid();
    // Routes back to the peer are worked out from its port id, as the accept is sent along them. A
    // constructor cannot use the ASSERT macros, which return from the function, so a failure here
    // aborts.
    if (!c.made ||
        zelvo_id2pt_rte(c.ctx, &id.aggpid_zelvoid, &c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot,
                        &paths, &c.err, 0, 0, nullptr, 0, nullptr, "test") != 1)
      std::abort();
    // Distinct values, so that each can be recognised at its own offset later: 0x4711 comes back
    // at byte 24 of the accept, the 3 at byte 18 and the two time words at bytes 72 and 76.
    body.sconno_zelvomcon = 0x4711;
    body.admno_zelvomcon = p.admno;
    body.creno_zelvomcon = 3;
    body.fragsz_zelvomcon = 63384;
    body.fseqno_zelvomcon = 32763;
    body.crtime_zelvomcon[0] = 0xabcdef01;
    body.crtime_zelvomcon[1] = 0x7;
    body.aggpid_zelvomcon = id.aggpid_zelvoid;
  }
  // Static because it runs in the initializer list, before the context member exists.
  static CtxOpts opts(bool convert) {
    CtxOpts o;
    o.convert = convert;
    return o;
  }
  // Sets up the window inside the handle from the connect body above. Kind 1 makes a memory-update
  // window, and transform 1 is for a peer of the other byte order.
  int setup(uint32_t kind, uint8_t impl, uint32_t transform = 0) {
    return zelvo_setup_sliding_window(c.ctx, &ach.win_zelvoach,
                                      &c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot, kind, 0,
                                      transform, &body, 0, p.pid, 0, impl, 0);
  }
};

TEST(AcceptSend, AcceptMessagesOfEachKind) {
  struct row {
    uint32_t mode;
    uint8_t impl;
    uint16_t kind;
    size_t admlen;
  };
  // The lengths add up from parts: 16 bytes of admin header and 88 of accept make 104. APTR puts 8
  // bytes before the accept and a 40-byte end point id after it, 152 in all, and APTU adds 16 more
  // for 168.
  const row rows[] = {{ZELVO_APT_ACH, 0, ZELVOMADM_APT, 104},
                      {ZELVO_APT_ACH, 1, ZELVOMADM_APTU, 168},
                      {ZELVO_APT_MUPDH, 1, ZELVOMADM_APTR, 152},
                      {ZELVO_APT_MUPDH, 0, ZELVOMADM_APT, 104}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.kind);
      // A new context for every row, so the count of accepts sent is exactly 1 at the end of each.
      side s;
      ASSERT_EQ(s.setup(r.mode == ZELVO_APT_MUPDH ? 1 : 0, r.impl), 1);
      const zelvoaggpid &mine = s.c.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
      zelvosndmapt(s.c.ctx, &s.paths, &s.ach.win_zelvoach, 0x0102030405060708ull, r.mode,
                   r.mode == ZELVO_APT_ACH ? &mine : nullptr, 0x99);
      const std::vector<uint8_t> b = s.p.recv(1000);
      ASSERT_EQ(b.size(), kAdm + r.admlen);
      EXPECT_EQ(b[kFhdr], ZELVO_FTYPE_ADMIN);
      EXPECT_EQ(get32(b, kFhdr + 8, false), r.admlen);
      EXPECT_EQ(get32(b, kAdm, false), ZELVO_ESTR);
      EXPECT_EQ(get16(b, kAdm + 4, false), r.kind);
      EXPECT_EQ(get32(b, kAdm + 8, false), s.p.admno);
      // Start of the accept proper. It directly follows the admin header in the plain kind and
      // comes 8 bytes later in the other two, so the checks below serve all the kinds.
      size_t a = kBody;
      if (r.kind != ZELVOMADM_APT) {
        EXPECT_EQ(get32(b, kBody, false), 0u);
        EXPECT_EQ(b[kBody + 4], r.kind == ZELVOMADM_APTU ? 2u : 0u);
        EXPECT_EQ(b[kBody + 5], 2u);
        // The end point id starts at 96, which is the 8 bytes in front plus the 88 of the accept.
        EXPECT_EQ(0, std::memcmp(&b[kBody + 96], &s.c.ctx->conn_zelvoctx.epid_zelvoctx, 40));
        a = kBody + 8;
      }
      if (r.kind == ZELVOMADM_APTU) {
        // The tail of this kind starts at 136, behind the 40-byte id: 60 and 5, each followed by a
        // zero word. The connecting side's test reads them as a reaping interval in minutes and a
        // dump detail.
        EXPECT_EQ(get32(b, kBody + 136, false), 60u);
        EXPECT_EQ(get32(b, kBody + 140, false), 0u);
        EXPECT_EQ(get32(b, kBody + 144, false), 5u);
        EXPECT_EQ(get32(b, kBody + 148, false), 0u);
      }
      EXPECT_EQ(0, std::memcmp(&b[a], s.c.ctx->ukey_zelvoctx, 16));
      EXPECT_EQ(b[a + 16], r.mode == ZELVO_APT_MUPDH ? 1u : 0u);
      EXPECT_EQ(b[a + 17], s.ach.win_zelvoach.ptflag_zelvoswin);
      EXPECT_EQ(get16(b, a + 18, false), 3u);
      EXPECT_EQ(get32(b, a + 20, false), 0x99u);
      EXPECT_EQ(get32(b, a + 24, false), 0x4711u);
      EXPECT_EQ(get32(b, a + 28, false), s.ach.win_zelvoach.aconno_zelvoswin);
      EXPECT_EQ(0, std::memcmp(&b[a + 32], &mine, 32));
      // The 64-bit value passed to the send call leaves low word first. Its eight bytes all
      // differ, so swapped halves or bytes would show.
      EXPECT_EQ(get32(b, a + 64, false), 0x05060708u);
      EXPECT_EQ(get32(b, a + 68, false), 0x01020304u);
      EXPECT_EQ(get32(b, a + 72, false), 0xabcdef01u);
      EXPECT_EQ(get32(b, a + 76, false), 7u);
      EXPECT_EQ(b[a + 80], s.ach.win_zelvoach.addridx_zelvoswin);
      // The rest of the 88 bytes must be zero, not whatever the buffer held before.
      for (size_t i = 81; i < 88; i++) EXPECT_EQ(b[a + i], 0u) << i;
      EXPECT_EQ(s.c.ctx->mstat_zelvoctx->snt_acpt_msg_zelvomstat, 1u);
    }
  });
}

TEST(AcceptSend, AcceptToAPeerOfTheOtherOrder) {
  ZT_NETNS({}, [&] {
    // Peer and context are both set for the other order, and the window is told to transform; the
    // true given to each read below turns the field back.
    side s(true, true);
    ASSERT_EQ(s.setup(0, 1, 1), 1);
    zelvosndmapt(s.c.ctx, &s.paths, &s.ach.win_zelvoach, 5, ZELVO_APT_ACH, nullptr, 0);
    const std::vector<uint8_t> b = s.p.recv(1000);
    ASSERT_EQ(b.size(), kAdm + 168);
    EXPECT_EQ(get32(b, 0, true), ZELVO_ESTR);
    EXPECT_EQ(get32(b, kFhdr + 8, true), 168u);
    EXPECT_EQ(get16(b, kAdm + 4, true), ZELVOMADM_APTU);
    // The 8 is the part in front of the accept in this kind; 24 and 72 are the same offsets as in
    // the test above.
    EXPECT_EQ(get32(b, kBody + 8 + 24, true), 0x4711u);
    EXPECT_EQ(get32(b, kBody + 8 + 72, true), 0xabcdef01u);
    EXPECT_EQ(get32(b, kBody + 136, true), 60u);
  });
}

TEST(AcceptSend, AcknowledgementMessage) {
  ZT_NETNS({}, [&] {
    for (const uint32_t transform : {0u, 1u}) {
      side s;
      ASSERT_EQ(s.setup(1, 0, transform), 1);
      zelvomhdr mhdr;
      alignas(8) uint8_t room[272];
      // A filler that the message does not use, so that a write past its 88 bytes shows in the
      // byte checked behind them.
      std::memset(room, 0xee, sizeof room);
      auto *ack = reinterpret_cast<zelvomadm *>(room);
      zelvoseg seg;
      zelvo_initialize_ackseg(s.c.ctx, &s.ach.win_zelvoach, &mhdr, ack, &seg);
      std::vector<uint8_t> b(room, room + 88);
      // Says how to read the message: turned when the window transforms, as it stands otherwise.
      const bool sw = transform != 0;
      EXPECT_EQ(get32(b, 0, sw), ZELVO_ESTR);
      EXPECT_EQ(get16(b, 4, sw), ZELVOMADM_ACK);
      EXPECT_EQ(get32(b, 8, sw), s.p.admno);
      EXPECT_EQ(b[16 + 32], 1u);  // a memory-update window
      EXPECT_EQ(get16(b, 16 + 34, sw), 0u);
      EXPECT_EQ(get32(b, 16 + 36, sw), 0x4711u);
      EXPECT_EQ(room[88], 0xeeu) << "88 bytes and no more";
      EXPECT_EQ(seg.dlen_zelvoseg, 88u);
      // The segment points at the caller's buffer and not at a copy, so the buffer has to stay in
      // place for as long as the segment is used.
      EXPECT_EQ(seg.v_zelvoseg[2].ptr_zelvosegv, room);
      EXPECT_EQ(sw ? __builtin_bswap32(mhdr.estr_zelvomhdr) : mhdr.estr_zelvomhdr, ZELVO_ESTR);
    }
  });
}

TEST(AcceptSend, LookupOfARepeatedConnect) {
  ZT_NETNS({}, [&] {
    side s;
    ASSERT_EQ(s.setup(0, 1), 1);
    // The table belongs to the test and is lent to the context; every bucket has to be initialized
    // before an entry is linked or looked up.
    std::vector<szelvoq> tbl(ZELVO_ANHTBL_BUCKETS);
    for (szelvoq &q : tbl) szelvoq_init(&q);
    s.c.ctx->conn_zelvoctx.anhtbl_zelvoctx = tbl.data();
    s.ach.peeraggpid_zelvoach = s.body.aggpid_zelvomcon;
    // The bucket follows from the connecting side's number, 0x4711 modulo the table size. Linked
    // into another bucket, the handle would not be where a lookup by that number starts.
    szelvoq_push_tail(&tbl[0x4711 % ZELVO_ANHTBL_BUCKETS], &s.ach.anhlinks_zelvoach);
    const szelvoptid from{s.p.ip, s.p.port, 0};
    // Differs from the real sender in the port alone, so a miss shows that the port is compared
    // too.
    const szelvoptid stranger{s.p.ip, static_cast<uint16_t>(s.p.port + 1), 0};
    zelvomcon other = s.body;
    // A single changed bit in the request time makes it a new connect, though both numbers and the
    // sender are the same.
    other.crtime_zelvomcon[0] ^= 1;
    zelvomcon elsewhere = s.body;
    elsewhere.aggpid_zelvomcon.port_zelvoaggpid[0] = stranger.port_szelvoptid;
    void *const me = &s.ach;
    EXPECT_EQ(zelvolookupasno(s.c.ctx, 0, 0, nullptr, &s.body, nullptr, 0), me);
    EXPECT_EQ(zelvolookupasno(s.c.ctx, 0, 0, nullptr, &other, nullptr, 0), nullptr);
    EXPECT_EQ(zelvolookupasno(s.c.ctx, 0, 0, nullptr, &elsewhere, nullptr, 0), nullptr);
    EXPECT_EQ(s.c.lines("ZELVOLOOKUPASNO: received matching admno"), 2u) << "clear and redacted";
    // Without a body: no request time, sconno and admno alone, the sender's
    // address.
    EXPECT_EQ(zelvolookupasno(s.c.ctx, 0x4711, s.p.admno, nullptr, nullptr, &from, 0), me);
    // From here on one argument at a time departs from the lookup that matched, so each miss has a
    // single cause.
    EXPECT_EQ(zelvolookupasno(s.c.ctx, 0x4711, s.p.admno + 1, nullptr, nullptr, &from, 0), nullptr);
    EXPECT_EQ(zelvolookupasno(s.c.ctx, 0x4712, s.p.admno, nullptr, nullptr, &from, 0), nullptr);
    EXPECT_EQ(zelvolookupasno(s.c.ctx, 0x4711, s.p.admno, nullptr, nullptr, &from, 1), nullptr);
    // The table is declared after the context and so is destroyed before it; the pointer is taken
    // back so that the context's teardown does not meet a freed table.
    s.c.ctx->conn_zelvoctx.anhtbl_zelvoctx = nullptr;
  });
}

}  // namespace
