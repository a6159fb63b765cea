// Process services: process id, the context's random numbers, liveness.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "osdkit.h"
#include "osd/osctx.h"
#include "osd/proc.h"
#include "osd/seams.h"
#include "zelvo_test.h"

namespace {

// Runs the process calls on a fresh, zeroed context and checks what they return and trace. Tests
// that draw numbers or ask about liveness call szelvo_cini first, and the teardown resets the
// context before freeing it, then takes replaced seams out again. Liveness is asked about real
// processes or through fake_kill, which fails every time with the errno held in kill_errno. Both
// kill variables are static and outlast a test; the set-up clears only the counter.
class Proc : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZELVO_SOCKLIB");
    osctx = static_cast<szelvoctx *>(std::calloc(1, sizeof(szelvoctx)));
    kills = 0;
  }
  void TearDown() override {
    szelvo_crst(osctx);
    std::free(osctx);
    szelvo_seam_reset_all();
  }
  szelvoctx *osctx = nullptr;
  zelvooserr err{};
  static inline int kills = 0;
  static inline int kill_errno = 0;
  static int fake_kill(pid_t, int) {
    kills++;
    errno = kill_errno;
    return -1;
  }
};

TEST_F(Proc, Getpid) { EXPECT_EQ(szelvo_getpid(), static_cast<int32_t>(getpid())); }

// The 48-bit state whose next draw is 0: x' = a*x + c = 0 (mod 2^48).
void state_before_zero(uint16_t out[3]) {
  const uint64_t m = (1ull << 48) - 1, a = 0x5DEECE66Dull, c = 0xB;
  uint64_t inv = 1;  // a^-1 mod 2^48 by Newton's iteration (a is odd)
  // As a mod 4 is 1, the start value 1 is right to 2 bits. Each pass doubles that to 4, 8, 16, 32
  // and 64, so five passes cover the 48 bits and the sixth changes nothing. Wrapping at 2^64 does
  // no harm because 2^48 divides it.
  for (int i = 0; i < 6; i++) inv = (inv * (2 - a * inv)) & m;
  const uint64_t x = ((0 - c) & m) * inv & m;
  out[0] = static_cast<uint16_t>(x);
  out[1] = static_cast<uint16_t>(x >> 16);
  out[2] = static_cast<uint16_t>(x >> 32);
}

TEST_F(Proc, RandNeverZero) {
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  uint16_t st[3];
  state_before_zero(st);
  // nrand48 advances its array in place, so it gets a copy and st stays at the state before the
  // zero.
  unsigned short probe[3] = {st[0], st[1], st[2]};
  ASSERT_EQ(nrand48(probe), 0);  // the generator really draws 0 from there
  std::memcpy(osctx->lx_szelvoctx.rand48_sszelvoctx, st, sizeof st);
  // A draw is the top 31 of 48 bits. After state 0 comes 0xB, which draws 0 again, and the state
  // after that draws far more than 1, so this 1 cannot come from drawing again.
  EXPECT_EQ(szelvo_rand(osctx), 1u);
  for (int i = 0; i < 10000; i++) {
    const uint32_t v = szelvo_rand(osctx);
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, 0x7fffffffu);
  }
}

TEST_F(Proc, SameSeedSameSequence) {
  // Same clock, same address, same process: the same numbers.
  osdkit::use_fake_wall(1700000000ull * 1000000u);
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  uint32_t first[8];
  for (uint32_t &v : first) v = szelvo_rand(osctx);
  szelvo_crst(osctx);
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  for (uint32_t v : first) EXPECT_EQ(szelvo_rand(osctx), v);
  // Another clock reading, other numbers.
  szelvo_crst(osctx);
  osdkit::g_wall_us += 1;
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  int same = 0;
  for (uint32_t v : first) same += szelvo_rand(osctx) == v;
  // Single numbers may coincide by chance; only all eight matching would mean the same seed.
  EXPECT_LT(same, 8);
}

