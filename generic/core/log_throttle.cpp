// Throttle of repeated log lines, derived from the running count.
#include "core/log_throttle.h"

// Climbs from the first threshold by factors of 4: for n = 200 it goes 12, 48, 192 and stops,
// since 768 exceeds n.
uint64_t zelvo_thr_reached(uint64_t n) {
  if (n < ZELVO_THR_THRESHOLD) return 0;
  uint64_t t = ZELVO_THR_THRESHOLD;
  // The next threshold, unless it would pass n or overflow.
  while ((t << ZELVO_THR_SHIFT) >> ZELVO_THR_SHIFT == t && (t << ZELVO_THR_SHIFT) <= n)
    t <<= ZELVO_THR_SHIFT;
  return t;
}

uint64_t zelvo_thr_next(uint64_t n) {
  const uint64_t t = zelvo_thr_reached(n);
  if (t == 0) return ZELVO_THR_THRESHOLD;
  const uint64_t next = t << ZELVO_THR_SHIFT;
  // Shifting back reveals lost high bits; UINT64_MAX then stands for no further threshold.
  return next >> ZELVO_THR_SHIFT == t ? next : UINT64_MAX;
}

uint32_t zelvo_thr_left(uint64_t n) {
  if (n < ZELVO_THR_FIRST) return ZELVO_THR_FIRST - static_cast<uint32_t>(n);
  const uint64_t t = zelvo_thr_reached(n);
  if (t == 0 || n - t >= ZELVO_THR_BURST) return 0;
  // The n-th event has already used its own line: 12 leaves one, 13 none.
  return ZELVO_THR_BURST - 1 - static_cast<uint32_t>(n - t);
}

bool zelvo_thr_counted(uint64_t n) {
  if (n == 0) return false;
  if (n <= ZELVO_THR_FIRST) return true;
  const uint64_t t = zelvo_thr_reached(n);
  return t != 0 && n - t < ZELVO_THR_BURST;
}

bool zelvo_thr_grant(uint64_t n, uint64_t now, uint64_t *deadline, uint64_t interval) {
  // A line granted by count also moves the deadline, so the interval runs from the last granted
  // line.
  if (!zelvo_thr_counted(n) && now < *deadline) return false;
  *deadline = now + interval;
  return true;
}
