// Recognition of maps that come from elsewhere: map checks, reason codes and
// texts, the IPBASED magic, the CIDR16A check, and the refusal of maps whose
// counts or masks reach outside the layout.
#include "nsmkit.h"

using namespace nsmkit;

namespace {

// The count is passed separately from the slots so that a test can make the two disagree. The list
// must not exceed the four slots, because j is not checked.
nsm normal_map(std::initializer_list<std::pair<uint32_t, uint32_t>> slots, uint32_t nc) {
  nsm m{};
  uint32_t j = 0;
  for (const auto &s : slots) {
    m.n1_nsm.net_nsm1[j] = s.first;
    m.n1_nsm.mask_nsm1[j] = s.second;
    ++j;
  }
  m.n1_nsm.netcnt_nsm1 = nc;
  return m;
}

// Starting from a correctly built map leaves the counts as the only thing wrong. Slots beyond the
// first hold no address, so a full count of 64 and 192 is accepted on the numbers alone.
nsm ipbased_map(uint32_t nip, uint32_t nipx) {
  auto b = build(ZELVO_NSM_IPBASED, {"10.0.0.1"}, 20);
  nsm m = *b;
  m.n2b_nsm.nip_nsm2b = nip;
  m.n2b_nsm.nipx_nsm2b = nipx;
  return m;
}

nsm cidr_map(const char *magic, uint32_t net) {
  nsm m{};
  // strncpy fills the rest of the magic field with zeros, and the remainder of the record is zero
  // as well.
  std::strncpy(m.n16a_nsm.magic_nsm16a, magic, sizeof m.n16a_nsm.magic_nsm16a);
  m.n16a_nsm.net_nsm16a = net;
  return m;
}

constexpr uint32_t M20 = 0xFFFFF000;

// One map offered to a context of type ctype. rv is the type that the check recognises, or 0 when
// it refuses the map; on acceptance the text is expected to be empty.
struct Case {
  const char *name;
  uint32_t ctype, opts;
  nsm map;
  uint32_t rv;
  const char *text;  // the error record's text when rv is 0
};

}  // namespace

