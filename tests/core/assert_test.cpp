// The assertion routine, step by step, as death tests. What the client saw
// before the process ended is written by the callbacks to a file that the
// test reads afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "diag/diag.h"

namespace {

FILE *g_out;  // the child's record of what the client saw
bool g_nested_in_dump;

void put(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void put(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_out, fmt, ap);
  va_end(ap);
  std::fputc('\n', g_out);
  std::fflush(g_out);
}

// The client handle is the context itself, so the callbacks can report the
// state the routine has set when each line arrives.
__attribute__((format(printf, 3, 4))) void cap_lbl(uint64_t label, void *hdl, const char *fmt,
                                                        ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  const zelvoctx *ctx = static_cast<const zelvoctx *>(hdl);
  std::string text(buf);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  put("L%llu call=%x f1=%x %s", static_cast<unsigned long long>(label >> 48), ctx->callflags,
      ctx->flags1_zelvoctx & 0x404, text.c_str());
}
void cap_lvl(void *, uint32_t, uint32_t, const char *, ...) { put("leveled"); }
void cap_interr(void *hdl, const char *loc, int a2, int a3, uint32_t len, const char *expr, int a6,
                int line) {
  put("interr hdl=%d %s %d %d %u %s %d %d", hdl != nullptr, loc, a2, a3, len, expr, a6, line);
}

}  // namespace

// The context dump, as this test program sees it: records the call and,
// when asked, asserts again from inside it.
void zelvoidmpctx(zelvoctx *ctx, void *a1, uint32_t detail, uint32_t a3, uint32_t a4,
                  uint32_t ssflag) {
  put("dump %u %d %u %u %u asserting=%u f1=%x", detail, a1 != nullptr, a3, a4, ssflag,
      ctx->asserting_zelvoctx, ctx->flags1_zelvoctx & 0x400);
  if (g_nested_in_dump) zelvo_assert(ctx, "dmpinner", "inner != 0", 77);
}

namespace {

class AssertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    char name[] = "/tmp/zelvo_assert_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    ctx_ = std::make_unique<zelvoctx>();
    cb_ = {};
    cb_.trclbl_zelvoclientcb = cap_lbl;
    cb_.trclvl_zelvoclientcb = cap_lvl;
    cb_.interr_zelvoclientcb = cap_interr;
    ctx_->cb_zelvoctx = &cb_;
    ctx_->hdl_zelvoctx = ctx_.get();
    ctx_->osctx_zelvoctx.trcid_szelvoctx = 0xabc;
    ctx_->trc_zelvoctx.trclevel_zelvoctx = 3;
    ctx_->trc_zelvoctx.trcflags_zelvoctx = 0x40000;
    ctx_->diag_zelvoctx.ssflag_zelvoctx = 6;
    g_nested_in_dump = false;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Runs in the child: opens the record and asserts.
  void assert_now(const char *tag, const char *expr, int line) {
    g_out = std::fopen(path_.c_str(), "w");
    if (g_out == nullptr) std::_Exit(3);
    zelvo_assert(ctx_.get(), tag, expr, line);
  }
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::string path_;
  std::unique_ptr<zelvoctx> ctx_;
  zelvoclientcb cb_;
  char buf_[256] = {};
};

const char kPlatform[] = "assertion failed \\[zelvo_assert\\]: FALSE \\(zelvog:";

TEST_F(AssertTest, NoContextEndsAtOnce) {
  EXPECT_DEATH(zelvo_assert(nullptr, "t", "e", 12), "assertion failed \\[zelvo_assert\\]: FALSE \\(zelvog:12\\)");
}

TEST_F(AssertTest, ReplayThenOneLineThenEnd) {
  // Two lines made outside any call wait in the buffer.
  ctx_->trc_zelvoctx.dbuf_zelvotrcst = buf_;
  ctx_->trc_zelvoctx.dsize_zelvotrcst = sizeof buf_;
  zelvo_trace(ctx_.get(), 0x40000, 1, ZELVO_LBL_CLEAR, "ZELVO:[%llx.%lld]{%s}: before %d\n", 1);
  zelvo_trace(ctx_.get(), 0, 0, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: before %d\n", 2);
  EXPECT_DEATH(assert_now("zelvovsnd6", "nbufs", 42), kPlatform);
  // Exactly the replay, then the one assertion line (direct output, the
  // leveled callback given up), then the end.
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "L10 call=2 f1=404 ZELVO:[abc.2]{0}: ZELVO_TRACE_FLUSH: start",
                        "L7 call=2 f1=404 ZELVO:[abc.0]{-}: before 1",
                        "L10 call=2 f1=404 ZELVO:[abc.1]{0}: before 2",
                        "L10 call=2 f1=404 ZELVO:[abc.3]{0}: ZELVO_TRACE_FLUSH: end",
                        "L9 call=2 f1=404 ZELVO:[abc.4]{0}: ZELVO Assertion nbufs Failed at "
                        "location zelvovsnd6 line_num: 42",
                    }));
}

