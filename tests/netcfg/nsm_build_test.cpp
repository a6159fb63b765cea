// Map building: byte-level layouts of each map type built from given
// addresses, the build failures, and the small shared operations.
#include <unistd.h>

#include "nsmkit.h"
#include "osd/clock.h"

using namespace nsmkit;

namespace {

// Golden images are written byte by byte, little-endian, at the layout's
// offsets, independently of the structures under test.
struct Image {
  // Starting from zeros matters: a byte that a test does not write is still compared, so a stray
  // write by the builder into padding or an unused slot fails the test.
  uint8_t b[ZELVO_NSM_SIZE] = {};
  void u32(size_t off, uint32_t v) {
    // Shifting by 8 * i puts the least significant byte first whatever the host order is, so
    // 0x0A010000 becomes 00 00 01 0A.
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void u64(size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void fill(size_t off, size_t len, uint8_t v) { std::memset(b + off, v, len); }
  void text(size_t off, const char *s, size_t len) { std::memcpy(b + off, s, len); }
};

// Stops at the first differing byte, since one wrong offset would otherwise report thousands of
// failures.
void expect_image(const nsm &m, const Image &want) {
  const uint8_t *got = m.raw_nsm;
  for (size_t i = 0; i < ZELVO_NSM_SIZE; ++i)
    if (got[i] != want.b[i]) {
      ADD_FAILURE() << "byte " << i << ": got 0x" << std::hex << int(got[i]) << " want 0x"
                    << int(want.b[i]);
      return;
    }
}

// Hands back the builder's own return code (1 for success, 2 for failure) and keeps the map and
// the error record visible, which the failure tests need.
uint32_t build_into(nsm *m, uint32_t type, const std::vector<iattr> &r, zelvooserr *err,
                    uint32_t opts = 0, uint32_t off = 0) {
  const zelvomapcfg c = cfg(opts, off);
  return ZELVO_BUILD_MAP(err, &c, type, m, r.data(), static_cast<uint32_t>(r.size()), nullptr);
}

bool all_zero(const nsm &m) {
  for (uint8_t v : m.raw_nsm)
    if (v != 0) return false;
  return true;
}

}  // namespace

TEST(NsmBuild, NormalTwoNetworksGolden) {
  auto m = build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.1.0.9", "10.2.0.1"}, 20);
  Image w;
  w.u32(0, 0x0A010000);
  w.u32(4, 0x0A020000);
  w.u32(16, 0xFFFFF000);
  w.u32(20, 0xFFFFF000);
  w.fill(32, 512, 0xFF);
  w.fill(32 + 512, 512, 0xFF);
  w.u32(2080, 2);
  expect_image(*m, w);
}

TEST(NsmBuild, NormalOneNetworkOfTwoAddresses) {
  auto m = build(ZELVO_NSM_NORMALANT, {"10.0.0.1", "10.0.0.2"}, 24);
  Image w;
  w.u32(0, 0x0A000000);
  w.u32(16, 0xFFFFFF00);
  // The whole 512-byte vector is set although a 24-bit mask leaves only 256 hosts: the fill does
  // not depend on the mask.
  w.fill(32, 512, 0xFF);
  w.u32(2080, 1);
  expect_image(*m, w);
}

TEST(NsmBuild, NormalNetsAlternateOnlyAgainstTheLastOpened) {
  nsm m{};
  zelvooserr err{};
  const std::vector<iattr> r = {rec("10.0.0.1", 24), rec("10.0.0.130", 25), rec("10.0.0.200", 24)};
  ASSERT_EQ(build_into(&m, ZELVO_NSM_NORMALANT, r, &err, 0, 1), 1u);
  EXPECT_EQ(m.n1_nsm.netcnt_nsm1, 3u);
  EXPECT_EQ(m.n1_nsm.net_nsm1[0], hip("10.0.0.0"));
  EXPECT_EQ(m.n1_nsm.net_nsm1[1], hip("10.0.0.128"));
  EXPECT_EQ(m.n1_nsm.net_nsm1[2], hip("10.0.0.0"));
  EXPECT_EQ(m.n1_nsm.mask_nsm1[1], 0xFFFFFF80u);
}

TEST(NsmBuild, NormalEmptyAndTooManyNetworks) {
  nsm m{};
  zelvooserr err{};
  // An empty record list is a successful build that leaves the map zeroed, not an error.
  ASSERT_EQ(build_into(&m, ZELVO_NSM_NORMALANT, {}, &err), 1u);
  EXPECT_TRUE(all_zero(m));

  std::vector<iattr> five;
  // A 20-bit network spans 16 values of the third octet, so these five addresses fall into five
  // networks, one more than the four slots.
  for (const char *ip : {"10.0.0.1", "10.0.16.1", "10.0.32.1", "10.0.48.1", "10.0.64.1"})
    five.push_back(rec(ip, 20));
  nsm m5{};
  EXPECT_EQ(build_into(&m5, ZELVO_NSM_NORMALANT, five, &err), 2u);
  EXPECT_EQ(err.code_zelvooserr, 1u);
  EXPECT_STREQ(err.op_zelvooserr, "too many networks");
  EXPECT_STREQ(err.loc_zelvooserr, "zelvobldmap");
  EXPECT_TRUE(all_zero(m5));  // untouched
}

TEST(NsmBuild, Cidr16aGolden) {
  const uint64_t before = szelvo_getmicrosecs();
  auto m = build(ZELVO_NSM_CIDR16A, {"192.168.1.5", "192.168.200.7"}, 16);
  const uint64_t after = szelvo_getmicrosecs();
  const nsm16a &c = m->n16a_nsm;
  // The first uid word is a time that cannot be predicted, so it is bracketed by two clock
  // readings and then copied into the expected image.
  EXPECT_GE(c.uid_nsm16a[0], before);
  EXPECT_LE(c.uid_nsm16a[0], after);

  Image w;
  w.text(2088, "CIDR16A", 7);
  w.u64(2104, c.uid_nsm16a[0]);
  // This comparison relies on szelvo_get_clk_ticks returning the same value here as it did during
  // the build.
  w.u64(2112, static_cast<uint32_t>(szelvo_get_clk_ticks()));
  w.u64(2120, static_cast<uint64_t>(static_cast<int64_t>(getpid())));
  w.u64(2128, 1);
  w.u32(2136, hip("192.168.1.5"));
  w.u32(2140, hip("192.168.200.7"));
  w.u32(2224, 0xC0A80000);
  // 8192 bytes are 65536 bits, one for each address of a 16-bit network.
  w.fill(2240, 8192, 0xFF);
  expect_image(*m, w);
  // It reads as a NORMALANT map without networks.
  EXPECT_EQ(m->n1_nsm.netcnt_nsm1, 0u);
}

// The failure comes after the magic and the first and last addresses are written, so the record is
// left partly filled. The network stays 0, and the CIDR16A check reports such a record as no_net.
TEST(NsmBuild, Cidr16aOutsideTheFirstSlash16) {
  nsm m{};
  zelvooserr err{};
  const std::vector<iattr> r = {rec("192.168.1.5", 16), rec("192.169.0.1", 16)};
  // With the monitor off validation lets the records through to the builder.
  EXPECT_EQ(build_into(&m, ZELVO_NSM_CIDR16A, r, &err, 0, 1), 2u);
  EXPECT_STREQ(err.op_zelvooserr, "subnet16a");
  EXPECT_STREQ(err.loc_zelvooserr, "zelvobldmap");
  EXPECT_STREQ(m.n16a_nsm.magic_nsm16a, "CIDR16A");
  EXPECT_EQ(m.n16a_nsm.firstip_nsm16a, hip("192.168.1.5"));
  EXPECT_EQ(m.n16a_nsm.lastip_nsm16a, hip("192.169.0.1"));
  EXPECT_EQ(m.n16a_nsm.net_nsm16a, 0u);
}

// Both forms store the same 23 characters. The short form only replaces the separator at index 15
// with a zero, so the tail remains in the record behind the terminator.
TEST(NsmBuild, IpbasedGoldenShortAndFullMagic) {
  for (const uint32_t opts : {0u, 0x4u}) {
    SCOPED_TRACE(opts);
    auto m = build(ZELVO_NSM_IPBASED, {"10.0.0.5", "10.7.0.1", "172.16.0.9"}, 24, opts);
    Image w;
    w.text(4, "b2ms", 4);
    w.u32(8, hip("10.0.0.5"));
    w.u32(12, hip("10.7.0.1"));
    w.u32(16, hip("172.16.0.9"));
    for (int i = 0; i < 3; ++i) {
      // The records are given with 24 bits, yet each slot is expected to hold 20 and the matching
      // mask.
      w.b[264 + i] = 20;
      w.u32(328 + 4 * i, 0xFFFFF000);
    }
    w.fill(584, 32, 0xFF);
    w.u32(1096, 3);
    w.text(1100, "zelvonsm2bmagic!cigam;#", 23);
    if (opts == 0) w.b[1100 + 15] = 0;
    expect_image(*m, w);
  }
}

// The first array takes 64 addresses and the 65th goes to the second one: index 63 is 0x0A000001 +
// 63 = 0x0A000040, and the next address opens ipx_nsm2b.
TEST(NsmBuild, Ipbased65Records) {
  std::vector<iattr> r;
  for (uint32_t i = 0; i < 65; ++i) r.push_back(rec_h(0x0A000001 + i, 24));
  nsm m{};
  zelvooserr err{};
  ASSERT_EQ(build_into(&m, ZELVO_NSM_IPBASED, r, &err), 1u);
  const nsm2b &b = m.n2b_nsm;
  EXPECT_EQ(b.nip_nsm2b, 64u);
  EXPECT_EQ(b.nipx_nsm2b, 1u);
  EXPECT_EQ(b.ip_nsm2b[63], 0x0A000040u);
  EXPECT_EQ(b.ipx_nsm2b[0], 0x0A000041u);
  EXPECT_EQ(zelvonsm2b_numip(&b), 65u);
  // 32 bytes cover 256 stations, the 64 + 192 slots of both arrays, however many are in use.
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(b.stations_nsm2b[i], 0xFF) << i;
  for (uint32_t i = 32; i < 512; ++i) ASSERT_EQ(b.stations_nsm2b[i], 0) << i;
  for (uint32_t i = 1936; i < ZELVO_NSM_SIZE; ++i) ASSERT_EQ(m.raw_nsm[i], 0) << i;
}

TEST(NsmBuild, InvalidMapType) {
  nsm m{};
  zelvooserr err{};
  EXPECT_EQ(build_into(&m, 7, {rec("10.0.0.1", 20)}, &err, 0, 1), 2u);
  // Code 2 sets this apart from the too-many-networks failure, which also returns 2 but records
  // code 1.
  EXPECT_EQ(err.code_zelvooserr, 2u);  // internal error
  EXPECT_STREQ(err.loc_zelvooserr, "zelvobldmap3");
  EXPECT_STREQ(err.oi_zelvooserr, "invalid map type 7");
  EXPECT_TRUE(all_zero(m));
}

TEST(NsmBuildDeath, BrokenInvariants) {
  // The threadsafe style runs each death statement in a freshly started process, so the parent's
  // map and error record are not changed by it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<iattr> r;
  for (uint32_t i = 0; i < 256; ++i) r.push_back(rec_h(0x0A000001 + i, 24));
  nsm m{};
  zelvooserr err{};
  EXPECT_DEATH(build_into(&m, ZELVO_NSM_IPBASED, r, &err), "assertion failed");
  // With the monitor on, a type without checks is a broken invariant.
  EXPECT_DEATH(build_into(&m, 7, {rec("10.0.0.1", 20)}, &err), "assertion failed");
}

// The result is 32 minus the number of trailing zero bits, and holes are ignored: 0xFF00FF00 gives
// 24 and 0x00000001 gives 32. Zero is the special case that gives 0.
TEST(NsmBuild, MaskBitsTable) {
  const struct {
    uint32_t mask, bits;
  } cases[] = {{0, 0},           {0xFFFFFFFF, 32}, {0xFFFFF000, 20}, {0xFFFF0000, 16},
               {0x80000000, 1},  {0xFF00FF00, 24}, {0x00000001, 32}, {0x0000FF00, 24},
               {0xFFFFFFFE, 31}};
  for (const auto &c : cases) EXPECT_EQ(zelvomaskbits(c.mask), c.bits) << std::hex << c.mask;
}

TEST(NsmBuild, InterfaceSummaryAndVectorFill) {
  const iattr r = rec("10.1.2.3", 20);
  zelvohiattr h;
  // The 0xAA fill proves that the conversion writes the padding itself instead of leaving old
  // bytes there.
  std::memset(&h, 0xAA, sizeof h);
  ZELVOIATTR_TO_HOST(&r, &h);
  EXPECT_EQ(h.ip_zelvohiattr, 0x0A010203u);
  EXPECT_EQ(h.mask_zelvohiattr, 0xFFFFF000u);
  EXPECT_EQ(h.net_zelvohiattr, 0x0A010000u);
  EXPECT_EQ(h.maskbits_zelvohiattr, 20);
  EXPECT_EQ(h.pad_zelvohiattr[0], 0);

  uint8_t v[4] = {};
  ZELVO_SET_PORTVEC_ACTIVE(v, 10);  // whole bytes: 16 bits
  EXPECT_EQ(v[0], 0xFF);
  EXPECT_EQ(v[1], 0xFF);
  EXPECT_EQ(v[2], 0);
}
