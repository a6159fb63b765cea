// What the region's RDMA pieces share: the statistics record they count
// in, the member socket a descriptor's key lives on, the QoS level of a
// transfer and the RDMA port.
#pragma once

#include <cstdint>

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
