// The steps of context creation that stand on their own: the monitor and
// map step, the context's own port with its checks, the post set-up, the
// RPC diagnostics defaults and the unwinding of a failed creation.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;
struct szelvocptext;

// Monitor role and maps (role word and the client's network status map
// buffer of the init arguments). 1, or 2 with err filled.
int zelvocini_step_monitor(zelvooserr *err, zelvoctx *ctx, uint32_t role, void *netmap);

// The context's own aggregated port (createport options opts), its socket
// buffers, the socket self-test, the monitor's mark of the own port id
// (master) and the endpoint id. 1, or 2 with err filled.
int zelvocini_step_port(zelvooserr *err, zelvoctx *ctx, szelvocptext *tmpl, uint32_t opts,
                        bool bigsnd, bool master);

// What the two steps above made, freed or closed by a failing creation.
void zelvocini_unwind_monitor(zelvoctx *ctx);
void zelvocini_unwind_port(zelvooserr *err, zelvoctx *ctx);

// Post port, admin template of a post and the client id. 1, or 2.
int zelvo_postsetup(zelvooserr *err, zelvoctx *ctx, bool cid_wanted, szelvocptext *tmpl);

// RPC diagnostics defaults, then the debug parameters' first load.
void zelvorpc_ctxinit(zelvoctx *ctx);

// Frees what creation made, resets the OS context and restores the
// call-state word; always 2. The error record keeps the failing step's
// report.
int zelvocini_unwind(zelvoctx *ctx, uint32_t saved_callflags);
