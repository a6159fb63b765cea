// Identifier dumps: generic and aggregated port ids (counts, extra
// entries, invalid counts, host-order ports, the context's transport),
// port ids, endpoint ids and client ids; the dump filter over all of them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dumpkit.h"

using namespace dumpkit;

namespace {

// The first argument is a caller's prefix and the address goes in as a string. The "(redacted)"
// twin has the same fields in the same order, so one set of arguments serves both formats apart
// from the address text.
constexpr const char *kGpid = "%s  ZELVOGPID Internet address %s %s port number %d, mask %d";
constexpr const char *kGpidR = "%s  ZELVOGPID Internet address %s(redacted) %s port number %d, mask %d";
constexpr const char *kInval = "%s   AGGPID %p HAD INVALID PTCNT: %d";
constexpr const char *kExtra = "%s \textra [%d] %s:%d";
constexpr const char *kExtraR = "%s \textra [%d] %s(redacted):%d";

using Expect = std::vector<std::pair<uint32_t, std::string>>;  // label, body

const char *const kIps[4] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
// The masks differ from entry to entry, so a line that pairs an address with another entry's mask
// fails the comparison.
constexpr uint8_t kMasks[4] = {8, 16, 20, 24};

// Fills all four entries whatever the count says, so entries past the count still hold addresses
// and show up as extras. The count byte is stored raw, which lets a case set bits above the low
// three.
zelvoaggpid sample(uint8_t cntbyte, uint8_t proto = 2) {
  zelvoaggpid a{};
  a.ptcnt_zelvoaggpid = cntbyte;
  a.proto_zelvoaggpid = proto;
  for (int i = 0; i < 4; ++i) {
    a.ip_zelvoaggpid[i] = nip(kIps[i]);
    a.port_zelvoaggpid[i] = htons(static_cast<uint16_t>(8080 + i));
    a.mask_zelvoaggpid[i] = kMasks[i];
  }
  // Port bytes 0x1f 0x90 in the identifier: 8080.
  const uint8_t b[2] = {0x1f, 0x90};
  // Writes the first port as raw bytes, high byte first: 0x1f * 256 + 0x90 = 8080. This fixes the
  // stored byte order without relying on htons.
  std::memcpy(&a.port_zelvoaggpid[0], b, 2);
  return a;
}

std::vector<uint32_t> sample_ips() {
  std::vector<uint32_t> v;
  for (const char *s : kIps) v.push_back(nip(s));
  return v;
}

// What one entry prints as a generic port id.
void want_gpid(Expect &e, const char *pfx, uint32_t ip, int port, int mask, const char *tr) {
  // The full address goes under label 7 and its redacted twin under label 9 directly after it;
  // same() compares by position, so this order matters.
  e.push_back({7, fmt(kGpid, pfx, zt_dotted(ip).c_str(), tr, port, mask)});
  e.push_back({9, fmt(kGpidR, pfx, redact(ip).c_str(), tr, port, mask)});
}

// Builds the expected lines from the identifier itself. The invalid-count line contains the
// address of a, so the caller must pass the very object it dumps, not a copy.
Expect want_aggpid(const zelvoaggpid &a, const char *pfx, const char *tr) {
  Expect e;
  // Only the low three bits are the count: 0xf9 & 7 = 1. The result can be 0 to 7, while there are
  // only four entries.
  const int cnt = a.ptcnt_zelvoaggpid & 7;
  if (cnt > 4) {
    // A count of 5, 6 or 7 gives this single line and no entries, with no redacted twin because it
    // shows no address.
    e.push_back({9, fmt(kInval, pfx, static_cast<const void *>(&a), cnt)});
    return e;
  }
  int i = 0;
  for (; i < cnt; ++i)
    want_gpid(e, pfx, a.ip_zelvoaggpid[i], ntohs(a.port_zelvoaggpid[i]), a.mask_zelvoaggpid[i], tr);
  // Goes on from the last counted entry and stops at the first zero address. With count 2, a zero
  // in entry 3 leaves one extra (entry 2); a zero in entry 2 leaves none, although entry 3 is
  // filled.
  for (; i < 4 && a.ip_zelvoaggpid[i] != 0; ++i) {
    e.push_back({7, fmt(kExtra, pfx, i, zt_dotted(a.ip_zelvoaggpid[i]).c_str(),
                        ntohs(a.port_zelvoaggpid[i]))});
    e.push_back({9, fmt(kExtraR, pfx, i, redact(a.ip_zelvoaggpid[i]).c_str(),
                        ntohs(a.port_zelvoaggpid[i]))});
  }
  return e;
}

::testing::AssertionResult same(const std::vector<zt_line> &got, const Expect &want) {
  // Comparing the sizes first keeps want[i] in range in the loop below.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " lines, not " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].label != want[i].first || zt_line_body(got[i].text) != want[i].second)
      return ::testing::AssertionFailure() << "line " << i << ": [" << got[i].label << "] \""
                                           << zt_line_body(got[i].text) << "\", not ["
                                           << want[i].first << "] \"" << want[i].second << "\"";
  }
  return ::testing::AssertionSuccess();
}

