// The body of a send, inline so that the client's send call runs it
// without a call of its own: prepares the request handle, lays the message
// out, queues it on the connection and the connection on the context's
// transmit list, and transmits at once as far as credits allow. A sender
// is never blocked: every 21st send that finds the queue over max_sends
// runs one short pass of the wait loop that hands nothing out.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

#include "core/assert.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/request_rec.h"
#include "core/stats_conn.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "core/rpc.h"
#include "transfer/segment.h"
#include "transfer/send.h"
#include "core/clock.h"
#include "core/wait_hooks.h"
#include "transfer/window.h"
#include "transfer/xmit.h"

// A send on a connection that is not open: the request carries FAIL,
// sub-code 2, and is not queued.
[[gnu::noinline, gnu::cold]] int zelvo_send_refuse_closed(zelvoctx *ctx, zelvocnh *cnh,
                                                          zelvorqh *rqh, uint32_t flags);

namespace zelvo_send {

inline constexpr uint32_t kBackpressureEvery = 21;
inline constexpr uint32_t kSubClosed = 2;

// The request's header: everything up to the kind-specific state.
inline constexpr std::size_t kHeaderBytes = offsetof(zelvorqhf, zcpy_zelvorqh);

// Zeroes N bytes at p with 16-byte stores, the last one overlapping its
// neighbour when N is no multiple of 16: a dozen stores where the string
// store the compiler picks for a block of this size repeats once per 8
// bytes.
template <std::size_t N>
[[gnu::always_inline]] inline void zero_block(void *p) {
  static_assert(N >= 16);
  typedef unsigned char v16 __attribute__((vector_size(16)));
  auto *b = static_cast<unsigned char *>(p);
  const v16 z{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (std::memcpy(b + I * 16, &z, sizeof z), ...);
  }(std::make_index_sequence<N / 16>{});
  if constexpr (N % 16 != 0) std::memcpy(b + N - 16, &z, sizeof z);
}

inline void set_identity(zelvorqh *rqh, zelvocnh *cnh, uint32_t flags) {
  rqh->type_zelvorqh = zelvorqtypSND;
  rqh->rqs_zelvorqh.type_zelvorqs = zelvorqtypSND;
  rqh->peerpid_zelvorqh = cnh->peer_zelvocnh.pid_zelvoid;
  rqh->peerip_zelvorqh = cnh->peer_zelvocnh.aggpid_zelvoid.ip_zelvoaggpid[0];
  rqh->peerport_zelvorqh = cnh->peer_zelvocnh.aggpid_zelvoid.port_zelvoaggpid[0];
  rqh->cnh_zelvorqh = cnh;
  rqh->rqs_zelvorqh.err_zelvorqs = &rqh->err_zelvorqh;
  rqh->rqs_zelvorqh.zelvorqsflg = flags;
}

// The send. checked: the caller has refused a vector of more than
// ZELVO_ATTR_MVZ buffers and the ZELVOSYNC flag already. The trace lines
// compute their values only when they pass the filter.
template <bool checked>
[[gnu::always_inline]] inline int send_msg(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs,
                                           const zelvosegv *bufv, zelvorgn *rrgn, void *rbuf,
                                           uint64_t rlen, zelvorqh *rqh, uint32_t flags,
                                           zelvorpc *rpc) {
  zelvo_trace(ctx, ZELVO_TRC_SND, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOISND: cnh %p nbufs 0x%x bufvp %p rqhp %p "
              "flags 0x%x\n",
              static_cast<int>(zelvo_ospid(ctx)),
              static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid), static_cast<void *>(cnh), nbufs,
              static_cast<const void *>(bufv), static_cast<void *>(rqh), flags);

  zelvoswin &w = cnh->win_zelvocnh;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  zero_block<kHeaderBytes>(rqh);
  set_identity(rqh, cnh, flags);
  if (w.state_zelvoswin != ZELVOCON_OPEN) [[unlikely]]
    return zelvo_send_refuse_closed(ctx, cnh, rqh, flags);
  if constexpr (!checked) {
    ZELVO_ASSERTX(ctx, "zelvoisnd3", nbufs <= ZELVO_ATTR_MVZ, "nbufs <= ZELVO_ATTR_MVZ");
    ZELVO_ASSERTX(ctx, "zelvoisnd5", !(flags & ZELVOSYNC), "!bit(flags, ZELVOSYNC)");
  }

