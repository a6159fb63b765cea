// Trace emitter: filter, prefix, labels, callback choice, twins, the trace
// mask, the OS layer's emission, and the line end every line gets.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/trace.h"
#include "osd/trace.h"

namespace {

// Checks how a trace line gets from the generic and the OS emitter to the client: filter, prefix,
// callback choice, label and mask words, deferral and line end. The capture callbacks format the
// line during the call and append a Line, marked with its Way, to the global g_lines; tests read
// that list and the sequence counter. TraceTest supplies a context with the client callbacks set,
// and OsTraceTest fills in the OS layer's function and handle pairs on the same context, so both
// layers draw from one counter. Loops over tables have to clear g_lines for each row.
enum Way { PRT = 1, LVL, LBL, BUF };

struct Line {
  int way;
  uint64_t label;   // labelled: the 64-bit label word; buffered: the label
  uint32_t mask;    // leveled
  uint32_t level;   // leveled
  void *hdl;
  // Kept as a pointer so that tests can compare addresses. Do not read through it after the call
  // unless the format is known to be the caller's own: a mended format lives in a temporary copy.
  const char *fmt;
  std::string text;
};
std::vector<Line> g_lines;

// The 0 in the attribute says that the arguments come as a va_list, so the compiler checks the
// format alone. The list is used up here; the caller still has to call va_end. Texts over 1023
// characters are cut.
__attribute__((format(printf, 1, 0))) std::string vfmt(const char *fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

__attribute__((format(printf, 2, 3))) void cap_prt(void *hdl, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_lines.push_back({PRT, 0, 0, 0, hdl, fmt, vfmt(fmt, ap)});
  va_end(ap);
}
__attribute__((format(printf, 4, 5)))
void cap_lvl(void *hdl, uint32_t mask, uint32_t level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_lines.push_back({LVL, 0, mask, level, hdl, fmt, vfmt(fmt, ap)});
  va_end(ap);
}
__attribute__((format(printf, 3, 4)))
void cap_lbl(uint64_t label, void *hdl, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_lines.push_back({LBL, label, 0, 0, hdl, fmt, vfmt(fmt, ap)});
  va_end(ap);
}
// The buffered way gets the label as a plain 32-bit number, while cap_lbl gets a 64-bit word with
// the label in its top 16 bits.
__attribute__((format(printf, 3, 4)))
void cap_buf(uint32_t label, void *hdl, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_lines.push_back({BUF, label, 0, 0, hdl, fmt, vfmt(fmt, ap)});
  va_end(ap);
}

int g_client;  // the client's handle points here

// The result is in network byte order, as ZELVO_IPTXT takes it in these tests; a text that
// inet_pton cannot read leaves the zero of a{}.
uint32_t ip_of(const char *dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// The emitter fills the first three conversions with id, sequence number and tag; tests pass just
// the value and the name.
constexpr char kLine[] = "ZELVO:[%llx.%lld]{%s}: ZELVOTEST: value %d name %s\n";

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    ctx_ = std::make_unique<zelvoctx>();
    cb_ = {};
    cb_.trace_zelvoclientcb = cap_prt;
    cb_.trclvl_zelvoclientcb = cap_lvl;
    cb_.trclbl_zelvoclientcb = cap_lbl;
    ctx_->cb_zelvoctx = &cb_;
    ctx_->hdl_zelvoctx = &g_client;
    // Marks the context as inside a call, so lines go to the callbacks at once instead of to the
    // deferred buffer.
    ctx_->callflags = ZELVO_CALL_INLIB;
    ctx_->trc_zelvoctx.trclevel_zelvoctx = 3;
    // Two categories are on, 0x2000000 and 0x40000, because the prefix shows a different tag for
    // each of them.
    ctx_->trc_zelvoctx.trcflags_zelvoctx = 0x2040000;
    ctx_->osctx_zelvoctx.trcid_szelvoctx = 0xabc;
    // Not 0, so that a prefix with the real number differs from the zeros that ZELVO_F1_NOSEQ
    // prints.
    ctx_->osctx_zelvoctx.trcseq_szelvoctx = 5;
  }
  zelvoctx *ctx() { return ctx_.get(); }
  uint64_t seq() const { return ctx_->osctx_zelvoctx.trcseq_szelvoctx; }

  std::unique_ptr<zelvoctx> ctx_;
  zelvoclientcb cb_;
};

// ---- filter ----

struct FilterCase {
  // level and cat belong to the line, trclevel and trcflags to the context.
  uint32_t level, cat, trclevel, trcflags;
  bool passes;
};

TEST_F(TraceTest, FilterByLevelAndCategory) {
  // A line passes when its level is not above the trace level and its category is 0 or shares a
  // bit with the mask. In the last row level 2 is within 3, but 0x40000 & 0x80000 is 0, so the
  // line is dropped.
  const FilterCase cases[] = {
      {0, 0, 0, 0, true},                // unconditional line
      {1, 0, 3, 0, true},
      {3, 0, 3, 0, true},
      {4, 0, 3, 0, false},               // above the trace level
      {0, 0x40000, 0, 0, false},         // category not in the mask
      {0, 0x40000, 0, 0x40000, true},
      {0, 0x40001, 0, 0x1, true},        // any common bit passes
      {2, 0x40000, 3, 0x40000, true},
      {5, 0x40000, 3, 0x40000, false},
      {2, 0x40000, 3, 0x80000, false},
  };
  for (const FilterCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " cat 0x" << std::hex << c.cat);
    g_lines.clear();
    ctx()->trc_zelvoctx.trclevel_zelvoctx = c.trclevel;
    ctx()->trc_zelvoctx.trcflags_zelvoctx = c.trcflags;
    const uint64_t before = seq();
    // Code may ask zelvo_trace_on before preparing data for a line, so its answer has to agree
    // with what zelvo_trace then does.
    EXPECT_EQ(zelvo_trace_on(ctx(), c.cat, c.level), c.passes);
    zelvo_trace(ctx(), c.cat, c.level, ZELVO_LBL_VAR, kLine, 1, "x");
    EXPECT_EQ(g_lines.size(), c.passes ? 1u : 0u);
    // A filtered line takes no sequence number.
    EXPECT_EQ(seq(), before + (c.passes ? 1 : 0));
  }
}

