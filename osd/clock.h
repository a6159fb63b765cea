// Clocks: the context's millisecond clock that never goes backwards, read
// through a time handle, and the plain wall-clock and tick services.
#pragma once

#include <sys/time.h>
#include <sys/times.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "osd/seams.h"
#include "zelvo.h"

struct szelvoctx;
struct szelvotrcspec;

// Time handle, kept in the library context.
struct szelvoth {
  uint64_t secs_szelvoth;      // wall-clock seconds at initialisation
  uint64_t scratch_szelvoth;   // 0 after initialisation
  uint64_t corr_szelvoth;      // microseconds added to every wall-clock reading
  uint64_t lastcorr_szelvoth;  // last corrected wall-clock reading, us
  uint64_t base_szelvoth;      // whole second of initialisation, us
  uint64_t sticks_szelvoth;    // first value of the source
  uint64_t last_szelvoth;      // last value the source checks handed out
  uint64_t count_szelvoth;     // successive refused readings
  uint64_t thresh_szelvoth;    // count at which the next refusal is traced
  uint32_t tcb_szelvoth;       // 1: the client's time callback is the source
  uint32_t pad_szelvoth;
};
static_assert(sizeof(szelvoth) == 80);
static_assert(offsetof(szelvoth, sticks_szelvoth) == 40);
static_assert(offsetof(szelvoth, tcb_szelvoth) == 72);

// First refusal of a run is traced, then every time the count reaches the
// threshold, which starts here and grows eightfold.
inline constexpr uint64_t SZELVOTH_THRESH0 = 16384;
inline constexpr uint64_t SZELVOTH_THRESH_MUL = 8;

// Initialises the handle from the OS context's time callback, or from the
// wall clock without one. Result 1; 2 with err filled (when given) if the
// callback's first reading is 0, which cannot serve as the clock's origin.
int szelvo_timeinit(szelvoctx *osctx, szelvoth *th, zelvooserr *err = nullptr);
// Wall-clock microseconds of the seam's reading.
inline uint64_t sszelvo_wall_usecs() {
  struct timeval tv;
  std::memset(&tv, 0, sizeof(tv));
  szelvo_seam_gettimeofday(&tv);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}
// The system time stepped back to now: the handle holds still and carries
// on from there. Returns the corrected reading.
uint64_t sszelvo_stepped_back(szelvoth *th, uint64_t now);

// The corrected wall clock, in milliseconds since the handle's base.
void sszelvo_initticks(szelvoctx *osctx, szelvoth *th);
inline uint64_t sszelvo_getticks(szelvoctx *, szelvoth *th) {
  uint64_t now = sszelvo_wall_usecs() + th->corr_szelvoth;
  if (now < th->lastcorr_szelvoth) [[unlikely]] now = sszelvo_stepped_back(th, now);
  th->lastcorr_szelvoth = now;
  return (now - th->base_szelvoth) / 1000u;
}

// A reading that is not simply the next one of the wall clock: any
// reading of the time callback, the first good reading after refused
// ones, or one below the last.
uint64_t sszelvo_gettime_other(szelvoctx *osctx, szelvoth *th, uint64_t v);
// Milliseconds since the clock's origin; never less than the last result.
// Inline: the wait loop and the transfer paths read it several times a
// round trip, nearly always the wall clock's next reading.
inline uint64_t szelvo_gettime(szelvoctx *osctx, szelvoth *th) {
  if (th->tcb_szelvoth != 0) [[unlikely]] return sszelvo_gettime_other(osctx, th, 0);
  const uint64_t v = sszelvo_getticks(osctx, th);
  if (v >= th->last_szelvoth && th->count_szelvoth == 0) [[likely]] {
    th->last_szelvoth = v;
    return v;
  }
  return sszelvo_gettime_other(osctx, th, v);
}

// Wall-clock microseconds (seconds * 1000000 + microseconds).
uint64_t sszelvo_gettimeofday();
uint64_t szelvo_getmicrosecs();
int szelvo_gettimeofday(struct timeval *tv, struct timezone *tz);
// Clock ticks per second.
long szelvo_get_clk_ticks();
// Process times; the result is the elapsed clock ticks.
clock_t szelvo_times(struct tms *out);

// One dump line of the handle, traced through trc's trace settings.
void szelvo_dmpth(szelvoctx *osctx, const szelvoth *th, szelvoctx *trc, const szelvotrcspec *spec);
