// Bounded formatting into a fixed buffer.
#include "osd/textcut.h"

#include <cstdio>

// Does the formatting for szelvo_cut too; vsnprintf cuts and terminates, and the error path writes
// buf[0], so len must not be 0.
void szelvo_vcut(char *buf, size_t len, const char *fmt, va_list ap) {
  if (std::vsnprintf(buf, len, fmt, ap) < 0) buf[0] = '\0';
}

void szelvo_cut(char *buf, size_t len, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  szelvo_vcut(buf, len, fmt, ap);
  va_end(ap);
}
