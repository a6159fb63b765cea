// Test seams: each one is a function pointer that starts out as the real
// call. Atomics keep a replacement made on one thread visible to another.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/seams.h"

namespace {

int real_gettimeofday(struct timeval *tv) { return gettimeofday(tv, nullptr); }
unsigned real_sleep(unsigned secs) { return sleep(secs); }
int real_kill(pid_t pid, int sig) { return kill(pid, sig); }

std::atomic<palSeamGettimeofdayFn> g_gettimeofday{real_gettimeofday};
std::atomic<palSeamSleepFn> g_sleep{real_sleep};
std::atomic<palSeamKillFn> g_kill{real_kill};
std::atomic<int> g_socket_fail_count{0};
std::atomic<int> g_socket_fail_errno{0};

}  // namespace

extern "C" {

int palSeamGettimeofday(struct timeval *tv) { return g_gettimeofday.load()(tv); }
void palSeamSetGettimeofday(palSeamGettimeofdayFn fn) {
  g_gettimeofday.store(fn != nullptr ? fn : real_gettimeofday);
}

unsigned palSeamSleep(unsigned secs) { return g_sleep.load()(secs); }
void palSeamSetSleep(palSeamSleepFn fn) { g_sleep.store(fn != nullptr ? fn : real_sleep); }

int palSeamKill(pid_t pid, int sig) { return g_kill.load()(pid, sig); }
void palSeamSetKill(palSeamKillFn fn) { g_kill.store(fn != nullptr ? fn : real_kill); }

void palSeamFailSocket(int count, int err) {
  g_socket_fail_errno.store(err);
  g_socket_fail_count.store(count > 0 ? count : 0);
}

int palSeamSocketFailuresLeft(void) { return g_socket_fail_count.load(); }

int palSeamTakeSocketFailure(void) {
  int left = g_socket_fail_count.load();
  while (left > 0) {
    if (g_socket_fail_count.compare_exchange_weak(left, left - 1)) {
      const int err = g_socket_fail_errno.load();
      return err != 0 ? err : EMFILE;
    }
  }
  return 0;
}

void palSeamResetAll(void) {
  palSeamSetGettimeofday(nullptr);
  palSeamSetSleep(nullptr);
  palSeamSetKill(nullptr);
  palSeamFailSocket(0, 0);
}

}  // extern "C"
