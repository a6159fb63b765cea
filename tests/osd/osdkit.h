// Helpers shared by the OS-layer tests: an init block wired to a test
// client, a settable wall clock and a capture of buffered trace lines.
#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "osd/osctx.h"
#include "osd/seams.h"
#include "zelvo_test.h"

namespace osdkit {

// Wall clock of the seam, in microseconds.
inline uint64_t g_wall_us = 0;
inline int fake_wall(struct timeval *tv) {
  tv->tv_sec = static_cast<time_t>(g_wall_us / 1000000u);
  tv->tv_usec = static_cast<suseconds_t>(g_wall_us % 1000000u);
  return 0;
}
inline void use_fake_wall(uint64_t us) {
  g_wall_us = us;
  szelvo_seam_set_gettimeofday(fake_wall);
}

// Lines stored through the buffered pair: label and text.
struct buffered_line {
  uint32_t label;
  std::string text;
};
inline std::vector<buffered_line> g_buffered;
__attribute__((format(printf, 3, 4))) inline void buffered_cb(uint32_t label, void *,
                                                                   const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_buffered.push_back({label, buf});
}

// An init block whose trace pairs are the client's labelled and printf-like
// callbacks, with the given call-state word and OS trace settings.
inline szelvociniblk block_for(zt_client &c, uint32_t *inlib, uint32_t flags, uint32_t level) {
  szelvociniblk b{};
  b.inlib_szelvociniblk = inlib;
  b.printf_szelvociniblk = {c.cb.trace_zelvoclientcb, &c};
  b.labelled_szelvociniblk = {c.cb.trclbl_zelvoclientcb, &c};
  b.buffered_szelvociniblk = {buffered_cb, nullptr};
  b.trcflags_szelvociniblk = flags;
  b.trclevel_szelvociniblk = level;
  return b;
}

}  // namespace osdkit
