// Interface ioctls: transient failures are retried (the last two tries after
// a second, counted through the sleep seam), others end at once, and the
// final failure fills the record and traces unless asked not to.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>

#include "osdkit.h"
#include "osd/ioctl.h"
#include "osd/iface.h"
#include "osd/trace.h"
#include "zelvo_pal.h"
#include "osd/seams.h"

namespace {

// Number of coming fake_ioctl calls that still fail, each with g_errno; later calls succeed.
int g_fail_left = 0;
int g_errno = 0;
int g_calls = 0;
unsigned g_sleeps = 0;

int fake_ioctl(int, unsigned long, ...) {
  g_calls++;
  if (g_fail_left > 0) {
    g_fail_left--;
    errno = g_errno;
    return -1;
  }
  // An unusual success value, so the test can tell that the wrapper returns the ioctl's own result
  // and not a plain 0.
  return 7;
}
unsigned count_sleep(unsigned) {
  g_sleeps++;
  return 0;
}

class IfIoctl : public ::testing::Test {
 protected:
  void SetUp() override {
    osctx = static_cast<szelvoctx *>(std::calloc(1, sizeof(szelvoctx)));
    const szelvociniblk blk = osdkit::block_for(client, &inlib, SZELVO_TRC_ERR, 1);
    ASSERT_EQ(szelvo_cini(&err, osctx, &blk), SZELVO_SUCC);
    // Replaced after szelvo_cini, so that the initialisation cannot put another function over the
    // fake.
    osctx->lx_szelvoctx.cursf_sszelvoctx.ioctl_f = fake_ioctl;
    szelvo_seam_set_sleep(count_sleep);
    g_calls = 0;
    g_sleeps = 0;
    // Drops whatever the initialisation traced, so that tests count only their own lines.
    client.lines.clear();
  }
  void TearDown() override {
    szelvo_crst(osctx);
    std::free(osctx);
    // The sleep seam is global and would otherwise stay in place for later tests.
    szelvo_seam_reset_all();
  }
  zt_client client;
  uint32_t inlib = 1;
  szelvoctx *osctx = nullptr;
  zelvooserr err{};
  // The descriptor is never used for real, as fake_ioctl ignores its arguments.
  sszelvosock sock{3, 0, SZELVO_PROTO_UDP, 0, nullptr};
};

struct IoctlCase {
  int fails;
  int err;
  int rc;
  int calls;
  unsigned sleeps;
};

TEST_F(IfIoctl, RetriesOnlyTransientFailures) {
  // There are at most 6 tries, with a sleep before the fifth and the sixth: 3 failures cost 4
  // calls and no sleep, 4 cost 5 calls and 1 sleep, 6 use up the tries. EBADF and ENODEV stop
  // after the first call.
  const IoctlCase cases[] = {
      {0, 0, 7, 1, 0},      {3, EINTR, 7, 4, 0},  {4, EAGAIN, 7, 5, 1},  {5, ENOSR, 7, 6, 2},
      {6, EINTR, -1, 6, 2}, {1, EBADF, -1, 1, 0}, {2, ENODEV, -1, 1, 0},
  };
  for (const IoctlCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.fails << " failures with " << c.err);
    g_fail_left = c.fails;
    g_errno = c.err;
    g_calls = 0;
    g_sleeps = 0;
    zelvooserr e{};
    ifreq r{};
    EXPECT_EQ(sszelvo_ioctl_int(&e, osctx, &sock, SIOCGIFFLAGS, &r, 0), c.rc);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(g_sleeps, c.sleeps);
    if (c.rc == -1) {
      EXPECT_EQ(e.code_zelvooserr, ZELVO_PAL_OSERR_OS);
      EXPECT_EQ(e.oserrno_zelvooserr, static_cast<uint32_t>(c.err));
      EXPECT_STREQ(e.op_zelvooserr, "ioctl");
      EXPECT_STREQ(e.loc_zelvooserr, "szelvoioctl");
      // Request and errno are printed in decimal: on Linux, SIOCGIFFLAGS (0x8913) failing with
      // EBADF reads "ioctl(35091) failed with 9."
      const std::string want = "ioctl(" + std::to_string(SIOCGIFFLAGS) + ") failed with " +
                               std::to_string(c.err) + ".\n";
      EXPECT_EQ(std::string(e.oi_zelvooserr), want);
    } else {
      // Failures that a later try overcame must leave no trace in the record.
      EXPECT_EQ(e.code_zelvooserr, 0u);
    }
    // The ENODEV row arms two failures but spends one; clearing the rest keeps it from reaching a
    // later call.
    g_fail_left = 0;
  }
}

TEST_F(IfIoctl, FailureTracedUnlessQuiet) {
  for (uint32_t flags : {0u, SSZELVO_IOCTL_QUIET}) {
    client.lines.clear();
    g_fail_left = 1;
    g_errno = EBADF;
    zelvooserr e{};
    // The quiet flag affects tracing only, so the call still returns -1 in both rounds.
    EXPECT_EQ(sszelvo_ioctl_int(&e, osctx, &sock, SIOCGIFMTU, nullptr, flags), -1);
    const std::string want =
        "ioctl(" + std::to_string(SIOCGIFMTU) + ") failed with " + std::to_string(EBADF) + ".\n";
    const size_t n = client.count(want.c_str());
    EXPECT_EQ(n, flags == 0 ? 1u : 0u);
    if (n == 1) {
      EXPECT_EQ(client.lines.back().label, 9u);
    }
  }
}

}  // namespace
