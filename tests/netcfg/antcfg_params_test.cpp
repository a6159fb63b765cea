// Monitor parameters, QoS switches, the creation trace line and the
// allocation failures of the monitor set-up, in private namespaces.
#include <gtest/gtest.h>

#include "antcfg_kit.h"

using antkit::AntCtx;

namespace {

// Feeds parameters, context flags, trace settings and forced allocation failures to the monitor
// loader and checks the context fields, error record and trace lines that result. Each case gets a
// fresh context, because a load changes it for good. Settings that only the loader should see are
// made between set-up and load. Cases with a slave or client role need a buffer that a master has
// filled before, with its pointers moved to the copy.
zt_netns_opts one24() {
  zt_netns_opts o;
  o.lo_addrs = {{"10.1.0.1", 24, ""}};
  return o;
}

// The four number columns apply to rc 1 only; a refused case is done once its error record has
// been checked.
struct ParamCase {
  std::vector<std::pair<const char *, uint32_t>> params;
  int rc;
  const char *op;  // refusals
  uint32_t miss, nopath, tmo, offtmo;
  bool traced;
};

TEST(AntParams, DefaultsChecksAndClamps) {
  ZT_NETNS(one24(), [] {
    constexpr const char *kMiss = "_zelvo_gen_ant_ping_misscount";
    constexpr const char *kNoPath = "_zelvo_gen_rpc_no_path_check_in_sec";
    constexpr const char *kTmo = "_zelvo_gen_rpc_timeout_in_sec";
    constexpr const char *kOff = "_zelvo_gen_ant_off_rpc_timeout_in_sec";
    // The monitor-off timeout defaults to a tenth of the timeout but not below 10: 7200 gives 720,
    // and 50 gives 10 rather than 5. A value given for it is taken as it is, even 4. Miss count
    // 0x7fffffff and timeout 0xffffffff yield the defaults without a trace, while 5, 7201 and 0
    // fall outside 10 to 7200 and are traced.
    const ParamCase cases[] = {
        {{}, 1, nullptr, 3, 5, 300, 30, false},
        {{{kMiss, 0x7fffffff}, {kTmo, 0xffffffff}}, 1, nullptr, 3, 5, 300, 30, false},
        {{{kMiss, 1}, {kNoPath, 0}, {kTmo, 7200}}, 1, nullptr, 1, 0, 7200, 720, false},
        {{{kTmo, 10}}, 1, nullptr, 3, 5, 10, 10, false},
        {{{kTmo, 50}}, 1, nullptr, 3, 5, 50, 10, false},
        {{{kTmo, 5}}, 1, nullptr, 3, 5, 300, 30, true},
        {{{kTmo, 7201}}, 1, nullptr, 3, 5, 300, 30, true},
        {{{kTmo, 0}}, 1, nullptr, 3, 5, 300, 30, true},
        {{{kTmo, 7200}, {kOff, 4}}, 1, nullptr, 3, 5, 7200, 4, false},
        {{{kMiss, 0}}, 2, "ant_misscount_invl", 0, 0, 0, 0, false},
        {{{kMiss, 0x80000000}}, 2, "ant_misscount_invl", 0, 0, 0, 0, false},
        {{{kNoPath, 0x80000001}}, 2, "rpc_check_nopath_invl", 3, 0, 0, 0, false},
    };
    for (const ParamCase &c : cases) {
      SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
      AntCtx t;
      for (const auto &[name, v] : c.params) t.client.params[name] = v;
      ASSERT_EQ(t.setup(t.v4({"10.1.0.1"})), 1);
      // A fixed creation time makes the next path check predictable: an interval of 5 seconds
      // gives 40000 + 5 * 1000 = 45000, and 0 gives 40000.
      t.ctx->crtime_zelvoctx = 40000;
      // A refusal must empty the old text as well, so something is put there first.
      std::strcpy(t.err.oi_zelvooserr, "stale");
      t.client.lines.clear();
      // Role 0 allocates its own map buffer, so no client buffer is needed.
      ASSERT_EQ(t.load(0, nullptr), c.rc);
      const zelvoctxant &a = t.ant();
      if (c.rc == 2) {
        EXPECT_EQ(t.err.code_zelvooserr, 1u);
        EXPECT_EQ(t.err.oserrno_zelvooserr, 0u);
        EXPECT_STREQ(t.err.op_zelvooserr, c.op);
        EXPECT_STREQ(t.err.loc_zelvooserr, "zelvocini");
        EXPECT_STREQ(t.err.oi_zelvooserr, "");
        EXPECT_EQ(a.aflags_zelvoctx, 0u);  // nothing past the parameters
        EXPECT_EQ(t.net().netmap_zelvoctxnet, nullptr);
        continue;
      }
      EXPECT_EQ(a.misscount_zelvoctx, c.miss);
      EXPECT_EQ(a.nopathint_zelvoctx, c.nopath);
      EXPECT_EQ(a.nopathnext_zelvoctx, 40000u + c.nopath * 1000u);
      EXPECT_EQ(a.rpctmo_zelvoctx, c.tmo);
      EXPECT_EQ(a.antoffrpctmo_zelvoctx, c.offtmo);
      EXPECT_EQ(t.lines("Invalid value for _zelvo_gen_rpc_timeout_in_sec Parameter. Valid Range "
                        "is 10 to 7200 both inclusive\n",
                        ZELVO_LBL_VAR),
                c.traced ? 1u : 0u);
    }
  });
}

TEST(AntParams, OptionsNeedTheirNameAndReachTheContext) {
  ZT_NETNS(one24(), [] {
    {
      AntCtx t({{"_zelvo_ant_options", 0x200000}});  // never asked for
      ASSERT_EQ(t.setup(t.v4({"10.1.0.1"})), 1);
      ASSERT_EQ(t.load(0, nullptr), 1);
      EXPECT_EQ(t.ant().antopts_zelvoctx, 0u);
      EXPECT_EQ(t.client.asked_count("_zelvo_ant_options"), 0u);
    }
    AntCtx t({antkit::kAllNames, {"_zelvo_ant_options", 0x201000}});
    ASSERT_EQ(t.setup(t.v4({"10.1.0.1"})), 1);
    ASSERT_EQ(t.load(0, nullptr), 1);
    // Both bits of the word have to arrive; neither may be masked off on the way.
    EXPECT_EQ(t.ant().antopts_zelvoctx, 0x201000u);
  });
}

TEST(AntParams, QosSwitches) {
  ZT_NETNS(one24(), [] {
    struct Case {
      uint32_t flags1, role;
      uint32_t iflags;  // of the two QoS bits
      const char *line;
    };
    // 0x1800000 holds the disable bit 0x800000 and the two-lane bit 0x1000000, and disabling wins.
    // The line is written for master and slave only. NOQOS stands in every row, so the two-lane
    // bit and the line are what tell the cases apart.
    const Case cases[] = {
        {0x800000, 0x1, ZELVO_IFLG_NOQOS, "QOS support is disabled by parameter _zelvo_ctx_flags1\n"},
        {0x1800000, 0x2, ZELVO_IFLG_NOQOS, "QOS support is disabled by parameter _zelvo_ctx_flags1\n"},
        {0x800000, 0x4, ZELVO_IFLG_NOQOS, nullptr},
        {0x1000000, 0x1, ZELVO_IFLG_NOQOS | ZELVO_IFLG_QOS2LANE,
         "Two-Lane QOS support is selected by parameter _zelvo_ctx_flags1\n"},
        {0x1000000, 0x0, ZELVO_IFLG_NOQOS | ZELVO_IFLG_QOS2LANE, nullptr},
        {0, 0x1, ZELVO_IFLG_NOQOS, nullptr},
    };
    // A buffer a slave accepts.
    auto made = antkit::new_netmap();
    {
      // This context may go before the buffer is used: the release leaves client memory alone.
      AntCtx m;
      ASSERT_EQ(m.setup(m.v4({"10.1.0.1"})), 1);
      ASSERT_EQ(m.load(0x1, made.get()), 1);
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
      AntCtx t;
      ASSERT_EQ(t.setup(t.v4({"10.1.0.1"})), 1);
      t.ctx->flags1_zelvoctx = c.flags1;
      t.ctx->trc_zelvoctx.trclevel_zelvoctx = 0;  // the QoS lines pass any level
      auto buf = antkit::new_netmap();
      *buf = *made;
      buf->cur_zelvonetmap = &buf->a_zelvonetmap;
      buf->work_zelvonetmap = &buf->b_zelvonetmap;
      ASSERT_EQ(t.load(c.role, buf.get()), 1) << t.err.oi_zelvooserr;
      // The transport (UDP here) already turned QoS ports off.
      EXPECT_EQ(t.ctx->iflags_zelvoctx & (ZELVO_IFLG_NOQOS | ZELVO_IFLG_QOS2LANE), c.iflags);
      // The short text is part of both messages, so this count also catches an unexpected or a
      // second one.
      EXPECT_EQ(t.lines("QOS support is", ZELVO_LBL_VAR), c.line ? 1u : 0u);
      if (c.line) {
        EXPECT_EQ(t.lines(c.line, ZELVO_LBL_VAR), 1u);
      }
    }
  });
}

TEST(AntParams, CreationLineFollowsLevelOrOption) {
  ZT_NETNS(one24(), [] {
    // The creation line needs level 3 together with the CON category, or option 0x100000, which
    // brings it out even at level 0 with no category.
    for (const auto &[opts, level, cat, want] :
         {std::tuple{0u, 3u, ZELVO_TRC_CON, 1u}, std::tuple{0u, 2u, ZELVO_TRC_CON, 0u},
          std::tuple{0u, 3u, 0u, 0u}, std::tuple{0x100000u, 0u, 0u, 1u}}) {
      AntCtx t({antkit::kAllNames, {"_zelvo_ant_options", opts}});
      ASSERT_EQ(t.setup(t.v4({"10.1.0.1"})), 1);
      t.ctx->trc_zelvoctx.trclevel_zelvoctx = level;
      t.ctx->trc_zelvoctx.trcflags_zelvoctx = cat;
      auto buf = antkit::new_netmap();
      ASSERT_EQ(t.load(0x1, buf.get()), 1);
      EXPECT_EQ(t.lines("ZELVOCINI: aflag=0x1 wmap=", ZELVO_LBL_VAR), want) << opts << level;
      // The map type line does not follow the option: in the last case the creation line appears
      // without it.
      EXPECT_EQ(t.lines("ZELVOCINI: map type NORMALANT", ZELVO_LBL_VAR), want && cat ? 1u : 0u);
    }
  });
}

TEST(AntParams, AllocationFailures) {
  ZT_NETNS(one24(), [] {
    struct Case {
      const char *tag;
      uint32_t role;
      int rc;
    };
    // Each tag is paired with a role that reaches its allocation; the map buffer, for one, is
    // allocated only with the monitor off. The history table is optional: without it the load
    // still returns 1, with no rows and no error.
    for (const Case &c : {Case{"zelvomem:mcb", 0x1, 2}, Case{"zelvomem:netmap", 0x0, 2},
                          Case{"zelvomem:wmap", 0x2, 2}, Case{"zelvomem:anthst", 0x1, 1}}) {
      SCOPED_TRACE(c.tag);
      AntCtx t;
      ASSERT_EQ(t.setup(t.v4({"10.1.0.1"})), 1);
      // Set after set-up, so that only the loader's own allocations can fail.
      t.client.fail_tag = c.tag;
      auto buf = antkit::new_netmap();
      EXPECT_EQ(t.load(c.role, buf.get()), c.rc);
      if (c.rc == 2) {
        EXPECT_STREQ(t.err.loc_zelvooserr, "zelvoalo");
        // A result of 0 from rfind with start 0 means that the text begins with this phrase.
        EXPECT_EQ(std::string(t.err.oi_zelvooserr).rfind("Failed to allocate ", 0), 0u);
        EXPECT_NE(std::string(t.err.oi_zelvooserr).find(c.tag), std::string::npos);
      } else {
        EXPECT_EQ(t.ant().anthst_zelvoctx, nullptr);
        EXPECT_EQ(t.ant().anthst_rows_zelvoctx, 0u);
        EXPECT_EQ(t.err.code_zelvooserr, 0u);
      }
      EXPECT_EQ(t.lines("ZELVOCINI: allocation of mcb failed\n", ZELVO_LBL_CONST),
                std::string(c.tag) == "zelvomem:mcb" ? 1u : 0u);
    }
  });
}

}  // namespace
