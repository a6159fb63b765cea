// What the region's RDMA pieces share: the statistics record they count
// in, the member socket a descriptor's key lives on, the QoS level of a
// transfer and the RDMA port; the keys, push and pull, the key query, the
// zero-copy completion pass and a handle's pending zero-copy requests. The
// hooks the lower floors call (push, pull, cancel, DDP buffers) are in
// core/region_hooks.h.
#pragma once

#include <cstdint>

#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/stats_ctx.h"

// The context's statistics record: the client's, else the default one.
inline zelvomstat *zelvo_rdma_mstat(zelvoctx *ctx) {
  return ctx->mstat_zelvoctx != nullptr ? ctx->mstat_zelvoctx : &ctx->diag_zelvoctx.defstat_zelvoctx;
}

// The member of the descriptor's region port its key is registered on:
// its network, or for a bid narrowed to one address on an affinity port
// the member whose bid position is that network. who names the caller in
// the assertion of a position no member has.
uint32_t zelvo_rbd_member(zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd, zelvorgnport **rpp,
                          const char *who);

// No QoS level.
inline constexpr uint8_t ZELVO_QOS_NONE = 0xff;
// The QoS level of a transfer of len bytes for a QoS class; push: the
// admin QoS level applies. Class-1 small transfers alternate between the
// two "VIP Small" levels.
uint8_t zelvo_rdma_qos_level(zelvoctx *ctx, uint32_t qclass, uint64_t len, bool push);
// Puts the RDMA port (and the QoS port of level) in place: 1, or the
// status of the failed port creation.
int zelvo_create_rdmapt(zelvooserr *err, zelvoctx *ctx, uint32_t level);
// The request's zero-copy slot and the request that holds a slot.
inline zelvozreq *zelvo_zreq_of(zelvorqh *rqh) { return &rqh->zb_zelvorqh.zreq_zelvozblk; }
zelvorqh *zelvo_rqh_of_zreq(zelvozreq *z);

// RDS RDMA. 1 issued, 110 retry later, 2 failed. write: 1 push, 0 pull.
int zelvo_do_rdma(zelvooserr *err, zelvoctx *ctx, zelvobid *bid, zelvorqh *rqh,
                  const zelvosegv *data, uint32_t ndata, const zelvosegv *msg, uint32_t nmsg,
                  uint32_t write);
// Keys: 1 registered, 110 retry, 2 failed.
int zelvo_register_mem(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd,
                       zelvobid *bid, uint32_t readbuf);
int zelvo_unregister_mem(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd);
int zelvo_refreshrdma(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd,
                      zelvobid *bid, uint32_t readbuf);
// Counts a registration released outside a normal RPC completion.
void zelvorpc_leak_mr(zelvoctx *ctx, zelvorgn *rgn);
// A key query (admin kind 26, host order in the admin receive buffer) for
// the buffer bd of rgn: mhdr is the datagram's own message header, src
// the address it came from. Answered with kind 27, or, for a failure
// notice, by failing the buffer's RPC.
void zelvodordmaqry(zelvoctx *ctx, zelvorgn *rgn, const zelvomhdr *mhdr, const szelvoptid *src,
                    zelvorbd *bd);
// The zero-copy service of the wait round: completions reaped, drained and
// retried.
void zelvo_check_zcpys(zelvoctx *ctx);
