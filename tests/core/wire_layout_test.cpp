// The converter tables held against the hand-written byte maps: every
// structure, every admin kind, both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/admin_kinds.h"
#include "core/wire_conv.h"
#include "core/wire_tables.h"
#include "wire_maps.h"

namespace {

// The byte map that a flattened table describes.
std::string map_of(std::span<const zelvowswap> swaps, size_t size) {
  std::string m(size, '.');
  for (const zelvowswap &s : swaps)
    for (size_t i = 0; i < s.width; ++i) m[s.off + i] = static_cast<char>('0' + s.width);
  return m;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

struct StructCase {
  const char *name;
  std::string map;
  size_t size;
  std::span<const zelvowswap> table;
  zelvoconvfn conv;
};

std::vector<StructCase> struct_cases() {
  return {
      {"zelvomhdr", wmap::MHDR, sizeof(zelvomhdr), zelvow_flat_mhdr, meblordan_convert_zelvomhdr},
      {"zelvofhdr", wmap::FHDR, sizeof(zelvofhdr), zelvow_flat_fhdr, meblordan_convert_zelvofhdr},
      {"zelvoid", wmap::ID, sizeof(zelvoid), zelvow_flat_id, meblordan_convert_zelvoid},
      {"zelvoaggpid", wmap::AGGPID, sizeof(zelvoaggpid), zelvow_flat_aggpid,
       meblordan_convert_zelvoaggpid},
      {"zelvoepid", wmap::EPID, sizeof(zelvoepid), zelvow_flat_epid, meblordan_convert_zelvoepid},
      {"zelvobid", wmap::BID, sizeof(zelvobid), zelvow_flat_bid, meblordan_convert_zelvobid},
      {"zelvomconextv1", wmap::CONEXT, sizeof(zelvomconextv1), zelvow_flat_conext,
       meblordan_convert_zelvomconextv1},
      {"zelvomadm_hdr", wmap::ADMHDR, sizeof(zelvomadm_hdr), zelvow_flat_admhdr, nullptr},
  };
}

TEST(WireLayout, TablesMatchHandMaps) {
  for (const StructCase &c : struct_cases()) {
    const std::string hand = wmap::expand(c.map);
    ASSERT_EQ(hand.size(), c.size) << c.name << ": hand map length";
    EXPECT_EQ(map_of(c.table, c.size), hand) << c.name;
  }
}

TEST(WireLayout, ConvertersDoWhatTheMapsSay) {
  for (const StructCase &c : struct_cases()) {
    if (c.conv == nullptr) continue;
    const std::string hand = wmap::expand(c.map);
    for (uint32_t dir : {0u, 1u}) {
      std::vector<uint8_t> got = pattern(c.size), want = pattern(c.size);
      c.conv(got.data(), dir);
      wmap::apply(hand, want.data());
      EXPECT_EQ(got, want) << c.name << " direction " << dir;
    }
  }
}

TEST(WireLayout, AdminBodiesMatchHandMaps) {
  for (unsigned kind = 0; kind <= ZELVOMADM_MAXKIND; ++kind) {
    const std::string hand = wmap::expand(wmap::body(kind));
    EXPECT_EQ(hand.size(), wmap::body_size(kind)) << "kind " << kind << ": hand map length";
    EXPECT_EQ(zelvo_admbody_size(kind), wmap::body_size(kind)) << "kind " << kind;
    const auto &p = zelvow_admpool;
    const std::span<const zelvowswap> swaps(p.swaps.data() + p.start[kind],
                                            p.start[kind + 1] - p.start[kind]);
    // The pool holds offsets from the message start.
    EXPECT_EQ(map_of(swaps, ZELVOW_ADMHDR + hand.size()).substr(ZELVOW_ADMHDR), hand)
        << "kind " << kind;
  }
}

// A host-order message of a kind, header and body, with a recognisable
// pattern after the kind.
std::vector<uint8_t> host_message(unsigned kind, size_t size) {
  std::vector<uint8_t> m = pattern(size);
  const uint32_t estr = ZELVO_ESTR;
  const uint16_t k = static_cast<uint16_t>(kind);
  std::memcpy(m.data(), &estr, 4);
  std::memcpy(m.data() + 4, &k, 2);
  return m;
}

TEST(WireLayout, AdminMessageEveryKindBothDirections) {
  constexpr size_t kBuf = sizeof(zelvomadm) + 32;  // room past the largest body
  const std::string hdr = wmap::expand(wmap::ADMHDR);
  for (unsigned kind = 0; kind <= 40; ++kind) {
    const std::string map = hdr + wmap::expand(wmap::body(kind));
    const std::vector<uint8_t> host = host_message(kind, kBuf);
    std::vector<uint8_t> foreign = host;
    wmap::apply(map, foreign.data());

    // Sending: the body is picked by the host-order kind, the header last.
    std::vector<uint8_t> out = host;
    meblordan_convert_zelvomadm(out.data(), 1);
    EXPECT_EQ(out, foreign) << "kind " << kind << " direction 1";

    // Receiving: the header first, then the body by the converted kind.
    std::vector<uint8_t> in = foreign;
    meblordan_convert_zelvomadm(in.data(), 0);
    EXPECT_EQ(in, host) << "kind " << kind << " direction 0";
  }
}

TEST(WireLayout, KindsWithoutBodyConvertOnlyTheHeader) {
  for (unsigned kind : {0u, 5u, 8u, 9u, 16u, 24u, 33u, 200u, 0xffffu}) {
    std::vector<uint8_t> m = host_message(kind, sizeof(zelvomadm));
    const std::vector<uint8_t> before = m;
    meblordan_convert_zelvomadm(m.data(), 1);
    EXPECT_TRUE(std::equal(m.begin() + 16, m.end(), before.begin() + 16)) << "kind " << kind;
    EXPECT_NE(std::memcmp(m.data(), before.data(), 16), 0) << "kind " << kind;
  }
}

// The kind is read in host order whichever way the message goes: a foreign
// kind-1 message reads 0x0100 before its header is converted.
TEST(WireLayout, AdminBodyChosenByHostOrderKind) {
  std::vector<uint8_t> host = host_message(ZELVOMADM_CON, sizeof(zelvomadm));
  std::vector<uint8_t> foreign = host;
  meblordan_convert_zelvomadm(foreign.data(), 1);
  uint16_t raw;
  std::memcpy(&raw, foreign.data() + 4, 2);
  EXPECT_EQ(raw, 0x0100);
  // Direction 0 on the foreign copy restores the connect body too.
  meblordan_convert_zelvomadm(foreign.data(), 0);
  EXPECT_EQ(foreign, host);
  // Direction 1 on the foreign copy picks the body of kind 0x0100 (none):
  // only the header changes.
  std::vector<uint8_t> again = host;
  meblordan_convert_zelvomadm(again.data(), 1);
  std::vector<uint8_t> twice = again;
  meblordan_convert_zelvomadm(twice.data(), 1);
  EXPECT_TRUE(std::equal(twice.begin() + 16, twice.end(), again.begin() + 16));
}

}  // namespace
