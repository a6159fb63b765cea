// Round trips and the field-level promises of the conversion: what changes,
// what never does, and the embedded converters' offset checks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/wire_conv.h"
#include "wire_maps.h"

namespace {

// Fills the buffer from the caller's engine, keeping the low byte of each draw. The engine is
// passed by reference, so successive calls go on with the sequence and differ, while the fixed
// seeds in the tests make a failing round repeat on the next run.
std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// One converter under test. The size is the exact length of the buffer handed to it, and the name
// only labels a failed assertion.
struct Conv {
  const char *name;
  zelvoconvfn fn;
  size_t size;
};

// Only converters whose result does not depend on the direction belong here. The admin message has
// its own test, because its direction decides whether the kind is read before or after the header
// is converted, and with it which body is chosen.
const Conv kPlain[] = {
    {"zelvomhdr", meblordan_convert_zelvomhdr, sizeof(zelvomhdr)},
    {"zelvofhdr", meblordan_convert_zelvofhdr, sizeof(zelvofhdr)},
    {"zelvoid", meblordan_convert_zelvoid, sizeof(zelvoid)},
    {"zelvoaggpid", meblordan_convert_zelvoaggpid, sizeof(zelvoaggpid)},
    {"zelvoepid", meblordan_convert_zelvoepid, sizeof(zelvoepid)},
    {"zelvobid", meblordan_convert_zelvobid, sizeof(zelvobid)},
    {"zelvomconextv1", meblordan_convert_zelvomconextv1, sizeof(zelvomconextv1)},
};

TEST(WireRoundTrip, TwiceGivesBackTheBytesAndDirectionDoesNotMatter) {
  std::mt19937 rng(12345);
  for (const Conv &c : kPlain) {
    for (int round = 0; round < 200; ++round) {
      const std::vector<uint8_t> orig = random_bytes(rng, c.size);
      std::vector<uint8_t> a = orig, b = orig;
      // Both copies start from the same bytes, so equality after opposite directions shows that
      // the flag has no effect. The second call on the first copy then has to undo the first one,
      // which also catches a field that is altered rather than reversed.
      c.fn(a.data(), 0);
      c.fn(b.data(), 1);
      ASSERT_EQ(a, b) << c.name;
      c.fn(a.data(), 1);
      ASSERT_EQ(a, orig) << c.name;
    }
  }
}

// The order of the two calls matters: direction 1 picks the body while the kind is still in host
// order, and direction 0 restores the header before it looks at the kind. Kind 1 reads 0x0100 in
// between, which names no body.
TEST(WireRoundTrip, AdminMessageSentThenReceived) {
  std::mt19937 rng(777);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> orig = random_bytes(rng, sizeof(zelvomadm));
    // A random u16 would almost always name a kind without a body. The remainder keeps it within 0
    // to 39, which reaches every body of the hand maps (up to kind 32) as well as kinds that have
    // none. It is stored at offset 4, behind the u32 marker.
    const uint16_t kind = static_cast<uint16_t>(rng() % 40);
    std::memcpy(orig.data() + 4, &kind, 2);
    std::vector<uint8_t> m = orig;
    meblordan_convert_zelvomadm(m.data(), 1);
    meblordan_convert_zelvomadm(m.data(), 0);
    ASSERT_EQ(m, orig) << "kind " << kind;
  }
}

