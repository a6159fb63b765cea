// Deferred-trace buffer: storing records across buffer sizes, losses, and
// the replay with its report lines, order and reset.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/trace.h"

namespace {

// Checks how trace lines made outside a call are kept in the context's buffer and handed to the
// client later. defer() clears callflags so that zelvo_trace stores the line; flush() sets them as
// inside a call and replays if zelvo_trace_due agrees. The capture callbacks append to the global
// g_lines, which tests compare through reports(), and expect_reset() checks that buffer, flags and
// loss count are back to zero. Texts contain the sequence number, so tests that compute record
// sizes depend on the counter's value.
struct Line {
  uint64_t label;  // ~0 for the printf-like callback
  const char *fmt;
  std::string text;
};
std::vector<Line> g_lines;

__attribute__((format(printf, 3, 4))) void cap_lbl(uint64_t label, void *, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The label sits in the top 16 bits of the word, so the shift leaves the small number (7, 9 or
  // 10) that the tests compare.
  g_lines.push_back({label >> 48, fmt, buf});
}
__attribute__((format(printf, 2, 3))) void cap_prt(void *, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_lines.push_back({~0ull, fmt, buf});
}
// Installed so that a replay that chose the leveled callback would fail the test; stored lines
// have to go to the labelled or the printf-like one.
void cap_lvl(void *, uint32_t, uint32_t, const char *, ...) { ADD_FAILURE() << "leveled used"; }

constexpr char kLine[] = "ZELVO:[%llx.%lld]{%s}: DEFERRED %d\n";

// This text and the next end in a space because the tests append the count, as in "2 traces lost".
const std::string kTrunc = "ZELVO_TRACE_FLUSH: output truncated ";
const std::string kFmtErr = "ZELVO_TRACE_FLUSH: buffing failure ";
const std::string kStart = "ZELVO_TRACE_FLUSH: start";
const std::string kEnd = "ZELVO_TRACE_FLUSH: end";
const std::string kOverrun = "ZELVO_TRACE_FLUSH: buffer overrun";
const std::string kNoLabel = "ZELVO_TRACE_FLUSH: buffer overrun - missing/invalid security label";
const std::string kNoLabelNul =
    "ZELVO_TRACE_FLUSH: buffer overrun - missing/invalid security label and/or null terminated "
    "buffer";

class TraceBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    ctx_ = std::make_unique<zelvoctx>();
    cb_ = {};
    cb_.trclbl_zelvoclientcb = cap_lbl;
    cb_.trace_zelvoclientcb = cap_prt;
    cb_.trclvl_zelvoclientcb = cap_lvl;
    ctx_->cb_zelvoctx = &cb_;
    // The context only points at cb_ and stat_, which are members of the fixture and so live as
    // long as it does.
    ctx_->mstat_zelvoctx = &stat_;
    stat_ = {};
    // Level 3 and category 0x40000 let the lines of defer() (level 1, same category) through the
    // filter.
    ctx_->trc_zelvoctx.trclevel_zelvoctx = 3;
    ctx_->trc_zelvoctx.trcflags_zelvoctx = 0x40000;
    ctx_->osctx_zelvoctx.trcid_szelvoctx = 0xabc;
  }