TEST_F(AssertTest, OperationTagAndNoLeveledCallback) {
  ctx_->optag_zelvoctx = "obj";
  ctx_->callflags = ZELVO_CALL_INLIB;
  EXPECT_DEATH(assert_now("zelvomcpy3", "bit(flags, ZELVOUNRM) || zelvo_rds_on(ctx)", 7),
               kPlatform);
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "L9 call=3 f1=404 ZELVO:[abc.0]{obj}: ZELVO Assertion bit(flags, ZELVOUNRM) "
                        "|| zelvo_rds_on(ctx) Failed at location zelvomcpy3 line_num: 7"}));
}

struct StepCase {
  const char *name;
  uint32_t flags1;
  bool slot2;
  bool nested;
  std::vector<std::string> after;  // what follows the assertion line
};

TEST_F(AssertTest, DumpAndInternalErrorReport) {
  const std::string line1 =
      "L9 call=2 f1=404 ZELVO:[abc.0]{0}: ZELVO Assertion rgn->state == 0 Failed at location "
      "zelvocdel9 line_num: 1234";
  const std::string dump = "dump 3 0 0 0 6 asserting=1 f1=400";
  const std::string interr = "interr hdl=1 zelvocdel9 2 1 15 rgn->state == 0 0 1234";
  const StepCase cases[] = {
      {"nothing asked", 0, true, false, {}},
      {"dump only", 0x800, true, false, {dump}},
      {"report only", 0x400000, true, false, {interr}},
      {"report without slot", 0x400000, false, false, {}},
      {"dump then report", 0x400800, true, false, {dump, interr}},
      // An assertion inside the dump traces its line and ends at once:
      // no second dump, no report.
      {"assertion in the dump",
       0x400800,
       true,
       true,
       {dump,
        "L9 call=2 f1=404 ZELVO:[abc.1]{0}: ZELVO Assertion inner != 0 Failed at location "
        "dmpinner line_num: 77"}},
  };
  for (const StepCase &c : cases) {
    SCOPED_TRACE(c.name);
    ctx_->flags1_zelvoctx = c.flags1;
    cb_.interr_zelvoclientcb = c.slot2 ? cap_interr : nullptr;
    g_nested_in_dump = c.nested;
    EXPECT_DEATH(assert_now("zelvocdel9", "rgn->state == 0", 1234),
                 c.nested ? "FALSE \\(zelvog:77\\)" : "FALSE \\(zelvog:1234\\)");
    std::vector<std::string> want = {line1};
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(seen(), want);
  }
}

// Asserts through the macros; records the source line first.
void fire(zelvoctx *ctx, const char *path, bool literal) {
  g_out = std::fopen(path, "w");
  const unsigned nbufs = 0;
  if (literal) {
    put("line %d", __LINE__ + 1);
    ZELVO_ASSERTX(ctx, "zelvovsnd6", nbufs, "nbufs");
  } else {
    put("line %d", __LINE__ + 1);
    ZELVO_ASSERT(ctx, "zelvovsnd6", nbufs != 0);
  }
}

TEST_F(AssertTest, MacrosPassTextAndLine) {
  for (const bool literal : {true, false}) {
    EXPECT_DEATH(fire(ctx_.get(), path_.c_str(), literal), kPlatform);
    const std::vector<std::string> got = seen();
    ASSERT_EQ(got.size(), 2u);
    const std::string line = got[0].substr(5);
    const std::string expr = literal ? "nbufs" : "nbufs != 0";
    EXPECT_NE(got[1].find("ZELVO Assertion " + expr + " Failed at location zelvovsnd6 line_num: " +
                          line),
              std::string::npos)
        << got[1];
  }
}

TEST_F(AssertTest, OsLayerPairReachesTheRoutine) {
  EXPECT_DEATH(
      {
        g_out = std::fopen(path_.c_str(), "w");
        zelvo_assert_os(ctx_.get(), "szelvotag", "fd >= 0", 31, 1);
      },
      "FALSE \\(zelvog:31\\)");
  const std::vector<std::string> got = seen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("ZELVO Assertion fd >= 0 Failed at location szelvotag line_num: 31"),
            std::string::npos);
}

}  // namespace
