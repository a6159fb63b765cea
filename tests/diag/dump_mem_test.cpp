// Memory dump (line layout by length, a null address) and the OS-error
// record dump (nothing for code 0, unterminated texts), with the filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dumpkit.h"

using namespace dumpkit;

namespace {

constexpr const char *kStart = "START MEMORY DUMP, %p, for %u bytes";

// The dump text comes in rows of 32 bytes, grouped by four. A row that is followed by another
// keeps the space after its last group, so the first row of len_33 ends in a space and its second
// is just 21. Zero length still gives one empty row, while the null case has no rows because
// nothing follows its start line.
struct MemCase {
  const char *name;
  uint32_t len;
  bool null;
  std::vector<std::string> rows;  // the hex lines between start and end
};

// Bytes 1, 2, 3, ... as the dump shows them.
const MemCase kCases[] = {
    {"len_0", 0, false, {""}},
    {"len_4", 4, false, {"01020304"}},
    {"len_5", 5, false, {"01020304 05"}},
    {"len_32", 32, false,
     {"01020304 05060708 090a0b0c 0d0e0f10 11121314 15161718 191a1b1c 1d1e1f20"}},
    {"len_33", 33, false,
     {"01020304 05060708 090a0b0c 0d0e0f10 11121314 15161718 191a1b1c 1d1e1f20 ", "21"}},
    {"len_64", 64, false,
     {"01020304 05060708 090a0b0c 0d0e0f10 11121314 15161718 191a1b1c 1d1e1f20 ",
      "21222324 25262728 292a2b2c 2d2e2f30 31323334 35363738 393a3b3c 3d3e3f40"}},
    {"null", 16, true, {}},
};

}  // namespace

TEST(DumpMem, MemoryTable) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    uint8_t bytes[64];
    // Each byte holds its index plus one, so a row's text shows which bytes it covers: the second
    // row of 64 starts with 21 hex, the 33rd byte.
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    for (const MemCase &k : kCases) {
      SCOPED_TRACE(k.name);
      const void *addr = k.null ? nullptr : bytes;
      const std::vector<zt_line> lines =
          capture(c, [&] { zelvodmpmem(c.ctx, addr, k.len, 0, 0); });
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(zt_line_matches(lines[0], kStart, {ptr(addr), std::to_string(k.len)}));
      EXPECT_EQ(lines[0].label, 9u);
      // A null address still gets its start line with the length asked for, here 16, but neither
      // rows nor an end line.
      if (k.null) {
        EXPECT_EQ(lines.size(), 1u);
        continue;
      }
      // Start and end lines add two: len_0 gives 3 lines, len_64 gives 4. The assertion stops the
      // test before the row loop could index past a shorter capture.
      ASSERT_EQ(lines.size(), k.rows.size() + 2);
      for (size_t r = 0; r < k.rows.size(); ++r) {
        EXPECT_EQ(zt_line_body(lines[r + 1].text), k.rows[r]);
        EXPECT_EQ(lines[r + 1].label, 9u);
        EXPECT_TRUE(zt_line_matches(lines[r + 1], "%s"));
      }
      EXPECT_EQ(zt_line_body(lines.back().text), "END MEMORY DUMP");
      EXPECT_EQ(lines.back().label, 10u);
      EXPECT_TRUE(zt_check_twins(lines, {}));
    }
  });
}

TEST(DumpMem, OsErrorRecord) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    zelvooserr e{};
    std::strcpy(e.op_zelvooserr, "sendmsg");
    std::strcpy(e.loc_zelvooserr, "szelvosnd");
    std::strcpy(e.oi_zelvooserr, "no route");
    e.oserrno_zelvooserr = 113;
    // Code 0: nothing, whatever the texts hold.
    EXPECT_TRUE(capture(c, [&] { zelvodmposerr(c.ctx, &e, 0, 0); }).empty());
    // The code is all that changes between the two captures, so it decides whether the line
    // appears. The line does not show it: dep is the 113 from oserrno.
    e.code_zelvooserr = 1;
    std::vector<zt_line> lines = capture(c, [&] { zelvodmposerr(c.ctx, &e, 0, 0); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].label, 9u);
    EXPECT_EQ(zt_line_body(lines[0].text),
              "\tose: op [sendmsg] loc [szelvosnd] otherinfo [no route] dep [113]");
    EXPECT_TRUE(zt_line_matches(lines[0], "\tose: op [%s] loc [%s] otherinfo [%s] dep [%u]"));
    // Texts that fill their fields without a terminator stop at the field.
    std::memset(e.op_zelvooserr, 'o', sizeof e.op_zelvooserr);
    std::memset(e.loc_zelvooserr, 'l', sizeof e.loc_zelvooserr);
    std::memset(e.oi_zelvooserr, 'i', sizeof e.oi_zelvooserr);
    lines = capture(c, [&] { zelvodmposerr(c.ctx, &e, 0, 0); });
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> v;
    // Splits the line into its values so each text is compared by itself; a failed match stops
    // here, before v is indexed.
    ASSERT_TRUE(zt_fmt_match("\tose: op [%s] loc [%s] otherinfo [%s] dep [%u]",
                             zt_line_body(lines[0].text), &v));
    EXPECT_EQ(v[0], std::string(33, 'o'));
    EXPECT_EQ(v[1], std::string(13, 'l'));
    EXPECT_EQ(v[2], std::string(160, 'i'));
    EXPECT_TRUE(capture(c, [&] { zelvodmposerr(c.ctx, nullptr, 0, 0); }).empty());
  });
}

// Level 3 is above the trace level 2, and the last case has a fitting level but other trace flags,
// so both print nothing. Level 0 prints even with tracing at 0.
TEST(DumpMem, Filter) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    // 40 bytes make rows of 32 and 8, hence 4 lines with start and end.
    uint8_t b[40] = {};
    zelvooserr e{};
    // With code 0 the record dump would be empty whatever the filter did.
    e.code_zelvooserr = 1;
    const struct {
      uint32_t mask, level, trclevel, trcflags;
      size_t mem, ose;
    } cases[] = {
        {0x40000, 3, 2, 0x40000, 0, 0},
        {0x40000, 0, 0, 0, 4, 1},
        {0x40000, 2, 2, 0x40000, 4, 1},
        {0x40000, 2, 2, ZELVO_TRC_ERR, 0, 0},
    };
    for (const auto &k : cases) {
      SCOPED_TRACE(k.level);
      set_trace(c.ctx, k.trclevel, k.trcflags);
      EXPECT_EQ(capture(c, [&] { zelvodmpmem(c.ctx, b, sizeof b, k.mask, k.level); }).size(), k.mem);
      EXPECT_EQ(capture(c, [&] { zelvodmposerr(c.ctx, &e, k.mask, k.level); }).size(), k.ose);
    }
  });
}
