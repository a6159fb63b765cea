// Ping destinations and single pings: the connect sets up destination 1
// and the accept destination 2 of an RPC connection (a plain connection
// keeps none); a ping of each kind, after its adjustments, reaches the
// scripted peer byte for byte from the port of its selection, in the
// peer's byte order; a selection without a port records an event and
// sends nothing.
#include "pingkit.h"

#include <arpa/inet.h>

#include "core/wire_conv.h"
#include "core/region_hooks.h"

using namespace pingkit;

namespace {

// The slots step by two paths: destination 1 has paths 1 and 3 (bits 0x2 and 0x8), destination 2
// has paths 2 and 4. The mask instead takes two adjacent bits per destination, 0xc for 1 and 0x30
// for 2, so it is not the union of the path bits. The slot count is not compared here, because a
// repeated set-up keeps it; callers check it themselves.
void expect_slots(const zelvorpcdest &d, uint32_t i) {
  EXPECT_EQ(d.index_zelvorpcdest, i);
  EXPECT_EQ(d.pmask_zelvorpcdest, (1u << (2 * i)) | (1u << (2 * i + 1)));
  for (uint32_t k = 0; k < 2; ++k) {
    const zelvorpcdslot &s = d.slot_zelvorpcdest[k];
    EXPECT_EQ(s.sel_zelvorpcdslot, k);
    EXPECT_EQ(s.pathno_zelvorpcdslot, i + 2 * k);
    EXPECT_EQ(s.pathbit_zelvorpcdslot, 1u << (i + 2 * k));
    EXPECT_EQ(s.ts_zelvorpcdslot, 0u);
    EXPECT_EQ(s.rvals_zelvorpcdslot, 0u);
  }
}

}  // namespace

