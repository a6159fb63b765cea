// Station ids: address to id per map type and monitor role, the reverse
// mappings, the range check, and addresses that a map cannot name.
#include "nsmkit.h"

using namespace nsmkit;

namespace {

// The address is dotted text and the id is in the packed form that NsmId.Encoding spells out;
// 0xFFFFFF stands for an address that the map cannot name.
struct IdCase {
  const char *ip;
  uint32_t id;
};

// Looks up each address in turn on the same context and map, so a lookup that adds an address
// would change what later cases see. The address goes in as network order, and a failure prints it
// in dotted form.
void expect_ids(MapCtx &k, nsm *m, std::initializer_list<IdCase> cases) {
  for (const IdCase &c : cases)
    EXPECT_EQ(ZELVO_MAP_IP_TO_NSMID(k.ctx(), m, nip(c.ip), "test"), c.id) << c.ip;
}

}  // namespace

TEST(NsmId, Encoding) {
  // The top byte is 0x14, the next holds the network index and the low 16 bits the station: index
  // 1 and station 0x304 give 0x14010304.
  EXPECT_EQ(zelvo_nsmid(1, 0x304), 0x14010304u);
  EXPECT_EQ(zelvo_nsmid_netidx(0x14010304), 1u);
  EXPECT_EQ(zelvo_nsmid_station(0x14010304), 0x304u);
  // The check looks at the id alone, so context and map may be null here. The invalid id 0xFFFFFF
  // fails because its top byte is zero.
  EXPECT_EQ(zelvo_is_nsmid_valid(nullptr, nullptr, ZELVO_NSMID_INVALID), 0u);
  EXPECT_EQ(zelvo_is_nsmid_valid(nullptr, nullptr, 0x14000000), 1u);
  EXPECT_EQ(zelvo_is_nsmid_valid(nullptr, nullptr, 0x01000000), 1u);  // any nonzero top byte
}

TEST(NsmId, NormalMonitorOnAndOff) {
  auto m = build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.2.0.1"}, 20);
  MapCtx on(ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE);
  expect_ids(on, m.get(),
             {{"10.2.3.4", 0x14010304}, {"10.1.15.255", 0x14000FFF}, {"10.3.0.1", 0xFFFFFF}});
  MapCtx off(ZELVO_NSM_NORMALANT, ANT_OFF);
  // With the monitor off the station part stays 0 and an address outside all networks still gets
  // an id, with an index one below the network count: 2 - 1 = 1.
  expect_ids(off, m.get(), {{"10.2.3.4", 0x14010000}, {"10.1.0.9", 0x14000000},
                            {"10.3.0.1", 0x14010000}});
  // With no networks that index is 0 - 1, which wraps to 0xFF within its byte.
  nsm none{};
  expect_ids(off, &none, {{"10.3.0.1", 0x14FF0000}});
}

TEST(NsmId, NormalOverlappingSlotsLowerWins) {
  nsm m{};
  m.n1_nsm.net_nsm1[0] = hip("10.0.0.0");
  m.n1_nsm.mask_nsm1[0] = 0xFFFFF000;
  m.n1_nsm.net_nsm1[1] = hip("10.0.0.0");
  m.n1_nsm.mask_nsm1[1] = 0xFFFFFF00;
  m.n1_nsm.netcnt_nsm1 = 2;
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE);
  expect_ids(k, &m, {{"10.0.0.7", 0x14000007}});
}

TEST(NsmId, Cidr16a) {
  auto m = build(ZELVO_NSM_CIDR16A, {"192.168.1.5"}, 16);
  for (const uint32_t role : {uint32_t{ZELVO_ANT_MASTER}, uint32_t{ANT_OFF}}) {
    MapCtx k(ZELVO_NSM_CIDR16A, role);
    expect_ids(k, m.get(), {{"192.168.7.9", 0x14000709}, {"192.168.255.255", 0x1400FFFF},
                            {"192.169.0.1", 0xFFFFFF}});
  }
}

