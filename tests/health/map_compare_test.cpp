// Comparing two map buffers change by change: one table of old/new pairs
// of each map type with the sequence of results, changes and cursors a
// walk from cursor 0 must give; the resumption failures; the refusals; and
// seeded random pairs walked to their end and applied.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "core/ctx_health.h"
#include "health/entry.h"
#include "core/trace.h"
#include "mapkit.h"

using namespace mapkit;
using nsmkit::MapCtx;

namespace {

// The tests walk the differences between an old and a new map through zelvoinetmapcompare, which
// hands out one change per call. Result 10 means another change follows and the cursor now
// designates it, 1 means this was the last, 7 means there was none, and 2 is a failure. Fixed
// tables pin the exact sequence for chosen pairs, for bad cursors and for refused arguments. The
// random tests feed whole walks into zelvoinetmapapply and compare the outcome with the new map,
// then throw made-up cursors at tightly sized buffers.
constexpr uint32_t A = 0x0A010000u;   // 10.1.0.0/20
constexpr uint32_t B = 0x0A020000u;   // 10.2.0.0/20
constexpr uint32_t C = 0x0A030000u;   // 10.3.0.0/20

// One expected call. The cursor moves only with result 10; results 1 and 7 leave it where it
// stood, so a finished walk is recognised by its result and not by its cursor.
struct step {
  int result;
  uint32_t ip;          // host order
  // 0 is down. For up it is the station's bit within its byte, so the value varies: station 11
  // gives 1 << 3 = 8 and station 7 gives 0x80.
  uint32_t status;
  uint32_t cursor;      // after the call
};

// The walk in steps must be complete: the last step has result 1 or 7.
struct pair_case {
  const char *name;
  uint32_t type;
  std::function<void(nsm *o, nsm *n)> make;
  std::vector<step> steps;
  std::vector<std::pair<const char *, size_t>> lines;   // text, clear lines expected
};

// Packs old network index, new network index and station. The station takes the low 16 bits and
// the new index sits above it, so cur(0, 5, 0) is 0x50000.
uint32_t cur(uint32_t o, uint32_t n, uint32_t s) { return zelvo_ncmp_cursor(o, n, s); }

const std::vector<pair_case> &cases() {
  static const std::vector<pair_case> v = {
      {"identical", ZELVO_NSM_NORMALANT,
       [](nsm *o, nsm *n) {
         normal(o, {{"10.1.0.0", 20}, {"10.2.0.0", 20}});
         normal(n, {{"10.1.0.0", 20}, {"10.2.0.0", 20}});
       },
       {{7, 0, 0, 0}},
       {}},
      {"one change", ZELVO_NSM_NORMALANT,
       [](nsm *o, nsm *n) {
         // Station 5 is up in the old map and down in the new one. Nothing differs after it, so
         // the first call already returns 1 and the cursor stays 0.
         normal(o, {{"10.1.0.0", 20}});
         normal(n, {{"10.1.0.0", 20}});
         put(nvec(n, 0), 5, false);
       },
       {{1, A | 5, 0, 0}},
       {{"found change", 1}}},
      {"two changes in one network", ZELVO_NSM_NORMALANT,
       [](nsm *o, nsm *n) {
         // The first call reports station 5 but also looks ahead to 9, which is how it can answer
         // 10 and leave the cursor on <0,0,9>. The second call resumes there.
         normal(o, {{"10.1.0.0", 20}});
         normal(n, {{"10.1.0.0", 20}});
         put(nvec(n, 0), 5, false);
         put(nvec(n, 0), 9, false);
       },
       {{10, A | 5, 0, cur(0, 0, 9)}, {1, A | 9, 0, cur(0, 0, 9)}},
       {{"set cursor to <0,0,9> old network 10.1.0.0 new network 10.1.0.0", 1}}},
      {"station 11 going up", ZELVO_NSM_NORMALANT,
       [](nsm *o, nsm *n) {
         normal(o, {{"10.1.0.0", 20}});
         put(nvec(o, 0), 11, false);
         normal(n, {{"10.1.0.0", 20}});
       },
       {{1, A | 11, 8, 0}},
       {{"ip 10.1.0.11 status UP", 1}}},
      {"networks in another order", ZELVO_NSM_NORMALANT,
       [](nsm *o, nsm *n) {
         normal(o, {{"10.1.0.0", 20}, {"10.2.0.0", 20}});
         put(nvec(o, 1), 7, false);
         normal(n, {{"10.2.0.0", 20}, {"10.1.0.0", 20}});
         put(nvec(n, 1), 3, false);
       },
       {{10, A | 3, 0, cur(1, 0, 7)}, {1, B | 7, 0x80, cur(1, 0, 7)}},
       {{"found change o:", 2}}},
      {"network only in the old map", ZELVO_NSM_NORMALANT,
       [](nsm *o, nsm *n) {
         // A network missing from the new map is logged and yields no change, not even for its
         // station 1 that was down.
         normal(o, {{"10.1.0.0", 20}, {"10.2.0.0", 20}});
         put(nvec(o, 1), 1, false);
         normal(n, {{"10.1.0.0", 20}});
       },
       {{7, 0, 0, 0}},
       {{"old network 10.2.0.0(1) not in new map", 1}}},
      {"new-only network all up", ZELVO_NSM_NORMALANT,
       [](nsm *o, nsm *n) {
         // With no station down there is no single station to name, so the whole network is
         // announced once through its station 0 with status 1.
         normal(o, {{"10.1.0.0", 20}});
         normal(n, {{"10.1.0.0", 20}, {"10.3.0.0", 20}});
       },
       {{1, C, 1, 0}},
       {{"- ip 10.3.0.0 status UP", 1}}},
      {"new-only network with stations down", ZELVO_NSM_NORMALANT,
       [](nsm *o, nsm *n) {
         // When a new network has stations down, only those are reported. The old index in the
         // cursor is 1, the old map's network count, which marks a network without an old partner.
         normal(o, {{"10.1.0.0", 20}});
         normal(n, {{"10.1.0.0", 20}, {"10.3.0.0", 20}});
         put(nvec(n, 1), 2, false);
         put(nvec(n, 1), 4, false);
       },
       {{10, C | 2, 0, cur(1, 1, 4)}, {1, C | 4, 0, cur(1, 1, 4)}},
       {{"set cursor to <1,1,4> old network (none) new network 10.3.0.0", 1}}},
      {"new-only network first then a change", ZELVO_NSM_NORMALANT,
       [](nsm *o, nsm *n) {
         normal(o, {{"10.1.0.0", 20}});
         normal(n, {{"10.1.0.0", 20}, {"10.3.0.0", 20}, {"10.2.0.0", 20}});
         put(nvec(n, 2), 4095, false);
       },
       {{10, C, 1, cur(1, 2, 4095)}, {1, B | 4095, 0, cur(1, 2, 4095)}},
       {}},
      {"CIDR16A with different /16 networks", ZELVO_NSM_CIDR16A,
       [](nsm *o, nsm *n) {
         cidr16a(o, "10.1.0.0");
         cidr16a(n, "10.2.0.0");
         put(n->n16a_nsm.stations_nsm16a, 0x0102, false);
       },
       {{1, 0x0A020102u, 0, 0}},
       {{"old network 10.1.0.0(0) not in new map", 1}}},
      {"CIDR16A two changes high in the vector", ZELVO_NSM_CIDR16A,
       [](nsm *o, nsm *n) {
         // Station 0xFFFF fills the cursor's 16 station bits completely. 0xFF00 comes up with
         // status 1 because 0xFF00 % 8 is 0.
         cidr16a(o, "10.1.0.0");
         cidr16a(n, "10.1.0.0");
         put(o->n16a_nsm.stations_nsm16a, 0xFF00, false);
         put(n->n16a_nsm.stations_nsm16a, 0xFFFF, false);
       },
       {{10, 0x0A01FF00u, 1, cur(0, 0, 0xFFFF)}, {1, 0x0A01FFFFu, 0, cur(0, 0, 0xFFFF)}},
       {}},
      {"IPBASED index mismatch, same state", ZELVO_NSM_IPBASED,
       [](nsm *o, nsm *n) {
         // The same addresses sit in swapped slots. Entries are matched by address, so the moved
         // slots are logged but are no change.
         ipbased(o, ips({"10.1.0.1", "10.1.0.2"}));
         ipbased(n, ips({"10.1.0.2", "10.1.0.1"}));
       },
       {{7, 0, 0, 0}},
       {{"old and new map indexes for 10.1.0.1 do not match. old 0/2, new 1/2", 1},
        {"old and new map indexes for 10.1.0.2 do not match. old 1/2, new 0/2", 1}}},
      {"IPBASED index mismatch with a state change", ZELVO_NSM_IPBASED,
       [](nsm *o, nsm *n) {
         ipbased(o, ips({"10.1.0.1", "10.1.0.2"}));
         ipbased(n, {{hip("10.1.0.2"), false}, {hip("10.1.0.1"), true}});
       },
       {{1, 0x0A010002u, 0, 0}},
       {{"do not match", 2}}},
      {"IPBASED old-only and new-only addresses", ZELVO_NSM_IPBASED,
       [](nsm *o, nsm *n) {
         ipbased(o, ips({"10.1.0.1", "10.1.0.2"}));
         ipbased(n, {{hip("10.1.0.1"), true}, {hip("10.1.0.3"), true}});
       },
       {{10, 0x0A010002u, 2, 257}, {1, 0x0A010003u, 2, 257}},
       {{"old ip 10.1.0.2 (1) not in new map. old map count 2 new map count 2", 1}}},
      {"IPBASED changes in both arrays", ZELVO_NSM_IPBASED,
       [](nsm *o, nsm *n) {
         std::vector<std::pair<uint32_t, bool>> s;
         for (uint32_t i = 0; i < 70; ++i) s.push_back({0x0A010000u + i, true});
         ipbased(o, s);
         s[66].second = false;
         s.push_back({0x0A020001u, false});
         ipbased(n, s);
       },
       {{10, 0x0A010042u, 0, 326}, {1, 0x0A020001u, 0, 326}},
       {}},
  };
  // The table is built once and returned by reference, so callers can iterate it without copying.
  return v;
}

// What a 32-bit field reads as after the record is filled with 0xA5 bytes; a field still holding
// it was never written.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

TEST(MapCompare, TableOfPairsWalksFromZeroToItsEnd) {
  for (const pair_case &c : cases()) {
    SCOPED_TRACE(c.name);
    MapCtx m(c.type);
    m.trace(2, ZELVO_TRC_CON);
    Buf o, n;
    c.make(o.map(), n.map());
    uint32_t cursor = 0;
    zelvonetmapchg chg;
    std::memset(&chg, 0xA5, sizeof chg);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const step &st = c.steps[i];
      zelvooserr err{};
      const int r = zelvoinetmapcompare(&err, m.ctx(), o.get(), n.get(), &chg, &cursor);
      ASSERT_EQ(r, st.result) << err.oi_zelvooserr;
      EXPECT_EQ(err.code_zelvooserr, 0u);
      EXPECT_EQ(cursor, st.cursor);
      // When there is no change the record must not be written at all, reserved words included.
      if (r == ZELVO_NOTFOUND) {
        EXPECT_EQ(chg.ip_zelvonetmapchg, kUntouched);
        EXPECT_EQ(chg.status_zelvonetmapchg, kUntouched);
        EXPECT_EQ(chg.rsv_zelvonetmapchg[8], kUntouched);
        continue;
      }
      EXPECT_EQ(chg.ip_zelvonetmapchg, st.ip) << ipstr(chg.ip_zelvonetmapchg);
      EXPECT_EQ(chg.status_zelvonetmapchg, st.status);
      // A reported change zeroes the reserved words, so the fill pattern must be gone from them.
      for (uint32_t w : chg.rsv_zelvonetmapchg) EXPECT_EQ(w, 0u);
    }
    for (const auto &[text, count] : c.lines) {
      EXPECT_EQ(lines_with(text, ZELVO_LBL_CLEAR), count) << text;
    }
    // Every line that names an address has a redacted twin.
    EXPECT_EQ(lines_with("(redacted)", ZELVO_LBL_VAR), lines_with("", ZELVO_LBL_CLEAR));
  }
}

