// Memory-update handles: memory-copy connects sent from a plain socket to
// the port of a region with an RPC in progress. A kind-29 connect gets a
// kind-31 accept with the region's key, a kind-1 connect a kind-12 one;
// the same connect twice makes one handle and two accepts; a connect for
// another region, one shorter than its kind, or one with numbers the window
// cannot take gets no answer and makes no handle; the connector's
// connection-invalid message closes the handle, which the next connect
// reuses. Fragments sent again to a handle are counted in the handle and
// its region; a handle whose region left the slot table is reported. An
// update that is not the handle's in one field is refused.
#include "rpckit.h"
#include "flipkit.h"
#include "mupdhkit.h"

#include <cstring>
#include <vector>

#include "core/ctx.h"
#include "core/accept_handle.h"
#include "core/copy_handles.h"

using namespace rpckit;
using namespace mconkit;
using namespace mupdhkit;

namespace {

TEST(Mupdh, AConnectGetsTheAcceptOfItsKindAndARepeatTheSameHandle) {
  struct Case {
    uint16_t kind;
    uint16_t accept;
    size_t len;
  };
  for (const Case c : {Case{ZELVOMADM_CONR, ZELVOMADM_APTR, 16 + 136},
                       Case{ZELVOMADM_CON, ZELVOMADM_APT, 16 + 88}}) {
    SCOPED_TRACE(c.kind);
    ZT_NETNS({}, [&] {
      RegionSide s;
      ASSERT_TRUE(s.ok);
      ConOpts o;
      o.kind = c.kind;
      o.rgnno = s.w->id_zelvorgn;
      const auto con = connect_msg(s.l.k.ctx, s.conn, o);
      s.send(con);
      auto a = accepts(s.conn, 500);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].size(), kAdmOff + c.len);
      EXPECT_EQ(at<uint16_t>(a[0], kAdmOff + 4), c.accept);
      EXPECT_EQ(at<uint32_t>(a[0], kAdmOff + 8), kConnAdmno);
      const size_t apt = kBodyOff + (c.accept == ZELVOMADM_APTR ? 8 : 0);
      EXPECT_EQ(at<uint8_t>(a[0], apt + 16), 1);                        // RDMA flag
      EXPECT_EQ(at<uint32_t>(a[0], apt + 20), s.w->key_zelvorgn);       // the update key
      EXPECT_EQ(at<uint32_t>(a[0], apt + 24), o.sconno);
      const uint32_t aconno = at<uint32_t>(a[0], apt + 28);
      EXPECT_NE(aconno, 0u);
      EXPECT_EQ(at<uint32_t>(a[0], apt + 72), o.stamp);
      EXPECT_EQ(handles(s.l.k.ctx), 1u);
      // The same connect again: the same handle, a second accept.
      s.send(con);
      a = accepts(s.conn, 500);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(at<uint32_t>(a[0], apt + 28), aconno);
      EXPECT_EQ(handles(s.l.k.ctx), 1u);
      // A later connect of the same connector (another time stamp) is a new one.
      ConOpts o2 = o;
      o2.stamp = 556;
      s.send(connect_msg(s.l.k.ctx, s.conn, o2));
      a = accepts(s.conn, 500);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_NE(at<uint32_t>(a[0], apt + 28), aconno);
      EXPECT_EQ(handles(s.l.k.ctx), 2u);
    });
  }
}

