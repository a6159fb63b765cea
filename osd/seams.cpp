// The OS layer's seam table: one function pointer per seam, starting out as
// the real call. Atomics keep a replacement made on one thread visible to
// another.
#include "osd/seams.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

namespace {

int real_gettimeofday(struct timeval *tv) { return gettimeofday(tv, nullptr); }
unsigned real_sleep(unsigned secs) { return sleep(secs); }
int real_kill(pid_t pid, int sig) { return kill(pid, sig); }

std::atomic<szelvo_seam_sleep_fn> g_sleep{real_sleep};
std::atomic<szelvo_seam_kill_fn> g_kill{real_kill};

}  // namespace

std::atomic<szelvo_seam_gettimeofday_fn> szelvo_seam_gettimeofday_ptr{real_gettimeofday};
void szelvo_seam_set_gettimeofday(szelvo_seam_gettimeofday_fn fn) {
  szelvo_seam_gettimeofday_ptr.store(fn != nullptr ? fn : real_gettimeofday);
}

unsigned szelvo_seam_sleep(unsigned secs) { return g_sleep.load()(secs); }
void szelvo_seam_set_sleep(szelvo_seam_sleep_fn fn) {
  g_sleep.store(fn != nullptr ? fn : real_sleep);
}

int szelvo_seam_kill(pid_t pid, int sig) { return g_kill.load()(pid, sig); }
void szelvo_seam_set_kill(szelvo_seam_kill_fn fn) { g_kill.store(fn != nullptr ? fn : real_kill); }

void szelvo_seam_reset_all() {
  szelvo_seam_set_gettimeofday(nullptr);
  szelvo_seam_set_sleep(nullptr);
  szelvo_seam_set_kill(nullptr);
}
