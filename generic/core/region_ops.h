// Memory regions, RDMA, memory copy and RPC: the operations behind the
// region entry points and the services other subsystems call.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/aggport_rec.h"
#include "core/window_rec.h"
#include "core/segment_rec.h"
#include "core/region.h"
#include "core/copy_handles.h"
#include "osd/osport.h"

struct zelvoctx;
struct szelvot;

// RPC record: one RPC in progress (library memory).
struct zelvorpc;

struct zelvorbd;
struct zelvorgnstate;

// Result of an RDMA step (registration, push, pull) that is to be tried
// again later.
inline constexpr int ZELVO_RDMA_RETRY = 110;

// Maps a region; *base 0 lets the library allocate the memory. 1, or 2
// with err filled.
int zelvoimmap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint64_t *base, uint64_t size,
               uint32_t flags);
// Unmaps a mapped region; every buffer prepared in it is unprepared. 1,
// or 2 ("bad rgn") for a record that is not mapped.
int zelvoiunmap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint32_t word);
// The region in slot idx when it still has that id and key, else null.
zelvorgn *zelvorpc_get_rgn(zelvoctx *ctx, uint16_t idx, uint16_t id, uint32_t key);
// True when rgn is the record in its slot of the slot table (mapped).
bool zelvo_rgn_mapped(const zelvoctx *ctx, const zelvorgn *rgn);

// Prepares a buffer of a mapped region and fills its buffer id: 1, 2, or
// 110 when the registration asks for a retry.
int zelvoimprp(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvobid *bid, zelvorqh *rqh,
               uint64_t addr, uint64_t len, void *a7, void *a8, uint32_t flags, zelvorpc *rpc,
               uint32_t zcopy, uint8_t read);
// Unprepares a buffer given by its descriptor or its buffer id; the armed
// request goes back through rqhp (a zelvorqh **), not completed. 1.
int zelvoimunpr(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd, zelvobid *bid,
                void *rqhp, uint32_t flags);
// The checks of the exported unprepare on a client's buffer id: the region
// whose prepared descriptor the bid names, or null with err filled.
zelvorgn *zelvo_munpr_region(zelvooserr *err, zelvoctx *ctx, const zelvobid *bid);

// Buffer descriptors. The pool limit every caller applies.
uint32_t zelvo_bd_cap(const zelvoctx *ctx);
// True while the pool may grow by a chunk: it does not exceed its limit
// (one just under the limit grows once more, to at most 65010).
bool zelvo_bd_pool_may_grow(const zelvoctx *ctx);
// Adds a chunk of descriptors to the free queue; null when an allocation
// failed or the locators would pass 65535 (err, when given, filled).
zelvbrd_chunk *zelvo_add_newbdchunk(zelvoctx *ctx, zelvooserr *err = nullptr);
// Takes a free descriptor for rgn (a chunk is added when none is free and
// the pool is below its limit); null when none can be had.
zelvorbd *zelvo_take_bd(zelvoctx *ctx, zelvorgn *rgn);
// Clears a descriptor that is given back (the locator and region slot stay).
void zelvo_clear_bd(zelvorbd *bd);
// Moves a cleared descriptor from its region's used queue to the free queue.
void zelvo_release_usedbd(zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd);
// The descriptor with this locator, or null. assert_mode nonzero: a
// locator outside the pool is a broken invariant; 0 (network or client
// input): a warning and null.
zelvorbd *zelvo_findbd_by_locator(zelvoctx *ctx, uint16_t locator, uint32_t assert_mode);

// Region state at context creation and deletion: ids, limits, buckets and
// rovers seeded; chunks, buckets, slot table, shared ports and the update
// handle table freed.
void zelvo_rgnstate_init(zelvoctx *ctx);
void zelvo_rgnstate_free(zelvoctx *ctx);

