// Platform signal layer: SIGALRM handlers, one-shot arming, removal.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "zelvo_pal.h"
#include "zelvo_test.h"

namespace {

// Drives the SIGALRM layer from registration through arming to removal, with real one-second
// alarms. A handler is registered with a pointer to one of these records, and the signal callback
// writes to it while the test polls it; the fields are atomic for that reason. Each test removes
// its handlers before it ends, since the handler table and the signal action belong to the whole
// process.
struct Fired {
  std::atomic<int> count{0};
  std::atomic<int> signo{0};
};

void record(void *platarg, void *arg) {
  auto *f = static_cast<Fired *>(arg);
  if (platarg != nullptr) f->signo = static_cast<siginfo_t *>(platarg)->si_signo;
  // Raised after signo is stored: a waiter that sees a nonzero count also sees the signal number.
  f->count++;
}

// Waits (bounded) until f has fired; sleeping is cut short by the signal.
bool wait_fired(const Fired &f, int max_ms) {
  // Each round counts as 10 ms even when a signal ends the sleep early, so 10000 means at most
  // 1000 rounds.
  for (int waited = 0; waited < max_ms && f.count == 0; waited += 10) {
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return f.count != 0;
}

bool alarm_action_is_default() {
  struct sigaction now {};
  // A null new action makes sigaction report the current one without changing it.
  sigaction(SIGALRM, nullptr, &now);
  // SA_SIGINFO is looked at first because it tells which of the two handler fields is in use.
  return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL;
}

TEST(Signals, ArmedHandlerFiresOnceWithSiginfo) {
  zelvooserr err{};
  // Two handlers share the signal, which shows that arming goes by id and not by signal.
  Fired fired, idle;
  const int id = hsigreghdlr(&err, SIGALRM, record, &fired, 0);
  ASSERT_GE(id, 0);
  const int other = hsigreghdlr(&err, SIGALRM, record, &idle, 0);
  ASSERT_GE(other, 0);
  ASSERT_NE(id, other);

  const hsigtime one{1, 0};
  ASSERT_EQ(hsigalck(&err, id, &one), 0);
  ASSERT_TRUE(wait_fired(fired, 10000)) << "alarm did not fire";
  EXPECT_EQ(fired.signo.load(), SIGALRM);
  EXPECT_EQ(idle.count.load(), 0);  // never armed

  // One shot: no second call without arming again.
  const int after_first = fired.count;
  // The idle record stays at zero, so this wait lasts its full 1500 ms, longer than the armed
  // second, and gives a wrong repeat time to show.
  wait_fired(idle, 1500);
  EXPECT_EQ(fired.count.load(), after_first);

  EXPECT_EQ(hsigunreghdlr(&err, SIGALRM, id), 0);
  EXPECT_EQ(hsigunreghdlr(&err, SIGALRM, other), 0);
  EXPECT_TRUE(alarm_action_is_default());
}

TEST(Signals, ForkedChildKeepsItsArmedAlarm) {
  zelvooserr err{};
  Fired fired;
  const int id = hsigreghdlr(&err, SIGALRM, record, &fired, 0);
  ASSERT_GE(id, 0);
  const hsigtime one{1, 0}, zero{0, 0};
  ASSERT_EQ(hsigalck(&err, id, &one), 0);
  // A child does not inherit its parent's pending timers, so the alarm can fire there only if the
  // layer arms it again after the fork.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit skips the exit handlers and buffered output copied from the parent; the exit status
  // carries the result.
  if (pid == 0) _exit(wait_fired(fired, 10000) ? 0 : 1);
  // An alarm still armed in the parent could also interrupt waitpid.
  ASSERT_EQ(hsigalck(&err, id, &zero), 0);  // the parent's own alarm is not needed
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's alarm did not fire";
  EXPECT_EQ(hsigunreghdlr(&err, SIGALRM, id), 0);
}

TEST(Signals, DisarmedWithZeroSeconds) {
  zelvooserr err{};
  Fired fired;
  const int id = hsigreghdlr(&err, SIGALRM, record, &fired, 0);
  ASSERT_GE(id, 0);
  const hsigtime one{1, 0}, zero{0, 0};
  ASSERT_EQ(hsigalck(&err, id, &one), 0);
  ASSERT_EQ(hsigalck(&err, id, &zero), 0);
  EXPECT_FALSE(wait_fired(fired, 1500));
  EXPECT_EQ(hsigunreghdlr(&err, SIGALRM, id), 0);
}

TEST(Signals, UnknownIdsAndSignalsAreRefused) {
  zelvooserr err{};
  Fired fired;
  const int id = hsigreghdlr(&err, SIGALRM, record, &fired, 0);
  ASSERT_GE(id, 0);
  ASSERT_EQ(hsigunreghdlr(&err, SIGALRM, id), 0);

  const hsigtime one{1, 0};
  // -1 and 16 lie just outside a table of sixteen, 1000 far outside, and id is in range but no
  // longer in use.
  for (int bad : {-1, 16, 1000, id}) {  // id: removed already
    // Emptied before each call, so a code found afterwards comes from that call.
    err = zelvooserr{};
    EXPECT_EQ(hsigunreghdlr(&err, SIGALRM, bad), -1) << bad;
    EXPECT_NE(err.code_zelvooserr, 0u);
    EXPECT_STREQ(err.loc_zelvooserr, "hsigunreg");
    err = zelvooserr{};
    EXPECT_EQ(hsigalck(&err, bad, &one), -1) << bad;
    EXPECT_NE(err.code_zelvooserr, 0u);
    EXPECT_STREQ(err.loc_zelvooserr, "hsigalck");
  }
  // A null record is tolerated on failure as well.
  EXPECT_EQ(hsigunreghdlr(nullptr, SIGALRM, -1), -1);

  // SIGUSR1 and SIGINT are real signals and 0 is none; the layer refuses all three with EINVAL.
  for (int sig : {SIGUSR1, SIGINT, 0}) {
    err = zelvooserr{};
    EXPECT_EQ(hsigreghdlr(&err, sig, record, &fired, 0), -1) << sig;
    EXPECT_NE(err.code_zelvooserr, 0u);
    EXPECT_EQ(err.oserrno_zelvooserr, static_cast<uint32_t>(EINVAL));
  }
  EXPECT_TRUE(alarm_action_is_default());
}

TEST(Signals, TableHoldsSixteenHandlers) {
  zelvooserr err{};
  Fired fired;
  std::vector<int> ids;
  for (int i = 0; i < 16; i++) {
    const int id = hsigreghdlr(&err, SIGALRM, record, &fired, 0);
    ASSERT_GE(id, 0);
    ids.push_back(id);
  }
  // The seventeenth registration finds no free slot.
  EXPECT_EQ(hsigreghdlr(&err, SIGALRM, record, &fired, 0), -1);
  EXPECT_NE(err.code_zelvooserr, 0u);
  // A freed slot is given out again.
  ASSERT_EQ(hsigunreghdlr(&err, SIGALRM, ids[3]), 0);
  ids[3] = hsigreghdlr(&err, SIGALRM, record, &fired, 0);
  EXPECT_GE(ids[3], 0);
  // The default action must be back once the last handler is gone.
  for (int id : ids) EXPECT_EQ(hsigunreghdlr(&err, SIGALRM, id), 0);
  EXPECT_TRUE(alarm_action_is_default());
}

}  // namespace