TEST(Mupdh, ConnectsTheRegionCannotTakeGetNoAnswer) {
  struct Case {
    const char *what;
    ConOpts o;
    bool wrong_region;
  };
  std::vector<Case> cases;
  {
    Case k{"another region", {}, true};
    cases.push_back(k);
    Case s29{"kind 29 shorter than 272", {}, false};
    s29.o.trim = 48;
    cases.push_back(s29);
    Case s1{"kind 1 shorter than 224", {}, false};
    s1.o.kind = ZELVOMADM_CON;
    s1.o.trim = 4;
    cases.push_back(s1);
    Case cr{"window shift too large", {}, false};
    cr.o.creno = 15;
    cases.push_back(cr);
  }
  ZT_NETNS({}, [&] {
    RegionSide s;
    ASSERT_TRUE(s.ok);
    for (auto &k : cases) {
      SCOPED_TRACE(k.what);
      k.o.rgnno = static_cast<uint16_t>(s.w->id_zelvorgn + (k.wrong_region ? 1 : 0));
      s.send(connect_msg(s.l.k.ctx, s.conn, k.o));
      EXPECT_TRUE(accepts(s.conn, 200).empty());
      EXPECT_EQ(handles(s.l.k.ctx), 0u);
    }
    // The region still answers a good connect.
    ConOpts o;
    o.rgnno = s.w->id_zelvorgn;
    s.send(connect_msg(s.l.k.ctx, s.conn, o));
    EXPECT_EQ(accepts(s.conn, 500).size(), 1u);
  });
}

TEST(Mupdh, TheConnectorsConnectionInvalidClosesTheHandle) {
  ZT_NETNS({}, [&] {
    Accepted s;
    ASSERT_NE(s.aconno, 0u);
    const ConOpts &o = s.o;
    const uint32_t aconno = s.aconno;
    ASSERT_EQ(handles(s.l.k.ctx), 1u);
    // Kind 3 for a memory-copy connection, from another sender's socket:
    // ignored; from the connector: the handle closes.
    zelvomcni b{};
    b.flag_zelvomcni = 1;
    b.sconno_zelvomcni = o.sconno;
    b.aconno_zelvomcni = aconno;
    b.admno_zelvomcni = kConnAdmno;
    auto cni = connect_msg(s.l.k.ctx, s.conn, o);
    cni.resize(kBodyOff + sizeof b);
    zelvofhdr f{};
    std::memcpy(&f, cni.data() + 76, sizeof f);
    f.flen_zelvofhdr = f.ulen_zelvofhdr = 16 + sizeof b;
    std::memcpy(cni.data() + 76, &f, sizeof f);
    cni[kAdmOff + 4] = ZELVOMADM_CNI;
    cni[kAdmOff + 5] = 0;
    std::memcpy(cni.data() + kBodyOff, &b, sizeof b);
    zt_udp_sock other("127.0.0.1");
    const uint32_t aip = s.l.k.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.ip_zelvoaggpid[0];
    const uint16_t aport = s.l.k.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid.port_zelvoaggpid[0];
    other.send(cni.data(), cni.size(), aip, aport);
    s.l.pump(3);
    EXPECT_EQ(handles(s.l.k.ctx), 1u);
    s.conn.send(cni.data(), cni.size(), aip, aport);
    s.l.pump(3);
    EXPECT_EQ(handles(s.l.k.ctx), 0u);
    EXPECT_TRUE(s.w->mflags_zelvorgn & ZELVO_RGNM_MUPDHCLOSED);
    // The next connect takes the closed handle again.
    const uint32_t alloc = s.l.k.ctx->rgn_zelvoctx.mupdh_alloc_zelvoctx;
    ConOpts o2 = o;
    o2.sconno = 0x4200;
    s.send(connect_msg(s.l.k.ctx, s.conn, o2));
    EXPECT_EQ(accepts(s.conn, 500).size(), 1u);
    EXPECT_EQ(handles(s.l.k.ctx), 1u);
    EXPECT_EQ(s.l.k.ctx->rgn_zelvoctx.mupdh_alloc_zelvoctx, alloc);
  });
}