// A resumed walk whose cursor does not designate a change: each of the
// four ways fails with its line and detail text; a network index past the
// new map is a bad cursor.
TEST(MapCompare, ResumptionFailures) {
  // Each row resumes a walk at a cursor that an honest walk over the same two buffers would never
  // have produced.
  struct fail_case {
    const char *name;
    std::function<void(nsm *o, nsm *n)> make;
    uint32_t cursor;
    const char *loc;
    const char *detail;
    // Null where the table expects no trace line, as for the bad network index.
    const char *line;
  };
  // Two equal maps, so no cursor into them can designate a change.
  auto two = [](nsm *o, nsm *n) {
    normal(o, {{"10.1.0.0", 20}, {"10.2.0.0", 20}});
    normal(n, {{"10.1.0.0", 20}, {"10.2.0.0", 20}});
  };
  auto grown = [](nsm *o, nsm *n) {
    normal(o, {{"10.1.0.0", 20}});
    normal(n, {{"10.1.0.0", 20}, {"10.3.0.0", 20}});
  };
  const fail_case table[] = {
      {"old/new mismatch", two, cur(0, 1, 0), "zelvoantnmc", "old/new mismatch",
       "old network 10.1.0.0(0) does not match new network 10.2.0.0(1)"},
      {"cursor from other buffers", two, cur(0, 0, 9), "zelvoantnmc", "old/new no change found",
       "old network 10.1.0.0(0) was same as new network 10.1.0.0(0)"},
      {"new network held by the old map", grown, cur(1, 0, 0), "zelvoantnmc",
       "new found in old map", "new network 10.1.0.0(0) found in old map (1)"},
      {"new network without a clear station", grown, cur(1, 1, 5), "zelvoantnmc",
       "new network had no changes", "new network 10.3.0.0(1) had no changes"},
      {"network index past the new map", two, cur(0, 5, 0), "mapcompare b",
       "no changes found bad cursor 0x50000", nullptr},
  };
  for (const fail_case &f : table) {
    SCOPED_TRACE(f.name);
    MapCtx m(ZELVO_NSM_NORMALANT);
    m.trace(1, ZELVO_TRC_ERR);
    Buf o, n;
    f.make(o.map(), n.map());
    uint32_t cursor = f.cursor;
    zelvonetmapchg chg;
    std::memset(&chg, 0xA5, sizeof chg);
    zelvooserr err{};
    EXPECT_EQ(zelvoinetmapcompare(&err, m.ctx(), o.get(), n.get(), &chg, &cursor), ZELVO_FAIL);
    EXPECT_EQ(err.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
    EXPECT_STREQ(err.loc_zelvooserr, f.loc);
    EXPECT_STREQ(err.oi_zelvooserr, f.detail);
    // A failure moves neither the cursor nor the record, so the caller can still tell where the
    // walk broke.
    EXPECT_EQ(cursor, f.cursor);
    EXPECT_EQ(chg.ip_zelvonetmapchg, kUntouched);
    if (f.line != nullptr) {
      EXPECT_EQ(lines_with(f.line, ZELVO_LBL_CLEAR), 1u);
      EXPECT_EQ(lines_with("(redacted)", ZELVO_LBL_VAR), 1u);
    }
  }
}

// An IPBASED walk resumed past its last change returns 2 with the record
// left clear.
TEST(MapCompare, IpbasedResumedPastTheEnd) {
  MapCtx m(ZELVO_NSM_IPBASED);
  Buf o, n;
  ipbased(o.map(), ips({"10.1.0.1"}));
  ipbased(n.map(), ips({"10.1.0.1"}));
  // Each map holds one address. 5 lies past the only old slot, 300 is new slot 44, 511 is new slot
  // 255, and the last two lie beyond both arrays.
  for (uint32_t c : {5u, 300u, 511u, 0xFFFFu, 0x12340000u | 7}) {
    SCOPED_TRACE(c);
    uint32_t cursor = c;
    zelvonetmapchg chg{};
    zelvooserr err{};
    // Old contents are planted because this failure must wipe the error record: the caller sees
    // result 2 with code 0 and an empty text.
    std::strcpy(err.oi_zelvooserr, "stale");
    err.code_zelvooserr = 9;
    EXPECT_EQ(zelvoinetmapcompare(&err, m.ctx(), o.get(), n.get(), &chg, &cursor), ZELVO_FAIL);
    EXPECT_EQ(err.code_zelvooserr, 0u);
    EXPECT_STREQ(err.oi_zelvooserr, "");
    EXPECT_EQ(cursor, c);
  }
}

// Buffers the type check refuses, the monitor off, and missing arguments:
// status 2 before anything is written.
TEST(MapCompare, Refusals) {
  struct refusal {
    const char *name;
    uint32_t aflags;
    // Which buffer is given another map type, and whether the change record is passed as null.
    bool bad_old, bad_new, null_arg;
    const char *op, *loc, *text;
  };
  const refusal table[] = {
      {"old buffer of another type", ZELVO_ANT_MASTER, true, false, false, "check_type:o",
       "zelvoncmp", "expected NORMAL network map, but got IPBASED (4) map"},
      {"new buffer of another type", ZELVO_ANT_MASTER, false, true, false, "check_type:n",
       "zelvoncmp", "expected NORMAL network map, but got IPBASED (4) map"},
      {"monitor off", ANT_OFF, false, false, false, "ant_off", "zelvoncmp",
       "Network map compare not valid with ANT_OFF option"},
      {"no change record", ZELVO_ANT_MASTER, false, false, true, "internal", "zelvoncmp",
       "network map compare needs a change record and a cursor"},
  };
  for (const refusal &t : table) {
    SCOPED_TRACE(t.name);
    MapCtx m(ZELVO_NSM_NORMALANT, t.aflags);
    Buf o, n;
    normal(o.map(), {{"10.1.0.0", 20}});
    normal(n.map(), {{"10.1.0.0", 20}});
    // The pair holds a real difference, so a call that got past the checks would write the cursor
    // or the record and be noticed below.
    put(nvec(n.map(), 0), 1, false);
    // Rebuilds the buffer as an IPBASED map while the context stays NORMALANT, which is what the
    // type check has to catch.
    if (t.bad_old) ipbased(o.map(), ips({"10.1.0.1"}));
    if (t.bad_new) ipbased(n.map(), ips({"10.1.0.1"}));
    uint32_t cursor = 0;
    zelvonetmapchg chg;
    std::memset(&chg, 0xA5, sizeof chg);
    zelvooserr err{};
    const int r = zelvoinetmapcompare(&err, m.ctx(), o.get(), n.get(),
                                      t.null_arg ? nullptr : &chg, &cursor);
    EXPECT_EQ(r, ZELVO_FAIL);
    EXPECT_STREQ(err.op_zelvooserr, t.op);
    EXPECT_STREQ(err.loc_zelvooserr, t.loc);
    // rfind with position 0 is a prefix match, so anything after the listed text is left open.
    EXPECT_EQ(std::string(err.oi_zelvooserr).rfind(t.text, 0), 0u) << err.oi_zelvooserr;
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(chg.ip_zelvonetmapchg, kUntouched);
  }
  MapCtx m(ZELVO_NSM_NORMALANT);
  Buf o;
  uint32_t cursor = 0;
  zelvonetmapchg chg{};
  zelvooserr err{};
  // The new buffer is missing here; the second call lacks both the old buffer and the cursor.
  EXPECT_EQ(zelvoinetmapcompare(&err, m.ctx(), o.get(), nullptr, &chg, &cursor), ZELVO_FAIL);
  EXPECT_STREQ(err.loc_zelvooserr, "zelvoncmp");
  EXPECT_EQ(zelvoinetmapcompare(&err, m.ctx(), nullptr, o.get(), &chg, nullptr), ZELVO_FAIL);
}

// ---- seeded random pairs ----

struct rng {
  // The engine's sequence is fixed by the standard but the distribution's mapping is not, so a
  // failing seed repeats with the same standard library and may differ with another.
  std::mt19937 g;
  explicit rng(uint32_t seed) : g(seed) {}
  // n must be at least 1: for 0 the upper bound n - 1 wraps to the largest 32-bit value.
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(g); }
};

