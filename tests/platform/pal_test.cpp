// Platform memory, environment, OS wrappers and assertion failure.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstring>

#include "zelvo_pal.h"
#include "zelvo_test.h"

namespace {

// Exercises the platform wrappers for memory, environment, descriptors, streams and library
// loading against the real system, and the assertion failure in a death test. The helper reads the
// descriptor flags; it needs an open descriptor, because fcntl's -1 for a bad one has the flag bit
// set as well, so the tests assert the open first.
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Platform, MemoryZeroedAndFreed) {
  auto *p = static_cast<unsigned char *>(palMemCalloc(16, 4));
  ASSERT_NE(p, nullptr);
  // 16 elements of 4 bytes make the 64 bytes checked here.
  for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0);
  palMemFree(p);
  void *q = palMemMalloc(100);
  ASSERT_NE(q, nullptr);
  palMemFree(q);
  palMemFree(nullptr);
}

TEST(Platform, EnvironmentLookup) {
  ASSERT_EQ(setenv("ZELVO_PAL_TEST_SETTING", "seven", 1), 0);
  ASSERT_NE(pltgetevar("ZELVO_PAL_TEST_SETTING"), nullptr);
  EXPECT_STREQ(pltgetevar("ZELVO_PAL_TEST_SETTING"), "seven");
  unsetenv("ZELVO_PAL_TEST_SETTING");
  EXPECT_EQ(pltgetevar("ZELVO_PAL_TEST_SETTING"), nullptr);
  EXPECT_EQ(pltgetevar(nullptr), nullptr);
}

TEST(Platform, DescriptorsAreCloseOnExec) {
  // Compared again at the end, so a descriptor left behind by the two failing opens would be
  // noticed too.
  const int before = zt_count_fds();
  // The caller passes no O_CLOEXEC, so the flag checked below must come from the wrapper.
  const int fd = palOswOpen("/proc/self/stat", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(cloexec(fd));
  EXPECT_EQ(palOswClose(fd), 0);

  const int s = palOswSocket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(cloexec(s));
  EXPECT_EQ(palOswClose(s), 0);

  FILE *fp = palOswFopen("/proc/self/stat", "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_TRUE(cloexec(fileno(fp)));
  EXPECT_EQ(palOswFclose(fp), 0);

  EXPECT_EQ(palOswOpen("/nonexistent/zelvo", O_RDONLY), -1);
  EXPECT_EQ(palOswFopen("/nonexistent/zelvo", "r"), nullptr);
  EXPECT_EQ(zt_count_fds(), before);
}

TEST(Platform, DynamicLoading) {
  void *h = palOswDlopen("libc.so.6", RTLD_NOW);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(dlsym(h, "socket"), nullptr);
  EXPECT_EQ(palOswDlclose(h), 0);
  EXPECT_EQ(palOswDlopen("libzelvo-no-such-library.so", RTLD_NOW), nullptr);
}

TEST(PlatformDeathTest, AssertFailPrintsAndAborts) {
  // The expected text is a regular expression, hence the escaped brackets. The abort happens in a
  // child process, so the test run goes on.
  EXPECT_DEATH(palAssertFail("zelvomisc", "len > 0", "misc.cpp", 42),
               "assertion failed \\[zelvomisc\\]: len > 0 \\(misc.cpp:42\\)");
}

}  // namespace
