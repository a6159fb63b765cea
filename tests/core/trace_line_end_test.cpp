// Every trace line ends with a line end: the emitters of both layers add a
// missing one to the format, the deferred-trace buffer to the text it
// stores; a format that has one reaches the client as it is.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/trace.h"
#include "osd/trace.h"

namespace {

struct Line {
  const char *fmt;    // the format as handed over (a mended one lives only during the call)
  std::string fmts;   // its text, copied during the call
  std::string text;
};
std::vector<Line> g_lines;

__attribute__((format(printf, 1, 0))) std::string vfmt(const char *fmt, va_list ap) {
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}
__attribute__((format(printf, 2, 3))) void cap_prt(void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_lines.push_back({fmt, fmt, vfmt(fmt, ap)});
  va_end(ap);
}
__attribute__((format(printf, 4, 5)))
void cap_lvl(void *, uint32_t, uint32_t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_lines.push_back({fmt, fmt, vfmt(fmt, ap)});
  va_end(ap);
}
__attribute__((format(printf, 3, 4))) void cap_lbl(uint64_t, void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_lines.push_back({fmt, fmt, vfmt(fmt, ap)});
  va_end(ap);
}

constexpr char kBare[] = "ZELVO:[%llx.%lld]{%s}: ZELVOSEGINIT: too many fragserror: fragsz: %d";
constexpr char kEnded[] = "ZELVO:[%llx.%lld]{%s}: ENDED %d\n";
constexpr char kComma[] = "ZELVO:[%llx.%lld]{%s}: ZELVO_LOCAL_STATUS_CHANGE: %d\n,";

class TraceLineEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    ctx_ = std::make_unique<zelvoctx>();
    cb_ = {};
    ctx_->cb_zelvoctx = &cb_;
    ctx_->callflags = ZELVO_CALL_INLIB;
    ctx_->trc_zelvoctx.trclevel_zelvoctx = 3;
    ctx_->trc_zelvoctx.trcflags_zelvoctx = 0x40000;
    ctx_->osctx_zelvoctx.trcid_szelvoctx = 0xabc;
    ctx_->osctx_zelvoctx.trcseq_szelvoctx = 5;
  }
  zelvoctx *ctx() { return ctx_.get(); }
  // Deferred records of the buffer, label bytes left out.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    const zelvotrcst &t = ctx_->trc_zelvoctx;
    for (uint32_t p = 0; p < t.dwpos_zelvotrcst;) {
      out.emplace_back(t.dbuf_zelvotrcst + p + 1);
      p += 1 + static_cast<uint32_t>(out.back().size()) + 1;
    }
    return out;
  }

  std::unique_ptr<zelvoctx> ctx_;
  zelvoclientcb cb_;
};

enum Way { PRT, LVL, LBL };

// Each of the client's three callbacks gets a format that ends, and the same
// text otherwise; a format that ends already reaches it unchanged.
TEST_F(TraceLineEndTest, EveryCallbackGetsAnEndedFormat) {
  for (Way way : {PRT, LVL, LBL}) {
    SCOPED_TRACE(way);
    cb_ = {};
    if (way == PRT) cb_.trace_zelvoclientcb = cap_prt;
    if (way == LVL) cb_.trclvl_zelvoclientcb = cap_lvl;
    if (way == LBL) cb_.trclbl_zelvoclientcb = cap_lbl;
    g_lines.clear();
    ctx()->osctx_zelvoctx.trcseq_szelvoctx = 5;
    zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_VAR, kBare, 32768);
    zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_VAR, kEnded, 7);
    zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_VAR, kComma, 1);
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0].text,
              "ZELVO:[abc.5]{-}: ZELVOSEGINIT: too many fragserror: fragsz: 32768\n");
    EXPECT_EQ(g_lines[0].fmts, std::string(kBare) + "\n");
    EXPECT_EQ(g_lines[1].fmt, kEnded);
    EXPECT_EQ(g_lines[1].text, "ZELVO:[abc.6]{-}: ENDED 7\n");
    // A specified format that ends with a comma: the comma's line ends too.
    EXPECT_EQ(g_lines[2].text, "ZELVO:[abc.7]{-}: ZELVO_LOCAL_STATUS_CHANGE: 1\n,\n");
  }
}

TEST_F(TraceLineEndTest, BothLinesOfATwinEnd) {
  cb_.trclbl_zelvoclientcb = cap_lbl;
  const uint32_t ip = htonl(0x7f000001);
  zelvo_trace_ip(ctx(), 0x40000, 1, "ZELVO:[%llx.%lld]{%s}: \tDest IP: %.15s",
                 "ZELVO:[%llx.%lld]{%s}: \tDest IP(redacted): %.15s", ZELVO_IPTXT(ip));
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.5]{-}: \tDest IP: 127.0.0.1\n");
  EXPECT_EQ(g_lines[1].text.rfind("ZELVO:[abc.6]{-}: \tDest IP(redacted): R:", 0), 0u);
  EXPECT_EQ(g_lines[1].text.back(), '\n');
}

