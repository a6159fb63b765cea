// Calls into the wait that the floors below the engine make: the pass a
// send runs when its connection's queue backs up, and the timed-wait
// alarm's callback that port creation arms. The engine defines them and
// the linker resolves them, so no floor below it includes the engine.
#pragma once

struct zelvoctx;

// One internal pass of at most two polls, which lets acknowledgements in
// and frees credits before the send goes on; its outcome is not reported.
void zelvo_wait_backpressure(zelvoctx *ctx);

// Callback of the timed-wait alarm; arg is the context.
void zelvo_twait(void *platarg, void *arg);