TEST_F(TraceTest, FilteredLineEvaluatesNoArgument) {
  int calls = 0;
  // Counts evaluations. C++ evaluates the arguments of a plain function before the call, so
  // zelvo_trace can keep this promise only by testing the filter before it touches them. One line
  // below fails by category, the other by level 9 against 3.
  auto arg = [&calls]() { return ++calls; };
  zelvo_trace(ctx(), 0x80000, 1, ZELVO_LBL_VAR, kLine, arg(), "x");
  zelvo_trace(ctx(), 0x40000, 9, ZELVO_LBL_VAR, kLine, arg(), "x");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(g_lines.empty());
}

// ---- prefix ----

struct TagCase {
  const char *optag;
  uint32_t cat;
  const char *shown;
};

TEST_F(TraceTest, PrefixShowsIdSequenceAndTag) {
  // An operation tag wins over everything else. Without one, a category containing 0x2000000 shows
  // "E", another category "-", and no category "0".
  const TagCase cases[] = {
      {nullptr, 0x2000000, "E"},
      {nullptr, 0x2040000, "E"},
      {nullptr, 0x40000, "-"},
      {nullptr, 0, "0"},
      {"ctx", 0x2000000, "ctx"},
      {"ctx", 0x40000, "ctx"},
      {"ctx", 0, "ctx"},
  };
  for (const TagCase &c : cases) {
    SCOPED_TRACE(c.shown);
    g_lines.clear();
    ctx()->optag_zelvoctx = c.optag;
    // Read before the emission, since the counter runs on from row to row.
    const uint64_t s = seq();
    zelvo_trace(ctx(), c.cat, 0, ZELVO_LBL_VAR, kLine, 42, "nm");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "ZELVO:[abc." + std::to_string(s) + "]{" + c.shown +
                                   "}: ZELVOTEST: value 42 name nm\n");
  }
}

TEST_F(TraceTest, FlagNoSeqPrintsZerosAndKeepsCounter) {
  // The flag replaces id and number by 0 and leaves the counter at 5, while the tag is still
  // worked out from the category.
  ctx()->flags1_zelvoctx = ZELVO_F1_NOSEQ;
  zelvo_trace(ctx(), 0, 0, ZELVO_LBL_VAR, kLine, 1, "a");
  zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_VAR, kLine, 2, "b");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].text, "ZELVO:[0.0]{0}: ZELVOTEST: value 1 name a\n");
  EXPECT_EQ(g_lines[1].text, "ZELVO:[0.0]{-}: ZELVOTEST: value 2 name b\n");
  EXPECT_EQ(seq(), 5u);
}

TEST_F(TraceTest, OriginalFormatReachesTheClient) {
  zelvo_trace(ctx(), 0, 0, ZELVO_LBL_VAR, kLine, 7, "n");
  zelvo_trace(ctx(), 0x40000, 2, ZELVO_LBL_VAR, kLine, 8, "m");
  ASSERT_EQ(g_lines.size(), 2u);
  // Compares addresses, not texts: a format that already ends with a line end must not be copied.
  EXPECT_EQ(g_lines[0].fmt, kLine);
  EXPECT_EQ(g_lines[1].fmt, kLine);
  // 64-bit counters are cast where the format says %d.
  const uint64_t counter = 12;
  zelvo_trace(ctx(), 0, 0, ZELVO_LBL_VAR, kLine, static_cast<int>(counter), "c");
  EXPECT_EQ(g_lines.back().text, "ZELVO:[abc.7]{0}: ZELVOTEST: value 12 name c\n");
}

// ---- callback choice ----

struct RouteCase {
  const char *name;
  bool lvl, lbl, prt;
  uint32_t level;
  uint32_t flags1;
  uint32_t osready;
  int way;         // 0: dropped
  bool ctx_hdl;    // the context is the handle
};

