// Applying one change to the working map: a table of contexts, maps and
// changes with the result, the error record and the map afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/ctx_health.h"
#include "core/trace.h"
#include "health/entry.h"
#include "mapkit.h"

using namespace mapkit;
using nsmkit::MapCtx;

namespace {

// Each row builds a working map, applies one change with zelvoinetmapapply and states what must be
// left behind. The loop first copies the working map over the current one and keeps a snapshot, so
// afterwards it can tell an edit of the working map from one that also reached the current map.
// Accepted rows compare the working map with a freshly built expected map, and refused rows
// compare it with the snapshot and check the error record. Status 0 takes a station down and a
// nonzero status brings it up.
struct apply_case {
  const char *name;
  uint32_t type;
  uint32_t aflags;
  // Set for the client row: the context's working map pointer is nulled just before the call.
  bool no_wmap;
  // Null leaves the working map as the context set it up.
  std::function<void(nsm *w)> make;
  zelvonetmapchg chg;
  int result;
  const char *op, *loc, *text;          // of a refusal
  std::function<void(nsm *w)> expect;   // the map afterwards (refusal: unchanged)
  bool mapchg;                          // the map-changed bit afterwards
  const char *line;                     // an always-printed line, or null
};

zelvonetmapchg chg(const char *ip, uint32_t status) { return {hip(ip), status, {}}; }

std::vector<std::pair<uint32_t, bool>> full_ipbased() {
  std::vector<std::pair<uint32_t, bool>> s;
  for (uint32_t i = 0; i < 256; ++i) s.push_back({0x0A010000u + i, true});
  return s;
}

const apply_case kCases[] = {
    {"down on a held network, master", ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER, false,
     [](nsm *w) { normal(w, {{"10.1.0.0", 20}, {"10.2.0.0", 20}}); }, chg("10.2.0.7", 0), 1,
     nullptr, nullptr, nullptr,
     [](nsm *w) {
       normal(w, {{"10.1.0.0", 20}, {"10.2.0.0", 20}});
       put(nvec(w, 1), 7, false);
     },
     true, nullptr},
    {"down on a held network, slave", ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE, false,
     [](nsm *w) { normal(w, {{"10.1.0.0", 20}}); }, chg("10.1.0.7", 0), 1, nullptr, nullptr,
     nullptr,
     [](nsm *w) {
       // The slave's map is edited just like the master's, but its map-changed bit stays clear.
       normal(w, {{"10.1.0.0", 20}});
       put(nvec(w, 0), 7, false);
     },
     false, nullptr},
    {"station 11 up with status 8", ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER, false,
     [](nsm *w) {
       // Station 11 starts down so that the change has something to raise. Status 8 is not 1,
       // which shows that a nonzero value is enough to mean up.
       normal(w, {{"10.1.0.0", 20}});
       put(nvec(w, 0), 11, false);
     },
     chg("10.1.0.11", 8), 1, nullptr, nullptr, nullptr,
     [](nsm *w) { normal(w, {{"10.1.0.0", 20}}); }, true, nullptr},
    {"address outside every network", ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER, false,
     [](nsm *w) { normal(w, {{"10.1.0.0", 20}}); }, chg("10.9.0.1", 0), 2, "add_network",
     "zelvoantnn3", "unsupported config: peer on different subnet", nullptr, false,
     "UNSUPPORTED CONFIGURATION - peer has an IP on a different subnet than ours (0.0.0.0)"},
    {"station past a wide network's vector", ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER, false,
     [](nsm *w) {
       normal(w, {{"10.1.0.0", 20}});
       w->n1_nsm.mask_nsm1[0] = 0xFFFF0000u;
     },
     chg("10.1.16.0", 0), 2, "internal", "zelvoantnmc", "station out of range", nullptr, false,
     nullptr},
    {"CIDR16A station down", ZELVO_NSM_CIDR16A, ZELVO_ANT_MASTER, false,
     [](nsm *w) { cidr16a(w, "10.1.0.0"); }, chg("10.1.255.254", 0), 1, nullptr, nullptr,
     nullptr,
     [](nsm *w) {
       cidr16a(w, "10.1.0.0");
       put(w->n16a_nsm.stations_nsm16a, 0xFFFE, false);
     },
     true, nullptr},
    {"CIDR16A address outside its /16", ZELVO_NSM_CIDR16A, ZELVO_ANT_MASTER, false,
     [](nsm *w) { cidr16a(w, "10.1.0.0"); }, chg("10.2.0.1", 1), 2, "add_network",
     "zelvoantnn3", "unsupported config: peer on different subnet", nullptr, false,
     "zelvonetmapapply: could not add new network"},
    {"IPBASED held station down", ZELVO_NSM_IPBASED, ZELVO_ANT_MASTER, false,
     [](nsm *w) { ipbased(w, ips({"10.1.0.1", "10.1.0.2"})); }, chg("10.1.0.2", 0), 1, nullptr,
     nullptr, nullptr,
     [](nsm *w) { ipbased(w, {{hip("10.1.0.1"), true}, {hip("10.1.0.2"), false}}); }, true,
     nullptr},
    {"IPBASED unknown address joins active", ZELVO_NSM_IPBASED, ZELVO_ANT_SLAVE, false,
     [](nsm *w) { ipbased(w, ips({"10.1.0.1"})); }, chg("10.7.0.9", 0), 1, nullptr, nullptr,
     nullptr, [](nsm *w) { ipbased(w, ips({"10.1.0.1", "10.7.0.9"})); }, false, nullptr},
    {"IPBASED full map", ZELVO_NSM_IPBASED, ZELVO_ANT_MASTER, false,
     [](nsm *w) { ipbased(w, full_ipbased()); }, chg("10.7.0.9", 1), 2, "too many ips",
     "zelvomapplyi", "", nullptr, false, nullptr},
    {"client role", ZELVO_NSM_NORMALANT, ZELVO_ANT_CLIENT, true, nullptr, chg("10.1.0.1", 0), 2,
     "internal", "zelvonpl", "no working map", nullptr, false, nullptr},
    {"monitor off", ZELVO_NSM_NORMALANT, ANT_OFF, false,
     [](nsm *w) { normal(w, {{"10.1.0.0", 20}}); }, chg("10.1.0.1", 0), 2, "ant_off", "zelvonpl",
     "Network map apply not valid with ANT_OFF option", nullptr, false, nullptr},
};

TEST(MapApply, TableOfChanges) {
  for (const apply_case &c : kCases) {
    SCOPED_TRACE(c.name);
    MapCtx m(c.type, c.aflags);
    m.trace(2, ZELVO_TRC_CON | ZELVO_TRC_ERR);
    if (c.make) c.make(m.wmap());
    // Both maps must start equal, or the later check of the current map against the snapshot would
    // fail for rows that never touch it.
    std::memcpy(static_cast<void *>(m.netmap()->cur_zelvonetmap), m.wmap(), sizeof(nsm));
    nsm before;
    std::memcpy(static_cast<void *>(&before), m.wmap(), sizeof before);
    // Nulled only after the copies above have read the working map.
    if (c.no_wmap) m.ctx()->net_zelvoctx.wmap_zelvoctxnet = nullptr;
    zelvooserr err{};
    // The call gets a copy so that the table row remains the reference for the read-only check.
    zelvonetmapchg in = c.chg;
    EXPECT_EQ(zelvoinetmapapply(&err, m.ctx(), &in), c.result) << err.oi_zelvooserr;
    EXPECT_EQ(std::memcmp(&in, &c.chg, sizeof in), 0) << "apply only reads the record";
    EXPECT_EQ((m.aflags() & ZELVO_ANT_MAPCHG) != 0, c.mapchg);
    // Accepted or refused, each call traces the address exactly once in clear and once in the
    // variant label.
    EXPECT_EQ(lines_with("netmapapply: ip ", ZELVO_LBL_CLEAR), 1u);
    EXPECT_EQ(lines_with("netmapapply: ip ", ZELVO_LBL_VAR), 1u);
    if (c.result != 1) {
      EXPECT_STREQ(err.op_zelvooserr, c.op);
      EXPECT_STREQ(err.loc_zelvooserr, c.loc);
      EXPECT_STREQ(err.oi_zelvooserr, c.text);
      EXPECT_EQ(lines_with("netmapapply: failed - ip ", ZELVO_LBL_CLEAR), 1u);
      // The client row has no working map left to compare.
      if (!c.no_wmap) {
        EXPECT_EQ(std::memcmp(m.wmap(), &before, sizeof before), 0);
      }
    } else {
      EXPECT_EQ(err.code_zelvooserr, 0u);
      // Zeroed first because the comparison covers the full size of nsm, including bytes the
      // chosen map type does not use.
      nsm want{};
      c.expect(&want);
      EXPECT_EQ(std::memcmp(m.wmap(), &want, sizeof want), 0);
      // An IPBASED apply reaches the current map at once; the others wait
      // for a publication.
      const nsm *cur = m.netmap()->cur_zelvonetmap;
      if (c.type == ZELVO_NSM_IPBASED) {
        // Just the nsm2b part is compared, as that is the extent an IPBASED map occupies.
        EXPECT_EQ(std::memcmp(cur, &want, sizeof(nsm2b)), 0);
      } else {
        // The current map must still equal the snapshot even though the working map has moved on.
        EXPECT_EQ(std::memcmp(cur, &before, sizeof before), 0);
      }
    }
    if (c.line != nullptr) {
      EXPECT_EQ(lines_with(c.line), 1u) << c.line;
    }
  }
}

// A null record is caught at the same location name, zelvonpl, as a missing working map and a
// monitor that is off.
TEST(MapApply, NullRecordRefused) {
  MapCtx m(ZELVO_NSM_NORMALANT);
  zelvooserr err{};
  EXPECT_EQ(zelvoinetmapapply(&err, m.ctx(), nullptr), ZELVO_FAIL);
  EXPECT_STREQ(err.loc_zelvooserr, "zelvonpl");
  EXPECT_EQ(err.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
}

}  // namespace
