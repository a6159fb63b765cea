// Adding peer addresses to maps: per type, add until full, the redacted
// failure texts, traces and history events.
#include "core/monitor_hooks.h"
#include "nsmkit.h"

using namespace nsmkit;

namespace {

// Holds the arguments of one recorder call. An addition makes two: exitv is 0 on entry, then 1 for
// success or 2 for failure.
struct Event {
  uint16_t op;
  uint32_t addr;
  const void *tmap;
  uint32_t exitv;
};
// The hooks below append to these lists, which outlive a single test, so a test has to clear them
// before it counts entries.
std::vector<Event> g_events;
std::vector<std::pair<const void *, uint32_t>> g_netdumps;  // netmap, mask

}  // namespace

// The monitor's hooks of the history recorder and the network-status-map
// dump, as this test program sees them.
void zelvoanthst_event_addr(zelvoctx *, uint16_t op, uint32_t addr, const void *tmap, uint32_t,
                            uint32_t exitv) {
  g_events.push_back({op, addr, tmap, exitv});
}
void zelvodmpnetstatmap(zelvoctx *, const void *netmap, uint32_t mask, uint32_t) {
  g_netdumps.push_back({netmap, mask});
}

namespace {

// The address goes in as network byte order, while the maps keep addresses and masks in host
// order, which is why the tests compare map fields with hip() values.
zelvonsmaddr peer(const char *ip, uint8_t bits) {
  zelvonsmaddr a{};
  a.ip_zelvonsmaddr = nip(ip);
  a.port_zelvonsmaddr = 0x1388;
  a.maskbits_zelvonsmaddr = bits;
  return a;
}

// Finds an address that slipped into a text in clear, wherever it stands. The pattern is static so
// that it is compiled once.
bool has_dotted(const char *s) {
  static const std::regex addr(R"(\d+\.\d+\.\d+\.\d+)");
  return std::regex_search(s, addr);
}

struct AddCase {
  const char *name;
  uint32_t type, opts;
  const char *ip;
  uint8_t bits;
  uint32_t ok, id;
  // These are compared only when ok is 0; for an accepted address the table leaves them empty.
  const char *op, *loc, *redacted;  // failure record
};

}  // namespace

