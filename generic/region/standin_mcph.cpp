// Stand-ins for the memory-copy handle services not built yet. No handle
// or memory-update handle exists, so the services that act on them have
// nothing to do; a connect fails cleanly.
#include "core/standin.h"
#include "core/region_ops.h"
#include "core/admin_kinds.h"

zelvomcph *zelvo_mcpy_connect(zelvooserr *err, zelvoctx *, zelvobid *, uint32_t) {
  zelvo_standin_fail(err, "zelvo_mcpy_connect");
  return nullptr;
}

void zelvo_do_rdma_accept(zelvooserr *, zelvoctx *, const szelvoptid *) {}

void zelvo_do_rdma_con(zelvoctx *, zelvorgn *, const zelvorgnrcv *, uint32_t, uint32_t,
                       const zelvomconr *, const zelvomcon *) {}

void zelvo_close_mcph(zelvoctx *, zelvomcph *) {}

void zelvo_check_no_path_mcph(zelvoctx *, zelvomcph *) {}

void zelvorpc_cnh_init_dests(zelvoctx *, zelvocnh *, const zelvoid *) {}

void zelvorpc_cnh_ipt_setup_dest(zelvoctx *, zelvocnh *, uint32_t, const zelvoaggpid *,
                                 uint32_t) {}

void zelvorpc_cnh_ipt_pingi(zelvoctx *, zelvocnh *, uint32_t, uint32_t, uint64_t) {}

// RDMA key responses are dropped while no region asks for keys.
void zelvodordmaresp(zelvooserr *, zelvoctx *, const szelvoptid *) {}

// No memory-update handle refers to a region yet.
void zelvo_close_rgn_mupdhs(zelvoctx *, zelvorgn *) {}
