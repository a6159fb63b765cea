// Memory-update handles: memory-copy connects sent from a plain socket to
// the port of a region with an RPC in progress. A kind-29 connect gets a
// kind-31 accept with the region's key, a kind-1 connect a kind-12 one;
// the same connect twice makes one handle and two accepts; a connect for
// another region, one shorter than its kind, or one with numbers the window
// cannot take gets no answer and makes no handle; the connector's
// connection-invalid message closes the handle, which the next connect
// reuses.
#include "rpckit.h"
#include "mconkit.h"

#include <cstring>
#include <vector>

#include "core/ctx.h"
#include "core/copy_handles.h"

using namespace rpckit;
using namespace mconkit;

namespace {

const char kMsg[] = "rpc request";
zelvosegv g_msg{const_cast<char *>(kMsg), sizeof kMsg};

template <class T>
T at(const std::vector<uint8_t> &d, size_t off) {
  T v{};
  if (off + sizeof v <= d.size()) std::memcpy(&v, d.data() + off, sizeof v);
  return v;
}

size_t handles(zelvoctx *ctx) {
  auto *tbl = static_cast<szelvoq *>(ctx->rgn_zelvoctx.mupdhtbl_zelvoctx);
  size_t n = 0;
  for (unsigned b = 0; tbl != nullptr && b < ZELVO_MUPDHTBL_BUCKETS; b++)
    for (szelvoq *q = tbl[b].next_szelvoq; q != &tbl[b] && n < 1000; q = q->next_szelvoq) n++;
  return n;
}

// The accepts the socket got now.
std::vector<std::vector<uint8_t>> accepts(zt_udp_sock &s, int ms) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < 16; i++) {
    auto d = s.recv(i == 0 ? ms : 20);
    if (d.empty()) break;
    const uint16_t k = at<uint16_t>(d, kAdmOff + 4);
    if (k == ZELVOMADM_APT || k == ZELVOMADM_APTR) out.push_back(std::move(d));
  }
  return out;
}

struct RegionSide {
  Region w;
  Rqh r;
  zt_udp_sock conn{"127.0.0.1"};
  Link l;
  zelvobid wbid{};
  bool ok = false;
  RegionSide() {
    if (!l.ok || w.map(l.k) != 1) return;
    if (l.rpc(l.c, w, r, &g_msg, 512, 4096) != 1) return;
    wbid = record(r)->wbid_zelvorpc;
    ok = true;
  }
  void send(const std::vector<uint8_t> &d) {
    conn.send(d.data(), d.size(), wbid.aggpid_zelvobid.ip_zelvoaggpid[0],
              wbid.aggpid_zelvobid.port_zelvoaggpid[0]);
    l.pump(3);
  }
};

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
    RegionSide s;
    ASSERT_TRUE(s.ok);
    ConOpts o;
    o.rgnno = s.w->id_zelvorgn;
    s.send(connect_msg(s.l.k.ctx, s.conn, o));
    auto a = accepts(s.conn, 500);
    ASSERT_EQ(a.size(), 1u);
    const uint32_t aconno = at<uint32_t>(a[0], kBodyOff + 8 + 28);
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

}  // namespace