// Random NORMALANT networks out of a pool of six, in random order, each
// with a few stations down.
void random_normal(rng &r, nsm *m, uint32_t nnets) {
  // nnets must not exceed these six entries; the callers ask for one to four. Taking the front of
  // a shuffled copy gives distinct networks at varying indexes.
  static const uint32_t pool[] = {A, B, C, 0x0A040000u, 0x0A050000u, 0x0A060000u};
  std::vector<uint32_t> p(std::begin(pool), std::end(pool));
  std::shuffle(p.begin(), p.end(), r.g);
  std::memset(static_cast<void *>(m), 0, ZELVO_NSM_IMAGE);
  for (uint32_t k = 0; k < nnets; ++k) {
    m->n1_nsm.net_nsm1[k] = p[k];
    m->n1_nsm.mask_nsm1[k] = 0xFFFFF000u;
    // Every station starts up and a few are then taken down. The draw below skips that step for
    // about one network in four, so new-only networks that are all up occur often enough to be
    // tested.
    std::memset(m->n1_nsm.stations_nsm1[k], 0xFF, ZELVO_NSM1_VECBYTES);
    if (r.below(4) != 0)
      for (uint32_t d = r.below(12); d > 0; --d) put(nvec(m, k), r.below(4096), false);
  }
  m->n1_nsm.netcnt_nsm1 = nnets;
}