TEST(RpcDests, ConnectAndAcceptSetUpDestinationsOneAndTwo) {
  ZT_NETNS({}, [&] {
    // A plain connection's handles, declared before the context: its
    // deletion walks them.
    Cnh c2;
    Rqh r2;
    Side s;
    ASSERT_TRUE(s.ok);
    const Peer &peer = s.l.peer;
    for (int i : {1, 2}) {
      SCOPED_TRACE(i);
      const zelvorpcdest &d = s.dest(i);
      EXPECT_EQ(d.active_zelvorpcdest, 1);
      EXPECT_EQ(d.ip_zelvorpcdest, peer.ip);
      EXPECT_EQ(d.port_zelvorpcdest, peer.port);
      EXPECT_EQ(d.mask_zelvorpcdest, 8);
      EXPECT_EQ(d.admno_zelvorpcdest, kPeerAdmno);
      expect_slots(d, i);
    }
    // Destination 0 belongs to neither the connect nor the accept, so it stays inactive without an
    // address, yet its slots are already numbered like the others.
    EXPECT_EQ(s.dest(0).active_zelvorpcdest, 0);
    EXPECT_EQ(s.dest(0).ip_zelvorpcdest, 0u);
    expect_slots(s.dest(0), 0);
    // The connect's set-up comes first, the accept's last; the table stamp
    // is the accept's.
    EXPECT_LT(s.dest(1).tstamp_zelvorpcdest, s.dest(2).tstamp_zelvorpcdest);
    EXPECT_EQ(s.p().tstamp_zelvocnhrpcd, s.dest(2).tstamp_zelvorpcdest);
    // The diagnostic counter holds the last stamp handed out, which is why the next set-up below
    // is expected to get exactly one more.
    EXPECT_EQ(s.l.diag().png_zelvorpcdiag, s.dest(2).tstamp_zelvorpcdest);

    // A set-up again keeps the counts, clears the stamps and results.
    zelvorpcdest &d2 = s.dest(2);
    // Non-zero values in all three fields let the set-up show which it keeps and which it clears.
    d2.slot_zelvorpcdest[1].cnt_zelvorpcdslot = 9;
    d2.slot_zelvorpcdest[1].ts_zelvorpcdslot = 5;
    d2.slot_zelvorpcdest[1].rvals_zelvorpcdslot = 2;
    zelvoaggpid a{};
    // Two addresses are offered, but the destination holds one: the first entry's address, port
    // and mask are the ones expected below.
    a.ptcnt_zelvoaggpid = 2;
    a.ip_zelvoaggpid[0] = inet_addr("127.0.0.9");
    a.ip_zelvoaggpid[1] = inet_addr("127.0.0.10");
    a.port_zelvoaggpid[0] = htons(999);
    a.mask_zelvoaggpid[0] = 24;
    const uint64_t png = s.l.diag().png_zelvorpcdiag;
    zelvorpc_cnh_ipt_setup_dest(s.ctx(), s.l.c.h, 2, &a, 0x4444);
    EXPECT_EQ(d2.ip_zelvorpcdest, inet_addr("127.0.0.9"));
    EXPECT_EQ(d2.port_zelvorpcdest, htons(999));
    EXPECT_EQ(d2.mask_zelvorpcdest, 24);
    EXPECT_EQ(d2.admno_zelvorpcdest, 0x4444u);
    EXPECT_EQ(d2.slot_zelvorpcdest[1].cnt_zelvorpcdslot, 9u);
    d2.slot_zelvorpcdest[1].cnt_zelvorpcdslot = 0;
    expect_slots(d2, 2);
    EXPECT_EQ(d2.tstamp_zelvorpcdest, png + 1);
    EXPECT_EQ(s.p().tstamp_zelvocnhrpcd, png + 1);
    // An index beyond the table sets nothing up.
    zelvorpc_cnh_ipt_setup_dest(s.ctx(), s.l.c.h, 3, &a, 1);
    // An unmoved counter shows that the rejected index, the first after 0 to 2, did not even use
    // up a stamp.
    EXPECT_EQ(s.l.diag().png_zelvorpcdiag, png + 1);

    // A plain connection keeps no destinations.
    const zelvoid plain = s.l.peer.portid(s.ctx(), kPeerPid, kPeerAdmno, false);
    ASSERT_FALSE(cnclkit::connect_e2e(s.l.k, c2, r2, s.l.peer, plain, 0, 0xa2).empty());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c2->rpcd_zelvocnh.dest_zelvocnhrpcd[i].active_zelvorpcdest, 0);
    EXPECT_EQ(c2->rpcd_zelvocnh.tstamp_zelvocnhrpcd, 0u);
    EXPECT_EQ(s.l.diag().png_zelvorpcdiag, png + 1);
  });
}

