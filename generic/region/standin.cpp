// Stand-ins for the memory-region operations not built yet.
#include "core/standin.h"
#include "core/region_ops.h"
#include "core/request_rec.h"

// No key query is answered yet.
void zelvodordmaqry(zelvoctx *, zelvorgn *, const szelvoptid *, zelvorbd *) {}

// No receive holds DDP buffers until RPC buffers can be prepared, and no
// RPC is in progress.
void zelvo_get_ddp_buffers_for_rqh(zelvoctx *, zelvorqh *) {}
void zelvo_move_ddp_buffers_to_empty_rqh(zelvoctx *, zelvorqh *, zelvorqh *) {}

// No zero-copy work is outstanding.
void zelvo_check_zcpys(zelvoctx *) {}

// No key query is sent yet.
#include "region/rdma_query.h"
void zelvosndrdmaqry(zelvoctx *, zelvorqh *, uint32_t) {}
void zelvomcpy_convertz2b(zelvoctx *, zelvorqh *) {}
