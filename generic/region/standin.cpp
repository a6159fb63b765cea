// Stand-ins for the memory-region operations not built yet.
#include "core/standin.h"
#include "core/region_ops.h"
#include "core/request_rec.h"

// No receive holds DDP buffers until RPC buffers can be prepared, and no
// RPC is in progress.
void zelvo_get_ddp_buffers_for_rqh(zelvoctx *, zelvorqh *) {}
void zelvo_move_ddp_buffers_to_empty_rqh(zelvoctx *, zelvorqh *, zelvorqh *) {}

// No zero-copy work is outstanding.
void zelvo_check_zcpys(zelvoctx *) {}
