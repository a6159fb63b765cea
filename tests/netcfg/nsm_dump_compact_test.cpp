// Compact dumps of station maps and network status maps: texts per type,
// the station lists, text limits, the tag placeholder and which maps of a
// buffer are shown.
#include "nsmkit.h"
#include "core/dump.h"

using namespace nsmkit;

namespace {

const std::string kFirst(11, ' ');  // blanks after the prefix's own one
// Lines that continue a list are indented further than first lines, whose text starts with the
// dump's label.
const std::string kCont(20, ' ');

// The form an address takes in the redacted copy of a line. Dumps write the clear text under label
// 7 and this copy under label 9.
std::string r(const char *dotted) { return redact(dotted) + "(r)"; }

}  // namespace

TEST(NsmDmpc, NormalWithDownStation) {
  auto m = build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.2.0.1"}, 20);
  for (const uint32_t role : {uint32_t{ZELVO_ANT_MASTER}, uint32_t{ANT_OFF}}) {
    MapCtx k(ZELVO_NSM_NORMALANT, role);
    // Bits count from the least significant one, so 0xDF clears bit 5 of byte 0, which is shown as
    // 0.5: network 0, station 5. Clearing it again on the second pass changes nothing.
    m->n1_nsm.stations_nsm1[0][0] &= 0xDF;  // station 5 of the first network
    zelvodmpnsm1(k.ctx(), m.get(), "wnsm", 0, 0);
    const std::string p = " s:" + ptr(m.get()) + " NORMAL net:2 ";
    // With the role ANT_OFF a NORMALANT dump leaves the down stations out, although the bit is
    // still clear.
    const std::string down = role == ANT_OFF ? "" : "DOWN: 0.5 ";
    // No g_lines.clear() is needed in this loop: the count of two on each pass relies on a new
    // MapCtx starting with an empty capture.
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].label, 7u);
    EXPECT_EQ(body(g_lines[0].text), kFirst + "wnsm" + p + "10.1.0.0/20[" + down + "]10.2.0.0/20[]");
    EXPECT_EQ(g_lines[1].label, 9u);
    EXPECT_EQ(body(g_lines[1].text),
              kFirst + "wnsm" + p + r("10.1.0.0") + "/20[" + down + "]" + r("10.2.0.0") + "/20[]");
  }
}

TEST(NsmDmpc, WorkingMapAndNoAddress) {
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER);
  // The context's own working map is marked with W before the "s:" where other maps have a blank.
  // A text without addresses is written once, under label 9 only.
  zelvodmpnsm1(k.ctx(), k.wmap(), "W", 0, 0);  // no networks: nothing to redact
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].label, 9u);
  EXPECT_EQ(body(g_lines[0].text), kFirst + "WWs:" + ptr(k.wmap()) + " NORMAL net:0 ");

  // The dump goes by the context's type and prints INVALID for an unknown one, whereas the map
  // check ends the process on the same type 9.
  MapCtx bad(9, ZELVO_ANT_MASTER);
  nsm m{};
  zelvodmpnsm1(bad.ctx(), &m, "f", 0, 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(body(g_lines[0].text), kFirst + "f s:" + ptr(&m) + " INVALID");
}

TEST(NsmDmpc, Cidr16aDownAndEmpty) {
  auto m = build(ZELVO_NSM_CIDR16A, {"172.16.0.1", "172.16.0.9"}, 16);
  m->n16a_nsm.stations_nsm16a[0] &= 0xFD;  // 1
  // Byte 3, bit 7 is station 3 * 8 + 7 = 31, printed in hexadecimal as x1f.
  m->n16a_nsm.stations_nsm16a[3] &= 0x7F;  // 31
  // Unlike a NORMALANT map, a CIDR16A map lists its down stations under ANT_OFF too.
  MapCtx k(ZELVO_NSM_CIDR16A, ANT_OFF);
  zelvodmpnsm1(k.ctx(), m.get(), "t", 0, 0);
  const nsm16a &c = m->n16a_nsm;
  char uid[160];
  // The uid words hold the build time and process id, so the expected text has to be taken from
  // the map itself.
  std::snprintf(uid, sizeof uid, "C16A uid 0x%llx 0x%llx 0x%llx 0x%llx ",
                static_cast<unsigned long long>(c.uid_nsm16a[0]),
                static_cast<unsigned long long>(c.uid_nsm16a[1]),
                static_cast<unsigned long long>(c.uid_nsm16a[2]),
                static_cast<unsigned long long>(c.uid_nsm16a[3]));
  const std::string p = kFirst + "t s:" + ptr(m.get()) + " " + uid;
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(body(g_lines[0].text), p + "sip 172.16.0.1,172.16.0.9 172.16.0.0/16[DOWN: x1x1f]");
  EXPECT_EQ(body(g_lines[1].text),
            p + "sip " + r("172.16.0.1") + "," + r("172.16.0.9") + " " + r("172.16.0.0") +
                "/16[DOWN: x1x1f]");

  // Every station down: the text stops at its limit, without the bracket.
  std::memset(m->n16a_nsm.stations_nsm16a, 0, sizeof m->n16a_nsm.stations_nsm16a);
  g_lines.clear();
  zelvodmpnsm1(k.ctx(), m.get(), "t", 0, 0);
  ASSERT_EQ(g_lines.size(), 2u);
  for (const Line &l : g_lines) {
    const std::string b = body(l.text);
    // 65536 down stations cannot fit, so the text is cut at 5999 characters: 11 + 1 + 5999 = 6011
    // in the body. Both the clear and the redacted line obey the limit.
    EXPECT_EQ(b.size(), kFirst.size() + 1 + 5999);
    EXPECT_NE(b.back(), ']');
  }

  // The station vector is all zero as in the step before, but here the network and addresses are
  // zero too, and the dump prints the EMPTY? mark instead of a list of down stations.
  nsm e{};
  std::memcpy(e.n16a_nsm.magic_nsm16a, "CIDR16A", 7);
  g_lines.clear();
  zelvodmpnsm1(k.ctx(), &e, "t", 0, 0);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_NE(body(g_lines[0].text).find("0.0.0.0/16[ EMPTY? ]"), std::string::npos);
}

