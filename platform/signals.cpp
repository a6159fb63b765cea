// Platform signal layer: SIGALRM handlers with one-shot alarms.
//
// A small table holds the registered handlers. Each one may be armed with its
// own due time; one interval timer (ITIMER_REAL) is kept set to the earliest
// due time. When SIGALRM arrives, every armed entry whose time has come is
// disarmed and called as handler(siginfo, arg), and the timer is set again
// for whatever is still armed. The table is only changed with SIGALRM
// blocked, so the handler never sees an entry half written; the handler uses
// only async-signal-safe calls. A forked child inherits the table but not the
// timer, so the timer is set again in the child.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "zelvo_pal.h"

namespace {

constexpr int kMaxHandlers = 16;
constexpr int64_t kNsPerSec = 1000000000;

struct SigEntry {
  volatile sig_atomic_t used;
  volatile sig_atomic_t armed;
  hsighdlr handler;
  void *arg;
  int64_t due_ns;  // CLOCK_MONOTONIC
};

std::array<SigEntry, kMaxHandlers> g_entries{};
int g_in_use = 0;
bool g_installed = false;
bool g_atfork = false;
struct sigaction g_previous {};

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * kNsPerSec + ts.tv_nsec;
}

// Sets the interval timer for the earliest armed entry, or stops it.
int program_timer(int64_t now) {
  int64_t next = -1;
  for (const SigEntry &e : g_entries) {
    if (e.used && e.armed && (next < 0 || e.due_ns < next)) next = e.due_ns;
  }
  itimerval it{};
  if (next >= 0) {
    int64_t wait = next - now;
    if (wait < 1000) wait = 1000;  // already due: fire as soon as possible
    it.it_value.tv_sec = static_cast<time_t>(wait / kNsPerSec);
    it.it_value.tv_usec = static_cast<suseconds_t>((wait % kNsPerSec + 999) / 1000);
    if (it.it_value.tv_usec >= 1000000) {
      it.it_value.tv_sec += 1;
      it.it_value.tv_usec -= 1000000;
    }
  }
  return setitimer(ITIMER_REAL, &it, nullptr);
}

void on_alarm(int, siginfo_t *info, void *) {
  const int saved_errno = errno;
  const int64_t now = now_ns();
  for (SigEntry &e : g_entries) {
    if (!e.used || !e.armed || e.due_ns > now) continue;
    e.armed = 0;  // one shot; the handler may arm it again
    e.handler(info, e.arg);
  }
  program_timer(now_ns());
  errno = saved_errno;
}

// Blocks SIGALRM in the calling thread for the life of the guard.
class AlarmBlock {
 public:
  AlarmBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~AlarmBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  AlarmBlock(const AlarmBlock &) = delete;
  AlarmBlock &operator=(const AlarmBlock &) = delete;

 private:
  sigset_t old_{};
};

void rearm_in_child() { program_timer(now_ns()); }

bool valid_id(int id) { return id >= 0 && id < kMaxHandlers && g_entries[id].used; }

}  // namespace

extern "C" {

// flags is reserved (the library passes 0).
int hsigreghdlr(zelvooserr *err, int sig, hsighdlr handler, void *arg, int flags) {
  (void)flags;
  if (sig != SIGALRM) {
    oserrFillErr(err, ZELVO_PAL_OSERR_OS, EINVAL, "unsupported signal", "hsigreg");
    return -1;
  }
  if (handler == nullptr) {
    oserrFillErr(err, ZELVO_PAL_OSERR_OS, EINVAL, "null handler", "hsigreg");
    return -1;
  }
  AlarmBlock block;
  int id = -1;
  for (int i = 0; i < kMaxHandlers; i++) {
    if (!g_entries[i].used) {
      id = i;
      break;
    }
  }
  if (id < 0) {
    oserrFillErr(err, ZELVO_PAL_OSERR_OS, ENOSPC, "too many handlers", "hsigreg");
    return -1;
  }
  if (!g_installed) {
    struct sigaction sa {};
    sa.sa_sigaction = on_alarm;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, &g_previous) != 0) {
      oserrFillErr(err, ZELVO_PAL_OSERR_OS, static_cast<uint32_t>(errno), "sigaction",
                   "hsigreg");
      return -1;
    }
    g_installed = true;
  }
  if (!g_atfork) g_atfork = pthread_atfork(nullptr, nullptr, rearm_in_child) == 0;
  SigEntry &e = g_entries[id];
  e.handler = handler;
  e.arg = arg;
  e.armed = 0;
  e.due_ns = 0;
  e.used = 1;
  g_in_use++;
  return id;
}

int hsigunreghdlr(zelvooserr *err, int sig, int id) {
  if (sig != SIGALRM) {
    oserrFillErr(err, ZELVO_PAL_OSERR_OS, EINVAL, "unsupported signal", "hsigunreg");
    return -1;
  }
  AlarmBlock block;
  if (!valid_id(id)) {
    oserrFillErr(err, ZELVO_PAL_OSERR_OS, EINVAL, "unknown handler id", "hsigunreg");
    return -1;
  }
  SigEntry &e = g_entries[id];
  e.used = 0;
  e.armed = 0;
  e.handler = nullptr;
  e.arg = nullptr;
  g_in_use--;
  program_timer(now_ns());
  if (g_in_use == 0 && g_installed) {
    // Ignoring first discards a SIGALRM still pending while it is blocked,
    // so going back to the earlier action cannot end the process.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGALRM, &ign, nullptr);
    sigaction(SIGALRM, &g_previous, nullptr);
    g_installed = false;
  }
  return 0;
}

// Arms entry id once, when->secs seconds from now; 0 seconds disarms it.
int hsigalck(zelvooserr *err, int id, const hsigtime *when) {
  if (when == nullptr) {
    oserrFillErr(err, ZELVO_PAL_OSERR_OS, EINVAL, "null time", "hsigalck");
    return -1;
  }
  AlarmBlock block;
  if (!valid_id(id)) {
    oserrFillErr(err, ZELVO_PAL_OSERR_OS, EINVAL, "unknown handler id", "hsigalck");
    return -1;
  }
  SigEntry &e = g_entries[id];
  const int64_t now = now_ns();
  if (when->secs == 0) {
    e.armed = 0;
  } else {
    e.due_ns = now + int64_t{when->secs} * kNsPerSec;
    e.armed = 1;
  }
  if (program_timer(now) != 0) {
    e.armed = 0;
    oserrFillErr(err, ZELVO_PAL_OSERR_OS, static_cast<uint32_t>(errno), "setitimer", "hsigalck");
    return -1;
  }
  return 0;
}

}  // extern "C"