// The full error texts pin the reason code, the reason and the checks bits, so changing any of
// them in the check shows up here. For NORMALANT, 0x0A010005 is refused because masking it gives
// 0x0A010000, and 0xFFFF0000 because 65536 hosts do not fit a vector of 4096 bits. Slots beyond
// the count must be empty: net_oor is a network there, mask_nz a mask without one. For IPBASED,
// the second array may be used only once the first holds 64.
TEST(NsmCheck, RecognitionTable) {
  const Case cases[] = {
      {"built normal", ZELVO_NSM_NORMALANT, 0, *build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.2.0.1"}, 20), 3, ""},
      {"built ipbased", ZELVO_NSM_IPBASED, 0x1, *build(ZELVO_NSM_IPBASED, {"10.1.0.1"}, 20), 4, ""},
      {"short magic, full required", ZELVO_NSM_IPBASED, 0x5,
       *build(ZELVO_NSM_IPBASED, {"10.1.0.1"}, 20), 4, ""},
      {"built cidr16a", ZELVO_NSM_CIDR16A, 0, *build(ZELVO_NSM_CIDR16A, {"172.16.0.1"}, 16), 5, ""},
      {"zeroed on cidr16a", ZELVO_NSM_CIDR16A, 0, nsm{}, 0,
       "expected CIDR16A network map, got EMPTY (1) map (checks 0x15040, l=0 (none)/(none))"},
      {"cidr16a on normal", ZELVO_NSM_NORMALANT, 0, *build(ZELVO_NSM_CIDR16A, {"172.16.0.1"}, 16), 0,
       "expected NORMAL network map, but got CIDR16A (5) map (checks 0x3040, l=0 (none)/(none))"},
      {"ipbased on normal", ZELVO_NSM_NORMALANT, 0, *build(ZELVO_NSM_IPBASED, {"10.1.0.1"}, 20), 0,
       "expected NORMAL network map, but got IPBASED (4) map (checks 0x1, l=0 (none)/(none))"},
      {"normal on ipbased", ZELVO_NSM_IPBASED, 0, *build(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20), 0,
       "expected IPBASED network map, got NORMALANT (3) map (checks 0xb0, l=0 (none)/(none))"},
      {"bad_nc", ZELVO_NSM_NORMALANT, 0, normal_map({{0x0A010000, M20}}, 5), 0,
       "expected NORMAL network map, but got INVALID (0) map (checks 0x100, l=56544 "
       "bad_nsm1:bad_nc/(none))"},
      {"mask0", ZELVO_NSM_NORMALANT, 0, normal_map({{0x0A010000, 0}}, 1), 0,
       "expected NORMAL network map, but got INVALID (0) map (checks 0x110, l=56554 "
       "bad_nsm1:mask0/(none))"},
      {"bad_net&mask", ZELVO_NSM_NORMALANT, 0, normal_map({{0x0A010005, M20}}, 1), 0,
       "expected NORMAL network map, but got INVALID (0) map (checks 0x110, l=56560 "
       "bad_nsm1:bad_net&mask/(none))"},
      {"net_oor", ZELVO_NSM_NORMALANT, 0, normal_map({{0x0A010000, M20}, {0x0A020000, M20}}, 1), 0,
       "expected NORMAL network map, but got INVALID (0) map (checks 0x130, l=56564 "
       "bad_nsm1:net_oor/(none))"},
      {"mask_nz", ZELVO_NSM_NORMALANT, 0, normal_map({{0x0A010000, M20}, {0, 0}, {0, M20}}, 1), 0,
       "expected NORMAL network map, but got INVALID (0) map (checks 0x130, l=56579 "
       "bad_nsm1:mask_nz/(none))"},
      {"no_net", ZELVO_NSM_NORMALANT, 0, normal_map({{0x0A010000, M20}}, 2), 0,
       "expected NORMAL network map, but got INVALID (0) map (checks 0x130, l=56584 "
       "bad_nsm1:no_net/(none))"},
      {"mask wider than the vectors", ZELVO_NSM_NORMALANT, 0, normal_map({{0x0A000000, 0xFFFF0000}}, 1),
       0,
       "expected NORMAL network map, but got INVALID (0) map (checks 0x110, l=56568 "
       "bad_nsm1:mask_wide/(none))"},
      {"mask with a hole", ZELVO_NSM_NORMALANT, 0, normal_map({{0x0A000000, 0xFFFF0F00}}, 1), 0,
       "expected NORMAL network map, but got INVALID (0) map (checks 0x110, l=56566 "
       "bad_nsm1:mask_hole/(none))"},
      {"second slot too wide", ZELVO_NSM_NORMALANT, 0,
       normal_map({{0x0A010000, M20}, {0x0B000000, 0xFF000000}}, 2), 0,
       "expected NORMAL network map, but got INVALID (0) map (checks 0x130, l=56568 "
       "bad_nsm1:mask_wide/(none))"},
      {"ipbased nip past 64", ZELVO_NSM_IPBASED, 0, ipbased_map(65, 0), 0,
       "expected IPBASED network map, got INVALID (0) map (checks 0x201, l=56610 "
       "bad_nsm2b:nip_oor/(none))"},
      {"ipbased nipx past 192", ZELVO_NSM_IPBASED, 0, ipbased_map(64, 193), 0,
       "expected IPBASED network map, got INVALID (0) map (checks 0x201, l=56612 "
       "bad_nsm2b:nipx_oor/(none))"},
      {"ipbased nipx before nip is full", ZELVO_NSM_IPBASED, 0, ipbased_map(3, 1), 0,
       "expected IPBASED network map, got INVALID (0) map (checks 0x201, l=56614 "
       "bad_nsm2b:nipx_early/(none))"},
      {"ipbased full counts", ZELVO_NSM_IPBASED, 0, ipbased_map(64, 192), 4, ""},
      {"cidr16a no net", ZELVO_NSM_CIDR16A, 0, cidr_map("CIDR16A", 0), 0,
       "expected CIDR16A network map, got INVALID (0) map (checks 0x1040, l=56640 "
       "bad_nsm16a:check_fail/no_net)"},
      {"cidr16a no magic", ZELVO_NSM_CIDR16A, 0, cidr_map("", 0xAC100000), 0,
       "expected CIDR16A network map, got INVALID (0) map (checks 0x1040, l=56640 "
       "bad_nsm16a:check_fail/no_magic)"},
      {"cidr16a bad magic", ZELVO_NSM_CIDR16A, 0, cidr_map("CIDR16B", 0xAC100000), 0,
       "expected CIDR16A network map, got INVALID (0) map (checks 0x1040, l=56640 "
       "bad_nsm16a:check_fail/bad_magic)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MapCtx k(c.ctype, ZELVO_ANT_SLAVE, c.opts);
    // A fresh record for each case keeps the text of one refusal from passing as the result of the
    // next.
    zelvooserr err{};
    EXPECT_EQ(zelvocheckmap_typei(&err, k.ctx(), &c.map, "setup network:A", "zelvocini", 9530),
              c.rv);
    EXPECT_STREQ(err.oi_zelvooserr, c.text);
    if (c.rv == 0) {
      // A refusal returns 0 but records code 1, and the caller's operation and location names are
      // carried into the record.
      EXPECT_EQ(err.code_zelvooserr, 1u);
      EXPECT_STREQ(err.op_zelvooserr, "setup network:A");
      EXPECT_STREQ(err.loc_zelvooserr, "zelvocini");
    } else {
      EXPECT_EQ(err.code_zelvooserr, 0u);
    }
  }
}

TEST(NsmCheck, DefaultNamesAndTraces) {
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE);
  // Level 3 with this mask lets the check's trace line through; the last part of the test lowers
  // only the level.
  k.trace(3, 0x2040000);
  const nsm bad = normal_map({{0x0A010000, M20}}, 2);
  zelvooserr err{};
  EXPECT_EQ(zelvocheckmap_typei(&err, k.ctx(), &bad, nullptr, nullptr, 1), 0u);
  // Null operation and location names are allowed, and these placeholders take their place in the
  // error record.
  EXPECT_STREQ(err.op_zelvooserr, "check?");
  EXPECT_STREQ(err.loc_zelvooserr, "zelvo(?)");
  ASSERT_EQ(g_lines.size(), 1u);
  // A refusal names the reason code (lb) and both locations, while the line for an accepted map
  // further down ends with the context type instead. Each call writes exactly one line.
  EXPECT_EQ(body(g_lines[0].text),
            "checkmaptype: n1=0xa010000 m1=0xfffff000 nc=2 checks=0x130 ctype=3 type=0/INVALID "
            "lb=56584 loc bad_nsm1:no_net otherloc (none)");

  g_lines.clear();
  const auto good = build(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  // The same error record is passed again although it still holds the earlier refusal, so only the
  // return value is examined here.
  EXPECT_EQ(zelvocheckmap_typei(&err, k.ctx(), good.get(), nullptr, nullptr, 1), 3u);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(body(g_lines[0].text),
            "checkmaptype: n1=0xa010000 m1=0xfffff000 nc=1 checks=0xb0 ctype=3 type=3/NORMALANT "
            "ctype=3");

  // Level 2 lines are not written at trace level 1.
  g_lines.clear();
  k.trace(1, 0x2040000);
  zelvocheckmap_typei(&err, k.ctx(), &bad, nullptr, nullptr, 1);
  EXPECT_TRUE(g_lines.empty());
}

// A context type that the check does not know ends the process instead of returning 0. The 42
// passed as the last argument comes back in the message, and g_echo is set inside the statement so
// that only the child process sees the change.
TEST(NsmCheckDeath, UnknownContextType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MapCtx k(9, ZELVO_ANT_SLAVE);
  const nsm m{};
  zelvooserr err{};
  EXPECT_DEATH(
      {
        g_echo = true;
        zelvocheckmap_typei(&err, k.ctx(), &m, nullptr, nullptr, 42);
      },
      "ZELVO:42: unknown map type 9 \\(g 1\\)(.|\n)*ZELVOCHECKMAP_TYPE:ANT_MAP_TYPE");
}

TEST(NsmCheck, IpbasedMagicModes) {
  const auto built = build(ZELVO_NSM_IPBASED, {"10.0.0.1"}, 20);       // short form
  const auto full = build(ZELVO_NSM_IPBASED, {"10.0.0.1"}, 20, 0x4);  // full form
  // Clears the whole magic field before copying, so no bytes of the base map's own magic survive
  // behind a shorter text. The length is explicit because one text contains a zero byte, where
  // strlen would stop at 15.
  auto with = [&](const nsm &base, const char *magic, size_t len) {
    nsm m = base;
    std::memset(m.n2b_nsm.magic_nsm2b, 0, sizeof m.n2b_nsm.magic_nsm2b);
    std::memcpy(m.n2b_nsm.magic_nsm2b, magic, len);
    return m;
  };
  nsm badtag = *built;
  // One changed tag byte is enough for mode 0, even though the magic behind it is still good.
  badtag.n2b_nsm.tag_nsm2b[0] = 'B';
  // The low bits give the form: 0x2 for full, 0x3 for short, 0x1 for the head alone. Asking for 2
  // drops the lowest bit, so short turns into 0x2 and head only into 0. 0x4000000 is added when
  // extra bytes follow a recognised form, and 0x8000000 stands for a wrong separator between head
  // and tail.
  const struct {
    const char *name;
    nsm map;
    uint32_t want, mode;
  } cases[] = {
      {"full", *full, 0, 0x2},
      {"short", *built, 0, 0x3},
      {"short wanted full", *built, 2, 0x2},
      {"head only", with(*built, "zelvonsm2bmagic", 15), 0, 0x1},
      {"head only wanted full", with(*built, "zelvonsm2bmagic", 15), 2, 0},
      {"bad separator", with(*built, "zelvonsm2bmagicXcigam;#", 23), 2, 0x8000000},
      {"trailing after tail", with(*built, "zelvonsm2bmagic!cigam;#+", 24), 0, 0x4000002},
      {"trailing after head", with(*built, "zelvonsm2bmagic\0q", 17), 0, 0x4000001},
      {"other head", with(*built, "zelvonsm2bmagiX!cigam;#", 23), 0, 0},
      {"bad tag", badtag, 0, 0},
      {"normal map", *build(ZELVO_NSM_NORMALANT, {"10.0.0.1"}, 20), 0, 0},
  };
  MapCtx k(ZELVO_NSM_IPBASED);
  for (const auto &c : cases)
    EXPECT_EQ(ZELVO_GET_IPBASED_MAP_MODE(k.ctx(), &c.map, c.want), c.mode) << c.name;
}

// The order of the checks decides the reason: the lower-case magic also has no network, yet it is
// reported as bad_magic, so the magic is examined first. A fully zeroed record is type 1 rather
// than a failure.
TEST(NsmCheck, Cidr16CheckAndTypeNames) {
  const struct {
    nsm map;
    uint32_t type;
    const char *reason;
  } cases[] = {
      {nsm{}, 1, "-"},
      {cidr_map("CIDR16A", 0xC0A80000), 5, "-"},
      {cidr_map("CIDR16A", 0), 0, "no_net"},
      {cidr_map("", 1), 0, "no_magic"},
      {cidr_map("cidr16a", 0), 0, "bad_magic"},
  };
  for (const auto &c : cases) {
    // The preset shows that a recognised or empty map leaves the reason at "-".
    const char *r = "-";
    // The check also works with a null first argument.
    EXPECT_EQ(zelvocidr16_check_map_type(nullptr, &c.map, &r), c.type);
    EXPECT_STREQ(r, c.reason);
  }
  // Both tables are indexed by type value, so their order must follow the type numbers. Index 6 is
  // the first value without a type and stands for whatever lies beyond the range.
  const char *names[] = {"INVALID", "EMPTY", "DONTUSEOFF", "NORMALANT", "IPBASED", "CIDR16A",
                         "UNKNOWN"};
  const char *codes[] = {"-", "0", "^", "1", "I", "C", "?"};
  for (uint32_t t = 0; t < 7; ++t) {
    EXPECT_STREQ(zelvo_map_type_stri(t, 0), names[t]);
    EXPECT_STREQ(zelvo_map_type_stri(t, 1), codes[t]);
  }
  // The largest value checks that the lookup is bounded and not a plain array index.
  EXPECT_STREQ(zelvo_map_type_stri(0xFFFFFFFF, 0), "UNKNOWN");
}
