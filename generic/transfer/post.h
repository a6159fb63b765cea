// Posts: small wake-ups for another process, sent to its post socket and
// drained from ours by the wait round.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

// Sends a post to the context a2 names (its zelvocid): 1 sent or dropped
// for lack of socket space, 2 with err filled.
int zelvoipost(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t word);
// Drains the post socket: 1, or 2 with err filled on a receive failure or
// a wrong message kind.
int zelvorpost(zelvooserr *err, zelvoctx *ctx);
