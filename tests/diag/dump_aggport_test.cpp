// Aggregated-port and OS-port dumps: the block's lines, the tag of the OS
// port lines, the slot clamp of a damaged count, and the dump filter.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>

#include "core/aggport_rec.h"
#include "core/port_rec.h"
#include "dumpkit.h"

using namespace dumpkit;

namespace {

// Each OS port prints two lines that differ in how the address appears: kOsPort has it in clear,
// kOsPortR has it redacted and marked as such.
constexpr const char *kHead = "zelvo_dmpaggpt: %p flags: 0x%x";
constexpr const char *kOsPort = "\tSZELVOT %p flags 0x%x %s sockno %d IP %s %s %d lerr %d";
constexpr const char *kOsPortR = "\tSZELVOT %p flags 0x%x %s sockno %d IP %s(redacted) %s %d lerr %d";

struct AggCase {
  const char *name;
  // mask and level go to the dump call, trclevel and trcflags to the context. The rows expect
  // level 0 to print even with both trace settings 0; a higher level must not exceed trclevel, and
  // its mask must share a bit with trcflags.
  uint32_t mask, level, trclevel, trcflags;
  const char *optag;
  int ptcnt;          // count written into a copy of the admin port; -1 the port itself
  size_t slots;       // OS port lines (twins) expected
  bool any;           // anything printed
  const char *tag;    // tag of the OS port lines
};

// An operation tag on the context wins over the tag taken from the mask: ZELVO_TRC_ERR alone gives
// E, with optag set it gives ctx.s.
const AggCase kCases[] = {
    {"mask0_level0", 0, 0, 0, 0, nullptr, -1, 1, true, "0"},
    {"error_mask_level0", ZELVO_TRC_ERR, 0, 0, 0, nullptr, -1, 1, true, "E"},
    {"error_mask_leveled", ZELVO_TRC_ERR, 1, 1, ZELVO_TRC_ERR, nullptr, -1, 1, true, "E"},
    {"other_mask_leveled", 0x40000, 1, 1, 0x40000, nullptr, -1, 1, true, ""},
    {"operation_tag", ZELVO_TRC_ERR, 0, 0, 0, "ctx.s", -1, 1, true, "ctx.s"},
    {"above_trace_level", 0x40000, 2, 1, 0x40000, nullptr, -1, 0, false, ""},
    {"no_shared_category", 0x40000, 1, 5, ZELVO_TRC_ERR, nullptr, -1, 0, false, ""},
    {"count_0", 0, 0, 0, 0, nullptr, 0, 0, true, "0"},
    {"count_3", 0, 0, 0, 0, nullptr, 3, 3, true, "0"},
    {"damaged_count_9", 0, 0, 0, 0, nullptr, 9, 4, true, "0"},
    {"damaged_count_max", 0, 0, 0, 0, nullptr, -2, 4, true, "0"},
};

}  // namespace

TEST(DumpAggport, Table) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    const zelvoaggpt &adm = c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
    // The rows that dump the port itself expect one OS port, so another count here would make
    // their slots value wrong.
    ASSERT_EQ(adm.ptcnt_zelvoaggpt, 1u);
    const uint32_t lo = nip("127.0.0.1");
    for (const AggCase &k : kCases) {
      SCOPED_TRACE(k.name);
      set_trace(c.ctx, k.trclevel, k.trcflags);
      c.ctx->optag_zelvoctx = k.optag;
      // Counts are changed in a fresh copy per row, which leaves the live port of the context
      // intact for the rows after it.
      auto copy = std::make_unique<zelvoaggpt>(adm);
      if (k.ptcnt >= 0) copy->ptcnt_zelvoaggpt = static_cast<uint32_t>(k.ptcnt);
      // -2 stands for UINT32_MAX, which the int field can't hold; the line above skips it because
      // it is negative.
      if (k.ptcnt == -2) copy->ptcnt_zelvoaggpt = UINT32_MAX;
      const zelvoaggpt *apt = k.ptcnt == -1 ? &adm : copy.get();
      const std::vector<zt_line> lines =
          capture(c, [&] { zelvo_dmpaggpt(c.ctx, apt, k.mask, k.level); });
      // Cleared before the checks, since a failing ASSERT leaves the lambda at once and would keep
      // the tag set.
      c.ctx->optag_zelvoctx = nullptr;
      if (!k.any) {
        EXPECT_TRUE(lines.empty());
        continue;
      }
      ASSERT_EQ(lines.size(), 1 + 2 * k.slots);
      char flags[16];
      std::snprintf(flags, sizeof flags, "%x", apt->flags_zelvoaggpt);
      EXPECT_EQ(lines[0].label, 9u);
      EXPECT_TRUE(zt_line_matches(lines[0], kHead, {ptr(apt), flags}));
      for (size_t s = 0; s < k.slots; ++s) {
        const szelvot *os = zelvo_aggpt_os(apt, static_cast<uint32_t>(s));
        const std::string ip = zt_dotted(os->ip_szelvot);
        // The record stores the port in network order; both lines of the pair print it in host
        // order.
        const std::string port = std::to_string(ntohs(os->port_szelvot));
        const std::string fd = std::to_string(os->sock_szelvot.fd_sszelvosock);
        EXPECT_TRUE(zt_line_matches(lines[1 + 2 * s], kOsPort,
                                    {ptr(os), "", "", fd, ip, "UDP", port, "0"}));
        EXPECT_TRUE(zt_line_matches(lines[2 + 2 * s], kOsPortR,
                                    {ptr(os), "", "", fd, redact(os->ip_szelvot), "UDP", port}));
        EXPECT_EQ(zt_line_tag(lines[1 + 2 * s].text), k.tag);
        EXPECT_EQ(zt_line_tag(lines[2 + 2 * s].text), k.tag);
        if (k.level != 0 && (k.mask & ZELVO_TRC_ERR) != 0) {
          // A category the OS layer has a flag for reaches the leveled
          // callback with its level and category.
          EXPECT_EQ(lines[1 + 2 * s].level, k.level);
          EXPECT_EQ(lines[1 + 2 * s].catlabel & k.mask, k.mask);
        }
      }
      // The loop takes its expected address from the record being dumped; this pins the first one
      // to a fixed text.
      if (k.slots > 0) {
        EXPECT_TRUE(zt_line_matches(lines[1], kOsPort, {"", "", "", "", "127.0.0.1"}));
      }
      EXPECT_TRUE(zt_check_twins(lines, {lo}));
    }
  });
}

// The OS port dump alone: one twin for the port.
TEST(DumpAggport, OsPortAlone) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    const szelvot *os = zelvo_aggpt_os(&c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot, 0);
    const std::vector<zt_line> lines = capture(c, [&] { zelvo_dmpsspt(c.ctx, os, 0, 0); });
    // No heading comes first here, unlike the dump of the whole aggregated port: the clear line
    // has label 7 and its redacted twin label 9.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(labels(lines), (std::vector<uint32_t>{7, 9}));
    EXPECT_TRUE(zt_line_matches(lines[0], kOsPort, {ptr(os), "", "", "", "127.0.0.1", "UDP"}));
    EXPECT_TRUE(zt_check_twins(lines, {nip("127.0.0.1")}));
  });
}