  void use_buffer(uint32_t size) {
    // assign may move the storage, so pointer and size are set after it. The write position and
    // flags are not touched here: a second use within one test relies on a flush having reset
    // them.
    buf_.assign(size, '\0');
    ctx_->trc_zelvoctx.dbuf_zelvotrcst = buf_.data();
    ctx_->trc_zelvoctx.dsize_zelvotrcst = size;
  }
  // A line made outside any call, label 9.
  void defer(int n, uint32_t label = ZELVO_LBL_VAR) {
    ctx_->callflags = 0;
    zelvo_trace(ctx(), 0x40000, 1, label, kLine, n);
  }
  // The replay as the next exported call's frame runs it.
  void flush() {
    ctx_->callflags = ZELVO_CALL_INLIB;
    if (zelvo_trace_due(ctx())) zelvo_trace_flush(ctx());
  }
  // Length of the stored text of line n made at sequence s.
  static uint32_t text_len(int n, uint64_t s) {
    char b[128];
    return static_cast<uint32_t>(std::snprintf(b, sizeof b, "ZELVO:[abc.%llu]{-}: DEFERRED %d\n",
                                               static_cast<unsigned long long>(s), n));
  }
  static std::string text(int n, uint64_t s) {
    char b[128];
    std::snprintf(b, sizeof b, "ZELVO:[abc.%llu]{-}: DEFERRED %d\n",
                  static_cast<unsigned long long>(s), n);
    return b;
  }
  // The report part of each captured line (after the prefix).
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const Line &l : g_lines) {
      const size_t p = l.text.find("}: ");
      // A text without the prefix, such as the hand-made "x" of the corrupted records, is kept
      // whole.
      std::string r = p == std::string::npos ? l.text : l.text.substr(p + 3);
      if (!r.empty() && r.back() == '\n') r.pop_back();
      out.push_back(r);
    }
    return out;
  }
  void expect_reset() {
    const zelvotrcst &t = ctx_->trc_zelvoctx;
    EXPECT_EQ(t.dwpos_zelvotrcst, 0u);
    EXPECT_EQ(t.dflags_zelvotrcst & 0x30, 0u);
    EXPECT_EQ(stat_.lost_traces_zelvomstat, 0u);
    // Looks at the whole buffer, not just the used part, because the cut text of a lost record can
    // lie behind the write position.
    for (char c : buf_) ASSERT_EQ(c, '\0');
    EXPECT_FALSE(zelvo_trace_due(ctx()));
  }
  zelvoctx *ctx() { return ctx_.get(); }
  uint32_t flags() const { return ctx_->trc_zelvoctx.dflags_zelvotrcst; }
  uint64_t lost() const { return stat_.lost_traces_zelvomstat; }

  std::unique_ptr<zelvoctx> ctx_;
  zelvoclientcb cb_;
  zelvomstat stat_;
  std::vector<char> buf_;
};

TEST_F(TraceBufferTest, RecordsAreLabelTextNul) {
  use_buffer(256);
  defer(1, ZELVO_LBL_CLEAR);
  defer(2, ZELVO_LBL_CONST);
  // Offset of the second record: label byte, text and NUL of the first make 31, and after the
  // second record the write position is 62.
  const uint32_t r1 = 1 + text_len(1, 0) + 1;
  EXPECT_EQ(buf_[0], 7);
  EXPECT_EQ(std::string(&buf_[1]), text(1, 0));
  EXPECT_EQ(buf_[r1], 10);
  EXPECT_EQ(std::string(&buf_[r1 + 1]), text(2, 1));
  EXPECT_EQ(ctx_->trc_zelvoctx.dwpos_zelvotrcst, r1 + 1 + text_len(2, 1) + 1);
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(flags(), 0u);

  flush();
  ASSERT_EQ(g_lines.size(), 4u);
  EXPECT_EQ(reports(), (std::vector<std::string>{kStart, "DEFERRED 1", "DEFERRED 2", kEnd}));
  // Each record goes to the labelled callback with its own label and "%s".
  EXPECT_EQ(g_lines[1].label, 7u);
  EXPECT_STREQ(g_lines[1].fmt, "%s");
  EXPECT_EQ(g_lines[1].text, text(1, 0));
  EXPECT_EQ(g_lines[2].label, 10u);
  EXPECT_EQ(g_lines[2].text, text(2, 1));
  // The flush's own lines: constant text, fresh sequence numbers.
  EXPECT_EQ(g_lines[0].label, 10u);
  // The two stored lines took numbers 0 and 1 when they were made, so the flush continues with 2
  // and 3.
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.2]{0}: ZELVO_TRACE_FLUSH: start\n");
  EXPECT_EQ(g_lines[3].text, "ZELVO:[abc.3]{0}: ZELVO_TRACE_FLUSH: end\n");
  expect_reset();
}

// Buffer sizes around one record of line 1 (made at sequence 0).
struct SizeCase {
  const char *name;
  int delta;                        // buffer size = record size + delta
  int lines;                        // lines deferred
  uint64_t lost;
  // Expected dflags after deferring. 0x10 is set even when a record ends on the last byte and
  // nothing is lost, hence the report of 0 traces lost for "fits exactly".
  uint32_t flags;
  std::vector<std::string> replay;  // reports of the replay
};

