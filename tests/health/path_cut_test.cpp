// A real path cut: two masters in two network namespaces joined by two
// veth pairs (two /20 networks of loopback-range addresses that leave
// through the veths), each watching the other, clocks stepped by the test.
// One link cut: the own station of that interface down at the next check,
// the remote station down after the lifetime and not before, the entry
// still watched; the link back: both up again; both cut: the entry lost.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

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

uint16_t station(Master &m, const char *ip) {
  return ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), m.id(inet_addr(ip)))->status_zelvomcbe;
}

TEST(PathCut, OneLinkThenBoth) {
  ZT_NETNS(ns(), [] {
    const zt_pair_result r = zt_run_pair_netns(
        {{"b0", "127.77.0.3", 20}, {"b1", "127.77.16.3", 20}}, {"a0", "a1"},
        [](int out, int in) -> int {
          Master m({.ips = {"127.77.0.3", "127.77.16.3"}});
          if (!m.made) return 10;
          if (!put_id(out, m.ctx->conn_zelvoctx.ptid_zelvoctx)) return 11;
          zelvoid peer{};
          if (!get_id(in, &peer) || m.add(peer, 2) != 1) return 12;
          for (char c; (c = get(in)) != 0;) {
            if (c == 'q') return 0;
            step(m);
            if (!put(out, 'k')) return 13;
          }
          return 14;
        },
        [](int out, int in) -> int {
          Master m({.ips = {"127.77.0.2", "127.77.16.2"}});
          EXPECT_TRUE(m.made) << m.err.oi_zelvooserr;
          if (!m.made) return 1;
          zelvoid peer{};
          EXPECT_TRUE(get_id(in, &peer));
          EXPECT_TRUE(put_id(out, m.ctx->conn_zelvoctx.ptid_zelvoctx));
          EXPECT_EQ(m.add(peer, 0x77), 1);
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

}  // namespace
