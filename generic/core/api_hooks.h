// Calls into the api floor that the floors below it make: the module check
// of netcfg's exported default-map extension, which must tell a context of
// this library from any other before it reads one, and the periodic reread
// of the diagnostics parameters that region's idle timer runs. The api
// floor defines them and the linker resolves them, so no floor below it
// includes the api.
#pragma once

#include <cstdint>

struct zelvoctx;

// The module check value every context made by this library carries.
void *zelvo_modchk();

// The diagnostics-parameter loader (defined with the parameters): initial 1
// at creation; initial 0 is the periodic mode, which rereads only with
// ZELVO_DBGST_RELOAD set and at least 300000 ms after the last load. now_ms
// is the context clock's time.
void zelvodbg_load_paramsi_at(zelvoctx *ctx, uint32_t initial, uint64_t now_ms);
