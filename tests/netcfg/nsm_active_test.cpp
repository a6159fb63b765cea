// Station activity bits: vectors per type, port and path checks, updates,
// the monitor-off rules and stations the layout cannot hold.
#include "nsmkit.h"

using namespace nsmkit;

// The macro gives the masked byte and not 0 or 1. Station 2 is bit 2 of byte 0, so 0x04 gives 4;
// station 10 is bit 2 of byte 1, which 0x80 does not have. Callers should compare with zero, not
// with 1.
TEST(NsmActive, BitvecTestGivesTheBitsValue) {
  uint8_t v[2] = {0x04, 0x80};
  EXPECT_EQ(ZELVO_BITVEC_TEST(v, 2), 4u);
  EXPECT_EQ(ZELVO_BITVEC_TEST(v, 10), 0u);
  v[1] = 0x04;
  EXPECT_EQ(ZELVO_BITVEC_TEST(v, 10), 4u);
  EXPECT_EQ(ZELVO_BITVEC_TEST(v, 3), 0u);
}

TEST(NsmActive, VectorsPerType) {
  auto n = build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.2.0.1"}, 20);
  auto i = build(ZELVO_NSM_IPBASED, {"10.1.0.1"}, 20);
  auto c = build(ZELVO_NSM_CIDR16A, {"172.16.0.1"}, 16);
  const struct {
    uint32_t type;
    nsm *map;
    uint32_t id;
    size_t off;
    uint32_t size, usable;
  } cases[] = {
      {ZELVO_NSM_NORMALANT, n.get(), 0x14000005, 32, 4096, 4096},
      {ZELVO_NSM_NORMALANT, n.get(), 0x14030005, 32 + 3 * 512, 4096, 4096},
      {ZELVO_NSM_IPBASED, i.get(), 0x14000005, 584, 4096, 256},
      {ZELVO_NSM_CIDR16A, c.get(), 0x1400FFFF, 2240, 65536, 65536},
  };
  for (const auto &t : cases) {
    MapCtx k(t.type, ZELVO_ANT_MASTER);
    // Both start at 1, which no case expects, so a value that is not written would show.
    uint32_t size = 1, usable = 1;
    // The result is the start of the network's vector and not the byte of the station: station 5
    // still gives offset 32.
    EXPECT_EQ(ZELVO_GET_BITVEC(k.ctx(), t.map, t.id, &size, &usable), t.map->raw_nsm + t.off);
    EXPECT_EQ(size, t.size);
    EXPECT_EQ(usable, t.usable);
    // A caller that needs only the vector may pass null for both sizes.
    EXPECT_NE(ZELVO_GET_BITVEC(k.ctx(), t.map, t.id, nullptr, nullptr), nullptr);
  }
}

TEST(NsmActive, NormalUpdateClearsOnlyThatStation) {
  auto m = build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.2.0.1"}, 20);
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER);
  // None of these stations is an own address: a new NORMALANT map counts stations as active until
  // they are reported down.
  for (uint32_t id : {0x14000000u, 0x14000FFFu, 0x14010123u}) EXPECT_NE(ZELVO_CHECK_PORT_ACTIVE(k.ctx(), m.get(), id), 0u);
  const nsm before = *m;
  // Status 2 takes station 7 of network 1 down; station 7 of network 0 must keep its bit, which
  // the next two checks tell apart.
  ZELVO_UPDATE_PORT_ACTIVE(k.ctx(), m.get(), 0x14010007, 2);
  EXPECT_EQ(ZELVO_CHECK_PORT_ACTIVE(k.ctx(), m.get(), 0x14010007), 0u);
  EXPECT_NE(ZELVO_CHECK_PORT_ACTIVE(k.ctx(), m.get(), 0x14000007), 0u);
  size_t diffs = 0;
  for (size_t b = 0; b < ZELVO_NSM_SIZE; ++b) diffs += before.raw_nsm[b] != m->raw_nsm[b];
  EXPECT_EQ(diffs, 1u);
  // Station 7 is bit 7 of byte 0 in the second vector, so 0xFF becomes 0x7F.
  EXPECT_EQ(m->n1_nsm.stations_nsm1[1][0], 0x7F);
  // Other status values clear as well; 1 sets.
  ZELVO_UPDATE_PORT_ACTIVE(k.ctx(), m.get(), 0x14000003, 0);
  EXPECT_EQ(ZELVO_CHECK_PORT_ACTIVE(k.ctx(), m.get(), 0x14000003), 0u);
  ZELVO_UPDATE_PORT_ACTIVE(k.ctx(), m.get(), 0x14000003, 1);
  EXPECT_EQ(ZELVO_CHECK_PORT_ACTIVE(k.ctx(), m.get(), 0x14000003), 8u);  // the bit's value
}

TEST(NsmActive, IpbasedAndCidr16a) {
  auto i = build(ZELVO_NSM_IPBASED, {"10.0.0.1", "10.0.0.2"}, 20);
  MapCtx ki(ZELVO_NSM_IPBASED, ZELVO_ANT_MASTER);
  // The map holds two addresses, so station 5 has none. The update is accepted all the same,
  // because the limit is the 256 usable stations and not the number of addresses.
  ZELVO_UPDATE_PORT_ACTIVE(ki.ctx(), i.get(), 0x14000005, 2);
  EXPECT_EQ(ZELVO_CHECK_PORT_ACTIVE(ki.ctx(), i.get(), 0x14000005), 0u);
  // Checking a station past the usable 256 just answers inactive, while updating one ends the
  // process, as the death test shows.
  EXPECT_EQ(ZELVO_CHECK_PORT_ACTIVE(ki.ctx(), i.get(), 0x1400012C), 0u);  // station 300

  auto c = build(ZELVO_NSM_CIDR16A, {"172.16.0.1"}, 16);
  MapCtx kc(ZELVO_NSM_CIDR16A, ZELVO_ANT_MASTER);
  // 0xFFFF is the last station of a /16: byte 8191, bit 7, hence the value 0x80 once it is set
  // again.
  ZELVO_UPDATE_PORT_ACTIVE(kc.ctx(), c.get(), 0x1400FFFF, 2);
  EXPECT_EQ(ZELVO_CHECK_PORT_ACTIVE(kc.ctx(), c.get(), 0x1400FFFF), 0u);
  ZELVO_UPDATE_PORT_ACTIVE(kc.ctx(), c.get(), 0x1400FFFF, 1);
  EXPECT_EQ(ZELVO_CHECK_PORT_ACTIVE(kc.ctx(), c.get(), 0x1400FFFF), 0x80u);
}

// A crafted map may set bits past the 256 stations an IPBASED map can hold:
// those stations still count as inactive.
TEST(NsmActive, IpbasedStationsPastTheUsableCountAreInactive) {
  auto i = build(ZELVO_NSM_IPBASED, {"10.0.0.1"}, 20);
  std::memset(i->n2b_nsm.stations_nsm2b, 0xFF, sizeof i->n2b_nsm.stations_nsm2b);
  MapCtx k(ZELVO_NSM_IPBASED, ZELVO_ANT_MASTER);
  EXPECT_NE(ZELVO_CHECK_PORT_ACTIVE(k.ctx(), i.get(), 0x140000FF), 0u);
  // 256 is the first station past the usable count and 4095 the last one the vector has room for;
  // station 255 above still counts.
  for (uint32_t s : {256u, 300u, 4095u})
    EXPECT_EQ(ZELVO_CHECK_PORT_ACTIVE(k.ctx(), i.get(), zelvo_nsmid(0, s)), 0u) << s;
  // The own station is put on station 0, which is active, so the zero below can only come from the
  // remote station 256.
  k.ctx()->net_zelvoctx.ownid_zelvoctxnet[0] = 0x14000000;
  EXPECT_EQ(ZELVO_CHECK_PORTS_ACTIVE(k.ctx(), i.get(), 0x14000100, 0), 0u);
}

TEST(NsmActive, PortsActiveBothEnds) {
  auto m = build(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER);
  // The last argument of the check picks the own id from this array, so slot 2 has to be filled
  // before the call.
  k.ctx()->net_zelvoctx.ownid_zelvoctxnet[2] = 0x14000001;
  // With both ends up the answer is a plain 1, not a bit value: station 9 alone would give 2.
  EXPECT_EQ(ZELVO_CHECK_PORTS_ACTIVE(k.ctx(), m.get(), 0x14000009, 2), 1u);
  ZELVO_UPDATE_PORT_ACTIVE(k.ctx(), m.get(), 0x14000001, 2);  // own station down
  EXPECT_EQ(ZELVO_CHECK_PORTS_ACTIVE(k.ctx(), m.get(), 0x14000009, 2), 0u);
  // The own station comes back up first, so that the next zero is due to the remote end alone.
  ZELVO_UPDATE_PORT_ACTIVE(k.ctx(), m.get(), 0x14000001, 1);
  ZELVO_UPDATE_PORT_ACTIVE(k.ctx(), m.get(), 0x14000009, 2);  // remote down
  EXPECT_EQ(ZELVO_CHECK_PORTS_ACTIVE(k.ctx(), m.get(), 0x14000009, 2), 0u);
}

TEST(NsmActive, MonitorOffEverythingActive) {
  // With the monitor off the answer is 1 even though no bit is set, so it cannot come from the
  // map.
  nsm m{};  // all bits clear
  MapCtx k(ZELVO_NSM_NORMALANT, ANT_OFF);
  for (uint32_t id : {0x14000000u, 0x14030FFFu})
    EXPECT_EQ(ZELVO_CHECK_PORT_ACTIVE(k.ctx(), &m, id), 1u);
  EXPECT_EQ(ZELVO_CHECK_PORTS_ACTIVE(k.ctx(), &m, 0x14010001, 3), 1u);
}

TEST(NsmActiveDeath, BrokenInvariants) {
  // In this style the child process runs the test again from its start up to the dying statement,
  // so the set-up below is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto i = build(ZELVO_NSM_IPBASED, {"10.0.0.1"}, 20);
  MapCtx ki(ZELVO_NSM_IPBASED, ZELVO_ANT_MASTER);
  // g_echo is set inside the statement, so it changes in the child only. 335544620 in the text is
  // 0x1400012C in decimal, station 300 of network 0.
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVO_UPDATE_PORT_ACTIVE(ki.ctx(), i.get(), 0x1400012C, 1);
      },
      "UPDATE_PORT_ACTIVE: type 4 station 300 out of bounds, type 4 max 4096 usable 256 nsmid "
      "335544620(.|\n)*UPDATE_PORT_ACTIVE: bad station");

  auto c = build(ZELVO_NSM_CIDR16A, {"172.16.0.1"}, 16);
  MapCtx kc(ZELVO_NSM_CIDR16A, ZELVO_ANT_MASTER);
  // A CIDR16A map has one network, so 0x1400FFFF is its last id and 0x14010000 already names
  // network 1.
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVO_CHECK_PORT_ACTIVE(kc.ctx(), c.get(), 0x14010000);
      },
      "fail at \\(null\\) check_port_active nsmid=0x14010000(.|\n)*zelvo_check_nsmid");
  // The remote id 0x14000001 is fine here; the own id in slot 1 is the bad one, and the differing
  // text "check_port_active2" tells the two apart.
  kc.ctx()->net_zelvoctx.ownid_zelvoctxnet[1] = 0x14020000;
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVO_CHECK_PORTS_ACTIVE(kc.ctx(), c.get(), 0x14000001, 1);
      },
      "fail at \\(null\\) check_port_active2 nsmid=0x14020000");
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVO_UPDATE_PORT_ACTIVE(kc.ctx(), c.get(), 0x14000001 + (1u << 16), 1);
      },
      "update_port_active");

  nsm m{};
  MapCtx off(ZELVO_NSM_NORMALANT, ANT_OFF);
  // Checks answer 1 with the monitor off, but an update needs a vector to write to and there is
  // none to choose.
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVO_UPDATE_PORT_ACTIVE(off.ctx(), &m, 0x14000001, 1);
      },
      "zelvo_get_bitvec:off: ctx 0x[0-9a-f]+ map type 3 invalid(.|\n)*zelvo_get_bitvec:off: map type");
  // Type 7 matches no layout, so the check and the vector lookup must each stop by themselves,
  // with their own text.
  MapCtx bad(7, ZELVO_ANT_MASTER);
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVO_CHECK_PORT_ACTIVE(bad.ctx(), &m, 0x14000001);
      },
      "zelvo_check_port_active: map type");
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVO_GET_BITVEC(bad.ctx(), &m, 0x14000001, nullptr, nullptr);
      },
      "zelvo_get_bitvec: ctx 0x[0-9a-f]+ map type 7 invalid");
}
