// RDMA completions found by a receive go to the generic layer's completion
// pair; one without a token names no transfer and goes no further.
#include "osd/rdma.h"
#include "osd/trace.h"

void szelvo_rdma_done(szelvoctx *osctx, szelvot *port, uint64_t token, uint32_t status, int32_t,
                      uint32_t) {
  if (token == 0) {
    szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 9u,
                 "ZELVO:[%llx.%llu]{%s}: szelvo RDMA INVALID COMPLETION cookie %llx status %d\n",
                 0ULL, static_cast<int>(status));
    return;
  }
  const szelvocb<szelvo_rdmadone_fn> &done = osctx->rdmadone_szelvoctx;
  if (done.fn != nullptr) done.fn(done.hdl, port, token, status, 0);
}