TEST(NsmAddIp, FixedStationMaps) {
  auto normal = build(ZELVO_NSM_NORMALANT, {"10.0.0.1"}, 20);
  auto cidr = build(ZELVO_NSM_CIDR16A, {"172.16.0.1"}, 16);
  const std::string r1 = redact("10.0.5.9"), r2 = redact("10.1.0.1"), r3 = redact("172.16.3.4");
  const std::string r4 = redact("172.17.0.1"), rn = redact("172.16.0.0");
  const AddCase cases[] = {
      {"normal in subnet", ZELVO_NSM_NORMALANT, 0, "10.0.5.9", 20, 1, 0x14000509, "", "", ""},
      {"normal mask differs", ZELVO_NSM_NORMALANT, 0, "10.0.5.9", 24, 0, 0, "compare mask",
       "zelvoaddip", nullptr},
      {"normal empty mask", ZELVO_NSM_NORMALANT, 0, "10.0.5.9", 0, 0, 0, "compare mask",
       "zelvoaddip", nullptr},
      {"normal no subnet", ZELVO_NSM_NORMALANT, 0, "10.1.0.1", 20, 0, 0, "find netidx",
       "zelvomapip", nullptr},
      {"cidr16a in net", ZELVO_NSM_CIDR16A, 0, "172.16.3.4", 16, 1, 0x14000304, "", "", ""},
      {"cidr16a /24", ZELVO_NSM_CIDR16A, 0, "172.16.3.4", 24, 0, 0, "compare mask16", "zelvoaddip",
       nullptr},
      {"cidr16a /24 tolerated", ZELVO_NSM_CIDR16A, 0x2, "172.16.3.4", 24, 1, 0x14000304, "", "", ""},
      {"cidr16a other /16", ZELVO_NSM_CIDR16A, 0, "172.17.0.1", 16, 0, 0, "find netidx16",
       "zelvomapip", nullptr},
  };
  // texts[i] belongs to cases[i], with an empty text for an accepted address, so a case added or
  // moved above needs the same change here.
  const std::string texts[] = {
      "",
      "Subnet mask for each subnet in the ipaddressX parameters in brickcfg.tmv must be the same "
      "on both this node as well as " + r1 + "(redacted). (here)",
      "Subnet mask for each subnet in the ipaddressX parameters in brickcfg.tmv must be the same "
      "on both this node as well as " + r1 + "(redacted). (here)",
      "Could not find a matching subnet for peer ip " + r2 + "(redacted) (here)",
      "",
      "Subnet mask in the ipaddressX parameters in brickcfg.tmv must be the same on both this node "
      "as well as " + r3 + "(redacted). (here)",
      "",
      "Subnet for peer ip " + r4 + "(redacted)/16 did not match local subnet " + rn +
          "(redacted) (here)",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const AddCase &c = cases[i];
    SCOPED_TRACE(c.name);
    // A new context for each case keeps a map-changed flag from carrying over; the two maps can be
    // shared because no case alters them.
    MapCtx k(c.type, ZELVO_ANT_MASTER, c.opts);
    nsm *m = c.type == ZELVO_NSM_NORMALANT ? normal.get() : cidr.get();
    const nsm before = *m;
    zelvooserr err{};
    // A marker that no case expects as a result, so a failed addition that still writes the id is
    // noticed.
    uint32_t id = 0xABCD;
    const zelvonsmaddr a = peer(c.ip, c.bits);
    EXPECT_EQ(ZELVO_MAP_ADD_IP(&err, k.ctx(), m, &a, &id, "here"), c.ok);
    EXPECT_EQ(std::memcmp(before.raw_nsm, m->raw_nsm, ZELVO_NSM_SIZE), 0);  // never changed
    EXPECT_EQ(k.aflags() & ZELVO_ANT_MAPCHG, 0u);
    if (c.ok) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(err.code_zelvooserr, 0u);
      continue;
    }
    EXPECT_EQ(id, 0xABCDu);  // not written
    EXPECT_EQ(err.code_zelvooserr, 1u);
    EXPECT_EQ(err.oserrno_zelvooserr, 0u);
    EXPECT_STREQ(err.op_zelvooserr, c.op);
    EXPECT_STREQ(err.loc_zelvooserr, c.loc);
    // The error record holds 159 characters, so the expected text is cut to the same length before
    // it is compared.
    EXPECT_EQ(std::string(err.oi_zelvooserr), texts[i].substr(0, 159));
    EXPECT_FALSE(has_dotted(err.oi_zelvooserr)) << err.oi_zelvooserr;
  }
}

