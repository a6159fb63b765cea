// Stand-ins for the memory-region operations not built yet.
#include "core/standin.h"
#include "core/region_ops.h"
#include "core/request_rec.h"

// No key query is answered yet; a pull cannot be issued.
void zelvodordmaqry(zelvoctx *, zelvorgn *, const szelvoptid *, zelvorbd *) {}
int zelvo_rdma_pull(zelvoctx *, zelvorqh *) { return ZELVO_FAIL; }
void zelvo_cancelrdma(zelvoctx *, zelvorqh *) {}

// No receive holds DDP buffers until RPC buffers can be prepared, and no
// RPC is in progress.
void zelvo_get_ddp_buffers_for_rqh(zelvoctx *, zelvorqh *) {}
void zelvo_move_ddp_buffers_to_empty_rqh(zelvoctx *, zelvorqh *, zelvorqh *) {}
uint64_t zelvorpc_pulled_bytes(const zelvorpc *) { return 0; }

// No zero-copy work is outstanding.
void zelvo_check_zcpys(zelvoctx *) {}
