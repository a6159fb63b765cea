// The RDMA key exchange of a failed zero-copy transfer, asker's side: the
// query for a fresh key (or the notice that the asker gave up) and the
// fall-back of a zero-copy memory copy to a datagram copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo_wire.h"
#include "core/ctx.h"
#include "core/request_rec.h"

// The status of a query: ZELVO_RDMA_RETRY when the RDMA failed and a
// fresh key is wanted, or the asker gave up on the transfer.
inline constexpr uint32_t ZELVO_RDMAQRY_GAVEUP = 2;

// The query and its answer whole, as they follow the fragment header:
// admin header and body.
struct zelvordmaqry_msg {
  zelvomadm_hdr h;
  zelvordmaqry b;
};
struct zelvordmaresp_msg {
  zelvomadm_hdr h;
  zelvordmaresp b;
};
static_assert(sizeof(zelvordmaqry_msg) == 96 && offsetof(zelvordmaqry_msg, b) == 16);
static_assert(sizeof(zelvordmaresp_msg) == 64 && offsetof(zelvordmaresp_msg, b) == 16);

// Sends one key query for the receive or memory copy rqh whose RDMA
// failed; sets the request's query-sent bit when the send succeeds.
void zelvosndrdmaqry(zelvoctx *ctx, zelvorqh *rqh, uint32_t status);
// Turns a zero-copy memory copy waiting on its handle into a datagram copy.
void zelvomcpy_convertz2b(zelvoctx *ctx, zelvorqh *rqh);