TEST_F(TraceBufferTest, SizesAroundOneRecord) {
  // With a record of 31 bytes the cases use buffers of 95, 31, 30, 31 and 32 bytes.
  const uint32_t rec = 1 + text_len(1, 0) + 1;
  const std::string t0 = kTrunc + "0 traces lost";
  const std::string t1 = kTrunc + "1 traces lost";
  const std::string t2 = kTrunc + "2 traces lost";
  const SizeCase cases[] = {
      {"roomy", 64, 1, 0, 0, {kStart, "DEFERRED 1", kEnd}},
      {"fits exactly", 0, 1, 0, 0x10, {t0, kStart, "DEFERRED 1", kEnd}},
      {"one byte short", -1, 1, 1, 0x10, {t1, kStart, kNoLabelNul}},
      {"full, later lines lost", 0, 3, 2, 0x10, {t2, kStart, "DEFERRED 1", kEnd}},
      // One byte left after a record: no room for the next one.
      {"one byte left", 1, 2, 1, 0x10, {t1, kStart, "DEFERRED 1", kEnd}},
  };
  for (const SizeCase &c : cases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    ctx_->osctx_zelvoctx.trcseq_szelvoctx = 0;
    use_buffer(rec + c.delta);
    for (int i = 1; i <= c.lines; ++i) defer(i);
    EXPECT_EQ(lost(), c.lost);
    EXPECT_EQ(flags(), c.flags);
    EXPECT_TRUE(g_lines.empty());
    flush();
    EXPECT_EQ(reports(), c.replay);
    expect_reset();
  }
}

TEST_F(TraceBufferTest, SizeOneStoresNothing) {
  use_buffer(1);
  defer(1);
  EXPECT_EQ(flags(), 0x10u);
  EXPECT_EQ(lost(), 1u);
  EXPECT_EQ(ctx_->trc_zelvoctx.dwpos_zelvotrcst, 0u);
  // Nothing written, yet the next call must report the loss.
  EXPECT_TRUE(zelvo_trace_due(ctx()));
  flush();
  // With no byte stored there is neither a start nor an end line, just the loss report.
  EXPECT_EQ(reports(), (std::vector<std::string>{kTrunc + "1 traces lost"}));
  EXPECT_EQ(g_lines[0].label, 9u);
  expect_reset();
}

TEST_F(TraceBufferTest, CutSecondRecord) {
  const uint32_t r1 = 1 + text_len(1, 0) + 1;
  const uint32_t r2 = 1 + text_len(2, 1) + 1;
  // Two records of 31 bytes need 62; with 61 the second lacks its last byte.
  use_buffer(r1 + r2 - 1);
  defer(1);
  defer(2);
  EXPECT_EQ(lost(), 1u);
  EXPECT_EQ(flags(), 0x10u);
  // The label byte of the cut record is counted as used; its cut text lies
  // behind the write position and the buffer ends with a NUL.
  EXPECT_EQ(ctx_->trc_zelvoctx.dwpos_zelvotrcst, r1 + 1);
  EXPECT_EQ(buf_.back(), '\0');
  flush();
  // After a good record the leftover label byte gives the shorter report and an end line; a buffer
  // that holds nothing but such a byte gives the longer report and no end line.
  EXPECT_EQ(reports(), (std::vector<std::string>{kTrunc + "1 traces lost", kStart, "DEFERRED 1",
                                                 kNoLabel, kEnd}));
  expect_reset();
}

TEST_F(TraceBufferTest, FormattingFailure) {
  use_buffer(256);
  defer(1);
  // A wide character that the C locale cannot convert fails the formatting.
  ctx_->callflags = 0;
  zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: %ls\n", L"\u00e9");
  EXPECT_EQ(flags(), 0x30u);
  EXPECT_EQ(lost(), 1u);
  defer(3);
  // There is still room in the 256 bytes, but once a line has failed the following ones are
  // dropped too, until a flush resets the flags.
  EXPECT_EQ(lost(), 2u);
  flush();
  // Both flag bits are reported, each with the same total count.
  EXPECT_EQ(reports(), (std::vector<std::string>{kFmtErr + "2 traces lost", kTrunc + "2 traces lost",
                                                 kStart, "DEFERRED 1", kNoLabel, kEnd}));
  expect_reset();
}

