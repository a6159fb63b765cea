// What the connection table shows of the memory-copy and memory-update
// handles: the region side knows their layout.
#include "core/copy_handles.h"
#include "core/region_ops.h"

// Fills one connection-table row from a memory-copy handle, as zelvo_mupdh_tblrow does from a
// memory-update handle. Window, round-trip and queue are pointers into the handle, so a row is
// usable only while its handle exists; the counters and the first address and port are copied.
void zelvo_mcph_tblrow(zelvomcph *mcph, zelvohdlrow *row) {
  *row = zelvohdlrow{};
  row->win = &mcph->swin_zelvomcph;
  row->rtt = &mcph->rtt_zelvomcph[0];
  row->pending = &mcph->sendq_zelvomcph;
  row->msgs = static_cast<int64_t>(mcph->rdma_writes_zelvomcph);
  row->rtrans = static_cast<int64_t>(mcph->retried_frags_zelvomcph);
  row->id = mcph->rgnno_zelvomcph;
  row->ip = mcph->admpid_zelvomcph.ip_zelvoaggpid[0];
  row->port = mcph->admpid_zelvomcph.port_zelvoaggpid[0];
}

zelvomupdh *zelvo_mupdh_of_link(szelvoq *q) { return zelvo_mupdh_of_hash(q); }

// The round-trip and pending fields keep their value-initialised state, since nothing is assigned
// to them for this kind of handle.
void zelvo_mupdh_tblrow(zelvomupdh *muh, zelvohdlrow *row) {
  *row = zelvohdlrow{};
  row->win = &muh->win_zelvomupdh;
  row->msgs = static_cast<int64_t>(muh->nupd_zelvomupdh);
  row->rtrans = static_cast<int64_t>(muh->rexmit_cnt_zelvomupdh);
  row->id = muh->rgnno_zelvomupdh;
  row->ip = muh->peeraggpid_zelvomupdh.ip_zelvoaggpid[0];
  row->port = muh->peeraggpid_zelvomupdh.port_zelvoaggpid[0];
}

szelvoq *zelvo_mcph_zreqs(zelvomcph *mcph) { return &mcph->zcpyq_zelvomcph; }