// Region-port receive services.
struct zelvomupdh;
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
// What the landing needs of memory-update handles: the first handle with
// aconno, whether it is the one the header's connector, region and key
// name, its update count, its stale record and accept number, and its
// place on the region's acknowledgement list (true when it was added now).
zelvomupdh *zelvo_mupdh_by_aconno(zelvoctx *ctx, uint32_t aconno);
bool zelvo_mupdh_matches(const zelvomupdh *muh, const zelvomhdr *mhdr);
void zelvo_mupdh_count_update(zelvomupdh *muh);
zelvostalebd *zelvo_mupdh_stale(zelvomupdh *muh);
uint32_t zelvo_mupdh_aconno(const zelvomupdh *muh);
bool zelvo_mupdh_queue_ack(zelvorgn *rgn, zelvomupdh *muh);
// A memory-copy connect (admin kind 1 or 29) read from a region port into
// the context's admin receive buffer; rcv describes the datagram, srcip and
// lclip are the sender's and the receiving address (IPv4, network order).
void zelvo_process_rdma_connect(zelvoctx *ctx, zelvorgn *rgn, const zelvorgnrcv *rcv,
                                uint32_t srcip, uint32_t lclip);
// A key query (admin kind 26, host order in the admin receive buffer) for
// the buffer bd of rgn: mhdr is the datagram's own message header, src
// the address it came from. Answered with kind 27, or, for a failure
// notice, by failing the buffer's RPC.
void zelvodordmaqry(zelvoctx *ctx, zelvorgn *rgn, const zelvomhdr *mhdr, const szelvoptid *src,
                    zelvorbd *bd);
// The update handle whose link in its region's acknowledgement list is q,
// its receive window, and the acknowledgement it owes: sent, then the
// handle leaves the list.
zelvomupdh *zelvo_mupdh_of_ackq(szelvoq *q);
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
// Plain memory copy: 1 sent (or refused and queued), 2 refused or failed;
// imd holds imdlen bytes.
int zelvoimcpy(zelvooserr *err, zelvoctx *ctx, const void *imd, uint64_t imdlen, zelvobid *bid,
               uint32_t nbufs, const zelvosegv *bufv, zelvorqh *rqh, uint32_t flags);
// RPC memory copy of buf (len bytes) and imd (imdlen bytes) into the
// buffer a caller's bid names; the outcome is only in rqh. 1.
int zelvoirpc_mcpy(zelvoctx *ctx, zelvobid *bid, zelvorqh *rqh, void *buf, uint64_t len,
                   void *imd, uint64_t imdlen, uint32_t flags);
// Transmits the queued copies of an open handle.
void zelvoxmit_mcpy(zelvoctx *ctx, zelvomcph *mcph);
int zelvoivrpc(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, void *bufv, zelvorgn *rrgn,
               void *rbuf, uint64_t rlen, zelvorgn *wrgn, void *wbuf, uint64_t wlen, void *imd,
               uint32_t imdlen, zelvorqh *rqh, uint32_t flags);
int zelvoigetimd(zelvorqh *rqh, void *buf, uint64_t len);
// Cancels the outstanding RDMA transfer of a receive or memory copy and
// takes its completion off the queue: 1; 2 when the OS layer refused the
// cancel or no completion came within 20 s (the slot no longer belongs to
// the transfer, so a late report is dropped). err is the caller's scratch
// record.
int zelvo_cancelrdma(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh);

// The memory-update handle a region-update request belongs to.
struct zelvomupdh;
// True when the handle re-arms its returned region-update requests.
bool zelvo_mupdh_rearms(const zelvomupdh *muh);
// Appends a request at the tail of the handle's request list.
void zelvo_mupdh_append(zelvomupdh *muh, zelvorqh *rqh);

// The extended copy the attribute query hands out (zelvomcpyargs, zelvo.h).
int zelvomcpyex(zelvooserr *err, zelvoctx *ctx, zelvomcpyargs *args);

