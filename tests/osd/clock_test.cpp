// The context clock through the wall-clock seam and through a client time
// callback: held steps back, refused readings, threshold traces.
#include <sys/times.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "osdkit.h"
#include "osd/clock.h"
#include "osd/osctx.h"
#include "osd/seams.h"
#include "zelvo_test.h"

namespace {

// Feeds the clock from a fake wall time or from a scripted callback and checks the milliseconds it
// returns, the words it keeps in szelvoth and the lines it traces. The fixture owns a zeroed OS
// context; make() initialises it and szelvo_timeinit then takes the first reading, against which
// later ones are measured. The time source must therefore be set before that reading. The script,
// its position and the fake wall time are globals shared by the tests, so the fixture rewinds the
// position and resets the seams.
constexpr uint64_t kSec = 1000000u;
constexpr uint64_t kNoon = 1700049600ull * kSec;  // a whole second

// Time callback answering from a script; the last value repeats.
std::vector<uint64_t> g_script;
size_t g_next = 0;
// The position goes on counting past the end while the last value is returned, so {1000, 999}
// gives 1000 once and 999 from then on. The script must not be empty: size() - 1 would wrap round.
uint64_t scripted_time() {
  const uint64_t v = g_script[g_next < g_script.size() ? g_next : g_script.size() - 1];
  g_next++;
  return v;
}

class Clock : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZELVO_SOCKLIB");
    osctx = static_cast<szelvoctx *>(std::calloc(1, sizeof(szelvoctx)));
    g_next = 0;
  }
  void TearDown() override {
    // This also runs after tests that did not call make(), so szelvo_crst has to cope with a
    // context that is still all zero.
    szelvo_crst(osctx);
    std::free(osctx);
    szelvo_seam_reset_all();
  }
  // An OS context whose error-category lines reach the client.
  void make(bool tcb) {
    blk = osdkit::block_for(client, &callflags, 0x1, 1);
    client.enable(ZELVO_CB_TRCLVL, false);
    // The callback has to be in the block before szelvo_cini reads it. A failed assertion below
    // leaves make() but not the calling test.
    if (tcb) blk.time_szelvociniblk = {scripted_time, nullptr};
    ASSERT_EQ(szelvo_cini(&err, osctx, &blk), SZELVO_SUCC);
  }
  szelvoctx *osctx = nullptr;
  zt_client client;
  uint32_t callflags = 1;
  szelvociniblk blk{};
  zelvooserr err{};
  szelvoth th{};
};

// The base is rounded down to the whole second, so a start at 750000 microseconds reads 750 rather
// than 0, and one second later 1750.
TEST_F(Clock, WallClockCountsFromTheWholeSecond) {
  osdkit::use_fake_wall(kNoon + 750000);
  make(false);
  ASSERT_EQ(szelvo_timeinit(osctx, &th), SZELVO_SUCC);
  EXPECT_EQ(th.tcb_szelvoth, 0u);
  EXPECT_EQ(th.sticks_szelvoth, 750u);
  EXPECT_EQ(th.base_szelvoth, kNoon);
  EXPECT_EQ(th.scratch_szelvoth, 0u);
  EXPECT_EQ(szelvo_gettime(osctx, &th), 750u);
  osdkit::g_wall_us += kSec;
  EXPECT_EQ(szelvo_gettime(osctx, &th), 1750u);
}

struct Step {
  int64_t move_us;     // change of the system time before the reading
  uint64_t want_ms;    // clock value read after it
  uint64_t want_corr;  // correction word after it
};