TEST(NsmAddIp, IpbasedAppendsUntilFull) {
  // Stations are given out in order: three addresses take 0 to 2, so the next new one becomes
  // station 3.
  auto m = build(ZELVO_NSM_IPBASED, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 20);
  MapCtx k(ZELVO_NSM_IPBASED, ZELVO_ANT_MASTER);
  zelvooserr err{};
  uint32_t id = 0;
  zelvonsmaddr a = peer("10.0.9.9", 24);
  // The peer's /24 differs from the map's /20 and is still accepted: unlike the fixed-station
  // types, an IPBASED map does not compare masks.
  ASSERT_EQ(ZELVO_MAP_ADD_IP(&err, k.ctx(), m.get(), &a, &id, "t"), 1u);
  EXPECT_EQ(id, 0x14000003u);
  EXPECT_EQ(m->n2b_nsm.nip_nsm2b, 4u);
  EXPECT_EQ(m->n2b_nsm.ip_nsm2b[3], hip("10.0.9.9"));
  EXPECT_EQ(m->n2b_nsm.maskbits_nsm2b[3], 20);  // the peer's length is not used
  // 0xFFFFF000 is the /20 mask, taken over from the map's own entries.
  EXPECT_EQ(m->n2b_nsm.mask_nsm2b[3], 0xFFFFF000u);
  EXPECT_TRUE(ZELVO_BITVEC_TEST(m->n2b_nsm.stations_nsm2b, 3));
  EXPECT_TRUE(k.aflags() & ZELVO_ANT_MAPCHG);

  // The same address again changes nothing.
  k.aflags() &= ~ZELVO_ANT_MAPCHG;
  const nsm before = *m;
  ASSERT_EQ(ZELVO_MAP_ADD_IP(&err, k.ctx(), m.get(), &a, &id, "t"), 1u);
  EXPECT_EQ(id, 0x14000003u);
  EXPECT_EQ(std::memcmp(before.raw_nsm, m->raw_nsm, ZELVO_NSM_SIZE), 0);
  EXPECT_EQ(k.aflags() & ZELVO_ANT_MAPCHG, 0u);

  // Fill up: station 64 goes to the second array, 255 is the last.
  for (uint32_t n = 4; n < ZELVON2B_MAX_NODES; ++n) {
    zelvonsmaddr b{};
    // Address n is 11.0.0.n, so a station number can be read back from its address. The mask
    // length stays 0, which this type accepts.
    b.ip_zelvonsmaddr = htonl(0x0B000000 + n);
    ASSERT_EQ(ZELVO_MAP_ADD_IP(&err, k.ctx(), m.get(), &b, &id, "t"), 1u) << n;
    ASSERT_EQ(id, zelvo_nsmid(0, n));
  }
  EXPECT_EQ(m->n2b_nsm.nip_nsm2b, 64u);
  EXPECT_EQ(m->n2b_nsm.nipx_nsm2b, 192u);
  EXPECT_EQ(m->n2b_nsm.ipx_nsm2b[0], 0x0B000040u);
  EXPECT_EQ(m->n2b_nsm.maskbits_nsm2b[63], 20);
  // 256 stations take 32 bytes of the vector. The bytes after them must stay zero, since they
  // stand for stations this type cannot use.
  for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(m->n2b_nsm.stations_nsm2b[i], 0xFF);
  for (uint32_t i = 32; i < 512; ++i) ASSERT_EQ(m->n2b_nsm.stations_nsm2b[i], 0);
  for (uint32_t i = 1936; i < ZELVO_NSM_SIZE; ++i) ASSERT_EQ(m->raw_nsm[i], 0) << i;

  const nsm full = *m;
  // The 257th address: it has to fail without touching the map or the id.
  zelvonsmaddr late = peer("12.0.0.1", 20);
  id = 0xABCD;
  EXPECT_EQ(ZELVO_MAP_ADD_IP(&err, k.ctx(), m.get(), &late, &id, "netmapapply"), 0u);
  EXPECT_EQ(id, 0xABCDu);
  EXPECT_STREQ(err.op_zelvooserr, "maxed out");
  EXPECT_STREQ(err.loc_zelvooserr, "zelvoaddip");
  // The text names three entries: the first address, the last one of the first array (station 63,
  // 0x3F) and the last one of the second array (station 255, 0xFF). The length of redacted
  // addresses decides where the cut at 159 falls.
  const std::string want = "Max IPs exceeded for IPBASED map. first " + redact("10.0.0.1") +
                           "(redacted), (M " + redact(htonl(0x0B00003F)) + "(redacted)), last " +
                           redact(htonl(0x0B0000FF)) + "(redacted), max 256, cur " +
                           redact("12.0.0.1") + "(redacted). (netmapapply)";
  EXPECT_EQ(std::string(err.oi_zelvooserr), want.substr(0, 159));
  EXPECT_EQ(std::memcmp(full.raw_nsm, m->raw_nsm, ZELVO_NSM_SIZE), 0);
}

