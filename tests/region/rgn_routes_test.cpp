// Memory-update routes: the first reply landed through an update handle
// clears, in both path sets, the update routes of destinations its sender
// lacks (once per connection; send routes untouched), also between two
// processes; the dump of a route table.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <csignal>
#include <memory>

#include "rgnkit.h"
#include "rpcroute_kit.h"
#include "core/connection.h"
#include "core/copy_handles.h"
#include "core/region_hooks.h"
#include "region/map.h"

namespace {

using namespace rgnkit;

uint32_t ip(const char *s) { return inet_addr(s); }

void two_paths(zelvoaggpt &ps, uint16_t flags) {
  ps = {};
  ps.ptcnt_zelvoaggpt = 3;
  const char *d[3] = {"10.0.0.9", "10.0.1.9", "10.0.2.9"};
  for (uint32_t i = 0; i < 3; i++) {
    zelvo_aggpt_os(&ps, i)->ip_szelvot = ip(d[i]);
    ps.pt_zelvoaggpt[i].route_zelvoaggmem = ps.pt_zelvoaggpt[i].route_upd_zelvoaggmem = 0x3;
  }
  ps.flags_zelvoaggpt = flags;
  ps.ipsroutes_zelvoaggpt[0] = ps.ipsroutes_upd_zelvoaggpt[0] = 0x5;
  ps.ipsroutes_zelvoaggpt[1] = ps.ipsroutes_upd_zelvoaggpt[1] = 0x6;
}

TEST(RgnRoutes, FirstReplyClearsTheUpdateRoutesOfDestinationsTheSenderLacks) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1) << k.err.oi_zelvooserr;
    k.trace(3, 0x8000000);
    struct Case {
      const char *name;
      std::vector<const char *> sender;
      uint32_t cleared;         // paths whose update route went (bit per path)
    } const cases[] = {
        {"two missing", {"10.0.0.9"}, 0x6},
        {"third missing", {"10.0.0.9", "10.0.1.9"}, 0x4},
        {"three addresses: not adjusted", {"10.0.0.9", "10.0.1.9", "10.0.2.9"}, 0},
        {"no address", {}, 0x7},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<zelvocnh> cnh(new zelvocnh{});
      std::unique_ptr<zelvomupdh> muh(new zelvomupdh{});
      two_paths(cnh->admpaths_zelvocnh, ZELVO_APT_ROUTES | ZELVO_APT_RTMASK);
      two_paths(cnh->paths_zelvocnh, ZELVO_APT_ROUTES);
      zelvoaggpid &s = muh->peeraggpid_zelvomupdh;
      s.ptcnt_zelvoaggpid = static_cast<uint8_t>(c.sender.size());
      for (size_t i = 0; i < c.sender.size(); i++) s.ip_zelvoaggpid[i] = ip(c.sender[i]);
      const size_t before = k.lines("Memory updates will skip this IP henceforth");
      ASSERT_TRUE(zelvo_route_adjust_due(cnh.get()));
      zelvo_adjust_route_for_cnh(k.ctx, cnh.get(), muh.get());
      const uint32_t want = c.cleared != 0 ? 0x180 : 0x80;
      EXPECT_EQ(cnh->iflags_zelvocnh, want);
      EXPECT_FALSE(zelvo_route_adjust_due(cnh.get()));
      uint32_t lines = 0;
      for (zelvoaggpt *ps : {&cnh->admpaths_zelvocnh, &cnh->paths_zelvocnh}) {
        for (uint32_t i = 0; i < 3; i++) {
          const bool gone = (c.cleared >> i) & 1u;
          EXPECT_EQ(ps->pt_zelvoaggpt[i].route_upd_zelvoaggmem, gone ? 0 : 0x3) << i;
          EXPECT_EQ(ps->pt_zelvoaggpt[i].route_zelvoaggmem, 0x3) << i;
          lines += gone ? 1 : 0;
          if (i < 2) {
            EXPECT_EQ(ps->ipsroutes_upd_zelvoaggpt[i], gone ? 0u : (i == 0 ? 0x5u : 0x6u));
            EXPECT_EQ(ps->ipsroutes_zelvoaggpt[i], i == 0 ? 0x5u : 0x6u);
          }
        }
      }
      // Each clearing is a line and its redacted twin.
      EXPECT_EQ(k.lines("Memory updates will skip this IP henceforth") - before, 2 * lines);
    }
  });
}

