// Stand-ins for the memory-region operations not built yet.
#include "core/standin.h"
#include "region/region_ops.h"
#include "core/request.h"

// Region updates are not landed yet, and no memory-copy connect or key
// query is answered; a pull cannot be issued.
zelvorqh *zelvo_process_rdma_rcv(zelvoctx *, zelvorgn *, szelvot *, const zelvomhdr *,
                                 const zelvofhdr *, const szelvoptid *, zelvomupdh **, zelvorbd *) {
  return nullptr;
}
void zelvo_process_rdma_connect(zelvoctx *, zelvorgn *, const struct iovec *, const szelvoptid *,
                                szelvot *) {}
void zelvodordmaqry(zelvoctx *, zelvorgn *, const szelvoptid *, zelvorbd *) {}
int zelvo_rdma_pull(zelvoctx *, zelvorqh *) { return ZELVO_FAIL; }
void zelvo_cancelrdma(zelvoctx *, zelvorqh *) {}
// No update handle is ever on a region's acknowledgement list yet.
zelvomupdh *zelvo_mupdh_of_ackq(szelvoq *) { return nullptr; }
void zelvo_mupdh_send_ack(zelvoctx *, zelvomupdh *) {}

int zelvoimcpy(zelvooserr *err, zelvoctx *, const void *, uint64_t, zelvobid *, uint32_t, void *,
               void *, uint32_t) {
  return zelvo_standin_fail(err, "zelvoimcpy");
}

int zelvoirpc_mcpy(zelvoctx *, void *, zelvorqh *rqh, void *, void *, void *, void *, uint32_t) {
  return zelvo_standin_fail(rqh ? &rqh->err_zelvorqh : nullptr, "zelvoirpc_mcpy");
}

int zelvoigetimd(zelvorqh *, void *, uint64_t) { return 2; }

bool zelvo_mupdh_rearms(const zelvomupdh *) { return false; }
void zelvo_mupdh_append(zelvomupdh *, zelvorqh *) {}

// No receive holds DDP buffers until RPC buffers can be prepared, and no
// RPC is in progress.
void zelvo_get_ddp_buffers_for_rqh(zelvoctx *, zelvorqh *) {}
void zelvo_move_ddp_buffers_to_empty_rqh(zelvoctx *, zelvorqh *, zelvorqh *) {}
void zelvorpccomplete(zelvoctx *, zelvorpc *, uint32_t) {}
uint64_t zelvorpc_pulled_bytes(const zelvorpc *) { return 0; }
zelvoswin *zelvo_mupdh_window(zelvomupdh *) { return nullptr; }

// Nothing lands on region ports yet and no zero-copy or memory-copy work
// is outstanding.
void zelvo_check_zcpys(zelvoctx *) {}
void zelvosrgn(zelvoctx *) {}