TEST(NsmAddIp, SlaveDoesNotRaiseMapChanged) {
  auto m = build(ZELVO_NSM_IPBASED, {"10.0.0.1"}, 20);
  // A slave adds the address to the map and gets its id just as a master does; the one difference
  // is that the map-changed flag stays down.
  MapCtx k(ZELVO_NSM_IPBASED, ZELVO_ANT_SLAVE);
  zelvooserr err{};
  uint32_t id = 0;
  const zelvonsmaddr a = peer("10.0.0.2", 20);
  ASSERT_EQ(ZELVO_MAP_ADD_IP(&err, k.ctx(), m.get(), &a, &id, "t"), 1u);
  EXPECT_EQ(id, 0x14000001u);
  EXPECT_EQ(k.aflags() & ZELVO_ANT_MAPCHG, 0u);
}

TEST(NsmAddIp, FailureTracesClearThenRedactedAndHistory) {
  auto m = build(ZELVO_NSM_NORMALANT, {"10.0.0.1"}, 20);
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER);
  int ring = 0;
  // Any non-null address turns the history events on here, since the recorder in this program
  // never looks at the ring.
  k.ctx()->ant_zelvoctx.anthst_zelvoctx = &ring;
  // The mask 0x2040000 includes category 0x40000, which the network status map dump needs; the end
  // of the test drops just that bit.
  k.trace(2, 0x2040000);
  g_events.clear();
  g_netdumps.clear();
  zelvooserr err{};
  uint32_t id = 0;
  const zelvonsmaddr a = peer("10.0.5.9", 24);
  ASSERT_EQ(ZELVO_MAP_ADD_IP(&err, k.ctx(), m.get(), &a, &id, "hb"), 0u);
  // The clear text goes to label 7 and the redacted one to label 9, so the two are built apart;
  // each is cut to 159 characters on its own.
  const std::string clear =
      "Subnet mask for each subnet in the ipaddressX parameters in brickcfg.tmv must be the same "
      "on both this node as well as 10.0.5.9. (hb)";
  const std::string red = "Subnet mask for each subnet in the ipaddressX parameters in brickcfg.tmv "
                          "must be the same on both this node as well as " +
                          redact("10.0.5.9") + "(redacted). (hb)";
  // A failure gives two pairs of lines: first the error text from the type's own step, then the
  // summary of the whole call, each clear line followed by its redacted twin.
  ASSERT_EQ(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[0].label, 7u);
  EXPECT_EQ(body(g_lines[0].text), "zelvo_add_ip: normalant - " + clear.substr(0, 159));
  EXPECT_EQ(g_lines[1].label, 9u);
  EXPECT_EQ(body(g_lines[1].text), "zelvo_add_ip: normalant - " + red.substr(0, 159));
  EXPECT_EQ(g_lines[2].label, 7u);
  EXPECT_EQ(body(g_lines[2].text),
            "map_add_ip FAILED: nsm=" + testing::PrintToString(static_cast<void *>(m.get())) +
                " ip=10.0.5.9 loc=hb");
  EXPECT_EQ(g_lines[3].label, 9u);
  // The expected twin is derived from the clear line just checked, so both must agree in
  // everything but the address.
  EXPECT_EQ(body(g_lines[3].text), twin_of(body(g_lines[2].text), "(redacted)"));
  // Error lines carry the error placeholder tag.
  EXPECT_NE(g_lines[0].text.find("{E}: "), std::string::npos);

  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].op, ZELVO_ANTHST_ADDIP);
  // The history event carries the peer's address in network byte order, as it was passed in.
  EXPECT_EQ(g_events[0].addr, nip("10.0.5.9"));
  EXPECT_EQ(g_events[0].tmap, m.get());
  EXPECT_EQ(g_events[0].exitv, 0u);
  EXPECT_EQ(g_events[1].exitv, 2u);
  // The dump belongs to a successful addition alone, although its category is switched on here.
  EXPECT_TRUE(g_netdumps.empty());

  // Success: the SUCC twin, the network status map dump and the exit event.
  g_lines.clear();
  g_events.clear();
  const zelvonsmaddr ok = peer("10.0.5.9", 20);
  ASSERT_EQ(ZELVO_MAP_ADD_IP(&err, k.ctx(), m.get(), &ok, &id, "hb"), 1u);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].label, 7u);
  EXPECT_EQ(body(g_lines[0].text),
            "map_add_ip SUCC nsm=" + testing::PrintToString(static_cast<void *>(m.get())) +
                " ip=10.0.5.9 loc=hb nsmid=0x14000509");
  EXPECT_EQ(body(g_lines[1].text), twin_of(body(g_lines[0].text), "(redacted)"));
  ASSERT_EQ(g_netdumps.size(), 1u);
  // What is dumped is the context's whole network status map and not the single map m that was
  // passed in.
  EXPECT_EQ(g_netdumps[0].first, k.netmap());
  EXPECT_EQ(g_netdumps[0].second, 0x40000u);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[1].exitv, 1u);

  // Without the ring no events; without category 0x40000 no dump.
  k.ctx()->ant_zelvoctx.anthst_zelvoctx = nullptr;
  k.trace(2, 0x2000000);
  g_events.clear();
  g_netdumps.clear();
  ASSERT_EQ(ZELVO_MAP_ADD_IP(&err, k.ctx(), m.get(), &ok, &id, "hb"), 1u);
  EXPECT_TRUE(g_events.empty());
  EXPECT_TRUE(g_netdumps.empty());
}

