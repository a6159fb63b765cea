// Map configuration and map type choice, as tables of cases.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "netcfg/monitor_cfg.h"
#include "netcfg/nsm.h"

namespace {

// Runs tables of cases through two steps that need no context: packing the monitor-off word and
// the options into a three-word configuration, and choosing a map type from such a configuration
// and interface records. The second table fills the configuration by hand, so it can pair the
// monitor-off word with options 0x11, which the first step refuses while the monitor is on.
// Records carry address and mask in network order.
iattr rec(const char *ip, uint32_t bits) {
  iattr r{};
  r.ip_iattr = inet_addr(ip);
  r.mask_iattr = htonl(zelvo_bits2mask(bits));
  return r;
}

TEST(AntMapConfig, WordsAndConflictingOptions) {
  struct Case {
    uint32_t antoff, opts;
    int rc;
    uint32_t w[3];
  };
  // The second word is a flag, not a copy: 7 comes out as 1. Options holding both 0x1 and 0x10, as
  // 0x11 and 0xff do, are refused, even with the monitor off.
  const Case cases[] = {
      {0, 0, 1, {0, 0, 0}},          {1, 0, 1, {0, 1, 0}},
      {7, 0x100004, 1, {0x100004, 1, 0}}, {0, 0x10, 1, {0x10, 0, 0}},
      {0, 0x11, 2, {0, 0, 0}},       {1, 0xff, 2, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.opts);
    zelvooserr err{};
    zelvomapcfg cfg;
    // The 0x5A fill shows that a refusal, too, writes zeros to the three words instead of leaving
    // them.
    std::memset(&cfg, 0x5A, sizeof cfg);
    EXPECT_EQ(zelvo_create_map_config(&err, &cfg, c.antoff, c.opts, 0xdead, "getdef"), c.rc);
    EXPECT_EQ(std::memcmp(cfg.w_zelvomapcfg, c.w, sizeof c.w), 0);
    if (c.rc == 1) {
      EXPECT_EQ(err.code_zelvooserr, 0u);
      continue;
    }
    EXPECT_EQ(err.code_zelvooserr, 1u);
    EXPECT_EQ(err.oserrno_zelvooserr, 0u);
    EXPECT_STREQ(err.op_zelvooserr, "opt_type");
    EXPECT_STREQ(err.loc_zelvooserr, "zelvocmc");
    char want[160];
    std::snprintf(want, sizeof want,
                  "ZELVO network map type has conflicting options (loc=[getdef] "
                  "zelvo_ant_options = 0x%x)",
                  c.opts);
    EXPECT_STREQ(err.oi_zelvooserr, want);
  }
  zelvomapcfg cfg;
  EXPECT_EQ(zelvo_create_map_config(nullptr, &cfg, 0, 0x11, 0, nullptr), 2);
}

TEST(AntMapType, ChoiceByOptionsAndMasks) {
  struct Case {
    const char *desc;
    uint32_t antoff, opts;
    std::vector<iattr> recs;
    uint32_t cidr, type;
  };
  // With /8 and /16 the longest mask is 16 and gives CIDR16A; with /16 and /20 it is 20 and gives
  // NORMALANT.
  const Case cases[] = {
      {"monitor off", 1, 0x11, {rec("10.9.0.1", 16)}, 1, ZELVO_NSM_NORMALANT},
      {"two /16", 0, 0, {rec("10.9.0.1", 16), rec("10.9.0.2", 16)}, 1, ZELVO_NSM_CIDR16A},
      {"two /24", 0, 0, {rec("10.9.0.1", 24), rec("10.9.1.2", 24)}, 0, ZELVO_NSM_NORMALANT},
      {"IPBASED option", 0, 0x1, {rec("10.9.0.1", 16)}, 1, ZELVO_NSM_IPBASED},
      {"CIDR16A option, /24", 0, 0x10, {rec("10.9.0.1", 24)}, 1, ZELVO_NSM_CIDR16A},
      {"longest mask decides", 0, 0, {rec("10.9.0.1", 8), rec("10.9.0.2", 16)}, 1,
       ZELVO_NSM_CIDR16A},
      {"a /20 beside a /16", 0, 0, {rec("10.9.0.1", 16), rec("10.9.0.2", 20)}, 0,
       ZELVO_NSM_NORMALANT},
      {"no records", 0, 0, {}, 0, ZELVO_NSM_NORMALANT},
      {"no records, option", 0, 0x10, {}, 1, ZELVO_NSM_CIDR16A},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.desc);
    zelvomapcfg cfg{};
    cfg.w_zelvomapcfg[0] = c.opts;
    cfg.w_zelvomapcfg[1] = c.antoff;
    const uint32_t n = static_cast<uint32_t>(c.recs.size());
    // A 1 here does not settle the type: with the monitor off or the IPBASED option the final
    // choice differs.
    EXPECT_EQ(zelvocidr16_choose_map_type(&cfg, c.recs.data(), n), c.cidr);
    EXPECT_EQ(zelvo_choose_map_type(nullptr, &cfg, c.recs.data(), n), c.type);
  }
}

}  // namespace
