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

void zelvo_do_rdma_con(zelvoctx *, zelvorgn *, void *, uint32_t, uint32_t, const void *,
                       const void *) {}

void zelvo_close_mcph(zelvoctx *, zelvomcph *) {}

void zelvo_check_no_path_mcph(zelvoctx *, zelvomcph *) {}

void zelvorpc_cnh_init_dests(zelvoctx *, zelvocnh *, const zelvoid *) {}

void zelvorpc_cnh_ipt_setup_dest(zelvoctx *, zelvocnh *, uint32_t, const zelvoaggpid *,
                                 uint32_t) {}

void zelvorpc_cnh_ipt_pingi(zelvoctx *, zelvocnh *, uint32_t, uint32_t, uint64_t) {}

void zelvo_dmproute(zelvoctx *, const void *, uint32_t, uint32_t, uint32_t) {}

// RDMA key responses are dropped while no region asks for keys.
void zelvodordmaresp(zelvooserr *, zelvoctx *, const szelvoptid *) {}

// No memory-update handle refers to a region yet.
void zelvo_close_rgn_mupdhs(zelvoctx *, zelvorgn *) {}

// The connection table's row of a memory-copy handle, from what the handle
// holds so far: window, round-trip estimate and its RDMA admin port. The
// handle keeps no pending list, counters or region number yet.
void zelvo_mcph_tblrow(zelvomcph *mcph, zelvohdlrow *row) {
  *row = zelvohdlrow{};
  row->win = &mcph->swin_zelvomcph;
  row->rtt = &mcph->rtt_zelvomcph[0];
  row->ip = mcph->admpid_zelvomcph.ip_zelvoaggpid[0];
  row->port = mcph->admpid_zelvomcph.port_zelvoaggpid[0];
}

// No memory-update handle is ever made, so none is chained into a bucket.
zelvomupdh *zelvo_mupdh_of_link(szelvoq *) { return nullptr; }
void zelvo_mupdh_tblrow(zelvomupdh *, zelvohdlrow *row) { *row = zelvohdlrow{}; }

// No handle keeps pending RDMA RPC memory copies yet.
zelvomcph *zelvo_mcph_of_pzcpy(szelvoq *) { return nullptr; }
szelvoq *zelvo_mcph_zreqs(zelvomcph *) { return nullptr; }