TEST(NsmId, IpbasedSlaveMasterAndReverse) {
  auto m = build(ZELVO_NSM_IPBASED, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.5"}, 20);
  MapCtx slave(ZELVO_NSM_IPBASED, ZELVO_ANT_SLAVE);
  const nsm before = *m;
  expect_ids(slave, m.get(), {{"10.0.0.5", 0x14000003}, {"10.9.9.9", 0xFFFFFF}});
  EXPECT_EQ(std::memcmp(before.raw_nsm, m->raw_nsm, ZELVO_NSM_SIZE), 0);

  EXPECT_EQ(ZELVONSMID_TO_NETWORK(slave.ctx(), m.get(), 0x14000003), 0x0A000000u);
  EXPECT_EQ(ZELVONSMID_TO_STATION(slave.ctx(), m.get(), 0x14000003), 5u);
  EXPECT_EQ(ZELVONSMID_TO_MASKBITS(slave.ctx(), m.get(), 0x14000003), 20u);
  // ZELVONSMID_TO_IP answers in host order while the diag variant answers in network order.
  EXPECT_EQ(ZELVONSMID_TO_IP(slave.ctx(), m.get(), 0x14000003), hip("10.0.0.5"));
  EXPECT_EQ(zelvonsmid_to_ip_diag(slave.ctx(), m.get(), 0x14000003), nip("10.0.0.5"));
  // Not found is reported as the number of entries, 4, which is one past the last valid index.
  EXPECT_EQ(ZELVO_FIND_STATION_IPBASED(slave.ctx(), m.get(), nip("10.9.9.9")), 4u);

  MapCtx master(ZELVO_NSM_IPBASED, ZELVO_ANT_MASTER);
  // A master adds an unknown address at the end: it takes index 4, the count becomes 5, the
  // address is stored in host order, and the MAPCHG flag records that the map has changed.
  EXPECT_EQ(ZELVO_MAP_IP_TO_NSMID(master.ctx(), m.get(), nip("10.9.9.9"), "cini"), 0x14000004u);
  EXPECT_EQ(zelvonsm2b_numip(&m->n2b_nsm), 5u);
  EXPECT_EQ(m->n2b_nsm.ip_nsm2b[4], hip("10.9.9.9"));
  EXPECT_TRUE(master.aflags() & ZELVO_ANT_MAPCHG);
  // The mapping line and its twin are written whatever the trace settings.
  ASSERT_GE(g_lines.size(), 2u);
  EXPECT_EQ(body(g_lines[0].text), "zelvo_map_ip_to_nsmid: ant master mapping 10.9.9.9");
  EXPECT_EQ(g_lines[0].label, 7u);
  EXPECT_EQ(body(g_lines[1].text),
            "zelvo_map_ip_to_nsmid: ant master mapping " + redact("10.9.9.9") + "(redacted)");
  EXPECT_EQ(g_lines[1].label, 9u);
}

TEST(NsmId, IpbasedMasterFullMapGivesInvalid) {
  // Fills 255 entries, leaving one free slot. The first new address takes index 255 (0xFF), the
  // last that fits; the second finds the map full and gets the invalid id.
  std::vector<iattr> r;
  for (uint32_t i = 0; i < 255; ++i) r.push_back(rec_h(0x0A000001 + i, 20));
  nsm m{};
  zelvooserr err{};
  const zelvomapcfg c = cfg(0x1, 0);
  ASSERT_EQ(ZELVO_BUILD_MAP(&err, &c, ZELVO_NSM_IPBASED, &m, r.data(), 255, nullptr), 1u);
  MapCtx k(ZELVO_NSM_IPBASED, ZELVO_ANT_MASTER);
  EXPECT_EQ(ZELVO_MAP_IP_TO_NSMID(k.ctx(), &m, nip("11.0.0.1"), "x"), 0x140000FFu);
  g_lines.clear();
  EXPECT_EQ(ZELVO_MAP_IP_TO_NSMID(k.ctx(), &m, nip("11.0.0.2"), "hb"), 0xFFFFFFu);
  // Other lines may surround the failure line, so it is searched for and not expected at a fixed
  // place. The text carries the caller's tag, here 'hb'.
  bool seen = false;
  for (const Line &l : g_lines)
    if (body(l.text) == "zelvo_map_ip_to_nsmid: ipbased failed to map 11.0.0.2 at 'hb'.") seen = true;
  EXPECT_TRUE(seen);
}

TEST(NsmId, ReverseNormalAndCidr16a) {
  auto n = build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.2.0.1"}, 20);
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE);
  EXPECT_EQ(ZELVONSMID_TO_NETWORK(k.ctx(), n.get(), 0x14010304), 0x0A020000u);
  EXPECT_EQ(ZELVONSMID_TO_STATION(k.ctx(), n.get(), 0x14010304), 0x304u);
  EXPECT_EQ(ZELVONSMID_TO_IP(k.ctx(), n.get(), 0x14010304), hip("10.2.3.4"));
  EXPECT_EQ(ZELVONSMID_TO_MASKBITS(k.ctx(), n.get(), 0x14010304), 20u);

  auto c = build(ZELVO_NSM_CIDR16A, {"192.168.1.5"}, 16);
  MapCtx kc(ZELVO_NSM_CIDR16A, ZELVO_ANT_SLAVE);
  EXPECT_EQ(ZELVONSMID_TO_NETWORK(kc.ctx(), c.get(), 0x1400FFFF), 0xC0A80000u);
  EXPECT_EQ(ZELVONSMID_TO_STATION(kc.ctx(), c.get(), 0x1400FFFF), 0xFFFFu);
  EXPECT_EQ(ZELVONSMID_TO_IP(kc.ctx(), c.get(), 0x1400FFFF), hip("192.168.255.255"));
  EXPECT_EQ(ZELVONSMID_TO_MASKBITS(kc.ctx(), c.get(), 0x1400FFFF), 16u);

  // With the monitor off an id stands for a network only, so the address comes back as 0 even
  // though this id carries a station, while network and mask length still work.
  MapCtx off(ZELVO_NSM_NORMALANT, ANT_OFF);
  EXPECT_EQ(ZELVONSMID_TO_IP(off.ctx(), n.get(), 0x14010304), 0u);
  EXPECT_EQ(ZELVONSMID_TO_NETWORK(off.ctx(), n.get(), 0x14010304), 0x0A020000u);
  EXPECT_EQ(ZELVONSMID_TO_MASKBITS(off.ctx(), n.get(), 0x14010304), 20u);
}