// The deferred-trace buffer stores the ended text, whether the line comes
// from the generic emitter, the OS emitter or a direct call of the writer;
// the replay hands it on as it is.
TEST_F(TraceLineEndTest, DeferredLinesAreStoredEnded) {
  cb_.trclbl_zelvoclientcb = cap_lbl;
  char buf[512] = {};
  zelvotrcst &t = ctx()->trc_zelvoctx;
  t.dbuf_zelvotrcst = buf;
  t.dsize_zelvotrcst = sizeof buf;
  szelvoctx &o = ctx()->osctx_zelvoctx;
  o.trcowner_szelvoctx = &o;
  o.trcon_szelvoctx = 1;
  o.trcflags_szelvoctx = 0x3;
  o.trclevel_szelvoctx = 3;
  o.inlib_szelvoctx = &ctx()->callflags;
  o.buffered_szelvoctx = {zelvo_trace_alarm, ctx()};
  ctx()->callflags = 0;

  zelvo_trace(ctx(), 0x40000, 1, ZELVO_LBL_VAR, kBare, 1);
  szelvo_trace(&o, 0x1, 1, 9u, "ZELVO:[%llx.%llu]{%s}: SZELVOTEST: %d", 2);
  zelvo_trace_alarm(9, ctx(), "ZELVO:[%x]: direct %d", 0xab, 3);
  zelvo_trace_alarm(9, ctx(), "ZELVO:[%x]: direct ended %d\n", 0xab, 4);
  EXPECT_TRUE(g_lines.empty());
  const std::vector<std::string> want = {
      "ZELVO:[abc.5]{-}: ZELVOSEGINIT: too many fragserror: fragsz: 1\n",
      "ZELVO:[abc.6]{E}: SZELVOTEST: 2\n",
      "ZELVO:[ab]: direct 3\n",
      "ZELVO:[ab]: direct ended 4\n",
  };
  EXPECT_EQ(records(), want);

  ctx()->callflags = ZELVO_CALL_INLIB;
  zelvo_trace_flush(ctx());
  ASSERT_EQ(g_lines.size(), want.size() + 2);  // between the start and end lines
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(g_lines[i + 1].text, want[i]);
  t.dbuf_zelvotrcst = nullptr;
}

// A text that fits but not with its line end is lost like any line that
// does not fit: never stored without its end.
TEST_F(TraceLineEndTest, BufferWithoutRoomForTheLineEnd) {
  const char text[] = "ZELVO: exactly";  // 14 bytes
  struct Case {
    const char *name;
    uint32_t size;  // buffer bytes
    bool stored;
  };
  const Case cases[] = {
      {"room for label, text, end and NUL", 1 + 14 + 1 + 1, true},
      {"room for label, text and NUL only", 1 + 14 + 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buf(c.size, '\0');
    zelvotrcst &t = ctx()->trc_zelvoctx;
    t = {};
    t.dbuf_zelvotrcst = buf.data();
    t.dsize_zelvotrcst = c.size;
    ctx()->diag_zelvoctx.defstat_zelvoctx.lost_traces_zelvomstat = 0;
    zelvo_trace_alarm(9, ctx(), "%s", text);
    if (c.stored) {
      EXPECT_EQ(records(), std::vector<std::string>{"ZELVO: exactly\n"});
      EXPECT_EQ(ctx()->diag_zelvoctx.defstat_zelvoctx.lost_traces_zelvomstat, 0u);
    } else {
      EXPECT_EQ(t.dflags_zelvotrcst & ZELVO_TRC_TRUNC, ZELVO_TRC_TRUNC);
      EXPECT_EQ(ctx()->diag_zelvoctx.defstat_zelvoctx.lost_traces_zelvomstat, 1u);
    }
    t.dbuf_zelvotrcst = nullptr;
  }
}

// Without a buffer the writer hands the line over at once, ended.
TEST_F(TraceLineEndTest, WriterWithoutBufferEndsTheLine) {
  cb_.trace_zelvoclientcb = cap_prt;
  zelvo_trace_alarm(9, ctx(), "ZELVO: at once %d", 5);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "ZELVO: at once 5\n");
}

TEST_F(TraceLineEndTest, OsEmitterEndsItsLines) {
  szelvoctx &o = ctx()->osctx_zelvoctx;
  o.trcowner_szelvoctx = &o;
  o.trcon_szelvoctx = 1;
  o.trcflags_szelvoctx = 0x3;
  o.trclevel_szelvoctx = 3;
  o.inlib_szelvoctx = &ctx()->callflags;
  int hdl = 0;
  o.printf_szelvoctx = {cap_prt, &hdl};
  szelvo_trace(&o, 0x2, 1, 10u, "ZELVO:[%llx.%llu]{%s}: SZELVOTEST: %d", 6);
  szelvo_trace(&o, 0x2, 1, 10u, "ZELVO:[%llx.%llu]{%s}: SZELVOTEST: %d\n", 7);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].text, "ZELVO:[abc.5]{-}: SZELVOTEST: 6\n");
  EXPECT_EQ(g_lines[1].text, "ZELVO:[abc.6]{-}: SZELVOTEST: 7\n");
}

// The format mender: formats that end come back as they are; one too long
// for the copy comes back unchanged rather than cut inside a conversion.
TEST(TraceEndFormat, Cases) {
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