// One identifier to dump, with the numbers of counted and extra entries it should show. These are
// numbers of entries, not lines: an entry prints two lines.
struct AggCase {
  const char *name;
  uint8_t cntbyte;
  int zero;            // entry whose address is 0 (-1 none)
  const char *prefix;
  size_t gpids, extras;
  bool invalid;
};

// The rows cover the counts 0, 1, 2 and 4, the invalid ones 5 to 7, and a count byte with high
// bits set. The expected numbers are written by hand, so they also check want_aggpid.
const AggCase kAggCases[] = {
    {"count_0", 0, -1, "", 0, 4, false},
    {"count_2_fourth_zero", 2, 3, "", 2, 1, false},
    {"count_2_third_zero", 2, 2, "", 2, 0, false},
    {"count_4", 4, -1, "", 4, 0, false},
    {"count_5", 5, -1, "", 0, 0, true},
    {"count_6", 6, -1, "", 0, 0, true},
    {"count_7", 7, -1, "", 0, 0, true},
    {"high_bits_ignored", 0xf9, -1, "", 1, 3, false},
    {"prefix", 1, -1, "rgnpt", 1, 3, false},
};

}  // namespace

TEST(DumpIds, AggregatedPortIdTable) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    for (const AggCase &k : kAggCases) {
      SCOPED_TRACE(k.name);
      zelvoaggpid a = sample(k.cntbyte);
      if (k.zero >= 0) a.ip_zelvoaggpid[k.zero] = 0;
      const std::vector<zt_line> lines =
          capture(c, [&] { zelvo_dmpaggpid_int(c.ctx, &a, k.prefix, 0, 0); });
      const Expect want = want_aggpid(a, k.prefix, "UDP");
      // Checks the helper against the table before its result is used. For count_2_fourth_zero
      // that is 2 * (2 + 1) = 6 lines; an invalid count gives 1.
      EXPECT_EQ(want.size(), k.invalid ? 1 : 2 * (k.gpids + k.extras));
      EXPECT_TRUE(same(lines, want));
      if (k.gpids > 0) {
        // Literal values for the first entry, so an error shared by the helper's conversions and
        // the dump would still show.
        EXPECT_TRUE(zt_line_matches(lines[0], kGpid, {"", "10.0.0.1", "UDP", "8080", "8"}));
      }
      EXPECT_TRUE(zt_check_twins(lines, sample_ips()));
      // The wrapper of the connection code: the empty prefix.
      if (k.prefix[0] == '\0') {
        // Compared with the same expected lines, so the wrapper may add or drop nothing.
        const std::vector<zt_line> w = capture(c, [&] { zelvo_dmpaggpid(c.ctx, &a, 0, 0); });
        EXPECT_TRUE(same(w, want));
      }
    }
  });
}

// The transport word is the context's whatever the identifier's protocol
// byte says.
TEST(DumpIds, GenericPortIdTransportIsTheContexts) {
  ZT_NETNS({}, [&] {
    for (const bool rds : {false, true}) {
      SCOPED_TRACE(rds ? "RDS" : "UDP");
      CtxOpts o;
      o.rds = rds;
      Ctx c(o);
      ASSERT_TRUE(made(c));
      // 2 is the value sample() uses by default. The expected word below depends on rds alone, so
      // a dump that read this byte would fail in one of the two contexts.
      for (const uint8_t proto : {uint8_t{2}, uint8_t{3}, uint8_t{0}}) {
        zelvoaggpid a = sample(1, proto);
        zelvogpid g{a.ip_zelvoaggpid[0], a.port_zelvoaggpid[0], a.mask_zelvoaggpid[0], 0};
        // Both dumps go into one capture, so their order counts: 2 lines for the generic id, then
        // 8 for the aggregated one (one counted entry and three extras, two lines each).
        const std::vector<zt_line> lines = capture(c, [&] {
          zelvo_dmpgpid(c.ctx, &g, 0, 0);
          zelvo_dmpaggpid_int(c.ctx, &a, "", 0, 0);
        });
        Expect want;
        want_gpid(want, "", g.ip_zelvogpid, 8080, 8, rds ? "RDS" : "UDP");
        const Expect agg = want_aggpid(a, "", rds ? "RDS" : "UDP");
        want.insert(want.end(), agg.begin(), agg.end());
        EXPECT_TRUE(same(lines, want));
        EXPECT_TRUE(zt_check_twins(lines, sample_ips()));
      }
    }
  });
}