TEST_F(Proc, AliveSelfAndReapedChild) {
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  uint32_t alive = 7;
  EXPECT_EQ(szelvo_alive(osctx, getpid(), &alive), SZELVO_SUCC);
  EXPECT_EQ(alive, 1u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  // The child must be reaped first: a zombie keeps its process id, and kill with signal 0 still
  // succeeds on it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  alive = 7;
  EXPECT_EQ(szelvo_alive(osctx, child, &alive), SZELVO_SUCC);
  EXPECT_EQ(alive, 0u);
}

TEST_F(Proc, AliveProcessOfAnotherUser) {
  // An unprivileged process asks about init (root's): EPERM means alive.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it. Results travel
    // as exit codes because a failed expectation in the child would not reach the parent.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    if (kill(1, 0) == 0 || errno != EPERM) _exit(91);  // the premise itself
    szelvoctx *o = static_cast<szelvoctx *>(std::calloc(1, sizeof(szelvoctx)));
    zelvooserr e{};
    if (szelvo_cini(&e, o, nullptr) != SZELVO_SUCC) _exit(92);
    uint32_t alive = 7;
    const int rc = szelvo_alive(o, 1, &alive);
    _exit(rc == SZELVO_SUCC && alive == 1 ? 0 : 93);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 90) GTEST_SKIP() << "cannot drop to nobody";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Proc, AliveCannotTestGroupIds) {
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  szelvo_seam_set_kill(fake_kill);
  // To kill, 0 means the caller's own group, -1 every process it may signal, and -12345 group
  // 12345. The 7 must survive, as a failed call writes no answer.
  for (int32_t pid : {0, -1, -12345}) {
    uint32_t alive = 7;
    EXPECT_EQ(szelvo_alive(osctx, pid, &alive), SFAIL);
    EXPECT_EQ(alive, 7u);
  }
  EXPECT_EQ(kills, 0);  // no signal went to a process group
}

TEST_F(Proc, AliveOtherFailureIsTracedUnfiltered) {
  zt_client c;
  c.enable(ZELVO_CB_TRCLVL, false);
  uint32_t callflags = 1;
  szelvociniblk b = osdkit::block_for(c, &callflags, 0, 0);  // no OS flags at all
  ASSERT_EQ(szelvo_cini(&err, osctx, &b), SZELVO_SUCC);
  osctx->trcid_szelvoctx = 0x10;
  szelvo_seam_set_kill(fake_kill);
  kill_errno = EINVAL;
  uint32_t alive = 7;
  EXPECT_EQ(szelvo_alive(osctx, 4321, &alive), SFAIL);
  EXPECT_EQ(alive, 7u);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].text,
            "ZELVO:[10.0]{0}: SZELVO_ALIVE: target 4321 call failed ret -1 errno 22\n");
  EXPECT_EQ(c.lines[0].label, 9u);

  // EPERM and ESRCH through the seam answer.
  const struct {
    int e;
    uint32_t alive;
  } answers[] = {{EPERM, 1}, {ESRCH, 0}};
  for (const auto &k : answers) {
    kill_errno = k.e;
    alive = 7;
    EXPECT_EQ(szelvo_alive(osctx, 4321, &alive), SZELVO_SUCC);
    EXPECT_EQ(alive, k.alive);
  }
  // Still the one line from EINVAL: EPERM and ESRCH are answers, not failures, and are not traced.
  EXPECT_EQ(c.lines.size(), 1u);
}

TEST_F(Proc, AliveWithoutTracingStaysQuiet) {
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  szelvo_seam_set_kill(fake_kill);
  kill_errno = EINVAL;
  uint32_t alive = 7;
  EXPECT_EQ(szelvo_alive(osctx, 4321, &alive), SFAIL);  // and no trace site crashes
  EXPECT_EQ(alive, 7u);
}

}  // namespace
