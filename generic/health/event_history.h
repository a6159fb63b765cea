// The monitor's event history ring: names of the event kinds and the trace
// of its rows (recording: health/entry.h and core/monitor_hooks.h).
#pragma once

#include <cstdint>

#include "core/monitor_rec.h"

struct zelvoctx;

// Name of an event kind; "(?]" for an unknown one.
const char *zelvoantop2str(uint16_t op);
// Suffix of a row line (256 bytes): role, map type, map-changed mark, the
// context's maps and the row's wall time.
void zelvoanthst_dosfx(zelvoctx *ctx, char *out, uint64_t wall);
// Traces one row under its marker ("-->" entry, three blanks exit).
void zelvoanthst_dorow(zelvoctx *ctx, const zelvoanthstrow *row, const char *marker,
                       const char *sfx, uint32_t level);
