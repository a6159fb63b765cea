// Keep-alive: the connecting side pings the accept handle of each of its
// connections, and each ping refreshes the handle's activity time.
#pragma once

#include <cstdint>

struct zelvoctx;
struct zelvocnh;

// Sends one ping (kind 32) to the acceptor of cnh, outside any window.
void zelvo_cnh_ping(zelvoctx *ctx, zelvocnh *cnh);

// The keep-alive switch. Context creation clears it and the library never
// sets it; this is the seam through which it can be turned on.
void zelvo_keep_alive_switch(zelvoctx *ctx, bool on);
bool zelvo_keep_alive_on(const zelvoctx *ctx);
