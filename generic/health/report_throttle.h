// Lines of monitor messages that any sender can set off in a stream pass
// the shared log throttle (core/log_throttle.h) over their own count, so a
// flood of datagrams cannot flood the trace; every message still counts.
#pragma once

#include <cstdint>

struct zelvoctx;
struct zelvoantthr;

// Counts one more message of the kind and says whether its line is
// printed. A line after messages that were not traced is preceded by
// "<tag>: <n> <what> not traced".
bool zelvo_ant_line_due(zelvoctx *ctx, zelvoantthr &t, const char *tag, const char *what);
