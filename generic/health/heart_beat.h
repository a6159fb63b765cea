// Heart beats of the master: the round that sends them, and the check that
// moves entries whose beats stayed unanswered to the no-path queue.
#pragma once

#include <cstdint>

#include "core/monitor_rec.h"

struct zelvoctx;

// Heart beats of one round: to every entry on the monitor queue (me null),
// or at once to one new entry.
void zelvo_send_heart_beat(zelvoctx *ctx, zelvome *me);
// The response expiry: entries that lost their paths go to the no-path
// queue; *next is set to the earliest pending expiry (all ones when none).
void zelvo_check_for_heart_beat_response_expire(zelvoctx *ctx, uint64_t *next);
// Traces the paths of an entry that lost them all.
void zelvo_report_no_path(zelvoctx *ctx, zelvome *me);
