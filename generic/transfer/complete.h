// Completion of requests and the test for outstanding work.
#pragma once

#include "zelvo.h"

struct zelvoctx;

// 1 when the request (if given) is in progress or the context has work
// outstanding on any of its queues, else 0.
int zelvorqhpending(zelvoctx *ctx, zelvorqh *rqh);