TEST_F(TraceTest, CallbackChoice) {
  // The order is leveled, labelled, printf-like. Leveled is passed over for level 0, with
  // ZELVO_F1_NOLEVELED, and with ZELVO_F1_CTXHDL once osready is set; in that last case the
  // context also replaces the client's handle. Without osready the flag changes nothing.
  const RouteCase cases[] = {
      {"leveled first", true, true, true, 1, 0, 0, LVL, false},
      {"level 0 never leveled", true, true, true, 0, 0, 0, LBL, false},
      {"flags1 0x4", true, true, true, 1, ZELVO_F1_NOLEVELED, 0, LBL, false},
      {"flags1 0x1000 ready", true, true, true, 1, ZELVO_F1_CTXHDL, 1, LBL, true},
      {"flags1 0x1000 not ready", true, true, true, 1, ZELVO_F1_CTXHDL, 0, LVL, false},
      {"labelled", false, true, true, 1, 0, 0, LBL, false},
      {"printf-like", false, false, true, 1, 0, 0, PRT, false},
      {"printf-like ctx handle", false, false, true, 1, ZELVO_F1_CTXHDL, 1, PRT, true},
      {"leveled only, level 0", true, false, false, 0, 0, 0, 0, false},
      {"no slot", false, false, false, 1, 0, 0, 0, false},
  };
  for (const RouteCase &c : cases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    cb_.trclvl_zelvoclientcb = c.lvl ? cap_lvl : nullptr;
    cb_.trclbl_zelvoclientcb = c.lbl ? cap_lbl : nullptr;
    cb_.trace_zelvoclientcb = c.prt ? cap_prt : nullptr;
    ctx()->flags1_zelvoctx = c.flags1;
    ctx()->osready_zelvoctx = c.osready;
    const uint64_t before = seq();
    zelvo_trace(ctx(), 0x40000, c.level, ZELVO_LBL_VAR, kLine, 1, "r");
    // Every emitted line takes a number, delivered or dropped.
    EXPECT_EQ(seq(), before + 1);
    // Way starts at 1, so 0 is free to mean that no callback got the line.
    if (c.way == 0) {
      EXPECT_TRUE(g_lines.empty());
      continue;
    }
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].way, c.way);
    EXPECT_EQ(g_lines[0].hdl, c.ctx_hdl ? static_cast<void *>(ctx()) : &g_client);
    if (c.way == LVL) {
      EXPECT_EQ(g_lines[0].level, c.level);
    }
    if (c.way == LBL) {
      // uint64_t is needed before the shift: a 32-bit value cannot be shifted by 48.
      EXPECT_EQ(g_lines[0].label, uint64_t{ZELVO_LBL_VAR} << 48);
    }
  }
}

TEST_F(TraceTest, NoCallbackTableDropsTheLine) {
  ctx()->cb_zelvoctx = nullptr;
  zelvo_trace(ctx(), 0, 0, ZELVO_LBL_CONST, kLine, 1, "x");
  EXPECT_TRUE(g_lines.empty());
  // The number is taken although nobody receives the line: 5 becomes 6.
  EXPECT_EQ(seq(), 6u);
}

struct MaskCase {
  uint32_t cat, label, flags1, trcflags, word;
};

TEST_F(TraceTest, LeveledMaskWordKeepsTheLabel) {
  // The word is the label in the top four bits over the category in the lower 28; ZELVO_F1_ANDMASK
  // first reduces the category to the bits in the trace mask. In the fourth row 0x2040000 &
  // 0x40000 leaves 0x40000, and label 7 makes it 0x70040000. In the last row 0xf of the category
  // is cut off before the label goes in.
  const MaskCase cases[] = {
      {0x40000, 9, 0, 0x40000, 0x90040000},
      {0x40000, 7, 0, 0x40000, 0x70040000},
      {0x2040000, 10, 0, 0x40000, 0xa2040000},
      // flags1 0x8 filters the categories only; the label stays.
      {0x2040000, 7, ZELVO_F1_ANDMASK, 0x40000, 0x70040000},
      {0x2040000, 7, ZELVO_F1_ANDMASK, 0xffffffff, 0x72040000},
      {0x40000, 9, ZELVO_F1_ANDMASK, 0x0fffffff, 0x90040000},
      // Category bits above 27 cannot overwrite the label.
      {0xf0040000, 7, 0, 0xf0040000, 0x70040000},
  };
  for (const MaskCase &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.cat << " label " << c.label);
    g_lines.clear();
    ctx()->flags1_zelvoctx = c.flags1;
    ctx()->trc_zelvoctx.trcflags_zelvoctx = c.trcflags;
    zelvo_trace(ctx(), c.cat, 1, c.label, kLine, 1, "m");
    ASSERT_EQ(g_lines.size(), 1u);
    ASSERT_EQ(g_lines[0].way, LVL);
    EXPECT_EQ(g_lines[0].mask, c.word);
    EXPECT_EQ(g_lines[0].mask >> 28, c.label);
  }
}

// ---- twins ----

constexpr char kClear[] = "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: %s vigldid [%s/%d] admno 0x%x\n";
// Both twins are filled from one argument list, so this format has to keep the conversions of
// kClear in the same order and type; just the fixed text may differ.
constexpr char kRedacted[] =
    "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: %s vigldid [%s(redacted)/%d] admno 0x%x\n";

TEST_F(TraceTest, TwinShowsClearThenRedacted) {
  // Sends the twins through the labelled callback, where the label can be checked as a word of its
  // own.
  cb_.trclvl_zelvoclientcb = nullptr;
  // ZELVO_IPTXT marks the argument that differs between the twins: the first line shows the dotted
  // address, the second "R:" with 16 hex digits. The other arguments appear alike in both.
  zelvo_trace_ip(ctx(), 0x40000, 1, kClear, kRedacted, "cl", ZELVO_IPTXT(ip_of("10.0.0.1")), 16,
                 0x2a);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].label, uint64_t{ZELVO_LBL_CLEAR} << 48);
  EXPECT_EQ(g_lines[0].fmt, kClear);
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.5]{-}: ZELVOCINI: cl vigldid [10.0.0.1/16] admno 0x2a\n");
  EXPECT_EQ(g_lines[1].label, uint64_t{ZELVO_LBL_VAR} << 48);
  EXPECT_EQ(g_lines[1].fmt, kRedacted);
  EXPECT_EQ(g_lines[1].text,
            "ZELVO:[abc.6]{-}: ZELVOCINI: cl vigldid [R:6EBD99943130E8FB(redacted)/16] admno "
            "0x2a\n");
  // A twin takes two numbers, one for each line, so the counter goes from 5 to 7.
  EXPECT_EQ(seq(), 7u);
}