// ZELVOUNRM, the copy flag of an unregistered buffer, is the client's
// (zelvo.h).
inline constexpr uint32_t ZELVO_ATTR_OLD_IMSZ = 32;
extern const uint8_t zelvo_imz[32];

// What the connection table shows of a memory-copy or memory-update handle:
// its window (null: no row), its round-trip estimate and its list of
// pending requests (null: none), the message, acknowledgement and
// retransmission counts, the region number, and the first address and
// port (network order) of its RDMA port. Defined by the region side,
// which knows the handles' layout.
struct zelvohdlrow {
  zelvoswin *win;
  const uint32_t *rtt;
  szelvoq *pending;
  int64_t msgs;
  int64_t acks;
  int64_t rtrans;
  uint32_t id;
  uint32_t ip;
  uint16_t port;
};
void zelvo_mcph_tblrow(zelvomcph *mcph, zelvohdlrow *row);
// A memory-copy handle's list of pending RDMA RPC memory copies (null:
// none); the handle of a link of the context's list is zelvo_mcph_of_pzcpy.
szelvoq *zelvo_mcph_zreqs(zelvomcph *mcph);
// The memory-update handle chained into a table bucket by link q.
zelvomupdh *zelvo_mupdh_of_link(szelvoq *q);
void zelvo_mupdh_tblrow(zelvomupdh *muh, zelvohdlrow *row);
// Services of the wait round: region receives, zero-copy completions and
// the memory-copy send service.
void zelvorrgn(zelvoctx *ctx);
void zelvo_check_zcpys(zelvoctx *ctx);
void zelvosrgn(zelvoctx *ctx);

// Memory-copy handles.
// Connects a handle to the region a buffer id names; null on failure.
zelvomcph *zelvo_mcpy_connect(zelvooserr *err, zelvoctx *ctx, zelvobid *bid, uint32_t convert);
// Handles a memory-copy accept held in the admin receive buffer.
void zelvo_do_rdma_accept(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);
// Region side of a memory-copy connect: finds or makes the memory-update
// handle and answers with the accept. Addresses are IPv4, network order.
void zelvo_do_rdma_con(zelvoctx *ctx, zelvorgn *rgn, const zelvorgnrcv *rcv, uint32_t srcip,
                       uint32_t lclip, const zelvomconr *prefix, const zelvomcon *body);
// Closes a handle: its connect, sent, zero-copy and queued copies fail
// (sub-code 2); it goes to the free queue, or is freed.
void zelvo_close_mcph(zelvoctx *ctx, zelvomcph *mcph);
// Closes a handle whose oldest copy passed its deadline.
void zelvo_check_no_path_mcph(zelvoctx *ctx, zelvomcph *mcph);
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
// Memory-update handles: closing (err: the record the failed connections
// take, or null; where: the location traced, or null), the handle of an
// accept number, and the freeing of every handle at deletion.
void zelvoclosemupdh(zelvoctx *ctx, zelvomupdh *muh, zelvooserr *err, const char *where);
void zelvo_free_mupdhs(zelvoctx *ctx);

// Buffer ids an RPC's send carries: its write buffer id and, when its DDP
// goes by zero copy (which the record then notes), its read buffer id.
void zelvo_rpc_seg_bids(zelvorpc *rpc, uint32_t zcpy, void **wbid, void **rbid);

// RPC side of connection events.
void zelvocnhcnclrpc(zelvoctx *ctx, zelvocnh *cnh, uint32_t status, uint32_t subcode,
                     zelvooserr *err);