TEST(RpcDests, EachKindReachesThePeerByteForByte) {
  struct Case {
    const char *what;
    uint32_t kind, dis, ena;
    bool swapped;
    size_t len;        // datagram bytes
    uint16_t admkind;  // 0: no admin message
  };
  // The dis bits lower a kind in steps: 0x4000000 turns 4 into 2 and 0x2000000 turns 2 into 1, so
  // with both (0x6000000) kind 4 ends as the 16-byte marker. Kind 3 passes both bits unchanged,
  // while ena 0x10000 empties it. A kind outside the known ones goes out empty as well.
  const Case cases[] = {
      {"empty", 0, 0, 0, false, 0, 0},
      {"marker", 1, 0, 0, false, 16, 0},
      {"kind 10", 2, 0, 0, false, kHdrs + 20, ZELVOMADM_ACNC},
      {"kind 2", 3, 0, 0, false, kHdrs + 28, ZELVOMADM_CNC},
      {"kind 11", 4, 0, 0, false, kHdrs + 88, ZELVOMADM_ACK},
      {"kind 11 swapped", 4, 0, 0, true, kHdrs + 88, ZELVOMADM_ACK},
      {"kind 10 swapped", 2, 0, 0, true, kHdrs + 20, ZELVOMADM_ACNC},
      {"4 becomes 2", 4, 0x4000000, 0, false, kHdrs + 20, ZELVOMADM_ACNC},
      {"4 becomes 2 becomes 1", 4, 0x6000000, 0, false, 16, 0},
      {"2 becomes 1", 2, 0x2000000, 0, false, 16, 0},
      {"3 stays", 3, 0x6000000, 0, false, kHdrs + 28, ZELVOMADM_CNC},
      {"all empty", 3, 0, 0x10000, false, 0, 0},
      {"unknown kind", 7, 0, 0, false, 0, 0},
  };
  ZT_NETNS({}, [&] {
    Side s;
    ASSERT_TRUE(s.ok);
    zelvorpcdest &d = s.dest(1);
    const szelvot *apt = s.apt();
    ASSERT_NE(apt, nullptr);
    // Raised before each ping, so the first case uses 1001 and a stamp left in the slot by an
    // earlier case can't pass for the new one.
    uint64_t stamp = 1000;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Takes what is already waiting at the peer, so that the single datagram expected below is
      // this case's own.
      received(s.l.peer, 0);
      s.l.diag().dis_zelvorpcdiag = c.dis;
      s.l.diag().ena_zelvorpcdiag = c.ena;
      s.l.c.win().transform_side_zelvoswin = c.swapped ? 1 : 0;
      const uint64_t cnt = d.slot_zelvorpcdest[0].cnt_zelvorpcdslot;
      const uint64_t succ = s.l.diag().succpng_zelvorpcdiag;
      zelvooserr e{};
      // A stale code shows that a successful ping resets the caller's error record and doesn't
      // merely leave it alone.
      e.code_zelvooserr = 77;
      ++stamp;
      EXPECT_EQ(zelvorpc_cnh_ipt_ping1(&e, s.ctx(), s.l.c.h, &d, 0, stamp, c.kind), 1);
      EXPECT_EQ(e.code_zelvooserr, 0u);
      EXPECT_EQ(d.slot_zelvorpcdest[0].ts_zelvorpcdslot, stamp);
      EXPECT_EQ(d.slot_zelvorpcdest[0].cnt_zelvorpcdslot, cnt + 1);
      EXPECT_EQ(d.slot_zelvorpcdest[0].rvals_zelvorpcdslot, 0x2);
      EXPECT_EQ(s.l.diag().succpng_zelvorpcdiag, succ + 1);
      const std::vector<Dgram> got = received(s.l.peer);
      // An empty ping still counts as one datagram, of zero bytes; it is not the same as sending
      // nothing.
      ASSERT_EQ(got.size(), 1u);
      const std::vector<uint8_t> &b = got[0].b;
      EXPECT_EQ(got[0].from, apt->port_szelvot);
      ASSERT_EQ(b.size(), c.len);
      if (c.len == 16) {
        const std::vector<uint8_t> mark = {4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(b, mark);
      }
      // Empty and marker pings carry no headers, and the copies below would read past their end.
      if (c.admkind == 0) continue;
      // The headers, brought back to this host's order when swapped.
      std::vector<uint8_t> h = b;
      // The two byte-order marks are read from the untouched datagram, since the conversions
      // rewrite the copy in place. Message header, fragment header and admin message are each
      // converted on their own.
      if (c.swapped) {
        EXPECT_EQ(cnclkit::field<uint32_t>(b, 0), ZELVO_ESTR_SWAPPED);
        EXPECT_EQ(cnclkit::field<uint32_t>(b, kHdrs), ZELVO_ESTR_SWAPPED);
        meblordan_convert_zelvomhdr(h.data(), 0);
        meblordan_convert_zelvofhdr(h.data() + 76, 0);
        meblordan_convert_zelvomadm(h.data() + kHdrs, 0);
      }
      zelvomhdr m{};
      std::memcpy(&m, h.data(), sizeof m);
      EXPECT_EQ(m.estr_zelvomhdr, ZELVO_ESTR);
      EXPECT_EQ(m.magic_zelvomhdr, ZELVO_MHDR_MAGIC);
      EXPECT_EQ(m.admno_zelvomhdr, s.ctx()->admno_zelvoctx);
      EXPECT_EQ(m.pid_zelvomhdr, zelvo_ospid(s.ctx()));
      zelvofhdr f{};
      // The whole structure is compared, so every field other than type and length must be zero on
      // the wire. The length leaves out the headers: 88 for a datagram of kHdrs + 88.
      f.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
      f.flen_zelvofhdr = static_cast<uint32_t>(c.len - kHdrs);
      EXPECT_EQ(std::memcmp(h.data() + 76, &f, sizeof f), 0);
      zelvomadm_hdr a{};
      a.estr_zelvomadm = ZELVO_ESTR;
      a.kind_zelvomadm = c.admkind;
      // The admin message names the peer's number, whereas the message header checked above
      // carries the sending context's own.
      a.admno_zelvomadm = kPeerAdmno;
      EXPECT_EQ(std::memcmp(h.data() + kHdrs, &a, sizeof a), 0);
      // The first 16 bytes of the admin message were compared above; the rest must be zero, 4
      // bytes for a 20-byte message and 72 for an 88-byte one.
      for (size_t i = kHdrs + 16; i < h.size(); ++i) ASSERT_EQ(h[i], 0) << i;
    }
    s.l.c.win().transform_side_zelvoswin = 0;
  });
}