  rqh->flags_zelvorqh = rpc != nullptr ? ZELVORQH_RPC : 0;
  rqh->rpc_zelvorqh = rpc;
  rqh->ctx_zelvorqh = ctx;
  rqh->serial_zelvorqh = ++x.rqserial_zelvoctx;
  rqh->crround_zelvorqh = x.roundno_zelvoctx;
  rqh->bphandle_zelvorqh = nullptr;
  zero_block<sizeof rqh->err_zelvorqh>(&rqh->err_zelvorqh);
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
  cnh->nsends_zelvocnh++;
  rqh->crtime_zelvorqh = zelvo_now(ctx);

  // The read buffer's region and length stay whole for the bid preparation.
  rqh->rrgn_zelvorqh = rrgn;
  rqh->rlen_zelvorqh = rlen;
  zelvosegformat_rqh(ctx, rqh, nbufs, bufv, rbuf, static_cast<uint32_t>(rlen), nullptr, 0);

  szelvoq_init(&rqh->links_zelvorqh);
  zelvo_xmit::push_tail(&cnh->sndq_zelvocnh, &rqh->links_zelvorqh);
  cnh->sndqlen_zelvocnh++;
  if (zelvocstat *cs = cnh->cstat_zelvocnh) {
    cs->xmit_q_zelvocstat++;
    if (cs->xmit_q_zelvocstat > cs->xmit_q_hwm_zelvocstat)
      cs->xmit_q_hwm_zelvocstat = cs->xmit_q_zelvocstat;
    cs->sends_zelvocstat++;
  }

  // One pair of links serves the transmit list and the reply queue.
  if (!(cnh->iflags_zelvocnh & ZELVOCNH_ONPQ)) {
    if (cnh->iflags_zelvocnh & ZELVOCNH_ONREPLY_Q) {
      szelvoq_remove(&cnh->xmitq_zelvocnh);
      cnh->iflags_zelvocnh &= ~ZELVOCNH_ONREPLY_Q;
    }
    zelvo_xmit::push_tail(&x.xmitq_zelvoctx, &cnh->xmitq_zelvocnh);
    cnh->iflags_zelvocnh |= ZELVOCNH_ONPQ;
  }

  // The header template goes out in the peer's byte order.
  if (w.transform_side_zelvoswin) [[unlikely]] {
    zelvo_trace(ctx, ZELVO_TRC_SND, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOISND: cnh:%p transforming mhdr\n",
                static_cast<int>(zelvo_ospid(ctx)),
              static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid), static_cast<void *>(cnh));
    zelvotransform_int(ctx, &rqh->mhdr_zelvorqh, nullptr, sizeof rqh->mhdr_zelvorqh,
                       meblordan_convert_zelvomhdr, nullptr, 0, 0, 1, __LINE__);
  }

  // An RPC already sent is transmitted by the RPC layer later.
  if (rpc != nullptr && zelvorpc_sent(rpc)) return ZELVO_SUCC;

  zelvo_xmit_pass(ctx, cnh);

  if (cnh->sndqlen_zelvocnh > w.max_sends_zelvoswin &&
      ++cnh->backp_zelvocnh >= kBackpressureEvery) [[unlikely]] {
    zelvo_wait_backpressure(ctx);
    cnh->backp_zelvocnh = 0;
  }
  return ZELVO_SUCC;
}

}  // namespace zelvo_send

// The send of a message of the client's own send call, which has refused
// more than ZELVO_ATTR_MVZ buffers and the ZELVOSYNC flag already: no read
// buffer, no RPC.
[[gnu::always_inline]] inline int zelvo_send_msg(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs,
                                                 const zelvosegv *bufv, zelvorqh *rqh,
                                                 uint32_t flags) {
  return zelvo_send::send_msg<true>(ctx, cnh, nbufs, bufv, nullptr, nullptr, 0, rqh, flags,
                                    nullptr);
}