void zelvorpc_handle_dis(zelvoctx *ctx, zelvocnh *cnh, uint64_t clk);
// 1 when the RPC is to be timed out, else 0.
uint32_t zelvorpc_check_timeout_real(zelvoctx *ctx, zelvorpc *rpc);
// What the no-path check watches of the first RPC on a connection's RPC
// queue: the record, the request it serves and its own request, its start
// (0 before it started), its deadline and its send status (-1 none).
struct zelvorpcwatch {
  zelvorpc *rpc_zelvorpcwatch;
  zelvorqh *rqh_zelvorpcwatch;
  zelvorqh *own_zelvorpcwatch;
  uint64_t start_zelvorpcwatch;
  uint64_t deadline_zelvorpcwatch;
  int32_t sndsts_zelvorpcwatch;
};
// Fills out from the first RPC of cnh's RPC queue; false when it has none.
bool zelvorpc_cnh_first(zelvoctx *ctx, zelvocnh *cnh, zelvorpcwatch *out);
void zelvorpc_cnh_init_dests(zelvoctx *ctx, zelvocnh *cnh, const zelvoid *peer);
void zelvorpc_cnh_ipt_setup_dest(zelvoctx *ctx, zelvocnh *cnh, uint32_t index,
                                 const zelvoaggpid *aggpid, uint32_t admno);
void zelvorpc_cnh_ipt_pingi(zelvoctx *ctx, zelvocnh *cnh, uint32_t why, uint32_t excluded,
                            uint64_t stall);
void zelvorpc_flush_stats(zelvoctx *ctx, uint32_t force);

// True while rqh is the request of an RPC in progress on cnh.
bool zelvorpc_rqh_busy(zelvocnh *cnh, const zelvorqh *rqh);
// Frees the released RPC records the context keeps (context deletion).
void zelvorpc_free_all(zelvoctx *ctx);

// RPC sends. Buffer ids of an RPC before its first fragment: 1 ready, 2
// failed (the RPC is ended), 11 none left for now.
int zelvo_prepare_vrpc_bids(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *rqh);
// True once the RPC's send has been made (the record's sent mark).
bool zelvorpc_sent(const zelvorpc *rpc);
// Stamps the RPC's first transmission with the time and a new clk value,
// once; the last exchange with the peer starts there.
void zelvorpc_first_send(zelvoctx *ctx, zelvorpc *rpc, uint64_t now);
// Deletes and frees the port record made for RDMA (context deletion and
// the unwinding of a failed creation); QoS entries naming it are cleared.
void zelvo_rdmapt_free(zelvooserr *err, zelvoctx *ctx);
// Pushes a zero-copy memory copy by RDMA: 1 started, ZELVO_RDMA_RETRY
// retry later.
int zelvo_rdma_push(zelvoctx *ctx, zelvorqh *rqh);
// The memory-copy handle's first pending zero-copy request, or null.
zelvorqh *zelvo_mcph_first_zreq(zelvomcph *mcph);

// RDS RDMA. zelvo_rdma_done has the form of the OS layer's completion
// callback; its handle is the context and slot the request's zero-copy slot.
void zelvo_rdma_done(void *ctx, szelvot *port, uint64_t slot, uint32_t state, uint32_t spare);
// 1 issued, 110 retry later, 2 failed. write: 1 push, 0 pull.
int zelvo_do_rdma(zelvooserr *err, zelvoctx *ctx, zelvobid *bid, zelvorqh *rqh,
                  const zelvosegv *data, uint32_t ndata, const zelvosegv *msg, uint32_t nmsg,
                  uint32_t write);
// 1 registered, 110 retry, 2 failed.
int zelvo_register_mem(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd,
                       zelvobid *bid, uint32_t readbuf);
int zelvo_unregister_mem(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd);
int zelvo_refreshrdma(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd,
                      zelvobid *bid, uint32_t readbuf);
// Counts a registration released outside a normal RPC completion.
void zelvorpc_leak_mr(zelvoctx *ctx, zelvorgn *rgn);

