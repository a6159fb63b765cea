// The region side's memory-copy and memory-update handles: the copier's
// connect, look-up, parking and transmit of its copies; the region's
// answer to a connect, the landing's view of an update handle and its
// retransmission accounting; the closing of a region's handles. The hooks
// the lower floors call (landing, acknowledgement, close) are in
// core/region_hooks.h; the records themselves in core/copy_handles.h.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/copy_handles.h"
#include "core/region.h"

struct zelvoctx;
struct zelvorbd;

// A retransmitted fragment for a descriptor that moved on: counted in the
// region's and the handle's stale records; one behind the window queues
// the handle for an acknowledgement.
void zelvo_process_rdma_rcv_stale_bd(zelvoctx *ctx, zelvorgn *rgn, const szelvoptid *local,
                                     const zelvomhdr *mhdr, const zelvofhdr *fhdr,
                                     const szelvoptid *src, zelvomupdh *muh);
// Retransmission accounting of a region-port data fragment on UDP, before
// its region is looked up: a fragment sent again to a memory-update handle
// whose connector, connection, region and key it names is counted in the
// handle and its region, and the handle is returned for the landing. A
// handle whose region is no longer the table's region at its index is not
// counted ("BAD_RGN", the first time for the handle in the error category
// too) and null is returned, as for any other fragment.
zelvomupdh *zelvo_mupdh_rexmit(zelvoctx *ctx, const zelvomhdr *mhdr, const zelvofhdr *fhdr);
// What the landing needs of memory-update handles: whether a handle is the
// one the header's connector, region and key name for an update landing in
// rgn, its update count, its stale record and accept number, and its place
// on the region's acknowledgement list (true when it was added now).
bool zelvo_mupdh_matches(const zelvomupdh *muh, const zelvomhdr *mhdr, const zelvorgn *rgn);
void zelvo_mupdh_count_update(zelvomupdh *muh);
zelvostalebd *zelvo_mupdh_stale(zelvomupdh *muh);
uint32_t zelvo_mupdh_aconno(const zelvomupdh *muh);
bool zelvo_mupdh_queue_ack(zelvorgn *rgn, zelvomupdh *muh);
// A memory-copy connect (admin kind 1 or 29) read from a region port into
// the context's admin receive buffer; rcv describes the datagram, srcip and
// lclip are the sender's and the receiving address (IPv4, network order).
void zelvo_process_rdma_connect(zelvoctx *ctx, zelvorgn *rgn, const zelvorgnrcv *rcv,
                                uint32_t srcip, uint32_t lclip);
// Region side of a memory-copy connect: finds or makes the memory-update
// handle and answers with the accept. Addresses are IPv4, network order.
void zelvo_do_rdma_con(zelvoctx *ctx, zelvorgn *rgn, const zelvorgnrcv *rcv, uint32_t srcip,
                       uint32_t lclip, const zelvomconr *prefix, const zelvomcon *body);
// The closing of a region's update handles (its unmap).
void zelvo_close_rgn_mupdhs(zelvoctx *ctx, zelvorgn *rgn);

// Memory-copy handles.
// Connects a handle to the region a buffer id names; null on failure.
zelvomcph *zelvo_mcpy_connect(zelvooserr *err, zelvoctx *ctx, zelvobid *bid, uint32_t convert);
// Moves a parked handle back to the active queue, where the send service
// finds it.
void zelvo_mcph_reactivate(zelvoctx *ctx, zelvomcph *mcph);
// The handle a bid (local byte order) names, reactivated when parked; or null.
zelvomcph *zelvo_lookup_mcph(zelvoctx *ctx, const zelvobid *bid);
// True when the handle's port id has the bid's address count and addresses.
bool zelvo_mcph_bid_match_full(const zelvoctx *ctx, const zelvomcph *mcph, const zelvobid *bid);
// Closes the oldest parked handle without zero-copy work once the parked
// count reached the threshold.
void zelvo_check_mcph_cleanup(zelvoctx *ctx);
// Transmits the queued copies of an open handle.
void zelvoxmit_mcpy(zelvoctx *ctx, zelvomcph *mcph);
// The memory-copy send service of the wait round.
void zelvosrgn(zelvoctx *ctx);
