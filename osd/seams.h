// Test seams of the OS layer: the wall clock, sleeping and sending a signal
// go through these function pointers, which start out as the real calls. A
// test installs a replacement with the matching setter (nullptr goes back to
// the real call) through the internal archive. The table is the library's
// own: compiled with hidden visibility and kept out of the version script, so
// libzelvo.so neither exports nor imports it. Seams are process-wide and not
// meant to be changed while another thread uses them.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <atomic>

using szelvo_seam_gettimeofday_fn = int (*)(struct timeval *tv);
using szelvo_seam_sleep_fn = unsigned (*)(unsigned secs);
using szelvo_seam_kill_fn = int (*)(pid_t pid, int sig);

// Wall clock: gettimeofday(tv, nullptr) unless replaced. Every clock
// reading goes through it, so the pointer is read inline.
extern std::atomic<szelvo_seam_gettimeofday_fn> szelvo_seam_gettimeofday_ptr;
inline int szelvo_seam_gettimeofday(struct timeval *tv) {
  return szelvo_seam_gettimeofday_ptr.load()(tv);
}
void szelvo_seam_set_gettimeofday(szelvo_seam_gettimeofday_fn fn);

// Sleep: sleep(secs) unless replaced.
unsigned szelvo_seam_sleep(unsigned secs);
void szelvo_seam_set_sleep(szelvo_seam_sleep_fn fn);

// Signals to processes (liveness tests send signal 0): kill() unless
// replaced.
int szelvo_seam_kill(pid_t pid, int sig);
void szelvo_seam_set_kill(szelvo_seam_kill_fn fn);

// Restores every seam of the table to the real call.
void szelvo_seam_reset_all();