// A network wider than its station vectors (a map that skipped the checks)
// fails the addition instead of producing an id outside the layout.
TEST(NsmAddIp, StationOutsideTheLayoutFails) {
  // Filled by hand because a /16 in a NORMALANT map is what the regular set-up refuses as too
  // wide.
  nsm m{};
  m.n1_nsm.net_nsm1[0] = hip("10.0.0.0");
  m.n1_nsm.mask_nsm1[0] = 0xFFFF0000;
  m.n1_nsm.netcnt_nsm1 = 1;
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER);
  zelvooserr err{};
  uint32_t id = 0xABCD;
  // The mask agrees and the network is found, so the station is the one thing left to fail: 200 *
  // 256 + 1 = 51201, far beyond the last station, 4095.
  const zelvonsmaddr a = peer("10.0.200.1", 16);
  EXPECT_EQ(ZELVO_MAP_ADD_IP(&err, k.ctx(), &m, &a, &id, "hb"), 0u);
  EXPECT_EQ(id, 0xABCDu);
  EXPECT_STREQ(err.op_zelvooserr, "station range");
  EXPECT_EQ(std::string(err.oi_zelvooserr),
            "Peer ip " + redact("10.0.200.1") + "(redacted) is outside the station map (hb)");
  // The same network with a host part that fits: 15 * 256 + 1 = 3841, or 0xF01. No station bit is
  // set in this map, so the addition does not depend on the station being active.
  const zelvonsmaddr b = peer("10.0.15.1", 16);
  EXPECT_EQ(ZELVO_MAP_ADD_IP(&err, k.ctx(), &m, &b, &id, "hb"), 1u);
  EXPECT_EQ(id, 0x14000F01u);
}

TEST(NsmAddIpDeath, BrokenInvariants) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = build(ZELVO_NSM_NORMALANT, {"10.0.0.1"}, 20);
  zelvooserr err{};
  uint32_t id = 0;
  const zelvonsmaddr a = peer("10.0.0.9", 20);
  // With the monitor off there is no map type to add to. This ends the process instead of filling
  // the error record, since it is a caller's mistake and not a bad address.
  MapCtx off(ZELVO_NSM_NORMALANT, ANT_OFF);
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVO_MAP_ADD_IP(&err, off.ctx(), m.get(), &a, &id, "x");
      },
      "ZELVO_MAP_ADD_IP:ANT_OFF");
  // The map itself is a good one; the type held by the context, 6, is what matches no layout.
  MapCtx bad(6, ZELVO_ANT_MASTER);
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVO_MAP_ADD_IP(&err, bad.ctx(), m.get(), &a, &id, "x");
      },
      "zelvo_map_add_ip: ctx 0x[0-9a-f]+ map type 6 invalid(.|\n)*zelvo_map_add_ip: map type");
}