TEST(NsmId, OwnMaskBitsFromTheContextsMap) {
  // Two maps with different masks show which one is read: a master takes its working map (/20), a
  // slave the current network map (/24). Station 1 on network 0 exists in both, so only the choice
  // of map can change the result.
  auto cur = build(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 24);
  auto w = build(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  for (const uint32_t role : {uint32_t{ZELVO_ANT_MASTER}, uint32_t{ZELVO_ANT_SLAVE}}) {
    MapCtx k(ZELVO_NSM_NORMALANT, role);
    k.netmap()->a_zelvonetmap = *cur;
    *k.wmap() = *w;
    k.ctx()->net_zelvoctx.ownid_zelvoctxnet[1] = 0x14000001;
    EXPECT_EQ(zelvo_kvtnet_to_maskbits(k.ctx(), 1), role == ZELVO_ANT_MASTER ? 20u : 24u);
  }
}

// A map whose network is wider than its station vectors (possible only in a
// map that skipped the checks) cannot name every address: such an address
// gets the invalid id, never an assertion.
TEST(NsmId, StationOutsideTheLayoutIsInvalid) {
  nsm m{};
  m.n1_nsm.net_nsm1[0] = hip("10.0.0.0");
  m.n1_nsm.mask_nsm1[0] = 0xFFFF0000;
  m.n1_nsm.netcnt_nsm1 = 1;
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE);
  expect_ids(k, &m, {{"10.0.15.255", 0x14000FFF}, {"10.0.16.0", 0xFFFFFF}, {"10.0.255.1", 0xFFFFFF}});
  // A netmask with a hole as well.
  m.n1_nsm.mask_nsm1[0] = 0xFFFF0F00;
  expect_ids(k, &m, {{"10.0.240.1", 0xFFFFFF}, {"10.0.0.1", 0x14000001}});
}

