// The OS layer's seam table: real call by default, replacement, restore.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "osd/seams.h"
#include "zelvo_test.h"

namespace {

// Shared by the three fakes below, so a count that stays at 1 after a seam is set back to nullptr
// shows that the fake is no longer reached.
int g_calls = 0;

int fixed_time(struct timeval *tv) {
  g_calls++;
  tv->tv_sec = 1000;
  tv->tv_usec = 42;
  return 0;
}
// Adds 100 because the real sleep() returns at most the seconds it was asked for: 3600 comes back
// as 3700, which only this fake can give, and without waiting.
unsigned no_sleep(unsigned secs) {
  g_calls++;
  return secs + 100;
}
int fake_kill(pid_t, int) {
  g_calls++;
  errno = ESRCH;
  return -1;
}

class Seams : public ::testing::Test {
 protected:
  void SetUp() override { g_calls = 0; }
  // Runs even when an ASSERT ends a test early, so a fake still installed at that point does not
  // reach the next test.
  void TearDown() override { szelvo_seam_reset_all(); }
};

TEST_F(Seams, ClockReplaceAndRestore) {
  timeval tv{};
  ASSERT_EQ(szelvo_seam_gettimeofday(&tv), 0);
  EXPECT_GT(tv.tv_sec, 1000000000);  // the real clock: well after 2001

  szelvo_seam_set_gettimeofday(fixed_time);
  ASSERT_EQ(szelvo_seam_gettimeofday(&tv), 0);
  EXPECT_EQ(tv.tv_sec, 1000);
  EXPECT_EQ(tv.tv_usec, 42);
  EXPECT_EQ(g_calls, 1);

  szelvo_seam_set_gettimeofday(nullptr);
  ASSERT_EQ(szelvo_seam_gettimeofday(&tv), 0);
  EXPECT_GT(tv.tv_sec, 1000000000);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(Seams, SleepReplaceAndRestore) {
  EXPECT_EQ(szelvo_seam_sleep(0), 0u);  // the real sleep(0) returns at once
  szelvo_seam_set_sleep(no_sleep);
  EXPECT_EQ(szelvo_seam_sleep(3600), 3700u);
  EXPECT_EQ(g_calls, 1);
  szelvo_seam_set_sleep(nullptr);
  EXPECT_EQ(szelvo_seam_sleep(0), 0u);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(Seams, KillReplaceAndRestore) {
  EXPECT_EQ(szelvo_seam_kill(getpid(), 0), 0);  // signal 0: this process is alive
  szelvo_seam_set_kill(fake_kill);
  // Cleared so that the ESRCH checked below must come from fake_kill.
  errno = 0;
  EXPECT_EQ(szelvo_seam_kill(getpid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  szelvo_seam_set_kill(nullptr);
  EXPECT_EQ(szelvo_seam_kill(getpid(), 0), 0);
  EXPECT_EQ(g_calls, 1);
}

}  // namespace