TEST(NsmDmpc, IpbasedTenStations) {
  std::vector<iattr> recs;
  for (uint32_t i = 0; i < 10; ++i) recs.push_back(rec_h(0x0A000001 + i, 20));
  nsm m{};
  zelvooserr err{};
  const zelvomapcfg c = cfg(0x1, 0);
  ASSERT_EQ(ZELVO_BUILD_MAP(&err, &c, ZELVO_NSM_IPBASED, &m, recs.data(), 10, nullptr), 1u);
  MapCtx k(ZELVO_NSM_IPBASED, ZELVO_ANT_MASTER);
  ZELVO_UPDATE_PORT_ACTIVE(k.ctx(), &m, 0x14000002, 2);
  zelvodmpnsm1(k.ctx(), &m, "f", 0x40000, 0);
  // Eight stations go on one line, so ten need two lines. With the header that makes three texts,
  // each written clear and redacted.
  ASSERT_EQ(g_lines.size(), 6u);
  const std::string p = kFirst + "f s:" + ptr(&m) + " IPBASED net:";
  EXPECT_EQ(body(g_lines[0].text), p + "0.0.0.0 c:10(n:10) ");
  EXPECT_EQ(body(g_lines[1].text), p + r("0.0.0.0") + " c:10(n:10) ");
  std::string c1, r1, c2, r2;
  for (uint32_t i = 0; i < 10; ++i) {
    char ip[16], e[64];
    std::snprintf(ip, sizeof ip, "10.0.0.%u", i + 1);
    std::snprintf(e, sizeof e, "[%3u]:%s%-15s ", i, i == 2 ? "-" : "+", ip);
    // The redacted entry is assembled separately because its address is not padded to 15
    // characters; substr(1, 3) reuses the right-aligned index.
    const std::string red = "[" + std::string(e).substr(1, 3) + "]:" + (i == 2 ? "-" : "+") +
                            r(ip) + " ";
    (i < 8 ? c1 : c2) += e;
    (i < 8 ? r1 : r2) += red;
  }
  EXPECT_EQ(body(g_lines[2].text), kCont + c1);
  EXPECT_EQ(g_lines[2].label, 7u);
  EXPECT_EQ(body(g_lines[3].text), kCont + r1);
  EXPECT_EQ(g_lines[3].label, 9u);
  EXPECT_EQ(body(g_lines[4].text), kCont + c2);
  EXPECT_EQ(body(g_lines[5].text), kCont + r2);
  EXPECT_NE(g_lines[0].text.find("{-}: "), std::string::npos);  // tag placeholder of the mask
}

TEST(NsmDmpc, TagPlaceholderAndFilter) {
  auto m = build(ZELVO_NSM_NORMALANT, {"10.1.0.1"}, 20);
  const struct {
    uint32_t mask;
    const char *tag;
  } cases[] = {{0x2000000, "{E}: "}, {0x40000, "{-}: "}, {0, "{0}: "}};
  for (const auto &c : cases) {
    MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER);
    zelvodmpnsm1(k.ctx(), m.get(), "x", c.mask, 0);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].text.find(c.tag), std::string::npos) << g_lines[0].text;
  }
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER);
  // A line needs both a level no higher than 2 and a mask that matches 0x40000. The first call
  // below fails on the level, the second on the mask, and the third passes both.
  k.trace(2, 0x40000);
  zelvodmpnsm1(k.ctx(), m.get(), "x", 0x40000, 3);
  zelvodmpnsm1(k.ctx(), m.get(), "x", 0x80000, 2);
  EXPECT_TRUE(g_lines.empty());
  zelvodmpnsm1(k.ctx(), m.get(), "x", 0x40000, 2);
  EXPECT_EQ(g_lines.size(), 2u);
}