TEST(NsmIdDeath, BrokenInvariants) {
  // The threadsafe style starts the test binary anew for each death check. g_echo is set inside
  // the dying statement, so only the child writes its lines to stderr, where the patterns look for
  // them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto c = build(ZELVO_NSM_CIDR16A, {"192.168.1.5"}, 16);
  MapCtx kc(ZELVO_NSM_CIDR16A, ZELVO_ANT_SLAVE);
  // Index 1 is out of range because this type has a single network. The pattern also expects the
  // map dump between the check's report and the final failure; (.|\n)* lets it span the lines.
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVONSMID_TO_NETWORK(kc.ctx(), c.get(), 0x14010000);
      },
      "ZELVO_CHECK_NSMID: fail at \\(null\\) nsmid_to_network nsmid=0x14010000 1/0 max 1/65536 "
      "mtype=5(.|\n)*zelvonsm type CIDR16A(.|\n)*Failed at location zelvo_check_nsmid");

  auto n = build(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  MapCtx kn(ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE);
  // Station 0x1000 is 4096, the first number past the 4096 stations of a network.
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVONSMID_TO_IP(kn.ctx(), n.get(), 0x14001000);
      },
      "nsmid_to_ip nsmid=0x14001000 0/4096 max 4/4096 mtype=3");

  MapCtx off(ZELVO_NSM_NORMALANT, ANT_OFF);
  // The id and the map are sound here; the monitor state alone makes this conversion end the
  // process, whereas the network and mask calls accept it.
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVONSMID_TO_STATION(off.ctx(), n.get(), 0x14000001);
      },
      "zelvonsmid_to_station:off: ctx 0x[0-9a-f]+ map type 3 invalid(.|\n)*"
      "zelvonsmid_to_station:off: map type");

  auto ip = build(ZELVO_NSM_IPBASED, {"10.0.0.1"}, 20);
  MapCtx ki(ZELVO_NSM_IPBASED, ZELVO_ANT_SLAVE);
  // Station 0x100 is 256, one past the last index that an IP-based map can hold.
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVONSMID_TO_NETWORK(ki.ctx(), ip.get(), 0x14000100);
      },
      "zelvonsmid2network-ip: idx");
  // Index 1 is within the layout but equals the count of this one-address map, so the failure
  // comes from the count and not from the range check.
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVONSMID_TO_IP(ki.ctx(), ip.get(), 0x14000001);  // past the station count
      },
      "zelvonsmid_to_ip: ctx 0x[0-9a-f]+ map type 4 invalid");

  // The map itself is a good normal map. The calls fail because they go by the type in the
  // context, which is 8.
  MapCtx bad(8, ZELVO_ANT_SLAVE);
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVO_MAP_IP_TO_NSMID(bad.ctx(), n.get(), nip("10.1.0.1"), "x");
      },
      "zelvo_map_ip_to_nsmid: ctx 0x[0-9a-f]+ map type 8 invalid(.|\n)*"
      "zelvo_map_ip_to_nsmid: map type");
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVONSMID_TO_MASKBITS(bad.ctx(), n.get(), 0x14000001);
      },
      "zelvonsmid_to_maskbits: map type");
}