// Duplicates are drawn again until cnt distinct addresses exist. That ends because cnt is at most
// 127 and the pool has 200 addresses.
void random_ipbased(rng &r, nsm *m) {
  std::vector<std::pair<uint32_t, bool>> s;
  std::set<uint32_t> used;
  for (uint32_t cnt = r.below(128); s.size() < cnt;) {
    const uint32_t ip = 0x0A010000u + r.below(200);
    if (used.insert(ip).second) s.push_back({ip, r.below(3) != 0});
  }
  ipbased(m, s);
}

void random_cidr(rng &r, nsm *m) {
  // About one map in four gets the other /16, so pairs with nothing in common turn up beside pairs
  // that differ in single stations.
  cidr16a(m, r.below(4) == 0 ? "10.2.0.0" : "10.1.0.0");
  for (uint32_t d = r.below(20); d > 0; --d) put(m->n16a_nsm.stations_nsm16a, r.below(65536), false);
}

void random_pair(rng &r, uint32_t type, nsm *o, nsm *n) {
  switch (type) {
    case ZELVO_NSM_NORMALANT:
      random_normal(r, o, 1 + r.below(4));
      // The new map: often the old networks with some flips, else random.
      if (r.below(2) == 0) {
        // Copying first keeps the networks and their order, so these pairs differ only by the
        // flips. A station drawn twice flips back, and a pair may end up identical.
        std::memcpy(static_cast<void *>(n), o, ZELVO_NSM_IMAGE);
        for (uint32_t k = 0; k < n->n1_nsm.netcnt_nsm1; ++k)
          for (uint32_t d = r.below(6); d > 0; --d) {
            const uint32_t s = r.below(4096);
            put(nvec(n, k), s, !get(nvec(n, k), s));
          }
      } else {
        random_normal(r, n, 1 + r.below(4));
      }
      break;
    case ZELVO_NSM_IPBASED:
      random_ipbased(r, o);
      // The two address maps are drawn independently, so they share some addresses, mostly in
      // different slots, and each has some of its own.
      random_ipbased(r, n);
      break;
    default:
      random_cidr(r, o);
      random_cidr(r, n);
  }
}

