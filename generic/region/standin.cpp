// Stand-ins for the memory-region operations not built yet.
#include "core/standin.h"
#include "core/region_ops.h"
#include "core/request_rec.h"

// No memory-copy connect or key query is answered yet; a pull cannot be
// issued.
void zelvo_process_rdma_connect(zelvoctx *, zelvorgn *, const struct iovec *, const szelvoptid *,
                                szelvot *) {}
void zelvodordmaqry(zelvoctx *, zelvorgn *, const szelvoptid *, zelvorbd *) {}
int zelvo_rdma_pull(zelvoctx *, zelvorqh *) { return ZELVO_FAIL; }
void zelvo_cancelrdma(zelvoctx *, zelvorqh *) {}
// No update handle is ever on a region's acknowledgement list yet.
zelvomupdh *zelvo_mupdh_of_ackq(szelvoq *) { return nullptr; }
void zelvo_mupdh_send_ack(zelvoctx *, zelvomupdh *) {}

int zelvoirpc_mcpy(zelvoctx *, void *, zelvorqh *rqh, void *, void *, void *, void *, uint32_t) {
  return zelvo_standin_fail(rqh ? &rqh->err_zelvorqh : nullptr, "zelvoirpc_mcpy");
}


bool zelvo_mupdh_rearms(const zelvomupdh *) { return false; }
void zelvo_mupdh_append(zelvomupdh *, zelvorqh *) {}

// No receive holds DDP buffers until RPC buffers can be prepared, and no
// RPC is in progress.
void zelvo_get_ddp_buffers_for_rqh(zelvoctx *, zelvorqh *) {}
void zelvo_move_ddp_buffers_to_empty_rqh(zelvoctx *, zelvorqh *, zelvorqh *) {}
void zelvorpccomplete(zelvoctx *, zelvorpc *, uint32_t) {}
uint64_t zelvorpc_pulled_bytes(const zelvorpc *) { return 0; }
zelvoswin *zelvo_mupdh_window(zelvomupdh *) { return nullptr; }

// No memory-update handle exists yet: an update to an RPC region finds
// none, so the handle services below are never reached.
zelvomupdh *zelvo_mupdh_by_aconno(zelvoctx *, uint32_t) { return nullptr; }
bool zelvo_mupdh_matches(const zelvomupdh *, const zelvomhdr *) { return false; }
void zelvo_mupdh_count_update(zelvomupdh *) {}
zelvostalebd *zelvo_mupdh_stale(zelvomupdh *) { return nullptr; }
uint32_t zelvo_mupdh_aconno(const zelvomupdh *) { return 0; }
bool zelvo_mupdh_queue_ack(zelvorgn *, zelvomupdh *) { return false; }
void zelvoclosemupdh(zelvoctx *, zelvomupdh *, const char *) {}

// Nothing lands on region ports yet and no zero-copy or memory-copy work
// is outstanding.
void zelvo_check_zcpys(zelvoctx *) {}
void zelvosrgn(zelvoctx *) {}
