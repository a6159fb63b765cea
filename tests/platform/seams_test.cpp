// Platform test seams: real call by default, replacement, restore.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "zelvo_pal.h"
#include "platform/seams.h"
#include "zelvo_test.h"

namespace {

// Swaps the clock, sleep and kill calls of the platform layer for fakes and puts the real ones
// back, then makes socket creation fail a chosen number of times. The fakes count their calls in
// this shared counter, which is zeroed before each test. A counter that stands still after a
// restore shows that the real call ran.
int g_calls = 0;

int fixed_time(struct timeval *tv) {
  g_calls++;
  tv->tv_sec = 1000;
  tv->tv_usec = 42;
  return 0;
}
unsigned no_sleep(unsigned secs) {
  g_calls++;
  // The real sleep returns at most the seconds asked for, so 3600 coming back as 3700 proves both
  // that the fake ran and that it got the argument.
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
  // Runs after a failed ASSERT as well, so a fake cannot leak into the next test.
  void TearDown() override { palSeamResetAll(); }
};

TEST_F(Seams, ClockReplaceAndRestore) {
  timeval tv{};
  ASSERT_EQ(palSeamGettimeofday(&tv), 0);
  EXPECT_GT(tv.tv_sec, 1000000000);  // the real clock: well after 2001

  palSeamSetGettimeofday(fixed_time);
  ASSERT_EQ(palSeamGettimeofday(&tv), 0);
  EXPECT_EQ(tv.tv_sec, 1000);
  EXPECT_EQ(tv.tv_usec, 42);
  EXPECT_EQ(g_calls, 1);

  // Null selects the real call again.
  palSeamSetGettimeofday(nullptr);
  ASSERT_EQ(palSeamGettimeofday(&tv), 0);
  EXPECT_GT(tv.tv_sec, 1000000000);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(Seams, SleepReplaceAndRestore) {
  EXPECT_EQ(palSeamSleep(0), 0u);  // the real sleep(0) returns at once
  palSeamSetSleep(no_sleep);
  EXPECT_EQ(palSeamSleep(3600), 3700u);
  EXPECT_EQ(g_calls, 1);
  palSeamSetSleep(nullptr);
  EXPECT_EQ(palSeamSleep(0), 0u);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(Seams, KillReplaceAndRestore) {
  EXPECT_EQ(palSeamKill(getpid(), 0), 0);  // signal 0: this process is alive
  palSeamSetKill(fake_kill);
  errno = 0;
  EXPECT_EQ(palSeamKill(getpid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  palSeamSetKill(nullptr);
  EXPECT_EQ(palSeamKill(getpid(), 0), 0);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(Seams, SocketFailsChosenCountWithChosenErrno) {
  const int before = zt_count_fds();
  palSeamFailSocket(2, ENFILE);
  EXPECT_EQ(palSeamSocketFailuresLeft(), 2);
  for (int i = 0; i < 2; i++) {
    // Cleared in each round, so the ENFILE of the first failure cannot pass for that of the
    // second.
    errno = 0;
    EXPECT_EQ(palOswSocket(AF_INET, SOCK_DGRAM, 0), -1);
    EXPECT_EQ(errno, ENFILE);
  }
  EXPECT_EQ(palSeamSocketFailuresLeft(), 0);
  EXPECT_EQ(zt_count_fds(), before);
  const int fd = palOswSocket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(palOswClose(fd), 0);

  palSeamFailSocket(5, EMFILE);
  // Replaces the five failures armed just before, so the next socket call must succeed.
  palSeamFailSocket(0, 0);  // cancels
  const int fd2 = palOswSocket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(palOswClose(fd2), 0);
  EXPECT_EQ(zt_count_fds(), before);
}

}  // namespace