// A heart beat from a host of the other order: network (u32), station and
// meaidx (two u16) each come out right.
TEST(WireFields, HeartBeatStationAndMeaidxAreTwoWords) {
  zelvomadm m{};
  m.hdr_zelvomadm.estr_zelvomadm = ZELVO_ESTR;
  m.hdr_zelvomadm.kind_zelvomadm = ZELVOMADM_HB;
  // A reference into the message, so the checks below read the converted fields in place.
  zelvomhb &hb = m.body_zelvomadm.hb_zelvomadm;
  hb.admno_zelvomhb = 0x01020a0b;
  hb.useqno_zelvomhb = 0x1234;
  hb.b6_zelvomhb[0] = 0xaa;
  hb.b6_zelvomhb[1] = 0xbb;
  hb.net_zelvomhb = 0x11223344;
  hb.station_zelvomhb = 0x5566;
  hb.meaidx_zelvomhb = 0x7788;
  hb.pathidx_zelvomhb = 3;
  hb.maskbits_zelvomhb = 24;
  const zelvomadm host = m;

  meblordan_convert_zelvomadm(&m, 1);
  EXPECT_EQ(hb.net_zelvomhb, 0x44332211u);
  // Reversing the pair as a single u32 would also exchange the two fields: the station would read
  // 0x8877 and the meaidx 0x6655. Using different values for them makes that mistake visible.
  EXPECT_EQ(hb.station_zelvomhb, 0x6655);
  EXPECT_EQ(hb.meaidx_zelvomhb, 0x8877);
  EXPECT_EQ(hb.b6_zelvomhb[0], 0xaa);
  EXPECT_EQ(hb.pathidx_zelvomhb, 3);
  EXPECT_EQ(hb.maskbits_zelvomhb, 24);
  meblordan_convert_zelvomadm(&m, 0);
  // Comparing the whole message also covers the body bytes that the heart beat does not name.
  EXPECT_EQ(std::memcmp(&m, &host, sizeof m), 0);

  // The response carries the same pair at 12 and 14.
  zelvomadm r{};
  r.hdr_zelvomadm.estr_zelvomadm = ZELVO_ESTR;
  r.hdr_zelvomadm.kind_zelvomadm = ZELVOMADM_HBR;
  r.body_zelvomadm.hbr_zelvomadm.station_zelvomhbr = 0x0102;
  r.body_zelvomadm.hbr_zelvomadm.meaidx_zelvomhbr = 0x0304;
  meblordan_convert_zelvomadm(&r, 1);
  EXPECT_EQ(r.body_zelvomadm.hbr_zelvomadm.station_zelvomhbr, 0x0201);
  EXPECT_EQ(r.body_zelvomadm.hbr_zelvomadm.meaidx_zelvomhbr, 0x0403);
}

// Addresses, ports and mask lengths travel as they are; only the MTU of an
// aggregated port id and the marker and last word of an endpoint id change.
TEST(WireFields, AddressesPortsAndMasksNeverChange) {
  zelvoaggpid a{};
  a.ptcnt_zelvoaggpid = 4;
  a.proto_zelvoaggpid = 2;
  a.mtu_zelvoaggpid = 0x2400;
  // No address or port here reads the same with its bytes reversed (the second entry is 0x0b010102
  // with port 0x1235), so a wrongly converted entry cannot go unnoticed.
  for (int i = 0; i < 4; ++i) {
    a.ip_zelvoaggpid[i] = 0x0a000001u + static_cast<uint32_t>(i) * 0x01010101u;
    a.port_zelvoaggpid[i] = static_cast<uint16_t>(0x1234 + i);
    a.mask_zelvoaggpid[i] = static_cast<uint8_t>(8 + i);
  }
  zelvoaggpid b = a;
  meblordan_convert_zelvoaggpid(&b, 0);
  EXPECT_EQ(b.mtu_zelvoaggpid, 0x0024);
  // The one field that may change is checked and then put back, so that the comparison of the
  // whole structure proves that nothing else moved. The endpoint id below is handled the same way
  // with its two fields.
  b.mtu_zelvoaggpid = a.mtu_zelvoaggpid;
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

  zelvoepid e{};
  e.estr_zelvoepid = ZELVO_ESTR;
  for (int i = 0; i < 4; ++i) {
    e.ent_zelvoepid[i].ip_zelvoepent = 0xc0a80001u + static_cast<uint32_t>(i);
    e.ent_zelvoepid[i].mask_zelvoepent = 16;
  }
  e.cnt_zelvoepid = 4;
  e.pad2_zelvoepid = 0x0001;
  zelvoepid f = e;
  meblordan_convert_zelvoepid(&f, 0);
  EXPECT_EQ(f.estr_zelvoepid, ZELVO_ESTR_SWAPPED);
  EXPECT_EQ(f.pad2_zelvoepid, 0x0100);
  f.estr_zelvoepid = e.estr_zelvoepid;
  f.pad2_zelvoepid = e.pad2_zelvoepid;
  EXPECT_EQ(std::memcmp(&e, &f, sizeof e), 0);
}

