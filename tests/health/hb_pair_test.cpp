// Two masters in two processes watch each other over real heart beats,
// each on its own virtual clock stepped by the test: stations stay up past
// the lifetime while both answer, the silent side's station goes down
// after the lifetime and its entry reaches the no-path queue, and a new
// entry is up with the first answered round.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "monkit.h"

using namespace monkit;

namespace {

zt_netns_opts ns() {
  zt_netns_opts o;
  for (const char *ip : {"127.1.0.2", "127.1.0.50"}) o.lo_addrs.push_back({ip, 16, ""});
  return o;
}


uint16_t station_of(Master &m, uint32_t ip) {
  return ZELVOMCBE_FROM_NSMID(m.ctx, m.wmap(), m.id(ip))->status_zelvomcbe;
}

TEST(HeartBeatPair, MastersWatchEachOther) {
  ZT_NETNS(ns(), [] {
    const zt_pair_result r = zt_run_pair(
        [](int out, int in) -> int {
          MasterOpts o;
          o.ips = {"127.1.0.50"};
          return watched_side(o, out, in);
        },
        [](int out, int in) -> int {
          Master m;
          zelvoid peer{};
          EXPECT_TRUE(watch(m, out, in, 0xabc, &peer));
          if (!m.made) return 1;
          const uint32_t pip = peer.aggpid_zelvoid.ip_zelvoaggpid[0];
          auto both = [&](char c) {
            EXPECT_TRUE(put(out, c));
            step(m);
            EXPECT_EQ(get(in), 'k');
            step(m);
          };
          // Both answer: up well past the 15000-ms lifetime.
          for (int i = 0; i < 5; ++i) both('r');
          EXPECT_EQ(station_of(m, pip), ZELVO_STATUS_UP);
          EXPECT_EQ(entries(&m.ant().meq_zelvoctx).size(), 1u);
          // The peer falls silent: down after the lifetime, not before.
          // The peer falls silent. Its last answers may still renew the
          // part once; from then on the expiry stays, and the entry is lost
          // at the first round at or after it.
          zelvome *me = entries(&m.ant().meq_zelvoctx)[0];
          const uint64_t silent = m.ctx->xfer_zelvoctx.now_zelvoctx;
          bool lost = false;
          uint64_t lost_at = 0;
          for (int i = 0; i < 10 && !lost; ++i) {
            EXPECT_TRUE(put(out, 's'));
            EXPECT_EQ(get(in), 'k');
            step(m);
            const uint64_t now = m.ctx->xfer_zelvoctx.now_zelvoctx;
            lost = !entries(&m.ant().nopath_zelvoctx).empty();
            if (lost) {
              lost_at = now;
              EXPECT_GE(now, me->part_zelvome[0].expiry_zelvome1);
            } else {
              EXPECT_LT(now, me->part_zelvome[0].expiry_zelvome1);
            }
          }
          EXPECT_GE(lost_at, silent + 15000);
          EXPECT_LE(lost_at, silent + 15000 + 10000);
          EXPECT_TRUE(lost);
          EXPECT_EQ(station_of(m, pip), ZELVO_STATUS_DOWN);
          uint64_t cookie = 0;
          EXPECT_EQ(m.pop(&cookie), 1);
          EXPECT_EQ(cookie, 0xabcu);
          // Watched again: up with the first answered round.
          EXPECT_EQ(m.add(peer, 0xabd), 1);
          both('r');
          EXPECT_EQ(station_of(m, pip), ZELVO_STATUS_UP);
          EXPECT_TRUE(put(out, 'q'));
          return 0;
        },
        30000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace
