// Region hooks: the points where the lower floors hand work to the region
// side. The transfer layer's transmit pass meets RPC messages and zero-copy
// copies, its receive path meets fragments and admin messages on region
// ports, RDMA reads, RPC replies and the DDP buffers of RPC-port receives;
// the connection layer's cancel, disconnect, no-path and close paths meet
// the RPCs and copy handles of a connection, and its connect and accept
// the RPC destinations; a connect's route table is dumped. Declared here,
// defined by the region subsystem and resolved by the linker, so transfer,
// conn and diag include nothing of it. The records they read (RPC records,
// copy handles, buffer ids) are core's own (core/rpc.h,
// core/copy_handles.h, core/region.h).
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"
#include "core/aggport_rec.h"
#include "core/copy_handles.h"
#include "core/port_ids.h"
#include "core/region.h"
#include "core/window_rec.h"

struct zelvoctx;
struct zelvocnh;
struct zelvorpc;
struct zelvorbd;

// Transmit.
// Buffer ids of an RPC before its first fragment goes out: 1 ready, 2
// failed (the RPC is ended), ZELVO_BIDS_NONE none left for now.
inline constexpr int ZELVO_BIDS_NONE = 11;
int zelvo_prepare_vrpc_bids(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *rqh);
// The ping pass of an RPC connection, asked for by the transmit pass
// (why 1) or the no-path query (why 0); excluded names the destinations
// left out, stall how long the connection has waited.
void zelvorpc_cnh_ipt_pingi(zelvoctx *ctx, zelvocnh *cnh, uint32_t why, uint32_t excluded,
                            uint64_t stall);
// Pushes a zero-copy memory copy by RDMA: 1 started, ZELVO_RDMA_RETRY
// retry later.
int zelvo_rdma_push(zelvoctx *ctx, zelvorqh *rqh);

// Receive.
// A fragment arrived on a region port (its headers peeked): the buffer
// descriptor its locator names, or null (the caller drops the datagram).
// On UDP a fragment sent again to a memory-update handle is counted at
// once, before anything else of it is checked, and *muh is set to the
// handle that serves its landing (null for any other fragment); on RDS
// *muh is left as it is.
zelvorbd *zelvo_rgnfrag_arrived(zelvoctx *ctx, const zelvomhdr *mhdr, const zelvofhdr *fhdr,
                                zelvomupdh **muh);
// An admin message of kind read from a region port of rgn into the
// context's admin receive buffer: a memory-copy connect (1 or 29) or a
// key query (26) for the buffer bd. rcv describes the datagram, lclip is
// the receiving address (IPv4, network order). False for any other kind,
// which the caller reports.
bool zelvo_rgnport_admin(zelvoctx *ctx, zelvorgn *rgn, uint32_t kind, const zelvorgnrcv *rcv,
                         uint32_t lclip, zelvorbd *bd);
// Landing of a region update read (peeked) from a region port: local is
// the receiving OS port's address, src the datagram's source. The armed
// request the update is to be received into (every landed fragment of an
// RPC update, a plain one when complete), else null (the datagram is to
// be read away). *muh carries the update handle
// between the fragments of one receive pass; a refusal sets it to null.
// bd is null when the locator names no descriptor.
zelvorqh *zelvo_process_rdma_rcv(zelvoctx *ctx, zelvorgn *rgn, const szelvoptid *local,
                                 const zelvomhdr *mhdr, const zelvofhdr *fhdr,
                                 const szelvoptid *src, zelvomupdh **muh, zelvorbd *bd);