TEST(Mupdh, FragmentsSentAgainAreCountedAndAGoneRegionIsReportedOnceAsAnError) {
  ZT_NETNS({}, [&] {
    Accepted s;
    ASSERT_NE(s.aconno, 0u);
    const ConOpts &o = s.o;
    const uint32_t aconno = s.aconno;
    zelvomupdh *m = first_handle(s.l.k.ctx);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->win_zelvomupdh.aconno_zelvoswin, aconno);
    const uint64_t &rgnrx = s.w->rpcd_zelvorgn.rexmit_zelvorgnrpcd;
    const char *kCounted = "zelvo_recv_next_frag: udp rexmit [RETRANSMIT] mupdh ";
    const char *kBad = "zelvo_recv_next_frag: udp rexmit [BAD_RGN] mupdh ";
    s.l.k.trace(3, ZELVO_TRC_MUPD);
    // Fragments that are not the handle's retransmissions move nothing.
    struct Stray {
      const char *what;
      bool retry;
      size_t off;        // header field changed, 0 none
      uint32_t value;
    };
    const uint16_t seq = 32763;
    for (const Stray &c : {Stray{"first transmission", false, 0, 0},
                           Stray{"another connection", true, 28, o.sconno + 1},
                           Stray{"another connector", true, 24, kConnAdmno + 1},
                           Stray{"another key", true, 32, 0x5a5a},
                           Stray{"high key word set", true, 48, 1},
                           Stray{"unknown accept number", true, 40, aconno + 101}}) {
      SCOPED_TRACE(c.what);
      auto d = reply_frag(s, o, aconno, seq, 0, 12, c.retry);
      if (c.off != 0) std::memcpy(d.data() + c.off, &c.value, sizeof c.value);
      s.send(d);
      EXPECT_EQ(rgnrx, 0u);
      EXPECT_EQ(m->rexmit_cnt_zelvomupdh, 0u);
      EXPECT_EQ(s.l.k.lines(kCounted) + s.l.k.lines(kBad), 0u);
    }
    // Sent again, twice: counted each time, with its time.
    s.l.k.advance(5);
    s.send(reply_frag(s, o, aconno, seq, 0, 12, true));
    EXPECT_EQ(rgnrx, 1u);
    EXPECT_EQ(m->rexmit_cnt_zelvomupdh, 1u);
    EXPECT_EQ(m->rexmit_ts_zelvomupdh, s.l.k.ctx->xfer_zelvoctx.now_zelvoctx);
    EXPECT_EQ(s.l.k.lines(kCounted), 1u);
    s.send(reply_frag(s, o, aconno, seq, 0, 12, true));
    EXPECT_EQ(rgnrx, 2u);
    EXPECT_EQ(m->rexmit_cnt_zelvomupdh, 2u);
    EXPECT_EQ(s.l.k.lines(kCounted), 2u);
    // The handle's region is not the one the slot table holds at its index
    // any more: reported, not counted; in the error category only the first
    // time.
    Region gone;
    gone->idx_zelvorgn = s.w->idx_zelvorgn;
    gone->id_zelvorgn = s.w->id_zelvorgn;
    zelvorgn *const own = m->rgn_zelvomupdh;
    m->rgn_zelvomupdh = gone.get();
    s.l.k.trace(3, ZELVO_TRC_ERR);
    s.send(reply_frag(s, o, aconno, seq, 0, 12, true));
    s.send(reply_frag(s, o, aconno, seq, 0, 12, true));
    EXPECT_EQ(s.l.k.lines(kBad), 1u);
    s.l.k.trace(3, ZELVO_TRC_MUPD);
    s.send(reply_frag(s, o, aconno, seq, 0, 12, true));
    EXPECT_EQ(s.l.k.lines(kBad), 2u);
    EXPECT_EQ(rgnrx, 2u);
    EXPECT_EQ(gone->rpcd_zelvorgn.rexmit_zelvorgnrpcd, 0u);
    EXPECT_EQ(m->rexmit_cnt_zelvomupdh, 2u);
    EXPECT_TRUE(m->flags_zelvomupdh & ZELVOMUPDH_BADRGN);
    m->rgn_zelvomupdh = own;
    // Its region back in place: counted again.
    s.send(reply_frag(s, o, aconno, seq, 0, 12, true));
    EXPECT_EQ(rgnrx, 3u);
    EXPECT_EQ(s.l.k.lines(kCounted), 3u);
  });
}

