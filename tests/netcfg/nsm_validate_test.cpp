// Validation of configured addresses before a map is built: check bits per
// type and configuration, and each failure's record.
#include "nsmkit.h"

using namespace nsmkit;

TEST(NsmValidate, CheckBitsByTypeAndConfiguration) {
  // Each row gives a type, the option word, the monitor-off word and the check bits expected. The
  // off word clears the bits of the rows that set it, even for type 7, and option 0x10 takes 0x2
  // and 0x8 away from CIDR16A's 0xF, leaving 0x5.
  const struct {
    uint32_t type, opts, off, bits;
  } cases[] = {
      {ZELVO_NSM_NORMALANT, 0, 0, 0x3}, {ZELVO_NSM_NORMALANT, 0, 1, 0},
      {ZELVO_NSM_IPBASED, 0x1, 0, 0},   {ZELVO_NSM_CIDR16A, 0x10, 0, 0x5},
      {ZELVO_NSM_CIDR16A, 0, 0, 0xF},   {ZELVO_NSM_CIDR16A, 0, 1, 0},
      {7, 0, 1, 0},
  };
  for (const auto &c : cases) {
    const zelvomapcfg m = cfg(c.opts, c.off);
    EXPECT_EQ(zelvo_get_map_checks(c.type, &m), c.bits) << c.type << " " << c.opts << " " << c.off;
  }
}

namespace {

// One row of the table: the input records and the whole outcome. rv is 1 for accepted and 2 for
// refused; an accepted row has code 0 and empty strings, so it also shows that success leaves the
// error record blank.
struct Case {
  const char *name;
  uint32_t type, opts, off;
  std::vector<iattr> recs;
  uint32_t rv;
  uint32_t code;  // 1 OS error, 2 internal
  const char *op, *loc, *text;
};

}  // namespace