// The receive path's end of an RPC reply update rqh that landed whole
// through the update handle muh (null when none): a successful one first
// adjusts the connection's update routes once, then the RPC completes.
void zelvorpc_reply_landed(zelvoctx *ctx, zelvorqh *rqh, zelvomupdh *muh);
// The acknowledgement an update handle on its region's acknowledgement
// list owes: sent, then the handle leaves the list.
void zelvo_mupdh_send_ack(zelvoctx *ctx, zelvomupdh *muh);
// Starts the RDMA read of a zero-copy receive's data: 1 issued,
// ZELVO_RDMA_RETRY deferred, anything else failed.
int zelvo_rdma_pull(zelvoctx *ctx, zelvorqh *rqh);
// Ends an RPC-port receive that failed (a zero-copy read that could not be
// issued, or a failed OS receive of its datagram): off its list, counted
// failed on its port, ZELVO_FAIL with sub-code 1 on the completion list.
// The common completion takes RPC-port receives only as cancelled, so it is
// queued here.
void zelvo_zcpy_fail_rcv(zelvoctx *ctx, zelvorqh *rqh);
// DDP buffers of receives on RPC ports, when a receive is posted. The
// first gives an empty receive the DDP buffers of its port's first posted
// receive (which becomes empty itself) or of a pending receive holding
// idle ones; the second moves the DDP buffers of a pending receive that
// does not use them to the port's first empty receive or to a pending
// receive waiting for some. Both: 1 when the buffers moved,
// ZELVO_RDMA_RETRY when the request is marked and counted on its port
// until a partner comes.
int zelvo_get_ddp_buffers_for_rqh(zelvoctx *ctx, zelvorqh *rqh);
int zelvo_move_ddp_buffers_to_empty_rqh(zelvoctx *ctx, zelvorqh *rqh);
// Region events: ORs bit into the context's words, the region's and the
// connection's (each when given), traced as the enable word asks; the
// acknowledgement path records acknowledgements out of order.
void zelvorpc_record_event(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh, uint64_t bit,
                           uint32_t site);

// Cancel and close.
// Cancels the outstanding RDMA transfer of a receive or memory copy and
// takes its completion off the queue: 1; 2 when the OS layer refused the
// cancel or no completion came within 20 s (the slot no longer belongs to
// the transfer, so a late report is dropped). err is the caller's scratch
// record.
int zelvo_cancelrdma(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh);
// A connection is cancelled: every RPC on it fails with status and
// subcode and gives its bids back (err, when given, is the requests'
// error record), and the region it served is marked.
void zelvocnhcnclrpc(zelvoctx *ctx, zelvocnh *cnh, uint32_t status, uint32_t subcode,
                     zelvooserr *err);
// A connection is disconnected at clk: its bound region keeps its first
// and latest disconnect, or a region that changed is reported.
void zelvorpc_handle_dis(zelvoctx *ctx, zelvocnh *cnh, uint64_t clk);
// The no-path check found the first RPC of a connection past its
// deadline: 1 when the RPC is to be timed out, else 0.
uint32_t zelvorpc_check_timeout_real(zelvoctx *ctx, zelvorpc *rpc);
// The no-path check of a memory-copy handle: closes it when its oldest
// copy passed its deadline.
void zelvo_check_no_path_mcph(zelvoctx *ctx, zelvomcph *mcph);
// Closes a memory-copy handle: its connect, sent, zero-copy and queued
// copies fail (sub-code 2); it goes to the free queue, or is freed.
void zelvo_close_mcph(zelvoctx *ctx, zelvomcph *mcph);
// Memory-update handles: the first handle with accept number aconno (or
// null), and its closing (err: the record the failed connections take, or
// null; where: the location traced, or null).
zelvomupdh *zelvo_mupdh_by_aconno(zelvoctx *ctx, uint32_t aconno);
void zelvoclosemupdh(zelvoctx *ctx, zelvomupdh *muh, zelvooserr *err, const char *where);

// Connect and accept.
// The RPC destinations of a connection being connected to peer (null: the
// destinations are only cleared), and destination index of an accepted
// connection set to aggpid and admno.
void zelvorpc_cnh_init_dests(zelvoctx *ctx, zelvocnh *cnh, const zelvoid *peer);
void zelvorpc_cnh_ipt_setup_dest(zelvoctx *ctx, zelvocnh *cnh, uint32_t index,
                                 const zelvoaggpid *aggpid, uint32_t admno);

// Dump rows.
// Dump of a connect's route table (entries of 24 bytes).
void zelvo_dmproute(zelvoctx *ctx, const void *table, uint32_t count, uint32_t a3, uint32_t a4);