// An update through a handle is the handle's only when it is open and its
// connector, connection, region number and key (without a high word) are
// the header's, and the update lands in the handle's own region. Each field
// off alone is refused "mupdh mismatch", the reply's request staying armed
// and the window where it was; the handle's own update lands after.
TEST(Mupdh, AnUpdateThatIsNotTheHandlesIsRefusedForEachField) {
  ZT_NETNS({}, [&] {
    Accepted s;
    ASSERT_NE(s.aconno, 0u);
    zelvomupdh *m = first_handle(s.l.k.ctx);
    ASSERT_NE(m, nullptr);
    Region other;
    other->idx_zelvorgn = s.w->idx_zelvorgn;
    other->id_zelvorgn = s.w->id_zelvorgn;
    other->key_zelvorgn = s.w->key_zelvorgn;
    const char *kRefused = "discarding MUPD [mupdh mismatch]";
    s.l.k.trace(2, ZELVO_TRC_ERR);
    struct Case {
      const char *what;
      size_t off;         // header field changed, 0 none
      uint32_t value;
      void (*handle)(zelvomupdh *m, zelvorgn *other);   // handle field changed, or null
    };
    const uint16_t seq = 32763;
    constexpr uint32_t kLen = 12;
    const Case cases[] = {
        {"another connector", 24, kConnAdmno + 1, nullptr},
        {"another connection", 28, s.o.sconno + 1, nullptr},
        {"high key word set", 48, 1, nullptr},
        {"handle keeps another key", 0, 0, [](zelvomupdh *h, zelvorgn *) { h->key_zelvomupdh ^= 0x10; }},
        {"handle of another region number", 0, 0,
         [](zelvomupdh *h, zelvorgn *) { h->rgnno_zelvomupdh++; }},
        {"handle of another region", 0, 0,
         [](zelvomupdh *h, zelvorgn *o) { h->rgn_zelvomupdh = o; }},
        {"handle not open", 0, 0,
         [](zelvomupdh *h, zelvorgn *) { h->win_zelvomupdh.state_zelvoswin = AZELVOCON_CLOSEWAIT; }},
    };
    const uint32_t key = m->key_zelvomupdh;
    const uint16_t rgnno = m->rgnno_zelvomupdh;
    zelvorgn *const rgn = m->rgn_zelvomupdh;
    const uint32_t state = m->win_zelvomupdh.state_zelvoswin;
    size_t refused = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      auto d = reply_frag(s, s.o, s.aconno, seq, 0, kLen, false);
      if (c.off != 0) std::memcpy(d.data() + c.off, &c.value, sizeof c.value);
      if (c.handle != nullptr) c.handle(m, other.get());
      s.send(d);
      m->key_zelvomupdh = key;
      m->rgnno_zelvomupdh = rgnno;
      m->rgn_zelvomupdh = rgn;
      m->win_zelvomupdh.state_zelvoswin = state;
      EXPECT_EQ(s.l.k.lines(kRefused), ++refused);
      EXPECT_EQ(m->win_zelvomupdh.seqnxt_zelvoswin, seq);
      EXPECT_EQ(s.r->rqs_zelvorqh.zelvorqsstatus, uint32_t{ZELVO_INPROGRESS});
      EXPECT_EQ(s.r->mupstate_zelvorqh, ZELVO_MUPD_PENDING);
    }
    // The handle's own update: the reply lands and the RPC completes.
    s.send(reply_frag(s, s.o, s.aconno, seq, 0, kLen, false));
    EXPECT_EQ(s.l.k.lines(kRefused), refused);
    EXPECT_EQ(s.r->rqs_zelvorqh.zelvorqsstatus, uint32_t{ZELVO_SUCC});
    EXPECT_EQ(s.r->rqs_zelvorqh.len_zelvorqs, kLen);
    for (uint32_t i = 0; i < kLen; i++) EXPECT_EQ(s.w.at(512)[i], reply_pat(i)) << i;
  });
}