TEST_F(TraceBufferTest, EmptyBufferReplaysNothing) {
  use_buffer(64);
  EXPECT_FALSE(zelvo_trace_due(ctx()));
  // Called directly because flush() would skip it: nothing is due.
  zelvo_trace_flush(ctx());
  EXPECT_TRUE(g_lines.empty());
  expect_reset();
}

TEST_F(TraceBufferTest, CorruptedRecords) {
  const struct {
    const char *name;
    std::vector<char> bytes;  // the used part of the buffer
    std::vector<std::string> replay;
  } cases[] = {
      {"text without NUL", {9, 'a', 'b', 'c'}, {kStart, kOverrun}},
      {"good, then no NUL", {9, 'x', '\0', 9, 'y'}, {kStart, "x", kOverrun, kEnd}},
      {"good, then a lone byte", {10, 'x', '\0', 9}, {kStart, "x", kNoLabel, kEnd}},
      {"one byte", {9}, {kStart, kNoLabelNul}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    use_buffer(32);
    std::memcpy(buf_.data(), c.bytes.data(), c.bytes.size());
    // The rest of the 32 bytes is NUL, so a replay that read past this position would take "abc"
    // for a terminated text. The expected overrun shows that the search for the NUL has to stop at
    // the write position.
    ctx_->trc_zelvoctx.dwpos_zelvotrcst = static_cast<uint32_t>(c.bytes.size());
    flush();
    EXPECT_EQ(reports(), c.replay);
    expect_reset();
  }
}

TEST_F(TraceBufferTest, ReplayThroughPrintfLikeCallback) {
  // The leveled callback stays set, so this also shows that the replay passes over it.
  cb_.trclbl_zelvoclientcb = nullptr;
  use_buffer(128);
  defer(1, ZELVO_LBL_CLEAR);
  flush();
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[1].label, ~0ull);
  EXPECT_STREQ(g_lines[1].fmt, "%s");
  EXPECT_EQ(g_lines[1].text, text(1, 0));
}

TEST_F(TraceBufferTest, ReplayUsesTheOperationTagOfTheFlush) {
  use_buffer(128);
  defer(1);
  // Set between storing and replaying, to tell the tag of the flush from the tag of the stored
  // line.
  ctx_->optag_zelvoctx = "ctx";
  flush();
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.1]{ctx}: ZELVO_TRACE_FLUSH: start\n");
  // The stored line keeps the prefix it was made with.
  EXPECT_EQ(g_lines[1].text, text(1, 0));
}

TEST_F(TraceBufferTest, WriterWithoutBufferDeliversAtOnce) {
  ctx_->callflags = 0;
  // The writer adds no prefix of its own, so id, number and tag are passed as ordinary arguments.
  zelvo_trace_alarm(ZELVO_LBL_CLEAR, ctx(), "ZELVO:[%llx.%llu]{%s}: os line %d\n", 0xabcull, 4ull,
                    "E", 5);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].label, 7u);
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.4]{E}: os line 5\n");
  EXPECT_EQ(lost(), 0u);
}

TEST_F(TraceBufferTest, LostLinesCountInTheDefaultRecord) {
  // Without a statistics record the count goes to the default one inside the context, and the
  // flush has to clear it there.
  ctx_->mstat_zelvoctx = nullptr;
  use_buffer(1);
  defer(1);
  EXPECT_EQ(ctx_->diag_zelvoctx.defstat_zelvoctx.lost_traces_zelvomstat, 1u);
  flush();
  EXPECT_EQ(ctx_->diag_zelvoctx.defstat_zelvoctx.lost_traces_zelvomstat, 0u);
}

TEST_F(TraceBufferTest, BufferIsUsableAfterReplay) {
  use_buffer(1 + text_len(1, 0) + 1);
  defer(1);
  defer(2);
  flush();
  g_lines.clear();
  // Gives the line the same text as in the first round, so that it fills the buffer exactly again
  // and sets the full flag without a loss.
  ctx_->osctx_zelvoctx.trcseq_szelvoctx = 0;
  defer(1);
  EXPECT_EQ(lost(), 0u);
  flush();
  EXPECT_EQ(reports(), (std::vector<std::string>{kTrunc + "0 traces lost", kStart, "DEFERRED 1", kEnd}));
}

}  // namespace