// The result is wall time minus base plus correction, in whole milliseconds. After the second step
// the wall is 8000000 microseconds before the base; the correction of 10000000 brings it back to
// 2000 ms. Later steps back add to the correction, and steps forward leave it alone.
TEST_F(Clock, StepsBackAreHeldAndForwardStepsPass) {
  osdkit::use_fake_wall(kNoon);
  make(false);
  ASSERT_EQ(szelvo_timeinit(osctx, &th), SZELVO_SUCC);
  const Step steps[] = {
      {+2000000, 2000, 0},           // normal progress
      {-10000000, 2000, 10000000},   // 10 s back: the clock holds
      {+500000, 2500, 10000000},     // and grows from there with the new time
      {+60000000, 62500, 10000000},  // a step forward passes through
      {-1000, 62500, 10001000},      // a small step back is held as well
      {+1000, 62501, 10001000},     {+999, 62501, 10001000},  // whole milliseconds only
  };
  for (const Step &s : steps) {
    // The sum is done in signed arithmetic because some moves are negative.
    osdkit::g_wall_us = static_cast<uint64_t>(static_cast<int64_t>(osdkit::g_wall_us) + s.move_us);
    EXPECT_EQ(szelvo_gettime(osctx, &th), s.want_ms);
    EXPECT_EQ(th.corr_szelvoth, s.want_corr);
  }
  // Steps of the wall clock are corrected silently, unlike the refusals of a time callback.
  EXPECT_TRUE(client.lines.empty());
}

TEST_F(Clock, StepBackBeforeTheFirstReadingIsHeld) {
  osdkit::use_fake_wall(kNoon + 400000);
  make(false);
  sszelvo_initticks(osctx, &th);
  // The clock falls three seconds below its starting point before anything was read, so it holds
  // the starting 400 ms.
  osdkit::g_wall_us -= 3 * kSec;
  EXPECT_EQ(sszelvo_getticks(osctx, &th), 400u);
}

struct TcbCase {
  const char *name;
  std::vector<uint64_t> script;  // first value: the initialisation's reading
  std::vector<uint64_t> want;    // results of the following readings
  size_t illegal, corrected;     // trace lines expected
};

// Callback values are taken as milliseconds and measured from the first one. In the first case 900
// is refused twice and the result stays 0, then 1100 gives 1100 - 1000 = 100: no correction is
// carried along. A run of refusals gives one line, and so does the recovery.
TEST_F(Clock, TimeCallbackRefusalsHoldTheClock) {
  const TcbCase cases[] = {
      {"back and recovery", {1000, 1000, 900, 900, 1100}, {0, 0, 0, 100}, 1, 1},
      {"zero after normal values", {1000, 1200, 0, 1300}, {200, 200, 300}, 1, 1},
      {"equal values are normal", {50, 50, 50, 60}, {0, 0, 10}, 0, 0},
      {"run without recovery", {500, 400, 300, 200}, {0, 0, 0}, 1, 0},
  };
  for (const TcbCase &k : cases) {
    SCOPED_TRACE(k.name);
    client.lines.clear();
    g_script = k.script;
    g_next = 0;
    // Undoes the previous case's initialisation before make() repeats it on the same context.
    szelvo_crst(osctx);
    make(true);
    ASSERT_EQ(szelvo_timeinit(osctx, &th), SZELVO_SUCC);
    EXPECT_EQ(th.tcb_szelvoth, 1u);
    EXPECT_EQ(th.sticks_szelvoth, k.script[0]);
    for (uint64_t w : k.want) EXPECT_EQ(szelvo_gettime(osctx, &th), w);
    EXPECT_EQ(client.count("SZELVO_GETTIME: illegal value (tcb=1)"), k.illegal);
    EXPECT_EQ(client.count("SZELVO_GETTIME: time callback corrected."), k.corrected);
  }
}

TEST_F(Clock, RefusalTraceTextsAndLabels) {
  g_script = {1000, 1000, 900, 1100};
  make(true);
  // Set after make() so that the prefix is known: the id is printed in hexadecimal, and the
  // sequence number goes up by one per line, from 3 to 4.
  osctx->trcid_szelvoctx = 0x1f;
  osctx->trcseq_szelvoctx = 3;
  ASSERT_EQ(szelvo_timeinit(osctx, &th), SZELVO_SUCC);
  for (int i = 0; i < 3; i++) szelvo_gettime(osctx, &th);
  ASSERT_EQ(client.lines.size(), 2u);
  EXPECT_EQ(client.lines[0].text,
            "ZELVO:[1f.3]{E}: SZELVO_GETTIME: illegal value (tcb=1):900 returned from time "
            "callback (last 1000)\n");
  EXPECT_EQ(client.lines[0].label, 9u);
  EXPECT_EQ(client.lines[1].text, "ZELVO:[1f.4]{E}: SZELVO_GETTIME: time callback corrected.\n");
  EXPECT_EQ(client.lines[1].label, 10u);
}

