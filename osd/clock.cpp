// The context clock: the client's time callback or the wall clock, held
// still instead of going backwards.
#include "osd/clock.h"

#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <cstring>

#include "osd/osctx.h"
#include "osd/oserr.h"
#include "osd/trace.h"
#include "osd/seams.h"

namespace {

// A reading that is not simply the next one: the first good reading after
// refused ones, or a refused reading (0 from the callback, or one below the
// last). Kept out of line so that the usual reading stays short.
[[gnu::noinline]] uint64_t settle(szelvoctx *osctx, szelvoth *th, uint64_t v, uint64_t origin,
                                  bool refused) {
  if (!refused && v >= th->last_szelvoth) {
    if (th->count_szelvoth > 0) {
      th->count_szelvoth = 0;
      th->thresh_szelvoth = 0;
      szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 10u,
                   "ZELVO:[%llx.%llu]{%s}: SZELVO_GETTIME: time callback corrected.\n");
    }
    th->last_szelvoth = v;
    return v - origin;
  }
  if (th->count_szelvoth == th->thresh_szelvoth) {
    szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 9u,
                 "ZELVO:[%llx.%llu]{%s}: SZELVO_GETTIME: illegal value (tcb=%d):%lld returned "
                 "from time callback (last %lld)\n",
                 static_cast<int>(th->tcb_szelvoth), static_cast<long long>(v),
                 static_cast<long long>(th->last_szelvoth));
    if (th->thresh_szelvoth == 0)
      th->thresh_szelvoth = SZELVOTH_THRESH0;
    else if (th->thresh_szelvoth <= UINT64_MAX / SZELVOTH_THRESH_MUL)
      th->thresh_szelvoth *= SZELVOTH_THRESH_MUL;
  }
  th->count_szelvoth++;
  return th->last_szelvoth - origin;
}

}  // namespace

uint64_t sszelvo_stepped_back(szelvoth *th, uint64_t now) {
  th->corr_szelvoth += th->lastcorr_szelvoth - now;
  return th->lastcorr_szelvoth;
}

uint64_t sszelvo_gettimeofday() { return sszelvo_wall_usecs(); }

uint64_t szelvo_getmicrosecs() { return sszelvo_wall_usecs(); }

int szelvo_gettimeofday(struct timeval *tv, struct timezone *tz) {
  if (tz != nullptr) {
    struct timeval ignored;
    if (gettimeofday(&ignored, tz) != 0) return -1;
  }
  if (tv == nullptr) return 0;
  return szelvo_seam_gettimeofday(tv);
}

long szelvo_get_clk_ticks() { return sysconf(_SC_CLK_TCK); }

clock_t szelvo_times(struct tms *out) { return times(out); }

void sszelvo_initticks(szelvoctx *, szelvoth *th) {
  struct timeval tv;
  std::memset(&tv, 0, sizeof(tv));
  szelvo_seam_gettimeofday(&tv);
  th->secs_szelvoth = static_cast<uint64_t>(tv.tv_sec);
  const uint64_t now = th->secs_szelvoth * 1000000u + static_cast<uint64_t>(tv.tv_usec);
  th->scratch_szelvoth = 0;
  th->corr_szelvoth = 0;
  th->base_szelvoth = th->secs_szelvoth * 1000000u;
  // A step back before the first reading is held like any later one.
  th->lastcorr_szelvoth = now;
}

int szelvo_timeinit(szelvoctx *osctx, szelvoth *th, zelvooserr *err) {
  std::memset(th, 0, sizeof(*th));
  if (osctx->time_szelvoctx.fn != nullptr) {
    th->sticks_szelvoth = osctx->time_szelvoctx.fn();
    th->tcb_szelvoth = 1;
  } else {
    sszelvo_initticks(osctx, th);
    th->sticks_szelvoth = sszelvo_getticks(osctx, th);
    th->tcb_szelvoth = 0;
  }
  th->last_szelvoth = th->sticks_szelvoth;
  th->count_szelvoth = 0;
  th->thresh_szelvoth = 0;
  if (th->tcb_szelvoth != 0 && th->sticks_szelvoth == 0) {
    // Later readings are measured from the first; 0 cannot be that origin.
    if (err != nullptr)
      szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, "time callback", "szelvotinit",
                    "Time callback returned 0 at initialisation.");
    return SFAIL;
  }
  return SZELVO_SUCC;
}

uint64_t sszelvo_gettime_other(szelvoctx *osctx, szelvoth *th, uint64_t v) {
  if (th->tcb_szelvoth == 0) return settle(osctx, th, v, 0, false);
  v = osctx->time_szelvoctx.fn != nullptr ? osctx->time_szelvoctx.fn() : 0;
  const bool refused = v == 0;
  // The usual reading: not below the last one, and no refusals to report.
  if (!refused && v >= th->last_szelvoth && th->count_szelvoth == 0) {
    th->last_szelvoth = v;
    return v - th->sticks_szelvoth;
  }
  return settle(osctx, th, v, th->sticks_szelvoth, refused);
}

void szelvo_dmpth(szelvoctx *, const szelvoth *th, szelvoctx *trc, const szelvotrcspec *spec) {
  szelvo_trace_dmp(
      trc, spec, 9u,
      "ZELVO:[%llx.%llu]{%s}: SZELVOTH %p start %llu last %llu count %llu thresh %llu "
      "tcb %d\n",
      static_cast<const void *>(th), static_cast<unsigned long long>(th->sticks_szelvoth),
      static_cast<unsigned long long>(th->last_szelvoth),
      static_cast<unsigned long long>(th->count_szelvoth),
      static_cast<unsigned long long>(th->thresh_szelvoth), static_cast<int>(th->tcb_szelvoth));
}
