// A real path cut: two masters in two network namespaces joined by two
// veth pairs (two /20 networks of loopback-range addresses that leave
// through the veths), each watching the other, clocks stepped by the test.
// One link cut: the own station of that interface down at the next check,
// the remote station down after the lifetime and not before, the entry
// still watched; the link back: both up again; both cut: the entry lost.
// The cut link's ends know each other through permanent neighbour
// entries, and the peer's end is running before the rounds after the link
// comes back: the rounds step virtual clocks within milliseconds, and a
// datagram lost to address resolution or to an end not yet running would
// wait for the kernel's retries in real time.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "core/request_rec.h"
#include "monkit.h"

using namespace monkit;

namespace {

zt_netns_opts ns() {
  zt_netns_opts o;
  for (const auto &[a, b, ip] : {std::tuple{"a0", "b0", "127.77.0.2"}, {"a1", "b1", "127.77.16.2"}}) {
    zt_veth v;
    v.name = a;
    v.peer = b;
    v.ip = ip;
    v.prefix = 20;
    o.veths.push_back(v);
  }
  return o;
}

bool put_mac(int fd, const uint8_t (&mac)[6]) { return write(fd, mac, sizeof mac) == sizeof mac; }
bool get_mac(int fd, uint8_t (&mac)[6]) { return zt_read_full(fd, mac, sizeof mac, 10000); }

uint16_t station(Master &m, const char *ip) {
  return ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), m.id(inet_addr(ip)))->status_zelvomcbe;
}

// The far side: hands over its port id and the hardware address of its
// first link, watches the near side, and runs a round on each 'r'; 'u':
// the first link is back, 'q': the end.
int far_side(int out, int in) {
  MasterOpts o;
  o.ips = {"127.77.0.3", "127.77.16.3"};
  Master m(o);
  if (!m.made) return 10;
  uint8_t mac[6], amac[6];
  if (zt_if_hwaddr("b0", mac) != 0) return 15;
  if (!put_id(out, m.ctx->conn_zelvoctx.ptid_zelvoctx) || !put_mac(out, mac)) return 11;
  zelvoid peer{};
  if (!get_id(in, &peer) || !get_mac(in, amac)) return 12;
  if (zt_neigh_set("b0", "127.77.0.2", amac) != 0 || m.add(peer, 2) != 1) return 12;
  for (char c; (c = get(in)) != 0;) {
    if (c == 'q') return 0;
    if (c == 'u') {
      // The link is back: this end running before the next round.
      if (zt_if_wait_running("b0", true) != 0) return 16;
      if (!put(out, 'k')) return 13;
      continue;
    }
    step(m);
    if (!put(out, 'k')) return 13;
  }
  return 14;
}

// The near side meets the far side: port ids and hardware addresses
// exchanged, the far end of the first link known, the far side watched
// (cookie 0x77). bmac receives the far end's hardware address. False when
// the near side was not made.
bool meet(Master &m, int out, int in, uint8_t (&bmac)[6]) {
  EXPECT_TRUE(m.made) << m.err.oi_zelvooserr;
  if (!m.made) return false;
  zelvoid peer{};
  uint8_t mac[6];
  EXPECT_EQ(zt_if_hwaddr("a0", mac), 0);
  EXPECT_TRUE(get_id(in, &peer));
  EXPECT_TRUE(get_mac(in, bmac));
  EXPECT_EQ(zt_neigh_set("a0", "127.77.0.3", bmac), 0);
  EXPECT_TRUE(put_id(out, m.ctx->conn_zelvoctx.ptid_zelvoctx));
  EXPECT_TRUE(put_mac(out, mac));
  EXPECT_EQ(m.add(peer, 0x77), 1);
  return true;
}