TEST(NsmValidate, Table) {
  const Case cases[] = {
      {"no records", ZELVO_NSM_NORMALANT, 0, 0, {}, 1, 0, "", "", ""},
      {"two /20 networks", ZELVO_NSM_NORMALANT, 0, 0,
       {rec("10.0.0.1", 20), rec("10.0.16.1", 20)}, 1, 0, "", "", ""},
      {"normal /16 too wide", ZELVO_NSM_NORMALANT, 0, 0, {rec("10.0.0.1", 16)}, 2, 1,
       "subnetmask_too_wide", "zelvoipcfg",
       "requested interface 10.0.0.1 has subnet mask wider than 255.255.240.0 (20 bits) which is "
       "not supported. Check output from 'ip addr' command"},
      {"normal masks differ", ZELVO_NSM_NORMALANT, 0, 0,
       {rec("10.0.0.1", 24), rec("10.0.1.1", 20)}, 2, 1, "netmask-match", "zelvoipcfg",
       "Subnet mask for each subnet in the ipaddressX parameters in brickcfg.tmv must be the same "
       "and Must be at or smaller 20 bits wide.\n"},
      {"monitor off passes masks", ZELVO_NSM_NORMALANT, 0, 1,
       {rec("10.0.0.1", 24), rec("10.0.1.1", 20)}, 1, 0, "", "", ""},
      {"monitor off keeps order", ZELVO_NSM_NORMALANT, 0, 1,
       {rec("10.0.1.1", 24), rec("10.0.0.1", 20)}, 2, 2, "internal", "zelvoipcfg4",
       "IPs not ordered.  Found 10.0.1.1 before 10.0.0.1 at index 1"},
      {"cidr16a /17 exact length", ZELVO_NSM_CIDR16A, 0, 0, {rec("172.16.0.1", 17)}, 2, 1,
       "subnetmask_too_wide", "zelvoipcfg",
       "requested interface 172.16.0.1 does not have expected subnet 255.255.0.0 (16 bits). Check "
       "output from 'ip addr' command"},
      {"cidr16a 0x10 /17 same /16", ZELVO_NSM_CIDR16A, 0x10, 0,
       {rec("172.16.0.1", 17), rec("172.16.200.1", 17)}, 1, 0, "", "", ""},
      {"cidr16a 0x10 other /16", ZELVO_NSM_CIDR16A, 0x10, 0,
       {rec("172.16.0.1", 17), rec("172.16.200.1", 17), rec("172.17.0.1", 17)}, 2, 1,
       "single-subnet", "zelvoipcfg",
       "IPC expects a single subnet for all IPs specified. IPs 172.16.0.1 and 172.17.0.1 are on "
       "different subnets."},
      {"cidr16a /15 too wide", ZELVO_NSM_CIDR16A, 0x10, 0, {rec("172.16.0.1", 15)}, 2, 1,
       "subnetmask_too_wide", "zelvoipcfg",
       "requested interface 172.16.0.1 has subnet mask wider than 255.255.0.0 (16 bits) which is "
       "not supported. Check output from 'ip addr' command"},
      {"cidr16a masks differ", ZELVO_NSM_CIDR16A, 0, 1, {rec("172.16.0.1", 16), rec("172.16.0.2", 17)},
       1, 0, "", "", ""},
      {"order at index 2", ZELVO_NSM_IPBASED, 0x1, 0,
       {rec("10.0.0.1", 20), rec("10.0.0.9", 20), rec("10.0.0.5", 20)}, 2, 2, "internal",
       "zelvoipcfg4", "IPs not ordered.  Found 10.0.0.9 before 10.0.0.5 at index 2"},
      {"equal addresses", ZELVO_NSM_IPBASED, 0x1, 0, {rec("10.0.0.1", 20), rec("10.0.0.1", 20)}, 2,
       2, "internal", "zelvoipcfg4", "IPs not ordered.  Found 10.0.0.1 before 10.0.0.1 at index 1"},
      {"host order compared", ZELVO_NSM_IPBASED, 0x1, 0,
       {rec("9.0.0.200", 20), rec("10.0.0.1", 20)}, 1, 0, "", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A zeroed record for each row keeps one row's failure text from satisfying the next row's
    // comparison.
    zelvooserr err{};
    const zelvomapcfg m = cfg(c.opts, c.off);
    EXPECT_EQ(ZELVO_VALIDATE_CONFIG_IPS(&err, &m, c.type, c.recs.data(),
                                        static_cast<uint32_t>(c.recs.size())),
              c.rv);
    EXPECT_EQ(err.code_zelvooserr, c.code);
    // Even the rows with code 1 come from a rule and not from a failed system call, so no errno is
    // recorded.
    EXPECT_EQ(err.oserrno_zelvooserr, 0u);
    EXPECT_STREQ(err.op_zelvooserr, c.op);
    EXPECT_STREQ(err.loc_zelvooserr, c.loc);
    // The expected text is cut to 159 characters, so a longer message would be compared by its
    // beginning only.
    EXPECT_STREQ(err.oi_zelvooserr, std::string(c.text).substr(0, 159).c_str());
  }
}

// A failed validation stops the build before anything is written.
TEST(NsmValidate, BuildReturnsTheValidationFailure) {
  // The map starts as all zero bytes, so any write before the refusal would show in the scan
  // below. The /16 record breaks the 20-bit limit of the normal type.
  nsm m{};
  zelvooserr err{};
  const zelvomapcfg c = cfg(0, 0);
  const iattr r[] = {rec("10.0.0.1", 16)};
  // The build hands back the validator's own result, 2, and leaves the validator's error record in
  // place for the caller.
  EXPECT_EQ(ZELVO_BUILD_MAP(&err, &c, ZELVO_NSM_NORMALANT, &m, r, 1, nullptr), 2u);
  EXPECT_STREQ(err.op_zelvooserr, "subnetmask_too_wide");
  // ASSERT stops at the first nonzero byte instead of reporting each one.
  for (uint8_t v : m.raw_nsm) ASSERT_EQ(v, 0);
}