TEST_F(TraceTest, TwinWithTwoAddressesThroughLeveled) {
  zelvo_trace_ip(ctx(), 0x40000, 2, "ZELVO:[%llx.%lld]{%s}: %s -> %s\n",
                 "ZELVO:[%llx.%lld]{%s}: %s(redacted) -> %s(redacted)\n",
                 ZELVO_IPTXT(ip_of("192.168.1.5")), ZELVO_IPTXT(ip_of("10.0.0.1")));
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].way, LVL);
  EXPECT_EQ(g_lines[0].mask, 0x70040000u);
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.5]{-}: 192.168.1.5 -> 10.0.0.1\n");
  EXPECT_EQ(g_lines[1].mask, 0x90040000u);
  char h1[SZELVO_IPSTR_LEN];
  szelvo_ipstr_redact(ip_of("192.168.1.5"), h1, sizeof h1);
  EXPECT_EQ(g_lines[1].text,
            "ZELVO:[abc.6]{-}: " + std::string(h1) + "(redacted) -> R:6EBD99943130E8FB(redacted)\n");
}

TEST_F(TraceTest, FilteredTwinEmitsNothing) {
  // The filter decides once for the pair: 0x80000 is not in the mask, so neither line appears and
  // no number is used.
  zelvo_trace_ip(ctx(), 0x80000, 1, kClear, kRedacted, "cl", ZELVO_IPTXT(1u), 16, 1);
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(seq(), 5u);
}

// ---- outside a call ----

TEST_F(TraceTest, OutsideACallLinesAreDeferred) {
  char buf[256] = {};
  ctx()->trc_zelvoctx.dbuf_zelvotrcst = buf;
  ctx()->trc_zelvoctx.dsize_zelvotrcst = sizeof buf;
  ctx()->callflags = 0;
  zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_CONST, kLine, 3, "d");
  EXPECT_TRUE(g_lines.empty());
  // A record starts with its label as one byte; the text follows from buf + 1.
  EXPECT_EQ(buf[0], static_cast<char>(ZELVO_LBL_CONST));
  EXPECT_STREQ(buf + 1, "ZELVO:[abc.5]{-}: ZELVOTEST: value 3 name d\n");
  EXPECT_EQ(seq(), 6u);
  // Direct-output sections are inside a call too.
  ctx()->callflags = ZELVO_CALL_DIRECT;
  zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_CONST, kLine, 4, "e");
  // One line, not two: the emitter delivers the new line and leaves the stored one in the buffer,
  // which only a flush replays.
  EXPECT_EQ(g_lines.size(), 1u);
  // buf is a local array and the context belongs to the fixture, which outlives it, so the pointer
  // must not stay behind.
  ctx()->trc_zelvoctx.dbuf_zelvotrcst = nullptr;
}

TEST_F(TraceTest, OutsideACallWithoutBufferGoesStraightOut) {
  ctx()->callflags = 0;
  zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_VAR, kLine, 3, "d");
  ASSERT_EQ(g_lines.size(), 1u);
  // With no buffer to store into, the line takes the normal choice of callback, and leveled comes
  // first.
  EXPECT_EQ(g_lines[0].way, LVL);
}

// ---- trace mask ----

struct MaskSetCase {
  uint32_t mask, flags1, stored, osflags;
};

TEST_F(TraceTest, TraceMaskAndOsFlags) {
  // Four categories have an OS flag: 0x2000000 gives 0x1, 0x400000 gives 0x2, 0x8000000 gives
  // 0x100 and 0x4000000 gives 0x200. Combined categories combine their flags, so 0x2400000 gives
  // 0x3. ZELVO_F1_ALLCATS stores all bits whatever mask is passed, which turns on all four: 0x303.
  const MaskSetCase cases[] = {
      {0x2000000, 0, 0x2000000, 0x1},
      {0x400000, 0, 0x400000, 0x2},
      {0x8000000, 0, 0x8000000, 0x100},
      {0x4000000, 0, 0x4000000, 0x200},
      {0x2400000, 0, 0x2400000, 0x3},
      {0x40000, 0, 0x40000, 0},
      {0, 0, 0, 0},
      {0x40000, ZELVO_F1_ALLCATS, 0xffffffff, 0x303},
  };
  for (const MaskSetCase &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mask);
    ctx()->flags1_zelvoctx = c.flags1;
    // Differs from the 3 of SetUp, so the check of the OS level below shows that zelvoitrace
    // copies the level along with the flags.
    ctx()->trc_zelvoctx.trclevel_zelvoctx = 4;
    EXPECT_EQ(zelvoitrace(nullptr, ctx(), nullptr, c.mask), 1);
    EXPECT_EQ(ctx()->trc_zelvoctx.trcflags_zelvoctx, c.stored);
    EXPECT_EQ(ctx()->trc_zelvoctx.trckeep_zelvoctx, c.stored);
    EXPECT_EQ(ctx()->osctx_zelvoctx.trcflags_szelvoctx, c.osflags);
    EXPECT_EQ(ctx()->osctx_zelvoctx.trclevel_szelvoctx, 4u);
  }
}