TEST(DumpIds, EndpointIdTable) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    // 6 and 255 lie beyond the four entries and check that the dump does not read past them.
    for (const uint8_t cnt : {uint8_t{0}, uint8_t{2}, uint8_t{4}, uint8_t{6}, uint8_t{255}}) {
      SCOPED_TRACE(cnt);
      zelvoepid e{};
      e.estr_zelvoepid = 0x01020304;
      e.cnt_zelvoepid = cnt;
      for (int i = 0; i < 4; ++i) {
        e.ent_zelvoepid[i].ip_zelvoepent = nip(kIps[i]);
        e.ent_zelvoepid[i].mask_zelvoepent = kMasks[i];
      }
      const std::vector<zt_line> lines = capture(c, [&] { zelvodmpepid(c.ctx, &e, 0, 0); });
      // The header shows the count as stored, so 255 prints as 255 even though only four endpoints
      // follow.
      Expect want{{9, fmt("ZELVEPID %p estr %x eps %d", static_cast<const void *>(&e), 0x01020304u,
                          static_cast<int>(cnt))}};
      // Caps the entries at four: count 6 gives 1 + 2 * 4 = 9 lines, count 0 the header alone.
      for (int i = 0; i < (cnt < 4 ? cnt : 4); ++i) {
        want.push_back({7, fmt("  endpoint[%d]=%s/%d", i, kIps[i], kMasks[i])});
        want.push_back({9, fmt("  endpoint[%d]=%s(redacted)/%d", i,
                               redact(nip(kIps[i])).c_str(), kMasks[i])});
      }
      EXPECT_TRUE(same(lines, want));
      EXPECT_TRUE(zt_line_matches(lines[0], "ZELVEPID %p estr %x eps %d"));
      EXPECT_TRUE(zt_check_twins(lines, sample_ips()));
    }
  });
}

TEST(DumpIds, PortIdBlock) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    // Works on a copy of the context's own port id, so version, flags, magic and process id are
    // real values and the changes below leave the context as it was.
    zelvoid id = c.ctx->conn_zelvoctx.ptid_zelvoctx;
    id.ptno_zelvoid = 0x2a;
    // Two different pad values, so a dump that swaps them is noticed.
    id.pad1_zelvoid = 5;
    id.pad2_zelvoid = 6;
    id.aggpid_zelvoid = sample(2);
    const std::vector<zt_line> lines = capture(c, [&] { zelvodmpid(c.ctx, &id, 0, 0); });
    Expect want{
        {9, fmt("ZELVOID %p vers %d conproto %x flags %x magic %x", static_cast<const void *>(&id),
                id.vers_zelvoid, id.conproto_zelvoid, id.flags_zelvoid, id.magic_zelvoid)},
        {9, fmt("  zelvo port number 0x%x process id %d admno %x pad1 %d pad2 %d", 0x2au,
                static_cast<int>(id.pid_zelvoid), id.admno_zelvoid, 5, 6)},
        {10, "  admin port id"},
    };
    // The nested identifier prints with an empty prefix after the three lines above. Count 2 with
    // four filled entries adds 8 lines, 11 in all.
    const Expect agg = want_aggpid(id.aggpid_zelvoid, "", "UDP");
    want.insert(want.end(), agg.begin(), agg.end());
    EXPECT_TRUE(same(lines, want));
    // The expected line above takes the magic from the record and would follow any value there;
    // this pins it to the literal 4c89.
    EXPECT_TRUE(zt_line_matches(lines[0], "ZELVOID %p vers %d conproto %x flags %x magic %x",
                                {"", "", "", "", "4c89"}));
    EXPECT_EQ(static_cast<uint32_t>(id.pid_zelvoid), static_cast<uint32_t>(getpid()));
    EXPECT_TRUE(zt_check_twins(lines, sample_ips()));
  });
}

