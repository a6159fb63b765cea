// Calls into the wait that the floors below the engine make: the pass a
// send runs when its connection's queue backs up, the timed-wait alarm's
// callback that port creation arms, and the extended wait history that
// port creation and region mapping make and that sends and RDMA
// completions mark (its record is core/whist_rec.h). The engine defines
// them and the linker resolves them, so no floor below it includes the
// engine.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

// One internal pass of at most two polls, which lets acknowledgements in
// and frees credits before the send goes on; its outcome is not reported.
void zelvo_wait_backpressure(zelvoctx *ctx);

// Callback of the timed-wait alarm; arg is the context.
void zelvo_twait(void *platarg, void *arg);

// Makes the extended history when the context has none (port creation, the
// first region map): 1 made or present, 2 when the allocation failed (err
// keeps its text).
int zelvo_whistst_make(zelvooserr *err, zelvoctx *ctx, const char *tag, int line);
// Sets event bits (ZELVO_WHEV_*) in the current period, when the history
// exists; the floors below mark a fragment send held back, an RDMA
// completed or cancelled, a key query or response.
void zelvo_whistst_event(zelvoctx *ctx, uint32_t events);