TEST(TraceMapper, OsFlagsBackToCategories) {
  // The way back yields one category: the flags are tested in the order 0x1, 0x2, 0x100, 0x200 and
  // the first one set decides, so 0x302 gives the category of 0x2. With none of them set the
  // result is 0xf003ffff, all bits except 18 to 27; label bits in the input, as in 0x70000004,
  // make no difference.
  const struct {
    uint32_t osflags, cats;
  } cases[] = {
      {0x1, 0x2000000}, {0x3, 0x2000000}, {0x2, 0x400000},  {0x302, 0x400000},
      {0x100, 0x8000000}, {0x300, 0x8000000}, {0x200, 0x4000000}, {0, 0xf003ffff},
      {0x4, 0xf003ffff}, {0x70000004, 0xf003ffff},
  };
  for (const auto &c : cases) EXPECT_EQ(zelvo_mapsstrace(nullptr, c.osflags, 1), c.cats) << c.osflags;
}

// ---- OS layer ----

class OsTraceTest : public TraceTest {
 protected:
  void SetUp() override {
    // Has to run first: it creates the context that os() reaches into.
    TraceTest::SetUp();
    szelvoctx &o = os();
    o.trcowner_szelvoctx = &o;
    o.trcon_szelvoctx = 1;
    o.trcflags_szelvoctx = 0x3;
    o.trclevel_szelvoctx = 3;
    // Points at the context's own callflags, so one assignment in a test moves both layers into or
    // out of a call.
    o.inlib_szelvoctx = &ctx()->callflags;
    o.printf_szelvoctx = {cap_prt, &g_client};
    o.leveled_szelvoctx = {cap_lvl, &g_client};
    o.labelled_szelvoctx = {cap_lbl, &g_client};
    // The handle is the context, not the client's handle, because the writer that takes this place
    // in other tests needs the context to find the buffer.
    o.buffered_szelvoctx = {cap_buf, ctx()};
    o.mapper_szelvoctx = {zelvo_mapsstrace, ctx()};
  }
  szelvoctx &os() { return ctx()->osctx_zelvoctx; }
};

constexpr char kOsLine[] = "ZELVO:[%llx.%llu]{%s}: SZELVOTEST: %d\n";

TEST_F(OsTraceTest, Filter) {
  // Flags 0x3 and level 3 come from SetUp. The last row differs from the generic emitter: a line
  // without any flag is dropped here even at level 0, where zelvo_trace lets category 0 through.
  // 0x101 passes because 0x1 is enough.
  const struct {
    uint32_t trcon, oflags, level;
    bool passes;
  } cases[] = {
      {1, 0x1, 3, true}, {1, 0x2, 1, true}, {1, 0x100, 1, false}, {1, 0x1, 4, false},
      {0, 0x1, 1, false}, {1, 0x101, 0, true}, {1, 0, 0, false},
  };
  for (const auto &c : cases) {
    g_lines.clear();
    os().trcon_szelvoctx = c.trcon;
    const uint64_t before = seq();
    szelvo_trace(&os(), c.oflags, c.level, 9u, kOsLine, 1);
    EXPECT_EQ(g_lines.size(), c.passes ? 1u : 0u) << c.oflags << " " << c.level;
    EXPECT_EQ(seq(), before + (c.passes ? 1 : 0));
  }
}

TEST_F(OsTraceTest, PrefixIsUnsignedAndSharesTheSequence) {
  // This is 18446744073709551600, which a signed conversion would print as -16.
  os().trcseq_szelvoctx = 0xfffffffffffffff0ull;
  szelvo_trace(&os(), 0x1, 0, 9u, kOsLine, 5);
  szelvo_trace(&os(), 0x2, 0, 9u, kOsLine, 6);
  // szelvo_trace_tag shows the given tag instead of the one derived from the flag, which for 0x2
  // would be "-".
  szelvo_trace_tag(&os(), 0x2, 0, 9u, "0", kOsLine, 7);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.18446744073709551600]{E}: SZELVOTEST: 5\n");
  EXPECT_EQ(g_lines[1].text, "ZELVO:[abc.18446744073709551601]{-}: SZELVOTEST: 6\n");
  EXPECT_EQ(g_lines[2].text, "ZELVO:[abc.18446744073709551602]{0}: SZELVOTEST: 7\n");
  // A generic line right after continues the same numbering.
  os().trcseq_szelvoctx = 10;
  szelvo_trace(&os(), 0x1, 0, 9u, kOsLine, 8);
  zelvo_trace(ctx(), 0, 0, ZELVO_LBL_VAR, kLine, 9, "g");
  EXPECT_EQ(g_lines[3].text, "ZELVO:[abc.10]{E}: SZELVOTEST: 8\n");
  EXPECT_EQ(g_lines[4].text, "ZELVO:[abc.11]{0}: ZELVOTEST: value 9 name g\n");
}