// Region ports, by operation: 1 map, 2 prepare, 3 unprepare, 4 unmap.
enum : uint32_t {
  ZELVO_RGNPT_MMAP = 1,
  ZELVO_RGNPT_PREPARE = 2,
  ZELVO_RGNPT_UNPREPARE = 3,
  ZELVO_RGNPT_UNMAP = 4,
};
// Op 1 fails with 2 (port record allocation) or the port creation's
// status; the other ops return 1. Port creation at prepare and every
// receive-buffer change happen only inside an exported call.
int zelvorgn_port_normalize(zelvooserr *err, zelvoctx *ctx, uint32_t op, zelvorgn *rgn,
                            zelvorbd *bd, uint64_t len);
// Rebuilds the address list a port's prepares copy into buffer ids.
void zelvo_update_rgnport(zelvoctx *ctx, zelvorgnport *rp);
// The port a descriptor of rgn is charged to (op 2 chose it).
zelvorgnport *zelvo_rgnport_of(zelvoctx *ctx, zelvorgn *rgn, const zelvorbd *bd);
// The network step of a prepare on RDS: chooses rnet_zelvorbd on the port
// rp for a buffer of size bucket bkt; shared: the region is SHARED.
void zelvo_rgnport_choose_net(zelvoctx *ctx, zelvorbd *bd, zelvorgnport *rp, uint32_t bkt,
                              uint64_t len, bool shared);
// RPC side of an unmap, and the closing of a region's update handles.
void zelvorpc_handle_unmap(zelvoctx *ctx, zelvorgn *rgn);
void zelvo_close_rgn_mupdhs(zelvoctx *ctx, zelvorgn *rgn);

// The network choice of a prepare on RDS: the next affinity member of a
// port, and the update-source selection that may replace the buffer's
// network (a position in bidaggpid) by one the connection's update routes
// allow.
uint8_t zelvo_get_next_affinity_ip(zelvoctx *ctx, zelvoaggpt *apt);
void zelvo_select_optimal_source_for_upd(zelvoctx *ctx, zelvorbd *bd, const zelvoaggpid *bidaggpid,
                                         const zelvoaggpt *apt, uint32_t fromaffinity);
// Update routes: the first RPC reply landed through muh drops the
// destinations its sender lacks from the connection's update routes; due
// while the connection has route info and was not adjusted yet.
void zelvo_adjust_route_for_cnh(zelvoctx *ctx, zelvocnh *cnh, zelvomupdh *muh);
bool zelvo_route_adjust_due(const zelvocnh *cnh);
// The aggregated port id the update handle's connector sent from.
const zelvoaggpid *zelvo_mupdh_sender(const zelvomupdh *muh);
// Dump of a connect's route table (entries of 24 bytes).
void zelvo_dmproute(zelvoctx *ctx, const void *table, uint32_t count, uint32_t a3, uint32_t a4);

// DDP buffers of receives on RPC ports. The first gives an empty receive
// the DDP buffers of its port's first posted receive (which becomes empty
// itself) or of a pending receive holding idle ones; the second moves the
// DDP buffers of a pending receive that does not use them to the port's
// first empty receive or to a pending receive waiting for some. Both: 1
// when the buffers moved, ZELVO_RDMA_RETRY when the request is marked and
// counted on its port until a partner comes.
int zelvo_get_ddp_buffers_for_rqh(zelvoctx *ctx, zelvorqh *rqh);
int zelvo_move_ddp_buffers_to_empty_rqh(zelvoctx *ctx, zelvorqh *rqh);
// Completes the RPC whose reply update has landed.
void zelvorpccomplete(zelvoctx *ctx, zelvorpc *rpc, uint32_t flags);
// The receive path's end of an RPC reply update rqh that landed whole
// through the update handle muh (null when none): a successful one first
// adjusts the connection's update routes once, then the RPC completes.
void zelvorpc_reply_landed(zelvoctx *ctx, zelvorqh *rqh, zelvomupdh *muh);
// The bytes an RPC pulled by RDMA when it pulls its second buffer, else 0.
uint64_t zelvorpc_pulled_bytes(const zelvorpc *rpc);
// The receive window of a memory-update handle.
zelvoswin *zelvo_mupdh_window(zelvomupdh *muh);