TEST(RpcDests, SelectionsWithoutAPortRecordAnEventAndSendNothing) {
  ZT_NETNS({}, [&] {
    Side s;
    ASSERT_TRUE(s.ok);
    received(s.l.peer, 0);
    // Selection 1 leaves from a region port, so the cases below hold only while no region has been
    // mapped.
    ASSERT_EQ(s.ctx()->rgn_zelvoctx.rgnst_zelvoctx.nports_zelvorgnstate, 0u);
    struct Case {
      int dest;
      uint32_t sel;
      uint64_t event;
    };
    // Selections 1 and 2 of an active destination each set their own event bit. Destination 0 was
    // never set up, so even selection 0, which has a port, sends nothing there, and no event is
    // recorded.
    for (const Case c : {Case{1, 1, uint64_t{1} << 29}, Case{1, 2, uint64_t{1} << 28},
                         Case{0, 0, 0}}) {
      SCOPED_TRACE(c.sel);
      s.l.c->events_zelvocnh = 0;
      zelvooserr e{};
      const uint64_t succ = s.l.diag().succpng_zelvorpcdiag;
      // The call returns 1 although nothing is sent; a caller can tell only from the event bits
      // and the success count that does not move.
      EXPECT_EQ(zelvorpc_cnh_ipt_ping1(&e, s.ctx(), s.l.c.h, &s.dest(c.dest), c.sel, 5, 2), 1);
      EXPECT_EQ(s.l.c->events_zelvocnh, c.event);
      EXPECT_EQ(s.l.diag().succpng_zelvorpcdiag, succ);
      EXPECT_TRUE(received(s.l.peer, 100).empty());
    }
    // With a region mapped, selection 1 leaves from the first shared
    // region port.
    ASSERT_EQ(s.w.map(s.l.k), 1);
    // Looked up after the mapping, because there was no region port before it. The port must
    // differ from the admin one, or the sender check below would not show which of them was used.
    const szelvot *rpt = s.rpt();
    ASSERT_NE(rpt, nullptr);
    EXPECT_NE(rpt->port_szelvot, s.apt()->port_szelvot);
    zelvooserr e{};
    EXPECT_EQ(zelvorpc_cnh_ipt_ping1(&e, s.ctx(), s.l.c.h, &s.dest(1), 1, 6, 3), 1);
    const std::vector<Dgram> got = received(s.l.peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, rpt->port_szelvot);
    EXPECT_EQ(got[0].b.size(), kHdrs + 28);
    // The selection also picks the slot that is stamped: slot 1 here, where the pings of selection
    // 0 stamped slot 0.
    EXPECT_EQ(s.dest(1).slot_zelvorpcdest[1].ts_zelvorpcdslot, 6u);
  });
}