TEST_F(OsTraceTest, PairChoiceAndMaskWord) {
  // The mask word is built as in the generic layer, with the mapped category: flag 0x1 maps to
  // 0x2000000, and label 7 in the top four bits gives 0x72000000. Without a mapper the raw flag
  // stays, so 0x2 gives 0x70000002. The mask is compared for leveled rows only.
  const struct {
    const char *name;
    bool lvl, lbl, prt, mapper;
    uint32_t oflags, level, label;
    int way;
    uint32_t mask;
  } cases[] = {
      {"leveled mapped", true, true, true, true, 0x1, 1, 7, LVL, 0x72000000},
      {"leveled mapped 0x2", true, true, true, true, 0x2, 2, 9, LVL, 0x90400000},
      {"two flags: first in test order", true, true, true, true, 0x3, 1, 7, LVL, 0x72000000},
      {"no mapper: raw word", true, true, true, false, 0x2, 1, 7, LVL, 0x70000002},
      {"level 0", true, true, true, true, 0x1, 0, 9, LBL, 0},
      {"labelled", false, true, true, true, 0x1, 1, 9, LBL, 0},
      {"printf-like", false, false, true, true, 0x1, 1, 9, PRT, 0},
      {"none", false, false, false, true, 0x1, 1, 9, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    // Just the function is cleared and the handle stays, so it is the function that decides
    // whether a pair counts as present.
    os().leveled_szelvoctx.fn = c.lvl ? cap_lvl : nullptr;
    os().labelled_szelvoctx.fn = c.lbl ? cap_lbl : nullptr;
    os().printf_szelvoctx.fn = c.prt ? cap_prt : nullptr;
    os().mapper_szelvoctx.fn = c.mapper ? zelvo_mapsstrace : nullptr;
    const uint64_t before = seq();
    szelvo_trace(&os(), c.oflags, c.level, c.label, kOsLine, 1);
    EXPECT_EQ(seq(), before + 1);  // advanced whether or not a pair was present
    if (c.way == 0) {
      EXPECT_TRUE(g_lines.empty());
      continue;
    }
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].way, c.way);
    EXPECT_EQ(g_lines[0].hdl, &g_client);
    if (c.way == LVL) {
      EXPECT_EQ(g_lines[0].mask, c.mask);
      EXPECT_EQ(g_lines[0].level, c.level);
    }
    if (c.way == LBL) {
      EXPECT_EQ(g_lines[0].label, uint64_t{c.label} << 48);
    }
  }
}

TEST_F(OsTraceTest, MapperFallbackKeepsLabel) {
  // Opens the filter for 0x4, which has no category. The mapper then answers 0xf003ffff, and label
  // 7 has to replace its top four bits instead of being merged into them: 0x7003ffff.
  os().trcflags_szelvoctx = 0x4;
  szelvo_trace(&os(), 0x4, 1, 7u, kOsLine, 1);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].mask, 0x7003ffffu);
}

TEST_F(OsTraceTest, OutsideACallUsesTheBufferedPair) {
  // The three direct pairs are still set; being outside a call is enough to pick the buffered one,
  // and the line takes its number now, not at the replay.
  ctx()->callflags = 0;
  szelvo_trace(&os(), 0x1, 1, 10u, kOsLine, 3);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].way, BUF);
  EXPECT_EQ(g_lines[0].label, 10u);
  EXPECT_EQ(g_lines[0].hdl, ctx());
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.5]{E}: SZELVOTEST: 3\n");
  EXPECT_EQ(seq(), 6u);
}

TEST_F(OsTraceTest, BufferedPairIsTheDeferredWriter) {
  char buf[128] = {};
  ctx()->trc_zelvoctx.dbuf_zelvotrcst = buf;
  ctx()->trc_zelvoctx.dsize_zelvotrcst = sizeof buf;
  // Swaps the capture function for the real writer, so the OS line ends up in the context's buffer
  // as label byte and text.
  os().buffered_szelvoctx = {zelvo_trace_alarm, ctx()};
  ctx()->callflags = 0;
  szelvo_trace(&os(), 0x1, 1, 9u, kOsLine, 3);
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(buf[0], 9);
  EXPECT_STREQ(buf + 1, "ZELVO:[abc.5]{E}: SZELVOTEST: 3\n");
  ctx()->trc_zelvoctx.dbuf_zelvotrcst = nullptr;
}

TEST_F(OsTraceTest, DumpSpecification) {
  // The order in the specification is mask, level, tag. Level 0 passes with an empty mask, unlike
  // in szelvo_trace, but not with tracing switched off. Above level 0 the mask must share a bit
  // with 0x3 and the level must not exceed 3. A null tag shows as "-".
  const struct {
    szelvotrcspec spec;
    uint32_t trcon;
    bool passes;
    const char *tag;
  } cases[] = {
      {{0, 0, "ctx"}, 1, true, "ctx"},        // level 0: always
      {{0, 0, nullptr}, 1, true, "-"},
      {{0x1, 2, "d"}, 1, true, "d"},
      {{0x100, 2, "d"}, 1, false, ""},
      {{0x1, 5, "d"}, 1, false, ""},
      {{0, 0, "ctx"}, 0, false, ""},           // tracing disabled
  };
  for (const auto &c : cases) {
    g_lines.clear();
    os().trcon_szelvoctx = c.trcon;
    szelvo_trace_dmp(&os(), &c.spec, 9u, kOsLine, 4);
    ASSERT_EQ(g_lines.size(), c.passes ? 1u : 0u) << c.spec.mask_szelvotrcspec;
    if (c.passes) {
      EXPECT_NE(g_lines[0].text.find(std::string("{") + c.tag + "}"), std::string::npos);
    }
  }
}