// In all-addresses mode an accept for a connector that names no port of
// its own (its connect came from another address than the one its port id
// has) names the context's only region port; with three region ports it
// names the admin port, and the region state is dumped once.
TEST(Mupdh, AllAddressesModeNamesTheOnlyRegionPortElseTheAdminPort) {
  struct Case {
    uint32_t param;   // region-port parameter: min and max ports
    uint32_t nports;
  };
  for (const Case c : {Case{0x0101, 1}, Case{0x0303, 3}}) {
    SCOPED_TRACE(c.nports);
    ZT_NETNS({}, [&] {
      RegionSide s(c.param);
      ASSERT_TRUE(s.ok);
      zelvoctx *ctx = s.l.k.ctx;
      const zelvorgnstate &rs = ctx->rgn_zelvoctx.rgnst_zelvoctx;
      ASSERT_EQ(rs.nports_zelvorgnstate, c.nports);
      ctx->iflags_zelvoctx |= ZELVO_IFLG_ALLIPS;
      zt_udp_sock from("127.0.0.2");
      const char *kDump = "zelvosndapt:rdma: 3 region ports in all-addresses mode";
      for (uint32_t i = 0; i < 2; i++) {
        ConOpts o;
        o.rgnno = s.w->id_zelvorgn;
        o.sconno = 0x4100 + i;
        const auto con = connect_msg(ctx, s.conn, o);
        from.send(con.data(), con.size(), s.wbid.aggpid_zelvobid.ip_zelvoaggpid[0],
                  s.wbid.aggpid_zelvobid.port_zelvoaggpid[0]);
        s.l.pump(3);
        const auto a = accepts(s.conn, 500);
        ASSERT_EQ(a.size(), 1u);
        const zelvoaggpid &want = c.nports == 1
                                      ? rs.rgnpts_zelvorgnstate[0]->aggpid_zelvorgnport
                                      : ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
        ASSERT_GE(a[0].size(), kBodyOff + 8 + 32 + sizeof want);
        EXPECT_EQ(std::memcmp(a[0].data() + kBodyOff + 8 + 32, &want, sizeof want), 0);
        EXPECT_EQ(s.l.k.lines(kDump), c.nports == 3 ? 1u : 0u);
      }
    });
  }
}

// A connector of the other byte order: its connect is read in its order,
// the accept goes back in it, and its fragments sent again are counted in
// the handle and the region like any other's.
TEST(Mupdh, AConnectorOfTheOtherByteOrderIsAnsweredInItsOrder) {
  ZT_NETNS({}, [&] {
    RegionSide s(0, true);
    ASSERT_TRUE(s.ok);
    ConOpts o;
    o.rgnno = s.w->id_zelvorgn;
    auto con = connect_msg(s.l.k.ctx, s.conn, o);
    flipkit::flip(con, 1);
    s.send(con);
    std::vector<uint8_t> acc;
    for (int i = 0; i < 8 && acc.empty(); i++) {
      auto d = s.conn.recv(i == 0 ? 500 : 50);
      if (d.empty()) break;
      EXPECT_EQ(at<uint32_t>(d, 0), ZELVO_ESTR_SWAPPED);
      flipkit::flip(d, 0);
      if (at<uint16_t>(d, kAdmOff + 4) == ZELVOMADM_APTR) acc = std::move(d);
    }
    ASSERT_FALSE(acc.empty());
    EXPECT_EQ(at<uint32_t>(acc, kAdmOff + 8), kConnAdmno);
    const size_t apt = kBodyOff + 8;
    EXPECT_EQ(at<uint32_t>(acc, apt + 20), s.w->key_zelvorgn);
    EXPECT_EQ(at<uint32_t>(acc, apt + 24), o.sconno);
    const uint32_t aconno = at<uint32_t>(acc, apt + 28);
    ASSERT_NE(aconno, 0u);
    EXPECT_EQ(at<uint32_t>(acc, apt + 72), o.stamp);
    EXPECT_EQ(handles(s.l.k.ctx), 1u);
    auto upd = reply_frag(s, o, aconno, 32763, 0, 12, true);
    flipkit::flip(upd, 1);
    s.send(upd);
    EXPECT_EQ(s.w->rpcd_zelvorgn.rexmit_zelvorgnrpcd, 1u);
    ASSERT_NE(first_handle(s.l.k.ctx), nullptr);
    EXPECT_EQ(first_handle(s.l.k.ctx)->rexmit_cnt_zelvomupdh, 1u);
  });
}

}  // namespace
