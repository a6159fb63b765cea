// Full station-map dump: lines per type, down stations, the monitor-off
// rule, the line filter, and every clear line against its redacted twin.
#include "nsmkit.h"
#include "core/dump.h"

using namespace nsmkit;

namespace {

// Every clear line is followed by its redacted twin; lines without an
// address come once, with label 9. Returns the clear bodies and the
// single lines, in order.
std::vector<std::string> check_twins() {
  std::vector<std::string> out;
  for (size_t i = 0; i < g_lines.size(); ++i) {
    const Line &l = g_lines[i];
    if (l.label == 7) {
      EXPECT_LT(i + 1, g_lines.size());
      // EXPECT_LT records a failure but lets the loop go on, so this break is what keeps the reads
      // of g_lines[i + 1] below inside the vector.
      if (i + 1 >= g_lines.size()) break;
      EXPECT_EQ(g_lines[i + 1].label, 9u);
      EXPECT_EQ(body(g_lines[i + 1].text), twin_of(body(l.text), "(redacted)"));
      out.push_back(body(l.text));
      // The twin has been compared already. Without this step the loop would reach it next, accept
      // it as a single line because its label is 9, and add its redacted body to the result.
      ++i;
    } else {
      EXPECT_EQ(l.label, 9u) << l.text;
      out.push_back(body(l.text));
    }
  }
  return out;
}

}  // namespace

TEST(NsmDump, NormalFreshDownAndMonitorOff) {
  auto m = build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.2.0.1"}, 20);
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER);
  ZELVO_DUMP_MAP(k.ctx(), m.get(), 0, 0);
  EXPECT_EQ(check_twins(), (std::vector<std::string>{
                               "zelvonsm type NORMAL (netcnt 2)",
                               "  network[0] 10.1.0.0/20 (255.255.240.0)",
                               "  network[1] 10.2.0.0/20 (255.255.240.0)",
                           }));
  // Five raw lines: the header once, since it holds no address, and two network lines with a twin
  // each, 1 + 2 * 2.
  EXPECT_EQ(g_lines.size(), 5u);

  ZELVO_UPDATE_PORT_ACTIVE(k.ctx(), m.get(), 0x14010007, 2);
  g_lines.clear();
  ZELVO_DUMP_MAP(k.ctx(), m.get(), 0, 0);
  EXPECT_EQ(check_twins(), (std::vector<std::string>{
                               "zelvonsm type NORMAL (netcnt 2)",
                               "  network[0] 10.1.0.0/20 (255.255.240.0)",
                               "  network[1] 10.2.0.0/20 (255.255.240.0)",
                               "    station 7 (10.2.0.7) down (nsmid 0x14010007)",
                           }));

  // Station 7 is still down in the same map, yet with the monitor off its line is left out and
  // three bodies remain. Making the new context empties g_lines, so no clear is needed here.
  MapCtx off(ZELVO_NSM_NORMALANT, ANT_OFF);
  ZELVO_DUMP_MAP(off.ctx(), m.get(), 0, 0);
  EXPECT_EQ(check_twins().size(), 3u);
}

TEST(NsmDump, IpbasedStations) {
  auto m = build(ZELVO_NSM_IPBASED, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 20);
  MapCtx k(ZELVO_NSM_IPBASED, ZELVO_ANT_MASTER);
  // In an IP-based map the station part is a position in the address list, not a host number:
  // index 1 is the second address, 10.0.0.2. All stations are listed whether up or down, and those
  // that are up keep a trailing blank where DOWN would stand.
  ZELVO_UPDATE_PORT_ACTIVE(k.ctx(), m.get(), 0x14000001, 2);
  g_lines.clear();
  ZELVO_DUMP_MAP(k.ctx(), m.get(), 0, 0);
  EXPECT_EQ(check_twins(),
            (std::vector<std::string>{
                "zelvonsm type IP BASED (network 0.0.0.0, 3 ips)",
                "    station 0 10.0.0.1/20 (255.255.240.0) (nsmid 0x14000000) ",
                "    station 1 10.0.0.2/20 (255.255.240.0) (nsmid 0x14000001) DOWN",
                "    station 2 10.0.0.3/20 (255.255.240.0) (nsmid 0x14000002) ",
            }));
}