TEST_F(OsTraceTest, TwinAndAlways) {
  // Leaves the labelled pair first in line, so that labels 7 and 9 of the twins can be read from
  // the label word.
  os().leveled_szelvoctx.fn = nullptr;
  szelvo_trace_ip(&os(), 0x1, 2, "E", "ZELVO:[%llx.%llu]{%s}: cancel to %s:%d\n",
                  "ZELVO:[%llx.%llu]{%s}: cancel to %s(redacted):%d\n",
                  ZELVO_IPTXT(ip_of("10.0.0.1")), 5000);
  // With no flag enabled szelvo_trace would drop the next line; szelvo_trace_always is expected to
  // emit it nevertheless.
  os().trcflags_szelvoctx = 0;
  szelvo_trace_always(&os(), 9u, "-", "ZELVO:[%llx.%llu]{%s}: too many - numpt %d\n", 64);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0].label, 7ull << 48);
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.5]{E}: cancel to 10.0.0.1:5000\n");
  EXPECT_EQ(g_lines[1].label, 9ull << 48);
  EXPECT_EQ(g_lines[1].text, "ZELVO:[abc.6]{E}: cancel to R:6EBD99943130E8FB(redacted):5000\n");
  EXPECT_EQ(g_lines[2].text, "ZELVO:[abc.7]{-}: too many - numpt 64\n");
}

// ---- line ends ----
// Every line ends with a line end: the emitters of both layers add a
// missing one to the format, the deferred-trace buffer to the text it
// stores; a format that has one reaches the client as it is.

constexpr char kBare[] = "ZELVO:[%llx.%lld]{%s}: ZELVOSEGINIT: too many fragserror: fragsz: %d";
// The last character is the comma, not the line end before it, so this format counts as not ended.
constexpr char kComma[] = "ZELVO:[%llx.%lld]{%s}: ZELVO_LOCAL_STATUS_CHANGE: %d\n,";

// The texts of the deferred records, label bytes left out.
std::vector<std::string> records(const zelvoctx *ctx) {
  std::vector<std::string> out;
  const zelvotrcst &t = ctx->trc_zelvoctx;
  for (uint32_t p = 0; p < t.dwpos_zelvotrcst;) {
    out.emplace_back(t.dbuf_zelvotrcst + p + 1);
    // Steps over label byte, text and NUL: a text of 14 characters moves p by 16. This holds for
    // whole records only; the counted label byte of a cut record would be taken for one more
    // entry.
    p += 1 + static_cast<uint32_t>(out.back().size()) + 1;
  }
  return out;
}

TEST_F(TraceTest, EveryCallbackGetsAnEndedLine) {
  for (Way way : {PRT, LVL, LBL}) {
    SCOPED_TRACE(way);
    // Starts each round from an empty table with one callback set, so the line has no other way to
    // go.
    cb_ = {};
    if (way == PRT) cb_.trace_zelvoclientcb = cap_prt;
    if (way == LVL) cb_.trclvl_zelvoclientcb = cap_lvl;
    if (way == LBL) cb_.trclbl_zelvoclientcb = cap_lbl;
    g_lines.clear();
    ctx()->osctx_zelvoctx.trcseq_szelvoctx = 5;
    zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_VAR, kBare, 32768);
    zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_VAR, kLine, 7, "n");
    zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_VAR, kComma, 1);
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0].way, way);
    EXPECT_EQ(g_lines[0].text,
              "ZELVO:[abc.5]{-}: ZELVOSEGINIT: too many fragserror: fragsz: 32768\n");
    // kLine comes through by address; for kBare and kComma only the text can be checked, as their
    // formats were mended copies.
    EXPECT_EQ(g_lines[1].fmt, kLine);
    EXPECT_EQ(g_lines[1].text, "ZELVO:[abc.6]{-}: ZELVOTEST: value 7 name n\n");
    // A specified format that ends with a comma: the comma's line ends too.
    EXPECT_EQ(g_lines[2].text, "ZELVO:[abc.7]{-}: ZELVO_LOCAL_STATUS_CHANGE: 1\n,\n");
  }
}

TEST_F(TraceTest, BothLinesOfATwinEnd) {
  zelvo_trace_ip(ctx(), 0x40000, 1, "ZELVO:[%llx.%lld]{%s}: \tDest IP: %.15s",
                 "ZELVO:[%llx.%lld]{%s}: \tDest IP(redacted): %.15s",
                 ZELVO_IPTXT(ip_of("127.0.0.1")));
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.5]{-}: \tDest IP: 127.0.0.1\n");
  // The redacted form has 18 characters and %.15s cuts it, so the test compares the start and the
  // final line end, not the full text.
  EXPECT_EQ(g_lines[1].text.rfind("ZELVO:[abc.6]{-}: \tDest IP(redacted): R:", 0), 0u);
  EXPECT_EQ(g_lines[1].text.back(), '\n');
}