// The client id in both forms: the fields at 0, 4 and 14, and this
// context's post address with the client's post port.
TEST(DumpIds, ClientIdBlock) {
  ZT_NETNS({}, [&] {
    for (const bool rds : {false, true}) {
      SCOPED_TRACE(rds ? "RDS" : "UDP");
      CtxOpts o;
      o.rds = rds;
      Ctx c(o);
      ASSERT_TRUE(made(c));
      zelvowcid w{};
      w.ospid_zelvocid = 4242;
      w.admno_zelvocid = 0xabc;
      // This address and port 1 must not appear in the port id line, which is expected to show the
      // context's post address and the client's post port.
      w.ip_zelvocid = nip("10.0.0.9");
      w.port_zelvocid = htons(1);
      w.pport_zelvocid = htons(9000);
      zelvocid full = c.cid;
      // Differs from the 9000 of the other form, so the two records cannot be mistaken for each
      // other.
      full.pport_zelvocid = htons(9001);
      const szelvoptid post = c.ctx->conn_zelvoctx.postptid_zelvoctx;
      uint8_t maskbyte = 0;
      // Reads the mask as the byte at offset 6 of the post port id, so this line depends on the
      // layout of szelvoptid.
      std::memcpy(&maskbyte, reinterpret_cast<const uint8_t *>(&post) + 6, 1);
      for (int form = 0; form < 2; ++form) {
        // The dump prints the record's address, so rec must point at the object that is passed to
        // it below.
        const void *rec = form == 0 ? static_cast<const void *>(&w) : &full;
        const uint32_t pid = form == 0 ? 4242u : full.pid_zelvocid;
        const uint32_t adm = form == 0 ? 0xabcu : full.admno_zelvocid;
        const int pport = form == 0 ? 9000 : 9001;
        const std::vector<zt_line> lines = capture(c, [&] {
          if (form == 0) zelvodmpcid(c.ctx, &w, 0, 0);
          else zelvodmpcid(c.ctx, &full, 0, 0);
        });
        Expect want{{9, fmt("ZELVOCID: %p", rec)},
                    {9, fmt("ospid %d", static_cast<int>(pid))},
                    {9, fmt("admno_zelvocid 0x%x", adm)},
                    {10, "UDP info"}};
        want_gpid(want, "", post.ip_szelvoptid, pport, maskbyte, rds ? "RDS" : "UDP");
        EXPECT_TRUE(same(lines, want));
        EXPECT_TRUE(zt_check_twins(lines, {post.ip_szelvoptid, w.ip_zelvocid}));
      }
    }
  });
}

// At a level above the trace level none of these dumps prints; at level 0
// all of them print whatever the trace settings; a level within the trace
// level prints only under a shared category.
TEST(DumpIds, FilterOverEveryDump) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    zelvoaggpid a = sample(2);
    zelvogpid g{a.ip_zelvoaggpid[0], a.port_zelvoaggpid[0], 8, 0};
    zelvoid id = c.ctx->conn_zelvoctx.ptid_zelvoctx;
    zelvoepid e{};
    e.cnt_zelvoepid = 1;
    zelvowcid w{};
    // Gives the dumps one common signature of mask and level. The lambdas hold references to the
    // locals above, which must outlive the loops.
    const std::vector<std::function<void(uint32_t, uint32_t)>> dumps = {
        [&](uint32_t m, uint32_t l) { zelvo_dmpgpid(c.ctx, &g, m, l); },
        [&](uint32_t m, uint32_t l) { zelvo_dmpgpid_int(c.ctx, &g, "p", m, l); },
        [&](uint32_t m, uint32_t l) { zelvo_dmpaggpid_int(c.ctx, &a, "p", m, l); },
        [&](uint32_t m, uint32_t l) { zelvodmpid(c.ctx, &id, m, l); },
        [&](uint32_t m, uint32_t l) { zelvodmpepid(c.ctx, &e, m, l); },
        [&](uint32_t m, uint32_t l) { zelvodmpcid(c.ctx, &w, m, l); },
    };
    const struct {
      uint32_t mask, level, trclevel, trcflags;
      bool prints;
    } cases[] = {
        {0x40000, 3, 2, 0x40000, false}, {0x40000, 0, 0, 0, true},
        {0, 0, 0, 0, true},              {0x40000, 2, 2, 0x40000, true},
        {0x40000, 2, 2, ZELVO_TRC_ERR, false},
    };
    for (size_t d = 0; d < dumps.size(); ++d) {
      for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "dump " << d << " level " << k.level);
        // The settings stay on the context between cases, so they are set anew before each
        // capture.
        set_trace(c.ctx, k.trclevel, k.trcflags);
        const std::vector<zt_line> lines = capture(c, [&] { dumps[d](k.mask, k.level); });
        // Only whether something was printed is compared; the tests above check the text.
        EXPECT_EQ(!lines.empty(), k.prints);
      }
    }
  });
}