TEST(PathCut, OneLinkThenBoth) {
  ZT_NETNS(ns(), [] {
    const zt_pair_result r = zt_run_pair_netns(
        {{"b0", "127.77.0.3", 20}, {"b1", "127.77.16.3", 20}}, {"a0", "a1"},
        far_side,
        [](int out, int in) -> int {
          Master m({.ips = {"127.77.0.2", "127.77.16.2"}});
          uint8_t bmac[6];
          if (!meet(m, out, in, bmac)) return 1;
          auto round = [&] {
            EXPECT_TRUE(put(out, 'r'));
            step(m);
            EXPECT_EQ(get(in), 'k');
            step(m);
          };
          for (int i = 0; i < 4; ++i) round();
          EXPECT_EQ(station(m, "127.77.0.3"), ZELVO_STATUS_UP);
          EXPECT_EQ(station(m, "127.77.16.3"), ZELVO_STATUS_UP);

          // One link cut.
          EXPECT_EQ(zt_if_set_up("a0", false), 0);
          const uint64_t cut = m.ctx->xfer_zelvoctx.now_zelvoctx;
          uint64_t down_at = 0;
          for (int i = 0; i < 8 && down_at == 0; ++i) {
            round();
            EXPECT_EQ(m.lines("reporting new status DOWN for ip address 127.77.0.2"), 1u);
            if (station(m, "127.77.0.3") == ZELVO_STATUS_DOWN)
              down_at = m.ctx->xfer_zelvoctx.now_zelvoctx;
          }
          EXPECT_GE(down_at, cut + 15000);
          EXPECT_LE(down_at, cut + 15000 + 10000);
          EXPECT_EQ(station(m, "127.77.16.3"), ZELVO_STATUS_UP);
          EXPECT_EQ(entries(&m.ant().meq_zelvoctx).size(), 1u) << "the other link answers";
          EXPECT_TRUE(entries(&m.ant().nopath_zelvoctx).empty());

          // The link back: up within a round after the next check.
          EXPECT_EQ(zt_if_set_up("a0", true), 0);
          EXPECT_EQ(zt_if_wait_running("a0", true), 0);
          EXPECT_EQ(zt_neigh_set("a0", "127.77.0.3", bmac), 0);  // gone with the link
          EXPECT_TRUE(put(out, 'u'));
          EXPECT_EQ(get(in), 'k');
          round();
          round();
          EXPECT_EQ(m.lines("reporting new status UP for ip address 127.77.0.2"), 1u);
          EXPECT_EQ(station(m, "127.77.0.3"), ZELVO_STATUS_UP);

          // Both cut: the entry is lost and its cookie handed back.
          EXPECT_EQ(zt_if_set_up("a0", false), 0);
          EXPECT_EQ(zt_if_set_up("a1", false), 0);
          for (int i = 0; i < 8 && entries(&m.ant().nopath_zelvoctx).empty(); ++i) round();
          uint64_t cookie = 0;
          EXPECT_EQ(m.pop(&cookie), 1);
          EXPECT_EQ(cookie, 0x77u);
          EXPECT_TRUE(put(out, 'q'));
          return 0;
        },
        60000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

// A queued interface-status request is completed by a cut: first by the
// interface check that reports the own end of the link down, then (a new
// request) by the far station going down after its lifetime; each time
// the published map shows the station inactive.
TEST(PathCut, CutCompletesAQueuedInterfaceStatusRequest) {
  ZT_NETNS(ns(), [] {
    const zt_pair_result r = zt_run_pair_netns(
        {{"b0", "127.77.0.3", 20}, {"b1", "127.77.16.3", 20}}, {"a0", "a1"}, far_side,
        [](int out, int in) -> int {
          Master m({.ips = {"127.77.0.2", "127.77.16.2"}});
          uint8_t bmac[6];
          if (!meet(m, out, in, bmac)) return 1;
          std::vector<zelvorqh *> got;
          // Waits of one pass: with a request queued a wait lasts until
          // its time has passed, and the virtual clock stands still.
          auto round = [&] {
            EXPECT_TRUE(put(out, 'r'));
            g_clock += 5000;
            for (int i = 0; i < 4; ++i) m.wait(0, got);
            EXPECT_EQ(get(in), 'k');
            g_clock += 5000;
            for (int i = 0; i < 4; ++i) m.wait(0, got);
          };
          for (int i = 0; i < 4; ++i) round();
          EXPECT_EQ(station(m, "127.77.0.3"), ZELVO_STATUS_UP);
          auto published = [&](const char *ip) {
            auto *cur = static_cast<nsm *>(m.netmap()->cur_zelvonetmap);
            return ZELVO_CHECK_PORT_ACTIVE(m.ctx, cur, m.id(inet_addr(ip))) != 0;
          };
          EXPECT_TRUE(published("127.77.0.2"));
          EXPECT_TRUE(published("127.77.0.3"));
          // Queued while nothing changes: it stays in progress.
          zelvorqh q1{}, q2{};
          zelvooserr e{};
          got.clear();
          EXPECT_EQ(zelvoqueueisc(&e, m.ctx, &q1), 1) << e.oi_zelvooserr;
          round();
          EXPECT_TRUE(got.empty());
          EXPECT_EQ(q1.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));

          EXPECT_EQ(zt_if_set_up("a0", false), 0);
          for (int i = 0; i < 2 && got.empty(); ++i) round();
          EXPECT_EQ(got, std::vector<zelvorqh *>{&q1});
          EXPECT_EQ(q1.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
          EXPECT_EQ(m.lines("reporting new status DOWN for ip address 127.77.0.2"), 1u);
          EXPECT_FALSE(published("127.77.0.2"));
          EXPECT_TRUE(published("127.77.0.3")) << "not yet expired";

          got.clear();
          EXPECT_EQ(zelvoqueueisc(&e, m.ctx, &q2), 1) << e.oi_zelvooserr;
          for (int i = 0; i < 8 && got.empty(); ++i) round();
          EXPECT_EQ(got, std::vector<zelvorqh *>{&q2});
          EXPECT_EQ(station(m, "127.77.0.3"), ZELVO_STATUS_DOWN);
          EXPECT_FALSE(published("127.77.0.3"));
          EXPECT_TRUE(published("127.77.16.3"));
          EXPECT_TRUE(put(out, 'q'));
          return 0;
        },
        60000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace
