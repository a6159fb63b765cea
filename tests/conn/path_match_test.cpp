// The station-map checks of a peer's addresses on contexts made in place:
// the one-by-one match against the admin port for NORMALANT and CIDR16A
// maps with its refusal texts and their trace filter, the monitor's check
// of one address with its clear and redacted refusals, the network index,
// and the broken invariants of an unknown map type.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "../netcfg/nsmkit.h"
#include "conn/path.h"

using namespace nsmkit;

namespace {

// A context whose admin port has members on the given addresses, member i
// on used address i with its station id in the map, and the map itself as
// the one the context works on.
struct Matcher {
  MapCtx k;
  explicit Matcher(uint32_t type, const nsm &map, std::initializer_list<const char *> own,
                   uint32_t aflags = ZELVO_ANT_SLAVE)
      : k(type, aflags) {
    std::memcpy(k.netmap()->cur_zelvonetmap, &map, sizeof map);
    std::memcpy(k.wmap(), &map, sizeof map);
    zelvoaggpt &a = k.ctx()->conn_zelvoctx.port_zelvoctx.apt_zelvot;
    uint32_t i = 0;
    for (const char *ip : own) {
      a.pt_zelvoaggpt[i].pt_zelvoaggmem.ip_szelvot = nip(ip);
      a.pt_zelvoaggpt[i].nsmid_zelvoaggmem =
          ZELVO_MAP_IP_TO_NSMID(k.ctx(), zelvonsm_ctxmap(k.ctx()), nip(ip), "t");
      a.pt_zelvoaggpt[i].lidx_zelvoaggmem = static_cast<uint8_t>(i);
      a.pt_zelvoaggpt[i].idx_zelvoaggmem = static_cast<uint8_t>(i);
      i++;
    }
    a.ptcnt_zelvoaggpt = i;
    g_lines.clear();
  }
  zelvoctx *ctx() { return k.ctx(); }
};

struct peeraddr {
  const char *ip;
  uint8_t bits;
};
zelvoaggpid peer(std::initializer_list<peeraddr> addrs) {
  zelvoaggpid id{};
  uint32_t i = 0;
  for (const peeraddr &a : addrs) {
    id.ip_zelvoaggpid[i] = nip(a.ip);
    id.port_zelvoaggpid[i] = htons(static_cast<uint16_t>(5000 + i));
    id.mask_zelvoaggpid[i] = a.bits;
    i++;
  }
  id.ptcnt_zelvoaggpid = static_cast<uint8_t>(i);
  id.proto_zelvoaggpid = 2;
  return id;
}

struct mcase {
  zelvoaggpid id;
  int want;
  const char *line;  // the refusal's trace line; null: none
};

void run_cases(Matcher &m, const std::vector<mcase> &cases) {
  for (const mcase &c : cases) {
    g_lines.clear();
    EXPECT_EQ(zelvo_match_portid(m.ctx(), &c.id, 0x1, 0), c.want) << (c.line ? c.line : "match");
    const std::vector<std::string> b = bodies();
    if (c.line == nullptr) {
      EXPECT_TRUE(b.empty());
    } else {
      // The refusal, then the dumps it calls: the peer id (a twin per
      // address), and the admin port except after an order refusal; the
      // mask refusal of a CIDR16A map dumps nothing.
      ASSERT_GE(b.size(), 1u) << c.line;
      EXPECT_EQ(b[0], c.line);
      const std::string s(c.line);
      const bool nodump = s.find(":c16a: network mismatch") != std::string::npos;
      const bool peer_only = s.find("not sorted") != std::string::npos;
      size_t gpid = 0, apt = 0;
      for (size_t i = 1; i < b.size(); i++) {
        if (b[i].rfind("  ZELVOGPID Internet address ", 0) == 0) gpid++;
        else if (b[i].rfind("zelvo_dmpaggpt: ", 0) == 0) apt++;
        else ADD_FAILURE() << "unexpected line: " << b[i];
      }
      EXPECT_EQ(gpid, nodump ? 0u : 2u * (c.id.ptcnt_zelvoaggpid & 7u)) << c.line;
      EXPECT_EQ(apt, nodump || peer_only ? 0u : 1u) << c.line;
    }
  }
}

TEST(PathMatch, NormalantOneByOne) {
  auto map = build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.2.0.1"}, 24);
  Matcher m(ZELVO_NSM_NORMALANT, *map, {"10.1.0.1", "10.2.0.1"});
  run_cases(m, {
      {peer({{"10.1.0.7", 24}, {"10.2.0.7", 24}}), 1, nullptr},
      // The peer's own mask decides which bits count.
      {peer({{"10.1.0.7", 16}, {"10.2.0.7", 24}}), 1, nullptr},
      {peer({{"10.1.0.7", 24}}), 0, "zelvo_match_portid: ip count mismatch"},
      {peer({{"10.1.0.7", 24}, {"10.2.0.7", 24}, {"10.3.0.7", 24}}), 0,
       "zelvo_match_portid: ip count mismatch"},
      // Each address is checked for order, then for its network.
      {peer({{"10.1.0.9", 24}, {"10.1.0.7", 24}}), 0, "zelvo_match_portid: peer IPs not sorted"},
      {peer({{"10.2.0.7", 24}, {"10.1.0.7", 24}}), 0,
       "zelvo_match_portid: network mismatch at idx 0"},
      {peer({{"10.1.0.7", 24}, {"10.1.0.7", 24}}), 0, "zelvo_match_portid: peer IPs not sorted"},
      {peer({{"0.0.0.0", 24}, {"10.1.0.7", 24}}), 0, "zelvo_match_portid: peer IPs not sorted"},
      {peer({{"10.1.0.7", 24}, {"10.3.0.7", 24}}), 0,
       "zelvo_match_portid: network mismatch at idx 1"},
      // Lengths 0 and 32 keep every bit; above 32 never matches.
      {peer({{"10.1.0.7", 0}, {"10.2.0.7", 24}}), 0,
       "zelvo_match_portid: network mismatch at idx 0"},
      {peer({{"10.1.0.0", 32}, {"10.2.0.0", 32}}), 1, nullptr},
      {peer({{"10.1.0.7", 24}, {"10.2.0.0", 40}}), 0,
       "zelvo_match_portid: network mismatch at idx 1"},
  });
}

TEST(PathMatch, Cidr16aOneByOne) {
  auto map = build(ZELVO_NSM_CIDR16A, {"172.16.1.1", "172.16.2.1"}, 16);
  Matcher m(ZELVO_NSM_CIDR16A, *map, {"172.16.1.1", "172.16.2.1"});
  run_cases(m, {
      {peer({{"172.16.9.1", 16}, {"172.16.9.2", 16}}), 1, nullptr},
      {peer({{"172.16.9.1", 16}}), 0, "zelvo_match_portid:c16a: ip count mismatch"},
      {peer({{"172.16.9.2", 16}, {"172.16.9.1", 16}}), 0,
       "zelvo_match_portid:c16a: peer IPs not sorted"},
      {peer({{"172.16.9.1", 24}, {"172.16.9.2", 16}}), 0,
       "zelvo_match_portid:c16a: network mismatch at idx 0"},
      {peer({{"172.16.9.1", 16}, {"172.17.9.2", 16}}), 0,
       "zelvo_match_portid: network mismatch at idx 1"},
      {peer({{"172.16.9.1", 16}, {"172.16.9.2", 99}}), 0,
       "zelvo_match_portid:c16a: network mismatch at idx 1"},
  });
}

TEST(PathMatch, IpbasedNeverMatches) {
  auto map = build(ZELVO_NSM_IPBASED, {"10.1.0.1"}, 20);
  Matcher m(ZELVO_NSM_IPBASED, *map, {"10.1.0.1"});
  run_cases(m, {{peer({{"10.1.0.1", 20}}), 0, nullptr}});
}

TEST(PathMatch, RefusalsPassTheTraceFilter) {
  auto map = build(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 24);
  Matcher m(ZELVO_NSM_NORMALANT, *map, {"10.1.0.1"});
  const zelvoaggpid bad = peer({{"10.3.0.7", 24}});
  struct fcase {
    uint32_t trclevel, trcflags, level;
    size_t lines;
  };
  // The matchers always filter with category 0x40000, whatever is passed.
  for (const fcase &c : {fcase{0, 0, 0, 1}, fcase{3, ZELVO_TRC_CON, 4, 0},
                         fcase{4, ZELVO_TRC_CON, 4, 1}, fcase{9, ZELVO_TRC_ERR, 4, 0}}) {
    m.k.trace(c.trclevel, c.trcflags);
    g_lines.clear();
    EXPECT_EQ(zelvo_match_portid(m.ctx(), &bad, ZELVO_TRC_ERR, c.level), 0);
    // The refusal and its dumps (the peer id's twin, the admin port's
    // line) pass or fail the filter together.
    size_t refusals = 0;
    for (const std::string &b : bodies()) refusals += b.rfind("zelvo_match_portid", 0) == 0;
    EXPECT_EQ(refusals, c.lines) << c.trclevel << " " << c.level;
    EXPECT_EQ(g_lines.size(), c.lines * 4) << c.trclevel << " " << c.level;
  }
}

TEST(PathGpid, NetworkIndex) {
  auto map = build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.2.0.1", "10.3.0.1"}, 24);
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE);
  EXPECT_EQ(ZELVO_FIND_NETIDX_NORMAL(k.ctx(), map.get(), nip("10.1.0.200")), 0u);
  EXPECT_EQ(ZELVO_FIND_NETIDX_NORMAL(k.ctx(), map.get(), nip("10.3.0.9")), 2u);
  EXPECT_EQ(ZELVO_FIND_NETIDX_NORMAL(k.ctx(), map.get(), nip("10.4.0.9")), 3u);
}

zelvogpid gpid(const char *ip, uint8_t bits) {
  zelvogpid g{};
  g.ip_zelvogpid = nip(ip);
  g.port_zelvogpid = htons(7000);
  g.mask_zelvogpid = bits;
  return g;
}

TEST(PathGpid, NormalantRefusals) {
  auto map = build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.2.0.1"}, 24);
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE);
  k.trace(2, ZELVO_TRC_ERR);
  zelvooserr e{};
  zelvogpid g = gpid("10.2.0.9", 24);
  EXPECT_EQ(ZELVO_ANT_CHECK_GPID(&e, k.ctx(), map.get(), &g, "connect:adm"), 1);
  EXPECT_EQ(e.code_zelvooserr, 0u);
  EXPECT_TRUE(g_lines.empty());

  // No network: the clear text stays.
  g = gpid("10.7.0.9", 24);
  EXPECT_EQ(ZELVO_ANT_CHECK_GPID(&e, k.ctx(), map.get(), &g, "connect:adm"), 2);
  EXPECT_EQ(e.code_zelvooserr, 1u);
  EXPECT_EQ(e.oserrno_zelvooserr, 0u);
  EXPECT_STREQ(e.op_zelvooserr, "check gpid");
  EXPECT_STREQ(e.loc_zelvooserr, "zelvochkgpid");
  const char *nonet = "Could not find a matching subnet for peer ip 10.7.0.9 (connect:adm)";
  EXPECT_STREQ(e.oi_zelvooserr, nonet);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].label, 7u);
  EXPECT_EQ(body(g_lines[0].text), std::string("ANT_CHECK_GPID: ") + nonet);

  // Another mask: the record ends with the redacted text.
  g_lines.clear();
  e = {};
  g = gpid("10.2.0.9", 20);
  EXPECT_EQ(ZELVO_ANT_CHECK_GPID(&e, k.ctx(), map.get(), &g, "connect:adm"), 2);
  const std::string clear =
      "Peer subnet mask does not match local masks. Peer IP 10.2.0.9/255.255.240.0, local "
      "network 10.2.0.0/255.255.255.0 (connect:adm)";
  const std::string red = "Peer subnet mask does not match local masks. Peer IP " +
                          redact("10.2.0.9") + "(redacted)/" + redact("255.255.240.0") +
                          "(redacted), local network " + redact("10.2.0.0") + "(readacted)/" +
                          redact("255.255.255.0") + "readacted) (connect:adm)";
  EXPECT_EQ(std::string(e.oi_zelvooserr), red.substr(0, 159));
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].label, 7u);
  EXPECT_EQ(body(g_lines[0].text), "ANT_CHECK_GPID: " + clear);
  EXPECT_EQ(g_lines[1].label, 9u);
  EXPECT_EQ(body(g_lines[1].text), "ANT_CHECK_GPID: " + red.substr(0, 159));

  // Below level 2 nothing is traced; the record is filled all the same.
  k.trace(1, ZELVO_TRC_ERR);
  g_lines.clear();
  EXPECT_EQ(ZELVO_ANT_CHECK_GPID(&e, k.ctx(), map.get(), &g, "x"), 2);
  EXPECT_TRUE(g_lines.empty());

  // With the monitor off every address passes.
  MapCtx off(ZELVO_NSM_NORMALANT, ANT_OFF);
  g = gpid("10.7.0.9", 99);
  EXPECT_EQ(ZELVO_ANT_CHECK_GPID(&e, off.ctx(), map.get(), &g, "x"), 1);
}

TEST(PathGpid, Cidr16aRefusal) {
  auto map = build(ZELVO_NSM_CIDR16A, {"172.16.1.1"}, 16);
  MapCtx k(ZELVO_NSM_CIDR16A, ZELVO_ANT_MASTER);
  k.trace(2, ZELVO_TRC_ERR);
  zelvooserr e{};
  zelvogpid g = gpid("172.16.200.3", 24);
  EXPECT_EQ(ZELVO_ANT_CHECK_GPID(&e, k.ctx(), map.get(), &g, "ach:adm"), 1);
  g = gpid("172.17.0.3", 16);
  EXPECT_EQ(ZELVO_ANT_CHECK_GPID(&e, k.ctx(), map.get(), &g, "ach:adm"), 2);
  const std::string red = "Could not find a matching subnet for peer ip " + redact("172.17.0.3") +
                          "(redacted) (" + redact("172.16.0.0") + "(redacted)) (ach:adm)";
  EXPECT_EQ(std::string(e.oi_zelvooserr), red);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(body(g_lines[0].text),
            "ANT_CHECK_GPID: Could not find a matching subnet for peer ip 172.17.0.3 "
            "(172.16.0.0) (ach:adm)");
  EXPECT_EQ(body(g_lines[1].text), "ANT_CHECK_GPID: " + red);
}

TEST(PathMatchDeath, UnknownMapType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto map = build(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 24);
  Matcher m(8, *map, {});
  const zelvoaggpid id = peer({{"10.1.0.7", 24}});
  EXPECT_DEATH(
      {
        g_echo = true;
        zelvo_match_portid(m.ctx(), &id, 0, 0);
      },
      "zelvo_match_portid: ctx 0x[0-9a-f]+ map type 8 invalid(.|\n)*zelvo_match_portid: map type");
  MapCtx ki(ZELVO_NSM_IPBASED, ZELVO_ANT_SLAVE);
  zelvooserr e{};
  const zelvogpid g = gpid("10.1.0.7", 20);
  EXPECT_DEATH(
      {
        g_echo = true;
        ZELVO_ANT_CHECK_GPID(&e, ki.ctx(), map.get(), &g, "x");
      },
      "zelvo_ant_check_gpid: ctx 0x[0-9a-f]+ map type 4 invalid(.|\n)*"
      "zelvo_ant_check_gpid: map type");
}

}  // namespace
