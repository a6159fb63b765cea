// Completion of requests and the test for outstanding work.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

// 1 when the request (if given) is in progress or the context has work
// outstanding on any of its queues, else 0.
int zelvorqhpending(zelvoctx *ctx, zelvorqh *rqh);

// Completes a request: unlinks it when asked, stores status and sub-code and
// appends it to the completion list.
void zelvorqhcomplete(zelvoctx *ctx, zelvorqh *rqh, uint32_t status, uint32_t subcode,
                      uint32_t unlink);