TEST(RgnRoutes, WithoutRouteInfoOrHandleNothingChanges) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1);
    std::unique_ptr<zelvocnh> cnh(new zelvocnh{});
    two_paths(cnh->admpaths_zelvocnh, 0);
    EXPECT_FALSE(zelvo_route_adjust_due(cnh.get()));
    std::unique_ptr<zelvomupdh> muh(new zelvomupdh{});
    zelvo_adjust_route_for_cnh(k.ctx, cnh.get(), muh.get());
    EXPECT_EQ(cnh->iflags_zelvocnh, 0x80u);
    EXPECT_EQ(cnh->admpaths_zelvocnh.pt_zelvoaggpt[0].route_upd_zelvoaggmem, 0x3);
    cnh->iflags_zelvocnh = 0;
    two_paths(cnh->admpaths_zelvocnh, ZELVO_APT_ROUTES);
    zelvo_adjust_route_for_cnh(k.ctx, cnh.get(), nullptr);
    EXPECT_EQ(cnh->admpaths_zelvocnh.pt_zelvoaggpt[0].route_upd_zelvoaggmem, 0x3);
  });
}

TEST(RgnRoutes, RouteTableDumpPrintsEveryEntryWhateverTheLevel) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1);
    k.trace(0, 0);
    zelvoconroute t[2] = {};
    t[0].rip_zelvoconroute = ip("10.0.0.9");
    t[0].nlcl_zelvoconroute = 2;
    t[0].lip_zelvoconroute[0] = ip("10.0.0.1");
    t[0].lip_zelvoconroute[1] = ip("10.0.0.2");
    t[1].rip_zelvoconroute = ip("10.0.1.9");
    t[1].nlcl_zelvoconroute = 9;  // more than an entry holds: four
    k.in_call(true);
    zelvo_dmproute(k.ctx, t, 0, 0, 0);
    EXPECT_EQ(k.lines("Dumping Routing info"), 1u);
    EXPECT_EQ(k.lines("Dest IP"), 0u);
    zelvo_dmproute(k.ctx, t, 2, 0, 0);
    EXPECT_EQ(k.lines("Dumping Routing info"), 2u);
    EXPECT_EQ(k.lines("\tDest IP: 10.0.0.9"), 1u);
    EXPECT_EQ(k.lines("\tDest IP: 10.0.1.9"), 1u);
    EXPECT_EQ(k.lines("\tDest IP(redacted): "), 2u);
    EXPECT_EQ(k.lines("\t\tSource IP: 10.0.0.1"), 1u);
    EXPECT_EQ(k.lines("\t\tSource IP: 10.0.0.2"), 1u);
    EXPECT_EQ(k.lines("\t\tSource IP: 0.0.0.0"), 4u);
    EXPECT_EQ(k.lines("\t\tSource IP(redacted): "), 6u);
  });
}

// Two processes on the RDS stand-in, the replies copied by a context on
// the first server address alone: the first reply clears the update route
// of the second address (once, in each path set that has it, a line and
// its twin each; the send routes stay). From then on the update-source
// selection narrows each reply buffer's bid to one address, which takes no
// route hint, and the replies still land.
TEST(RgnRoutes, FirstReplyFromOneAddressClearsTheOtherUpdateRoute) {
  using namespace rpcroute;
  ZT_NETNS(hint_net(), [&] {
    signal(SIGPIPE, SIG_IGN);
    zt_pair_result pr{};
    const HintRun run = hint_run(true, pr);
    EXPECT_EQ(pr.parent, 0);
    EXPECT_EQ(pr.child, 0);
    EXPECT_TRUE(run.hint[0] == 0x10 || run.hint[0] == 0x20) << int(run.hint[0]);
    for (int n = 0; n < kRpcs; n++) {
      SCOPED_TRACE(n);
      if (n > 0) {
        EXPECT_EQ(run.hint[n], 0);
      }
      EXPECT_EQ(run.src[n], inet_addr(kSrv[0]));
    }
    EXPECT_EQ(run.iflags_before & 0x180u, 0u);
    EXPECT_EQ(run.iflags_first & 0x180u, 0x180u);
    EXPECT_EQ(run.upd_first[0], 0x1);
    EXPECT_EQ(run.upd_first[1], 0x0);
    EXPECT_EQ(run.upd_after[0], 0x1);
    EXPECT_EQ(run.upd_after[1], 0x0);
    EXPECT_EQ(run.route_after[0], 0x1);
    EXPECT_EQ(run.route_after[1], 0x1);
    EXPECT_EQ(run.cleared_send_set, 2u);
    EXPECT_EQ(run.cleared_lines, run.data_to_second ? 4u : 2u);
    if (run.data_to_second) {
      EXPECT_EQ(run.data_upd_after, 0);
    }
    EXPECT_EQ(run.keys_at_unmap, 0u);
  });
}


}  // namespace