TEST(NsmDump, Cidr16aHeaderAndDownStations) {
  auto m = build(ZELVO_NSM_CIDR16A, {"172.16.0.1", "172.16.9.9"}, 16);
  MapCtx k(ZELVO_NSM_CIDR16A, ANT_OFF);  // the monitor state is not consulted
  ZELVO_DUMP_MAP(k.ctx(), m.get(), 0, 0);
  // The uid words are read back from the built map, so the test fixes how they are printed and not
  // what their values are.
  const nsm16a &c = m->n16a_nsm;
  char uid[128];
  std::snprintf(uid, sizeof uid, "uid x%llx x%llx x%llx x%llx",
                static_cast<unsigned long long>(c.uid_nsm16a[0]),
                static_cast<unsigned long long>(c.uid_nsm16a[1]),
                static_cast<unsigned long long>(c.uid_nsm16a[2]),
                static_cast<unsigned long long>(c.uid_nsm16a[3]));
  const std::string head =
      std::string("zelvonsm type CIDR16A network 172.16.0.0/16 sip 172.16.0.1,172.16.9.9 ") + uid;
  EXPECT_EQ(check_twins(), std::vector<std::string>{head});

  // One bit per station, and a cleared bit means down. Station s sits in byte s / 8 at bit s % 8:
  // station 1 is bit 1 of byte 0 (mask 0xFD), and station 65535 is bit 7 of byte 8191 (mask 0x7F),
  // the last bit of the vector.
  m->n16a_nsm.stations_nsm16a[0] &= 0xFD;      // station 1
  m->n16a_nsm.stations_nsm16a[8191] &= 0x7F;   // station 65535
  g_lines.clear();
  ZELVO_DUMP_MAP(k.ctx(), m.get(), 0, 0);
  EXPECT_EQ(check_twins(), (std::vector<std::string>{
                               head,
                               "    station 1 (172.16.0.1) down (nsmid 0x14000001)",
                               "    station 65535 (172.16.255.255) down (nsmid 0x1400ffff)",
                           }));
}

TEST(NsmDump, LineFilter) {
  auto m = build(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  // Above level 0 a dump needs both a level no higher than the trace level and a mask that shares
  // a bit with the trace flags. Level 2 with mask 0x40000 passes against flags 0x40000 but not
  // against 0x2000000. Three lines are the header, one network and its twin.
  const struct {
    uint32_t level, mask, trclevel, trcflags;
    size_t lines;
  } cases[] = {
      {0, 0x40000, 0, 0, 3},        // level 0: always
      {0, 0, 0, 0, 3},
      {3, 0x40000, 2, 0x40000, 0},  // above the trace level
      {2, 0x40000, 2, 0x2000000, 0},
      {2, 0x40000, 2, 0x40000, 3},
      {2, 0, 5, 0xFFFFFFFF, 0},     // mask 0 shares no bit
  };
  for (const auto &c : cases) {
    // A fresh context for each case empties g_lines, so the count below belongs to this case
    // alone.
    MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER);
    k.trace(c.trclevel, c.trcflags);
    ZELVO_DUMP_MAP(k.ctx(), m.get(), c.mask, c.level);
    EXPECT_EQ(g_lines.size(), c.lines) << c.level << " " << c.mask;
  }
}

TEST(NsmDump, InvalidType) {
  // The type is taken from the context, not from the map, so a zeroed map is enough. An unknown
  // type gives one line and no dump of the contents.
  nsm m{};
  MapCtx k(9, ZELVO_ANT_MASTER);
  ZELVO_DUMP_MAP(k.ctx(), &m, 0, 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].label, 9u);
  EXPECT_EQ(body(g_lines[0].text),
            "ZELVO_DUMP_MAP: ctx " + ptr(k.ctx()) + " map type 9 INVALID!");
}