TEST(NsmDmpc, NetstatHeaderAndMonitorEntries) {
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_MASTER);
  zelvonetmap *nm = k.netmap();
  const std::string ptrs = "c:" + ptr(nm->cur_zelvonetmap) + " w:" + ptr(nm->work_zelvonetmap) +
                           " A:" + ptr(&nm->a_zelvonetmap) + " B:" + ptr(&nm->b_zelvonetmap) + " ";
  szelvoq &meq = k.ctx()->ant_zelvoctx.meq_zelvoctx;
  // The master's header dump walks this queue, so it must be initialised first. While it is empty
  // only the header line appears.
  szelvoq_init(&meq);
  zelvodmpnetstatmaphdr(k.ctx(), nm, "smap", 0, 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].label, 9u);
  EXPECT_EQ(body(g_lines[0].text), kFirst + "smapSn:" + ptr(nm) + " " + ptrs);

  // The vector gets its final size at once: the queue links the elements by address, and a later
  // reallocation would leave it pointing at freed memory.
  std::vector<zelvome> me(9);
  for (size_t i = 0; i < me.size(); ++i) {
    me[i] = {};
    me[i].pid_zelvome.aggpid_zelvoid.ip_zelvoaggpid[0] = htonl(0x0A000001 + static_cast<uint32_t>(i));
    szelvoq_push_tail(&meq, &me[i].links_zelvome);
  }
  g_lines.clear();
  zelvodmpnetstatmaphdr(k.ctx(), nm, "S", 0, 0);
  // One header, then the first eight entries and the ninth, each as a clear and a redacted line: 1
  // + 2 + 2.
  ASSERT_EQ(g_lines.size(), 5u);
  std::string c1, r1;
  for (size_t i = 0; i < 8; ++i) {
    char ip[16], e[64];
    std::snprintf(ip, sizeof ip, "10.0.0.%zu", i + 1);
    std::snprintf(e, sizeof e, "me:%p:%-15s ", static_cast<void *>(&me[i]), ip);
    c1 += e;
    r1 += "me:" + ptr(&me[i]) + ":" + r(ip) + " ";
  }
  EXPECT_EQ(body(g_lines[1].text), kCont + c1);
  EXPECT_EQ(body(g_lines[2].text), kCont + r1);
  EXPECT_EQ(g_lines[3].label, 7u);
  EXPECT_NE(body(g_lines[3].text).find("10.0.0.9"), std::string::npos);
  EXPECT_EQ(g_lines[4].label, 9u);

  // Not the master: no entries; not the context's own buffer: no S.
  MapCtx slave(ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE);
  // The slave gets the same filled queue, so the missing entries can only come from its role.
  slave.ctx()->ant_zelvoctx.meq_zelvoctx = meq;
  zelvodmpnetstatmaphdr(slave.ctx(), nm, "F", 0, 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(body(g_lines[0].text), kFirst + "Fn:" + ptr(nm) + " " + ptrs);
}

// A current pointer that is not one of the buffer's own two maps falls back to a. A null working
// pointer shows no second map, and a foreign one is replaced by the map not shown as current, so b
// with a stray gives b, then a. The stray map itself is never shown.
TEST(NsmDmpc, NetstatMapChoosesTheBuffersOwnMaps) {
  MapCtx k(ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE);
  auto buf = std::make_unique<zelvonetmap>();
  nsm *a = &buf->a_zelvonetmap, *b = &buf->b_zelvonetmap;
  nsm stray{};
  const struct {
    nsm *cur, *work;
    std::vector<const nsm *> shown;
  } cases[] = {
      {nullptr, nullptr, {a}},
      {a, b, {a, b}},
      {b, a, {b, a}},
      {b, nullptr, {b}},
      {&stray, &stray, {a, b}},
      {&stray, nullptr, {a}},
      {b, &stray, {b, a}},
      {a, &stray, {a, b}},
      {a, a, {a, a}},
  };
  for (const auto &c : cases) {
    buf->cur_zelvonetmap = c.cur;
    buf->work_zelvonetmap = c.work;
    g_lines.clear();
    zelvodmpnetstatmap1(k.ctx(), buf.get(), "T", 0, 0);
    std::vector<const nsm *> shown;
    for (const Line &l : g_lines) {
      const size_t at = l.text.find(" s:");
      // The header has no " s:" and is skipped. Label 7 is skipped as well, because a map with
      // addresses would otherwise count twice.
      if (at == std::string::npos || l.label == 7) continue;
      shown.push_back(static_cast<const nsm *>(
          reinterpret_cast<void *>(std::stoull(l.text.substr(at + 3), nullptr, 16))));
    }
    EXPECT_EQ(shown, c.shown);
    ASSERT_FALSE(g_lines.empty());
    // Whatever the two pointers hold, the header line comes first.
    EXPECT_EQ(body(g_lines[0].text).substr(0, kFirst.size() + 3), kFirst + "Tn:");
  }
}
