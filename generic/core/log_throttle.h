// Throttle of repeated log lines over a running count of events: the
// first three events get a line, then two each time the count reaches the
// next power-of-four multiple of 12 (12 and 13, 48 and 49, 192 and 193,
// ...), and an event that finds the deadline passed gets one anyway. The
// thresholds follow from the count alone, so a user keeps nothing but the
// count and the deadline; every line can say how many events came before.
#pragma once

#include <cstdint>

inline constexpr uint32_t ZELVO_THR_FIRST = 3;        // lines granted to the first events
inline constexpr uint32_t ZELVO_THR_BURST = 2;        // lines granted at each threshold
inline constexpr uint64_t ZELVO_THR_THRESHOLD = 12;   // the first threshold
inline constexpr uint8_t ZELVO_THR_SHIFT = 2;         // each threshold is the last one x 4
inline constexpr uint64_t ZELVO_THR_INTERVAL = 3600000;  // at least one line an hour, ms

// The threshold that the n-th event (n counted from 1) has reached last,
// or 0 while n is below the first one.
uint64_t zelvo_thr_reached(uint64_t n);
// The first threshold above n.
uint64_t zelvo_thr_next(uint64_t n);
// Lines the count still grants after the n-th event.
uint32_t zelvo_thr_left(uint64_t n);
// Whether the n-th event gets a line by its count.
bool zelvo_thr_counted(uint64_t n);
// Whether the n-th event, at time now, gets a line: by its count, or
// because now has reached *deadline. A granted line moves *deadline to
// now + interval.
bool zelvo_thr_grant(uint64_t n, uint64_t now, uint64_t *deadline,
                     uint64_t interval = ZELVO_THR_INTERVAL);
