// The checks of the used interfaces at the end of the network set-up:
// running, up, one MTU; and what a failed set-up leaves behind.
#include <gtest/gtest.h>

#include "setup_kit.h"

using setupkit::Ctx;

namespace {

// Shortens an expected message to what the fixed array oi_zelvooserr can hold, one byte being kept
// for the terminator, so that a long text compares equal to its stored, cut-off form. The size is
// taken from the field itself, and a text that already fits passes through unchanged.
std::string cut(const std::string &s) {
  return s.substr(0, sizeof(zelvooserr{}.oi_zelvooserr) - 1);
}

TEST(SetupChecks, RunningAndUp) {
  ZT_NETNS({.veths = {{"zc1", "zc1p", "10.1.0.1", 24, "", 24, 0}}}, [] {
    ASSERT_EQ(zt_if_set_up("zc1p", false), 0);  // zc1 up, no carrier
    // Loss of carrier reaches the interface flags with a delay after the peer goes down. Without
    // this wait the set-ups below could still see zc1 as running.
    ASSERT_EQ(zt_if_wait_running("zc1", false), 0);
    {
      Ctx t;
      // With no set-up flags an interface that isn't running is recorded as such (running_iattr 0)
      // but doesn't stop the set-up, which returns 1. The next block repeats the call with
      // ZELVO_INIT_PORTOPT, and there the same state is refused with 2.
      ASSERT_EQ(t.setup(t.v4({"10.1.0.1"})), 1) << t.err.oi_zelvooserr;
      EXPECT_EQ(t.net().usedif_zelvoctxnet[0].running_iattr, 0u);
    }
    {
      Ctx t;
      EXPECT_EQ(t.setup(t.v4({"10.1.0.1"}), ZELVO_INIT_PORTOPT), 2);
      EXPECT_EQ(t.err.code_zelvooserr, ZELVO_PAL_OSERR_OS);
      // The refusal comes from a check and not from a failed system call, so the error carries no
      // errno.
      EXPECT_EQ(t.err.oserrno_zelvooserr, 0u);
      EXPECT_STREQ(t.err.op_zelvooserr, "check if cable");
      EXPECT_STREQ(t.err.loc_zelvooserr, "zelvocini1");
      EXPECT_EQ(std::string(t.err.oi_zelvooserr),
                cut("requested interface zc1 interface not running set "
                    "_disable_interface_checking = TRUE to disable this check for single instance "
                    "cluster. Check output from 'ip addr' command"));
    }
    ASSERT_EQ(zt_if_set_up("zc1", false), 0);
    {
      Ctx t;
      EXPECT_EQ(t.setup(t.v4({"10.1.0.1"}), ZELVO_INIT_PORTOPT), 2);
      // Kernels that drop a down interface's local routes refuse the bind
      // test before the checks see the interface.
      const std::string op = t.err.op_zelvooserr;
      // A down interface is neither running nor up, so either check may be the one that reports
      // it. The interface record is examined just in this branch, because after a bind failure the
      // checks haven't filled it in.
      if (op == "check if cable" || op == "check if") {
        EXPECT_EQ(t.net().usedif_zelvoctxnet[0].up_iattr, 0u);
      } else {
        EXPECT_EQ(op, "bind_fail");
      }
    }
  });
}

TEST(SetupChecks, DownInterfaceFailsTheUpCheck) {
  ZT_NETNS({.veths = {{"zd1", "zd1p", "10.2.0.1", 24, "", 24, 0}}}, [] {
    // Under RDS every interface counts as running, so only the up
    // check can refuse it (unless the bind test already did).
    ASSERT_EQ(zt_if_set_up("zd1", false), 0);
    // The value 3 selects RDS whatever the hint, as the SetupProto table shows. rds_loadable() has
    // to run before setup(), since it creates the family files and points the RDS paths at them.
    Ctx t({{"_zelvo_dynamic_protocol", 3}});
    t.rds_loadable();
    const int rc = t.setup(t.v4({"10.2.0.1"}), ZELVO_INIT_PORTOPT);
    EXPECT_EQ(rc, 2);
    const std::string op = t.err.op_zelvooserr;
    // The result 2 is required on either path; location and text are compared just when the up
    // check itself refused.
    if (op != "bind_fail") {
      EXPECT_EQ(op, "check if");
      EXPECT_STREQ(t.err.loc_zelvooserr, "zelvocini3");
      EXPECT_EQ(std::string(t.err.oi_zelvooserr),
                cut("requested interface zd1 interface not up "
                    "_disable_interface_checking = TRUE to disable this check for single "
                    "instance cluster. Check output from 'ip addr' command"));
    }
  });
}

TEST(SetupChecks, MtuMismatch) {
  ZT_NETNS({.veths = {{"zm9", "zm9p", "10.1.0.1", 24, "", 24, 9000},
                      {"zm1", "zm1p", "10.2.0.1", 24, "", 24, 1500}}},
           [] {
             {
               Ctx t;
               EXPECT_EQ(t.setup(t.v4({"10.2.0.1", "10.1.0.1"})), 2);
               EXPECT_STREQ(t.err.op_zelvooserr, "if MTU");
               EXPECT_STREQ(t.err.loc_zelvooserr, "zelvocini2");
               EXPECT_EQ(t.err.oserrno_zelvooserr, 0u);
               EXPECT_EQ(std::string(t.err.oi_zelvooserr),
                         cut("requested interface zm1 has a different MTU (1500) than zm9 (9000), "
                             "which is not supported. Check output from 'ip addr' command"));
             }
             // Both rounds accept the mismatch and bring the network and each interface record to
             // 1500, even zm9 with its real 9000. The flag decides just whether the alert is
             // written: no line for 0, one line for ZELVO_INIT_PORTOPT.
             for (uint32_t sflags : {0u, ZELVO_INIT_PORTOPT}) {
               Ctx t;
               t.ctx->flags1_zelvoctx = ZELVO_F1_MTU1500;
               ASSERT_EQ(t.setup(t.v4({"10.2.0.1", "10.1.0.1"}), sflags), 1) << t.err.oi_zelvooserr;
               EXPECT_EQ(t.net().mtu_zelvoctxnet, 1500u);
               EXPECT_EQ(t.net().usedif_zelvoctxnet[0].mtu_iattr, 1500u);
               EXPECT_EQ(t.net().usedif_zelvoctxnet[1].mtu_iattr, 1500u);
               EXPECT_EQ(t.client.count("zelvocini: ignoring MTU mismatch!\n", ZELVO_CB_ALERT),
                         sflags != 0 ? 1u : 0u);
             }
           });
}

TEST(SetupChecks, UnsupportedMtuOfLoopback) {
  ZT_NETNS({}, [] {
    // 65536 is one more than the largest accepted MTU, 65535, so this tries the limit itself.
    ASSERT_EQ(zt_if_set_mtu("lo", 65536), 0);
    Ctx t;
    EXPECT_EQ(t.setup(t.v4({"127.0.0.1"})), 2);
    EXPECT_STREQ(t.err.op_zelvooserr, "unsupp_mtu");
    EXPECT_STREQ(t.err.loc_zelvooserr, "zelvovifconf");
    // What was found and what would be taken, for the user to act on.
    EXPECT_STREQ(t.err.oi_zelvooserr,
                 "requested interface lo mtu not supported (mtu 65536, largest accepted 65535). "
                 "Check output from 'ip addr' command");
    EXPECT_EQ(t.lines("zelvocini: Invalid IP address [127.0.0.1] provided\n", 7), 1u);
  });
}

TEST(SetupChecks, FailedSetUpLeavesNoPointerIntoTheFreedBlock) {
  ZT_NETNS({.lo_addrs = {{"127.0.0.2", 8, ""}},
            .veths = {{"zf9", "zf9p", "10.1.0.1", 24, "", 24, 9000}}},
           [] {
             struct devrec {
               uint32_t w[8];
             } recs[3] = {};
             const char *addrs[3] = {"127.0.0.1", "10.1.0.1", "127.0.0.2"};
             const void *ptrs[3];
             for (int i = 0; i < 3; i++) {
               recs[i].w[1] = inet_addr(addrs[i]);
               recs[i].w[6] = i == 2 ? 1 : 0;
               ptrs[i] = &recs[i];
             }
             Ctx t;
             t.spec = {ZELVO_IPSPEC_DEVLIST, ptrs, 3};
             EXPECT_EQ(t.setup(&t.spec, ZELVO_INIT_BIGSND), 2);
             EXPECT_STREQ(t.err.op_zelvooserr, "if MTU");
             zelvoctxnet &n = t.net();
             // A null here would prove little if the block had never been allocated; the
             // allocation count of 1 further down rules that out.
             EXPECT_EQ(n.rprocnets_zelvoctxnet, nullptr);
             EXPECT_EQ(n.iffail_zelvoctxnet, n.iffail4_zelvoctxnet);
             // The record count has to shrink to the used interfaces, whose records lie inside the
             // context. The loop confirms that each remaining index resolves there, and the first
             // index past them must give null instead of an address in the freed block.
             EXPECT_EQ(n.nifrec_zelvoctxnet, n.nusedif_zelvoctxnet);
             for (uint32_t i = 0; i < n.nifrec_zelvoctxnet; i++)
               EXPECT_EQ(zelvo_ifrec(t.ctx, i), &n.usedif_zelvoctxnet[i]);
             EXPECT_EQ(zelvo_ifrec(t.ctx, n.nusedif_zelvoctxnet), nullptr);
             // The block was made and given back.
             EXPECT_EQ(t.client.tags["zelvomem:rprocnets:8542"].allocs, 1u);
             // This has to be checked while t still exists: the destructor of Ctx frees a leftover
             // rprocnets block itself and would hide a leak.
             EXPECT_TRUE(t.client.live.empty());
             EXPECT_EQ(t.client.bad_frees, 0u);
           });
}

}  // namespace
