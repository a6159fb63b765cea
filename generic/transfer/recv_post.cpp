// Receive posting. A receive is laid out as a segment format and queued on
// its port: with buffers on the pending-receive queue, without (an empty
// receive, which waits for DDP buffers) on the empty-receive queue. The
// first receive of a port fixes the total length every later one must
// have and whether receives carry a local buffer. Caller errors are
// refused: result 2, the request failed with an internal error naming the
// check, nothing queued and the port unchanged.
#include <cstddef>
#include <cstring>
#include <utility>

#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "core/assert.h"
#include "core/region_hooks.h"
#include "transfer/recv.h"
#include "zelvo_pal.h"

namespace {

// The DDP part of an empty receive is reserved without a real buffer.
void *const kDdpPlaceholder = reinterpret_cast<void *>(uintptr_t{0xdeafbeef});

int refuse(zelvorqh *rqh, const char *tag, const char *expr) {
  zelvooserr *err = &rqh->err_zelvorqh;
  oserrFillInt(err, tag);
  oserrOtherInfo(err, expr);
  rqh->rqs_zelvorqh.err_zelvorqs = err;
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_FAIL;
  return 2;
}

// Zeroes the first N bytes at p (N a multiple of 8) with 16-byte stores.
// A memset this long becomes a string instruction that steps once per
// word; the stores do the same in a third of the steps.
using zv16 = unsigned char __attribute__((vector_size(16)));
template <std::size_t... I>
[[gnu::always_inline]] inline void zero16(unsigned char *d, std::index_sequence<I...>) {
  const zv16 z{};
  (__builtin_memcpy(d + I * 16, &z, 16), ...);
}
template <std::size_t N>
[[gnu::always_inline]] inline void zero_bytes(void *p) {
  static_assert(N % 8 == 0);
  auto *d = static_cast<unsigned char *>(p);
  zero16(d, std::make_index_sequence<N / 16>{});
  if constexpr (N % 16 != 0) {
    const uint64_t z = 0;
    __builtin_memcpy(d + N / 16 * 16, &z, 8);
  }
}

void init_request(zelvoctx *ctx, zelvot *pt, zelvorqh *rqh, zelvobid *bid, const void *ext,
                  uint32_t flags) {
  zero_bytes<offsetof(zelvorqhf, zcpy_zelvorqh)>(rqh);
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  rqh->type_zelvorqh = zelvorqtypRCV;
  rqh->rqs_zelvorqh.type_zelvorqs = zelvorqtypRCV;
  rqh->ctx_zelvorqh = ctx;
  rqh->crtime_zelvorqh = x.now_zelvoctx;
  rqh->crround_zelvorqh = x.rounds_zelvoctx;
  rqh->serial_zelvorqh = ++x.rqserial_zelvoctx;
  rqh->bphandle_zelvorqh = nullptr;
  rqh->kptr_zelvorqh = nullptr;
  rqh->mupstate_zelvorqh = 0;
  rqh->rcvw_zelvorqh[0] = rqh->rcvw_zelvorqh[1] = 0;
  rqh->rcvt_zelvorqh[0] = x.now_zelvoctx;
  rqh->rcvt_zelvorqh[1] = rqh->rcvt_zelvorqh[2] = 0;
  rqh->rcvx_zelvorqh = 0;
  rqh->rcv_flags_zelvorqh = 0;
  zero_bytes<sizeof rqh->err_zelvorqh>(&rqh->err_zelvorqh);
  rqh->rqs_zelvorqh.err_zelvorqs = &rqh->err_zelvorqh;
  rqh->port_zelvorqh = pt;
  rqh->flags_zelvorqh = flags;
  rqh->rqs_zelvorqh.zelvorqsflg = flags;
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
  rqh->rqs_zelvorqh.len_zelvorqs = 0;
  if (pt->flags_zelvot & ZELVORPC) {
    rqh->flags_zelvorqh |= ZELVORQH_RPC;
    rqh->bid_zelvorqh = bid;
  }
  rqh->rqs_zelvorqh.bid_zelvorqs = bid;
  const auto *e = static_cast<const zelvoext *>(ext);
  if (e != nullptr && e->kind_zelvoext == ZELVO_EXT_RCV)
    rqh->rqs_zelvorqh.cval_zelvorqs = reinterpret_cast<uintptr_t>(e->ptr_zelvoext);
}

void push_tail(szelvoq *h, szelvoq *e) {
  if (h->next_szelvoq == nullptr) szelvoq_init(h);
  szelvoq_push_tail(h, e);
}

}  // namespace

int zelvoivrcv(zelvoctx *ctx, zelvot *pt, uint32_t nbufs, void *bufv, uint32_t timeout,
               zelvorqh *rqh, void *ext, zelvobid *bid, void *lbuf, uint32_t lbuflen,
               uint32_t flags) {
  zelvo_trace(ctx, ZELVO_TRC_RCV, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOVRCV: port %p nbufs %d bufv %p bid %p local_buf %p "
              "local_buflen %u timeout %d rqh %p\n",
              static_cast<void *>(pt), static_cast<int>(nbufs), bufv, static_cast<void *>(bid),
              lbuf, lbuflen, static_cast<int>(timeout), static_cast<void *>(rqh));
  if (flags & ZELVOSYNC) {
    rqh->rqs_zelvorqh.type_zelvorqs = zelvorqtypRCV;
    return refuse(rqh, "zelvovrcv1", "!bit(flags, ZELVOSYNC)");
  }
  init_request(ctx, pt, rqh, bid, ext, flags);

  const bool empty = (flags & ZELVO_RCV_EMPTY) != 0;
  if (empty) {
    if (pt->ddplen_zelvot == 0) return refuse(rqh, "zelvoivrcv_141107", "port->ddplen_zelvot");
    lbuflen = pt->ddplen_zelvot;
    lbuf = kDdpPlaceholder;
  }
  if (lbuf != nullptr) {
    if (pt->flags_zelvot & ZELVO_PT_NO_RDMA_RBUF)
      return refuse(rqh, "zelvoivrcv4", "!bit(port->flags_zelvot, ZELVO_PT_NO_RDMA_RBUF)");
  } else if (pt->flags_zelvot & ZELVO_PT_RDMA_RBUF) {
    return refuse(rqh, "zelvoivrcv4", "!bit(port->flags_zelvot, ZELVO_PT_RDMA_RBUF)");
  }

  // The layout expects a DDP buffer exactly when the port's receives carry
  // one, so the port takes that mark first; a receive refused below leaves
  // the port's flags as they were.
  const uint32_t ptflags = pt->flags_zelvot;
  pt->flags_zelvot |= lbuf != nullptr ? ZELVO_PT_RDMA_RBUF : ZELVO_PT_NO_RDMA_RBUF;
  zelvosegformat_rqh(ctx, rqh, nbufs, static_cast<const zelvosegv *>(bufv), lbuf, lbuflen,
                     nullptr, 0);
  const zelvosegfmt &s = rqh->seg_zelvorqh;
  const uint64_t dlen = zelvosegfmt_total(&s);
  if (pt->msgsz_zelvot != 0 && pt->msgsz_zelvot != dlen) {
    pt->flags_zelvot = ptflags;
    return refuse(rqh, "zelvoivrcv0", "port->msgsz_zelvot == dlen");
  }

  // Only now, with every check passed, does the port take this receive's
  // total. The smallest fragment size of the port's accept handles may
  // already be known: the total only lowers it.
  if (pt->msgsz_zelvot == 0) {
    pt->msgsz_zelvot = dlen;
    const uint32_t tot = static_cast<uint32_t>(dlen);
    if (pt->min_frag_sz_ach == 0 || tot < pt->min_frag_sz_ach) pt->min_frag_sz_ach = tot;
    pt->ddplen_zelvot = s.ddplen_zelvosegfmt;
  }

  zelvopstat *ps = zelvo_pstat(pt);
  if (empty) {
    zelvosegfmt &w = rqh->seg_zelvorqh;
    w.ddp_zelvosegfmt = nullptr;
    w.ddplen_zelvosegfmt = 0;
    rqh->rqs_zelvorqh.zelvorqsflg &= ~ZELVO_RCV_EMPTY;
    rqh->rcv_flags_zelvorqh |= ZELVO_RQH_RCV_EMPTY_RQH;
    push_tail(&pt->emptyq_zelvot, &rqh->links_zelvorqh);
    pt->nreqs_zelvot++;
    pt->nempty_zelvot++;
    if (ps != nullptr) {
      ps->empty_rcvs_zelvopstat++;
      ps->empty_rbufs_zelvopstat++;
    }
    if (pt->required_empty_buffers_zelvot != 0) {
      zelvorqh *from = zelvo_get_rqh_from_pzcpy(ctx, pt, ZELVO_RQH_RCV_UNUSED_DDP);
      ZELVO_ASSERTX(ctx, "zelvoivrcv_unused_ddp", from != nullptr, "rqh_unused");
      const int moved = zelvo_move_ddp_buffers_to_empty_rqh(ctx, from);
      ZELVO_ASSERTX(ctx, "zelvoivrcv_unused_ddp", moved == ZELVO_SUCC, "done");
    }
    return 1;
  }

  push_tail(&pt->rcvq_zelvot, &rqh->links_zelvorqh);
  zelvo_trace(ctx, ZELVO_TRC_RCV, 5, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: Queing rcv rqh %p on port %p @ %s:%d flgs: %llx rcv_flags : "
              "%llx\n",
              static_cast<void *>(rqh), static_cast<void *>(pt), "zelvoivrcv", __LINE__,
              static_cast<unsigned long long>(rqh->flags_zelvorqh),
              static_cast<unsigned long long>(rqh->rcv_flags_zelvorqh));
  pt->nreqs_zelvot++;
  pt->free_rbufs_zelvot++;
  if (ps != nullptr) {
    ps->tot_rcvs_zelvopstat++;
    ps->rbufs_zelvopstat++;
    ps->free_rbufs_zelvopstat++;
  }
  if (pt->required_ddp_buffers_zelvot != 0) {
    zelvorqh *to = zelvo_get_rqh_from_pzcpy(ctx, pt, ZELVO_RQH_RCV_EMPTY_RQH);
    ZELVO_ASSERTX(ctx, "zelvoivrcv_require_ddp", to != nullptr, "rqh_empty");
    const int got = zelvo_get_ddp_buffers_for_rqh(ctx, to);
    ZELVO_ASSERTX(ctx, "zelvoivrcv_require_ddp", got == ZELVO_SUCC, "done");
  }
  return 1;
}
