// The interface check on veth addresses in a private namespace, on the
// virtual clock: an end set down and up, carrier loss from the other end,
// an address removed and given back, a non-master, and interval 0.
#include <gtest/gtest.h>

#include "monkit.h"

using namespace monkit;

namespace {

zt_netns_opts ns() {
  zt_netns_opts o;
  zt_veth v;
  v.name = "zv0";
  v.peer = "zv1";
  v.ip = "127.77.0.2";
  v.prefix = 20;
  v.peer_ip = "127.77.16.2";
  v.peer_prefix = 20;
  o.veths.push_back(v);
  return o;
}

MasterOpts on_veth(uint32_t role = 0x1) {
  MasterOpts o;
  o.ips = {"127.77.0.2"};
  o.role = role;
  return o;
}

// The check runs when it is due: the clock moves on by ms and one wait.
void tick(Master &m, uint64_t ms) {
  g_clock += ms;
  m.wait(5);
}
// A check now, whenever it was due.
void check(Master &m) {
  m.ctx->xfer_zelvoctx.nextifchk_zelvoctx = 0;
  tick(m, 1);
}

bool own_active(Master &m) {
  return ZELVO_CHECK_PORT_ACTIVE(m.ctx, m.wmap(), m.ctx->net_zelvoctx.ownid_zelvoctxnet[0]) != 0;
}

std::string alert(const char *what) {
  return std::string("network interface with IP address 127.77.0.2 ") + what;
}

TEST(Ifcheck, AdministrativelyDownAndUp) {
  ZT_NETNS(ns(), [] {
    Master m(on_veth());
    ASSERT_TRUE(m.made) << m.err.oi_zelvooserr;
    check(m);
    EXPECT_EQ(m.lines("ZELVO: ospid"), 0u) << "nothing changed";
    ASSERT_EQ(zt_if_set_up("zv0", false), 0);
    check(m);
    EXPECT_EQ(m.lines(alert("is DOWN").c_str()), 1u);
    EXPECT_EQ(m.lines("reporting new status DOWN for ip address 127.77.0.2"), 1u);
    EXPECT_FALSE(own_active(m));
    EXPECT_EQ(m.ant().aflags_zelvoctx & ZELVO_ANT_MAPCHG, ZELVO_ANT_MAPCHG);
    check(m);
    EXPECT_EQ(m.lines("reporting new status DOWN for ip address 127.77.0.2"), 1u) << "reported once";
    ASSERT_EQ(zt_if_set_up("zv0", true), 0);
    ASSERT_EQ(zt_if_wait_running("zv0", true), 0);
    check(m);
    EXPECT_EQ(m.lines(alert("is now UP").c_str()), 1u);
    EXPECT_EQ(m.lines("reporting new status UP for ip address 127.77.0.2"), 1u);
    EXPECT_TRUE(own_active(m));
  });
}

TEST(Ifcheck, CarrierLossFromTheOtherEnd) {
  ZT_NETNS(ns(), [] {
    Master m(on_veth());
    ASSERT_TRUE(m.made);
    check(m);
    ASSERT_EQ(zt_if_set_up("zv1", false), 0);
    ASSERT_EQ(zt_if_wait_running("zv0", false), 0);
    check(m);
    EXPECT_EQ(m.lines(alert("no longer running (check cable)").c_str()), 1u);
    EXPECT_EQ(m.lines(alert("is DOWN").c_str()), 0u);
    EXPECT_EQ(m.lines("reporting new status DOWN for ip address 127.77.0.2"), 1u);
    ASSERT_EQ(zt_if_set_up("zv1", true), 0);
    ASSERT_EQ(zt_if_wait_running("zv0", true), 0);
    check(m);
    EXPECT_EQ(m.lines(alert("is now running").c_str()), 1u);
    EXPECT_EQ(m.lines("reporting new status UP for ip address 127.77.0.2"), 1u);
  });
}

// An address gone from its interface: traced every second, the 10-second
// alert at the first check 10000 ms after the first, marked down and
// reported once, then silence until it returns.
TEST(Ifcheck, AddressRemovedAndGivenBack) {
  ZT_NETNS(ns(), [] {
    Master m(on_veth());
    ASSERT_TRUE(m.made);
    check(m);
    ASSERT_EQ(zt_if_del_addr("zv0", "127.77.0.2", 20), 0);
    check(m);
    const uint64_t first = m.ctx->xfer_zelvoctx.now_zelvoctx;
    EXPECT_EQ(m.ctx->xfer_zelvoctx.nextifchk_zelvoctx, first + 1000) << "once a second meanwhile";
    const char *lost = "network interface could not be queried for IP address 127.77.0.2.";
    EXPECT_EQ(m.lines(lost), 1u);
    for (int s = 1; s <= 9; ++s) tick(m, 1000);
    EXPECT_EQ(m.lines(lost), 10u);
    EXPECT_EQ(m.lines("For past 10 secs"), 0u);
    EXPECT_TRUE(own_active(m));
    tick(m, 1000);
    EXPECT_GE(m.ctx->xfer_zelvoctx.now_zelvoctx, first + 10000);
    EXPECT_EQ(m.lines("ZELVO: ospid"), 2u) << "the 10-second alert and the is-DOWN alert";
    EXPECT_EQ(m.lines("For past 10 secs network interface query failed for IP address 127.77.0.2. "
                      "it is being marked as down"),
              1u);
    EXPECT_EQ(m.lines(alert("is DOWN").c_str()), 1u);
    EXPECT_EQ(m.lines("reporting new status DOWN for ip address 127.77.0.2"), 1u);
    EXPECT_FALSE(own_active(m));
    const size_t lines = m.client.lines.size();
    for (int s = 0; s < 3; ++s) tick(m, 5000);
    EXPECT_EQ(m.lines(lost), 11u) << "silent while marked down";
    EXPECT_EQ(m.client.lines.size() - lines, 0u);
    ASSERT_EQ(zt_if_add_addr("zv0", "127.77.0.2", 20), 0);
    check(m);
    EXPECT_EQ(m.lines(alert("is now UP").c_str()), 1u);
    EXPECT_EQ(m.lines("reporting new status UP for ip address 127.77.0.2"), 1u);
    EXPECT_TRUE(own_active(m));
  });
}

// A context that is not the master (init flag 0x2 runs its check) alerts
// without reporting; interval 0 runs no check at all.
TEST(Ifcheck, NonMasterAndIntervalZero) {
  ZT_NETNS(ns(), [] {
    Master master(on_veth());
    ASSERT_TRUE(master.made);
    {
      MasterOpts o = on_veth(0x2);
      o.netmap_from = master.netmap();
      Master s(o);
      ASSERT_TRUE(s.made);
      s.ctx->flags_zelvoctx |= ZELVO_FLG_BIGSND;
      check(s);
      ASSERT_EQ(zt_if_set_up("zv0", false), 0);
      check(s);
      EXPECT_EQ(s.lines(alert("is DOWN").c_str()), 1u);
      EXPECT_EQ(s.lines("reporting new status"), 0u);
      ASSERT_EQ(zt_if_set_up("zv0", true), 0);
      ASSERT_EQ(zt_if_wait_running("zv0", true), 0);
    }
    MasterOpts o = on_veth();
    o.params = {{"_zelvo_udp_interface_detection_time_secs", 0}};
    Master z(o);
    ASSERT_TRUE(z.made);
    ASSERT_EQ(zt_if_set_up("zv0", false), 0);
    check(z);
    tick(z, 60000);
    EXPECT_EQ(z.lines("ZELVO: ospid"), 0u);
    EXPECT_EQ(z.lines("reporting new status"), 0u);
  });
}

// The interface query's socket call fails (ioctl through the fault
// library): traced every check, alerted with its error the first time
// only, marked down and reported once; the call working again brings it
// back up.
TEST(Ifcheck, FailedQuery) {
  ZT_NETNS(ns(), [] {
    MasterOpts o = on_veth();
    o.faultlib = true;
    Master m(o);
    ASSERT_TRUE(m.made) << m.err.oi_zelvooserr;
    ASSERT_NE(m.faultlib, nullptr);
    check(m);
    ASSERT_TRUE(own_active(m));
    ASSERT_EQ(m.faults("fail:call=ioctl,errno=EIO,count=0"), 0);
    const char *failed = "network interface query failed for IP address 127.77.0.2.";
    check(m);
    EXPECT_EQ(m.lines(failed), 2u) << "the trace and the alert";
    EXPECT_EQ(m.lines("ZELVO: ospid"), 1u);
    EXPECT_EQ(m.lines("ZELVO: [error 5]"), 1u);
    EXPECT_EQ(m.lines("reporting new status DOWN for ip address 127.77.0.2"), 1u);
    EXPECT_FALSE(own_active(m));
    check(m);
    EXPECT_EQ(m.lines(failed), 3u) << "traced again, not alerted";
    EXPECT_EQ(m.lines("ZELVO: ospid"), 1u);
    EXPECT_EQ(m.lines("reporting new status DOWN for ip address 127.77.0.2"), 1u);
    ASSERT_EQ(m.faults(""), 0);
    check(m);
    EXPECT_EQ(m.lines("reporting new status UP for ip address 127.77.0.2"), 1u);
    EXPECT_TRUE(own_active(m));
  });
}

}  // namespace
