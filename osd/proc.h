// Process services: process id, the context's own random numbers and the
// liveness test of a process on this node.
#pragma once

#include <cstdint>

struct szelvoctx;

int32_t szelvo_getpid();
// 1 .. 2^31 - 1 from the context's own 48-bit generator; never 0.
uint32_t szelvo_rand(szelvoctx *osctx);
// 1 with *alive set (1 alive, 0 gone) when the test answered; 2 when it
// could not test (alive unchanged).
int szelvo_alive(szelvoctx *osctx, int32_t pid, uint32_t *alive);