struct change {
  uint32_t ip, status;
};

// Every change from cursor 0 to the end, or fails the test.
std::vector<change> walk(zelvoctx *ctx, Buf &o, Buf &n) {
  std::vector<change> v;
  uint32_t cursor = 0;
  // The bound is above the 65536 changes the largest map can yield, so a cursor that stops
  // advancing fails the test and does not hang it.
  for (int calls = 0; calls < 200000; ++calls) {
    zelvonetmapchg chg{};
    zelvooserr err{};
    const int r = zelvoinetmapcompare(&err, ctx, o.get(), n.get(), &chg, &cursor);
    if (r == ZELVO_NOTFOUND) return v;
    EXPECT_TRUE(r == ZELVO_SUCC || r == ZELVO_MOREDATA) << r << " " << err.oi_zelvooserr;
    // Returns by hand because the fatal gtest assertions cannot be used in a function that returns
    // a value.
    if (r != ZELVO_SUCC && r != ZELVO_MOREDATA) return v;
    v.push_back({chg.ip_zelvonetmapchg, chg.status_zelvonetmapchg});
    if (r == ZELVO_SUCC) return v;
  }
  ADD_FAILURE() << "the walk did not end";
  return v;
}

// Applying every reported change to the old map brings each network both
// maps hold to the new map's bits; networks only in the old map keep
// theirs; a network only in the new map was reported by its down stations,
// or once when all are up.
TEST(MapCompare, RandomPairsWalkedAndApplied) {
  for (uint32_t type : {ZELVO_NSM_NORMALANT, ZELVO_NSM_IPBASED, ZELVO_NSM_CIDR16A}) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(testing::Message() << "type " << type << " seed " << seed);
      // Seed and type are combined so that each failure can be replayed from the two numbers in
      // the trace message.
      rng r(seed * 7919 + type);
      MapCtx m(type, ZELVO_ANT_SLAVE);
      Buf o, n;
      random_pair(r, type, o.map(), n.map());
      const std::vector<change> changes = walk(m.ctx(), o, n);
      // The old map is loaded into both the working and the current map, since an IPBASED apply
      // updates the two together and they are compared with each other below.
      std::memcpy(static_cast<void *>(m.wmap()), o.map(), sizeof(nsm));
      std::memcpy(static_cast<void *>(m.netmap()->cur_zelvonetmap), o.map(), sizeof(nsm));
      for (const change &c : changes) {
        zelvonetmapchg chg{c.ip, c.status, {}};
        zelvooserr err{};
        const int ar = zelvoinetmapapply(&err, m.ctx(), &chg);
        // An address the map lacks simply joins it, so each IPBASED change must succeed. Room
        // cannot run out: all addresses come from a pool of 200 and the map takes 256.
        if (type == ZELVO_NSM_IPBASED) {
          EXPECT_EQ(ar, ZELVO_SUCC) << err.oi_zelvooserr;
          continue;
        }
        // Only a station of a network the old map lacks is refused.
        const bool held = type == ZELVO_NSM_CIDR16A
                              ? (c.ip & 0xFFFF0000u) == o.map()->n16a_nsm.net_nsm16a
                              : zelvonsm1_netidx(&o.map()->n1_nsm, c.ip) < o.map()->n1_nsm.netcnt_nsm1;
        // The index lookup returns the network count when no network matches, which makes held
        // false. Such a change belongs to a new-only network, and apply cannot add one.
        EXPECT_EQ(ar, held ? ZELVO_SUCC : ZELVO_FAIL) << ipstr(c.ip);
      }
      const nsm *w = m.wmap(), *om = o.map(), *nm = n.map();
      if (type == ZELVO_NSM_IPBASED) {
        const uint32_t nc = zelvonsm2b_numip(&nm->n2b_nsm);
        for (uint32_t j = 0; j < nc; ++j) {
          const uint32_t ip = zelvonsm2b_ip(&nm->n2b_nsm, j);
          // Map entries are in host order while the lookup takes network order, hence the
          // conversion.
          const uint32_t i = ZELVO_FIND_STATION_IPBASED(m.ctx(), w, htonl(ip));
          ASSERT_LT(i, zelvonsm2b_numip(&w->n2b_nsm)) << ipstr(ip);
          // Looked up in the untouched old map, because the working map has already gained the new
          // addresses and would answer yes for all of them.
          const bool was_old = ZELVO_FIND_STATION_IPBASED(m.ctx(), om, htonl(ip)) <
                               zelvonsm2b_numip(&om->n2b_nsm);
          // An address new to the map joins active.
          const bool want = was_old ? get(nm->n2b_nsm.stations_nsm2b, j) : true;
          EXPECT_EQ(get(w->n2b_nsm.stations_nsm2b, i), want) << ipstr(ip);
        }
        EXPECT_EQ(std::memcmp(w, m.netmap()->cur_zelvonetmap, sizeof(nsm2b)), 0);
        continue;
      }
      const uint32_t bits = type == ZELVO_NSM_CIDR16A ? 65536 : 4096;
      // A CIDR16A map is handled as a single network, so the loops below serve both remaining
      // types.
      const uint32_t ocnt = type == ZELVO_NSM_CIDR16A ? 1 : om->n1_nsm.netcnt_nsm1;
      const uint32_t ncnt = type == ZELVO_NSM_CIDR16A ? 1 : nm->n1_nsm.netcnt_nsm1;
      auto net = [&](const nsm *x, uint32_t k) {
        return type == ZELVO_NSM_CIDR16A ? x->n16a_nsm.net_nsm16a : x->n1_nsm.net_nsm1[k];
      };
      auto vec = [&](const nsm *x, uint32_t k) -> const uint8_t * {
        return type == ZELVO_NSM_CIDR16A ? x->n16a_nsm.stations_nsm16a : x->n1_nsm.stations_nsm1[k];
      };
      for (uint32_t k = 0; k < ocnt; ++k) {
        uint32_t j = 0;
        while (j < ncnt && net(nm, j) != net(om, k)) ++j;
        // j equal to ncnt means the new map dropped this network, and its old bits must then be
        // intact. Index k is valid in the working map too, because apply leaves the networks and
        // their order alone.
        const uint8_t *want = j < ncnt ? vec(nm, j) : vec(om, k);
        EXPECT_EQ(std::memcmp(vec(w, k), want, bits / 8), 0) << "network " << k;
      }
      for (uint32_t j = 0; j < ncnt; ++j) {
        uint32_t k = 0;
        while (k < ocnt && net(om, k) != net(nm, j)) ++k;
        // Networks held by both maps were settled by the bit comparison above.
        if (k < ocnt) continue;
        std::vector<change> want;
        for (uint32_t s = 0; s < bits; ++s)
          if (!get(vec(nm, j), s)) want.push_back({net(nm, j) | s, 0});
        // With all stations up the network must have been announced exactly once, by its own
        // address and status 1.
        if (want.empty()) want.push_back({net(nm, j), 1});
        std::vector<change> got;
        // Picks this network's reports out of the full walk by masking the address, which keeps
        // their order.
        for (const change &c : changes)
          if ((c.ip & (type == ZELVO_NSM_CIDR16A ? 0xFFFF0000u : 0xFFFFF000u)) == net(nm, j))
            got.push_back(c);
        // Fatal on purpose, since the loop below indexes both lists by the same i.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].ip, want[i].ip);
          EXPECT_EQ(got[i].status, want[i].status);
        }
      }
    }
  }
}