// The region-key halves of a message header sit at 32 and 48 and are
// converted as words.
TEST(WireFields, MessageHeaderRegionKeyWords) {
  // The address is set along with the three words because it must come through unchanged although
  // words of the same header are reversed.
  zelvomhdr h{};
  h.bsconno_zelvomhdr = 0xa1b2c3d4;
  h.acqn_zelvomhdr = 0x01020304;
  h.pad5_zelvomhdr = 0x05060708;
  h.ip_zelvomhdr = 0x0100007f;
  meblordan_convert_zelvomhdr(&h, 1);
  EXPECT_EQ(h.bsconno_zelvomhdr, 0xd4c3b2a1u);
  EXPECT_EQ(h.acqn_zelvomhdr, 0x04030201u);
  EXPECT_EQ(h.pad5_zelvomhdr, 0x08070605u);
  EXPECT_EQ(h.ip_zelvomhdr, 0x0100007fu);
}

// ---- embedded converters ----

TEST(WireReal, StatusWordMarksU64AndNestedBytesMatch) {
  // One embedded converter with the hand map of its type. The expected status is 1 just for the
  // two maps that hold a u64 token, MAPT and the key; eight u32 words leave it at 0.
  struct Case {
    const char *name;
    void (*fn)(void *, uint32_t, const void *, uint32_t *);
    std::string map;
    uint32_t status;
  };
  const Case cases[] = {
      {"zelvomapt", meblordan_convert_zelvomapt_real, wmap::MAPT, 1},
      {"zelvomcon", meblordan_convert_zelvomcon_real, wmap::MCON, 0},
      {"zelkey", meblordan_convert_zelkey_real, "8 8", 1},
      {"ub4_a8", meblordan_convert_ub4_a8_real, "4*8", 0},
      {"zelvosconno", meblordan_convert_zelvosconno_real, "4", 0},
      {"zelvofragno", meblordan_convert_zelvofragno_real, "2", 0},
      {"zelvoid", meblordan_convert_zelvoid_real, wmap::ID, 0},
  };
  for (const Case &c : cases) {
    const std::string map = wmap::expand(c.map);
    // Placed at offset 8 inside a larger top-level buffer.
    std::vector<uint8_t> top(8 + map.size()), want;
    // The longest map, that of the connect body, has 208 bytes, so the buffer stays below 256 and
    // no byte value repeats. A byte that lands in the wrong place therefore shows.
    for (size_t i = 0; i < top.size(); ++i) top[i] = static_cast<uint8_t>(i);
    want = top;
    wmap::apply(map, want.data() + 8);
    uint32_t status = 0;
    c.fn(top.data() + 8, 0, top.data(), &status);
    EXPECT_EQ(top, want) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

// This converter handles the body alone and picks it by the kind as it stands in the message, so
// the kind is set in host order and must read the same afterwards. The status becomes 1 because
// the acknowledgement body holds u64 words.
TEST(WireReal, CompositeAdminBodyByCurrentKind) {
  zelvomadm m{};
  m.hdr_zelvomadm.kind_zelvomadm = ZELVOMADM_ACK;
  m.body_zelvomadm.ack_zelvomadm.sconno_zelvomack = 0x11223344;
  m.body_zelvomadm.ack_zelvomadm.w0_zelvomack[1] = 0x0102030405060708ull;
  uint32_t status = 0;
  meblordan_convert_composite_type_zelvomadm(&m, 0, &m, &status);
  EXPECT_EQ(m.body_zelvomadm.ack_zelvomadm.sconno_zelvomack, 0x44332211u);
  EXPECT_EQ(m.body_zelvomadm.ack_zelvomadm.w0_zelvomack[1], 0x0807060504030201ull);
  EXPECT_EQ(m.hdr_zelvomadm.kind_zelvomadm, ZELVOMADM_ACK);  // header untouched
  EXPECT_EQ(status, 1u);
}

using WireRealDeathTest = ::testing::Test;

// Odd here means not a multiple of 8: the key starts 4 bytes from the top. The buffer is aligned
// to 8 and its 32 bytes hold the 16-byte key at that offset, so the offset is the only thing wrong
// with the call. The call runs in a child process, whose error output must match the pattern.
TEST_F(WireRealDeathTest, U64AtAnOddOffsetFromTheTopStops) {
  alignas(8) uint8_t buf[32] = {};
  uint32_t status = 0;
  EXPECT_DEATH(meblordan_convert_zelkey_real(buf + 4, 0, buf, &status),
               "ub8_not_at_8byte_offset.*transformation failed");
}

}  // namespace
