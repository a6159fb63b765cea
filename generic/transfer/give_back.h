// Giving a bound receive request back to its port, and handing one back
// as cancelled.
#pragma once

#include <cstdint>

struct zelvoctx;
struct zelvorqh;

// Puts rqh back on its port: an empty or DDP-waiting receive at the tail
// of the empty-receive queue (marked empty, its DDP buffer dropped), any
// other at the head (head true) or tail of the pending-receive queue, with
// the queue counts and the port statistics; then clears its REQUIRE_DDP
// and UNUSED_DDP marks with their port counts. nreqs_zelvot is unchanged.
// op and line name the caller in the trace line. True when it went to the
// empty-receive queue.
bool zelvo_give_back_rqh(zelvoctx *ctx, zelvorqh *rqh, bool head, const char *op, int line);

// Ends a held receive as cancelled without queueing it: status
// ZELVO_CANCELED, the two DDP marks cleared with their counts, one fewer
// request posted on its port (tag names the assertion when none is).
void zelvo_hand_back_rqh(zelvoctx *ctx, zelvorqh *rqh, const char *tag, const char *op, int line);

// Clears the REQUIRE_DDP and UNUSED_DDP marks of rqh with their port counts.
void zelvo_clear_ddp_marks(zelvorqh *rqh);