// Made-up cursors over random pairs in buffers of the size the library
// reports: every call ends in 1, 2, 7 or 10 (the sanitizers watch the
// reads).
TEST(MapCompare, RandomCursorsStayInsideTheBuffers) {
  for (uint32_t type : {ZELVO_NSM_NORMALANT, ZELVO_NSM_IPBASED, ZELVO_NSM_CIDR16A}) {
    // The number of bytes in use for each type. The copies below are allocated at exactly this
    // size, so a read one byte too far leaves the allocation and can be caught.
    const size_t size = type == ZELVO_NSM_CIDR16A ? 10448 : 4184;
    for (uint32_t seed = 1; seed <= 10; ++seed) {
      rng r(seed + 100 * type);
      MapCtx m(type);
      Buf full_o, full_n;
      random_pair(r, type, full_o.map(), full_n.map());
      std::unique_ptr<uint8_t[]> o(new uint8_t[size]), n(new uint8_t[size]);
      std::memcpy(o.get(), full_o.get(), size);
      std::memcpy(n.get(), full_n.get(), size);
      for (int i = 0; i < 300; ++i) {
        uint32_t cursor;
        // Three kinds of cursor: any 32-bit value, plausible network indexes from 0 to 5 with any
        // station, and small numbers up to 599 that cover the 512 IPBASED slots and run a little
        // past them.
        switch (i % 3) {
          case 0: cursor = static_cast<uint32_t>(r.g()); break;
          case 1: cursor = cur(r.below(6), r.below(6), r.below(65536)); break;
          default: cursor = r.below(600); break;
        }
        zelvonetmapchg chg{};
        zelvooserr err{};
        const int res = zelvoinetmapcompare(&err, m.ctx(), o.get(), n.get(), &chg, &cursor);
        // Only the result code is checked, because a random cursor may happen to designate a real
        // change.
        EXPECT_TRUE(res == 1 || res == 2 || res == 7 || res == 10) << res;
      }
    }
  }
}

}  // namespace