// A refusal is traced when its number exceeds the threshold, which starts at 0, becomes 16384 and
// is then multiplied by 8. Hence number 1, 16384 + 1 and 131072 + 1 are traced, and the threshold
// ends at 1048576.
TEST_F(Clock, RefusalThresholdsGrowEightfold) {
  g_script = {1000, 999};
  make(true);
  ASSERT_EQ(szelvo_timeinit(osctx, &th), SZELVO_SUCC);
  // Refusal number 1 is traced, then numbers 16385 and 131073.
  const uint64_t total = 131073;
  std::vector<uint64_t> traced_at;
  for (uint64_t n = 1; n <= total; n++) {
    const size_t before = client.lines.size();
    EXPECT_EQ(szelvo_gettime(osctx, &th), 0u);
    if (client.lines.size() != before) traced_at.push_back(n);
  }
  EXPECT_EQ(traced_at, (std::vector<uint64_t>{1, 16385, 131073}));
  EXPECT_EQ(th.count_szelvoth, total);
  EXPECT_EQ(th.thresh_szelvoth, 16384u * 8 * 8);
}

TEST_F(Clock, ThresholdsAdvanceWhenTheLineIsFilteredOut) {
  g_script = {1000, 999};
  make(true);
  osctx->trcflags_szelvoctx = 0;  // the line does not pass
  ASSERT_EQ(szelvo_timeinit(osctx, &th), SZELVO_SUCC);
  szelvo_gettime(osctx, &th);
  // The threshold moves from 0 to 16384 although no line came out, so filtering does not change
  // which refusals are due for a trace.
  EXPECT_EQ(th.thresh_szelvoth, 16384u);
  EXPECT_TRUE(client.lines.empty());
}

TEST_F(Clock, FirstCallbackReadingOfZeroIsRefused) {
  g_script = {0, 10};
  make(true);
  zelvooserr e{};
  // Set-up fails at once instead of asking again, although the script's next value, 10, is not
  // zero.
  EXPECT_EQ(szelvo_timeinit(osctx, &th, &e), SFAIL);
  EXPECT_NE(e.code_zelvooserr, 0u);
  EXPECT_STREQ(e.loc_zelvooserr, "szelvotinit");
  EXPECT_STREQ(e.oi_zelvooserr, "Time callback returned 0 at initialisation.");
}

// These services take no context, so make() is not called; the fake wall time is enough.
TEST_F(Clock, PlainServices) {
  osdkit::use_fake_wall(kNoon + 42);
  EXPECT_EQ(sszelvo_gettimeofday(), kNoon + 42);
  EXPECT_EQ(szelvo_getmicrosecs(), kNoon + 42);
  timeval tv{};
  EXPECT_EQ(szelvo_gettimeofday(&tv, nullptr), 0);
  EXPECT_EQ(static_cast<uint64_t>(tv.tv_sec), kNoon / kSec);
  EXPECT_EQ(tv.tv_usec, 42);
  EXPECT_EQ(szelvo_get_clk_ticks(), sysconf(_SC_CLK_TCK));
  tms t{};
  EXPECT_NE(szelvo_times(&t), static_cast<clock_t>(-1));
}

TEST_F(Clock, DumpLine) {
  g_script = {1000, 1500};
  make(true);
  osctx->trcid_szelvoctx = 0x2;
  osctx->trcseq_szelvoctx = 0;
  ASSERT_EQ(szelvo_timeinit(osctx, &th), SZELVO_SUCC);
  szelvo_gettime(osctx, &th);
  const szelvotrcspec spec{0, 0, "th"};
  szelvo_dmpth(osctx, &th, osctx, &spec);
  ASSERT_EQ(client.lines.size(), 1u);
  char want[200];
  std::snprintf(want, sizeof want,
                "ZELVO:[2.0]{th}: SZELVOTH %p start 1000 last 1500 count 0 thresh 0 tcb 1\n",
                static_cast<void *>(&th));
  EXPECT_EQ(client.lines[0].text, want);
  EXPECT_EQ(client.lines[0].label, 9u);
}

}  // namespace
