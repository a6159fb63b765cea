// Stand-ins for the memory-copy handle and RPC services not built yet. No
// handle, memory-update handle or RPC record exists, so the services that
// act on them have nothing to do; a connect fails cleanly.
#include "core/standin.h"
#include "core/region_ops.h"
#include "core/admin_kinds.h"

zelvomcph *zelvo_mcpy_connect(zelvooserr *err, zelvoctx *, zelvobid *, uint32_t) {
  zelvo_standin_fail(err, "zelvo_mcpy_connect");
  return nullptr;
}

void zelvo_do_rdma_accept(zelvooserr *, zelvoctx *, const szelvoptid *) {}

void zelvo_do_rdma_con(zelvoctx *, zelvorgn *, void *, uint32_t, uint32_t, const void *,
                       const void *) {}

void zelvo_close_mcph(zelvoctx *, zelvomcph *) {}

void zelvo_check_no_path_mcph(zelvoctx *, zelvomcph *) {}

void zelvocnhcnclrpc(zelvoctx *, zelvocnh *, uint32_t, uint32_t, zelvooserr *) {}

void zelvorpc_handle_dis(zelvoctx *, zelvocnh *, uint64_t) {}

uint32_t zelvorpc_check_timeout_real(zelvoctx *, zelvorpc *) { return 0; }

bool zelvorpc_cnh_first(zelvoctx *, zelvocnh *, zelvorpcwatch *) { return false; }

void zelvorpc_cnh_init_dests(zelvoctx *, zelvocnh *, const zelvoid *) {}

void zelvorpc_cnh_ipt_setup_dest(zelvoctx *, zelvocnh *, uint32_t, const zelvoaggpid *,
                                 uint32_t) {}

void zelvorpc_cnh_ipt_pingi(zelvoctx *, zelvocnh *, uint32_t, uint32_t, uint64_t) {}

void zelvorpc_flush_stats(zelvoctx *, uint32_t) {}

void zelvo_dmproute(zelvoctx *, const void *, uint32_t, uint32_t, uint32_t) {}

// No RPC record exists yet, so an RPC send has no buffer ids to carry.
void zelvo_rpc_seg_bids(zelvorpc *, uint32_t, void **wbid, void **rbid) {
  *wbid = nullptr;
  *rbid = nullptr;
}

// RDMA key responses are dropped while no region asks for keys.
void zelvodordmaresp(zelvooserr *, zelvoctx *, const szelvoptid *) {}

// No RPC record exists yet: no RPC send reaches the transmission.
int zelvo_prepare_vrpc_bids(zelvoctx *, zelvocnh *, zelvorqh *) { return 2; }
bool zelvorpc_sent(const zelvorpc *) { return false; }
void zelvorpc_first_send(zelvorpc *, uint64_t, uint64_t) {}

// No RPC record or memory-update handle refers to a region yet.
void zelvorpc_handle_unmap(zelvoctx *, zelvorgn *) {}
void zelvo_close_rgn_mupdhs(zelvoctx *, zelvorgn *) {}
