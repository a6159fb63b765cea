// Platform assertion failure: one report line, then abort.
#include <cstdio>
#include <cstdlib>

#include "zelvo_pal.h"

extern "C" void palAssertFail(const char *tag, const char *expr, const char *file, int line) {
  std::fprintf(stderr, "zelvopal: assertion failed [%s]: %s (%s:%d)\n", tag ? tag : "",
               expr ? expr : "", file ? file : "?", line);
  std::fflush(stderr);
  std::abort();
}
