// Socket seam of the platform layer: chosen failures, then the real call again.
#include <sys/socket.h>

#include <cerrno>

#include "zelvo_pal.h"
#include "platform/seams.h"
#include "zelvo_test.h"

namespace {

// Tests that a chosen number of socket calls fail with a chosen errno and that the real call then
// returns, without leaking descriptors; the seam is process-wide state, so it is reset after each
// test.
class Seams : public ::testing::Test {
 protected:
  void TearDown() override { palSeamResetAll(); }
};

TEST_F(Seams, SocketFailsChosenCountWithChosenErrno) {
  const int before = zt_count_fds();
  palSeamFailSocket(2, ENFILE);
  EXPECT_EQ(palSeamSocketFailuresLeft(), 2);
  for (int i = 0; i < 2; i++) {
    // A stale ENFILE from the first round would otherwise hide a second failure that sets no
    // errno.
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
  palSeamFailSocket(0, 0);  // cancels
  const int fd2 = palOswSocket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(palOswClose(fd2), 0);
  EXPECT_EQ(zt_count_fds(), before);
}

}  // namespace