// A text that fits but not with its line end is lost like any line that
// does not fit: never stored without its end.
TEST_F(TraceTest, DeferredTextsAreStoredEnded) {
  const char text[] = "ZELVO: exactly";  // 14 bytes
  struct Case {
    const char *name;
    uint32_t size;  // buffer bytes
    bool stored;
  };
  // With the 14 characters of text the two buffers are 17 and 16 bytes; the missing byte is the
  // one for the line end.
  const Case cases[] = {
      {"room for label, text, end and NUL", 1 + 14 + 1 + 1, true},
      {"room for label, text and NUL only", 1 + 14 + 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buf(c.size, '\0');
    zelvotrcst &t = ctx()->trc_zelvoctx;
    t.dbuf_zelvotrcst = buf.data();
    t.dsize_zelvotrcst = c.size;
    t.dwpos_zelvotrcst = 0;
    // A truncation flag left from an earlier case would make the writer drop the next line even
    // with room for it.
    t.dflags_zelvotrcst = 0;
    // This fixture sets no statistics record, so losses are counted in the default one inside the
    // context.
    uint64_t &lost = ctx()->diag_zelvoctx.defstat_zelvoctx.lost_traces_zelvomstat;
    lost = 0;
    zelvo_trace_alarm(9, ctx(), "%s", text);
    if (c.stored) {
      EXPECT_EQ(records(ctx()), std::vector<std::string>{"ZELVO: exactly\n"});
      EXPECT_EQ(lost, 0u);
    } else {
      EXPECT_EQ(t.dflags_zelvotrcst & ZELVO_TRC_TRUNC, ZELVO_TRC_TRUNC);
      EXPECT_EQ(lost, 1u);
    }
    // buf ends with this round of the loop. The null pointer also puts the writer into the
    // unbuffered state that the last check needs.
    t.dbuf_zelvotrcst = nullptr;
  }
  // Without a buffer the writer hands the line over at once, ended.
  g_lines.clear();
  zelvo_trace_alarm(9, ctx(), "ZELVO: at once %d", 5);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "ZELVO: at once 5\n");
}

// The buffer stores the ended text whether the line comes from the generic
// emitter, the OS emitter or a direct call of the writer; the replay hands
// it on as it is.
TEST_F(OsTraceTest, DeferredLinesOfBothLayersAreStoredEnded) {
  char buf[512] = {};
  zelvotrcst &t = ctx()->trc_zelvoctx;
  t.dbuf_zelvotrcst = buf;
  t.dsize_zelvotrcst = sizeof buf;
  // Replaces cap_buf from SetUp; both layers now write into the same buffer, in the order of the
  // calls.
  os().buffered_szelvoctx = {zelvo_trace_alarm, ctx()};
  ctx()->callflags = 0;
  zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_VAR, kBare, 1);
  szelvo_trace(&os(), 0x1, 1, 9u, "ZELVO:[%llx.%llu]{%s}: SZELVOTEST: %d", 2);
  // A direct call passes its own prefix and takes no sequence number: the two emitters above use 5
  // and 6, and no number appears in these texts.
  zelvo_trace_alarm(9, ctx(), "ZELVO:[%x]: direct %d", 0xab, 3);
  zelvo_trace_alarm(9, ctx(), "ZELVO:[%x]: direct ended %d\n", 0xab, 4);
  EXPECT_TRUE(g_lines.empty());
  const std::vector<std::string> want = {
      "ZELVO:[abc.5]{-}: ZELVOSEGINIT: too many fragserror: fragsz: 1\n",
      "ZELVO:[abc.6]{E}: SZELVOTEST: 2\n",
      "ZELVO:[ab]: direct 3\n",
      "ZELVO:[ab]: direct ended 4\n",
  };
  EXPECT_EQ(records(ctx()), want);
  // Back inside a call, as a replay expects; the stored texts then arrive unchanged between the
  // two lines of the flush, hence the i + 1 below.
  ctx()->callflags = ZELVO_CALL_INLIB;
  zelvo_trace_flush(ctx());
  ASSERT_EQ(g_lines.size(), want.size() + 2);  // between the start and end lines
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(g_lines[i + 1].text, want[i]);
  t.dbuf_zelvotrcst = nullptr;
}

TEST_F(OsTraceTest, OsEmitterEndsItsLines) {
  szelvo_trace(&os(), 0x2, 1, 10u, "ZELVO:[%llx.%llu]{%s}: SZELVOTEST: %d", 6);
  szelvo_trace(&os(), 0x2, 1, 10u, kOsLine, 7);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.5]{-}: SZELVOTEST: 6\n");
  // Same rule as in the generic layer: a format that ends is handed on by address, not as a copy.
  EXPECT_EQ(g_lines[1].fmt, kOsLine);
  EXPECT_EQ(g_lines[1].text, "ZELVO:[abc.6]{-}: SZELVOTEST: 7\n");
}

// The format mender: formats that end come back as they are; one too long
// for the copy comes back unchanged rather than cut inside a conversion.
TEST(TraceEndFormat, Cases) {
  // A copy needs the text, the line end and a NUL, so SZELVO_TRC_FMTMAX - 2 characters fill the
  // buffer exactly; one more character would need one byte too many.
  const std::string longest(SZELVO_TRC_FMTMAX - 2, 'x');
  const std::string too_long(SZELVO_TRC_FMTMAX - 1, 'x');
  struct Case {
    std::string fmt;
    bool same;         // the very pointer comes back
    std::string want;  // else the copy
  };
  const Case cases[] = {
      {"a\n", true, ""},
      {"a\n,", false, "a\n,\n"},
      {"a", false, "a\n"},
      {"", false, "\n"},
      {longest, false, longest + "\n"},
      {too_long, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fmt.size());
    char buf[SZELVO_TRC_FMTMAX];
    // No size is passed, so the buffer has to be SZELVO_TRC_FMTMAX bytes. The result points either
    // at the caller's format or into buf and is good only as long as that one lives.
    const char *got = szelvo_trace_endfmt(c.fmt.c_str(), buf);
    if (c.same) {
      EXPECT_EQ(got, c.fmt.c_str());
    } else {
      EXPECT_EQ(got, static_cast<const char *>(buf));
      EXPECT_EQ(std::string(got), c.want);
    }
  }
}

}  // namespace
