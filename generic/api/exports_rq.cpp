// Exported entry points for messages, waits and requests.
#include <cstring>
#include <optional>

#include "api/frame.h"
#include "core/assert.h"
#include "core/connection.h"
#include "core/port_rec.h"
#include "region/entry.h"
#include "core/request_rec.h"
#include "core/lookup.h"
#include "transfer/post.h"
#include "engine/wait.h"
#include "transfer/send.h"
#include "transfer/send_msg.h"
#include "transfer/recv.h"
#include "transfer/cancel_rq.h"
#include "transfer/request.h"

namespace {
// Calls acting on a request report through the record embedded in it; the
// status block points at that record, so that the client reads a refusal
// through zelvorqhi however early it came.
zelvooserr *rqh_err(zelvorqh *rqh) {
  if (rqh == nullptr) return nullptr;
  rqh->rqs_zelvorqh.err_zelvorqs = &rqh->err_zelvorqh;
  return &rqh->err_zelvorqh;
}

bool cnh_is_rpc(const zelvocnh *cnh) { return cnh && (cnh->flags_zelvocnh & ZELVORPC); }
bool port_is_rpc(const zelvot *port) { return port && (port->flags_zelvot & ZELVORPC); }

// The bodies take the buffer vector as they store it.
void *bufv_arg(const zelvosegv *bufv) { return const_cast<zelvosegv *>(bufv); }

// The message checks the segment layout would otherwise assert on: at most
// ZELVO_ATTR_MVZ buffers of at most ZELVO_ATTR_DGRAM_MTU_MAX bytes in all,
// and no buffer that claims bytes at a null address (a fragment would go
// out claiming them and carrying none). Null when the vector passes, else
// the refusal's tag; *check names it.
[[gnu::always_inline]] inline const char *bufv_refusal(uint32_t nbufs, const zelvosegv *bufv,
                                                     const char *toomany, const char **check) {
  if (nbufs > ZELVO_ATTR_MVZ) {
    *check = "nbufs <= ZELVO_ATTR_MVZ";
    return toomany;
  }
  uint64_t msize = 0;
  for (uint32_t i = 0; i < nbufs; i++) {
    // Summed without overflow: any one length above the limit fails.
    const uint64_t len = bufv[i].len_zelvosegv;
    if (bufv[i].ptr_zelvosegv == nullptr && len != 0) {
      *check = "bufv[i].ptr_zelvosegv || !bufv[i].len_zelvosegv";
      return "zelvoseginit3";
    }
    if (len > ZELVO_ATTR_DGRAM_MTU_MAX || (msize += len) > ZELVO_ATTR_DGRAM_MTU_MAX) {
      *check = "msize <= ZELVO_ATTR_DGRAM_MTU_MAX(ctx)";
      return "zelvoseginit2";
    }
  }
  return nullptr;
}

// The receive calls' own argument check: a port, and a vector for buffers.
bool rcv_args_ok(const zelvot *port, uint32_t nbufs, const zelvosegv *bufv) {
  return port != nullptr && (nbufs == 0 || bufv != nullptr);
}
constexpr const char *kRcvArgs = "port && (!nbufs || bufv)";

// A request still the library's (posted, in flight, or completed and not
// yet handed back) is refused before anything of it is touched: its links
// and bookkeeping belong to the lists it is on.
constexpr const char *kSndBusy = "zelvosnd:rqh";
constexpr const char *kRcvBusy = "zelvorcv:rqh";
constexpr const char *kRcvBusyText = "receive request handle is still in use";
constexpr const char *kRpcBusy = "zelvorpc:rqh";

// The checks both receive forms end with: a port open in this context and
// a vector the segment layout takes. ZELVO_SUCC when they pass.
[[gnu::always_inline]] inline int rcv_refusal(zelvooserr *err, zelvoctx *ctx,
                                             const zelvot *port, uint32_t nbufs,
                                             const zelvosegv *bufv) {
  if (!zelvo_port_open(port, ctx))
    return zelvo_frame_refuse(err, "zelvorcv:pt", "port is not open");
  const char *check = nullptr;
  if (const char *tag = bufv_refusal(nbufs, bufv, "zelvoseginit1", &check))
    return zelvo_frame_refuse(err, tag, check);
  return ZELVO_SUCC;
}

// The body of an exported call, body(args...), inside the frame when
// deferred traces are due: the frame replays them first.
template <auto body, typename... A>
[[gnu::noinline]] int framed_flushing(zelvoctx *ctx, A... args) {
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return body(args...);
}

// The body of an exported call inside the frame. The usual call, with no
// deferred traces to replay, keeps its arguments in registers up to the
// body; the replay and the body after it are out of line.
template <auto body, typename... A>
[[gnu::always_inline]] inline int framed(zelvoctx *ctx, A... args) {
  if (zelvo_trace_due(ctx)) [[unlikely]] return framed_flushing<body>(ctx, args...);
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB, zelvo_frame::no_flush);
  return body(args...);
}

// The largest read or write buffer of an RPC: the largest RPC prepare.
constexpr uint64_t kRpcBufMax = ZELVORPC_BUFMAX;

// The request-info call of a region update or memory copy: either may
// re-arm or advise, which touches context state, so it runs inside the
// frame.
[[gnu::noinline]] int rqhi_rearming(zelvorqh *rqh, zelvorqs *out, uint32_t flags) {
  const uint32_t type = rqh->type_zelvorqh;
  zelvoctx *ctx = rqh->ctx_zelvorqh;
  std::optional<zelvo_frame> frame;
  if (ctx) {
    zelvooserr local;
    if (!zelvo_frame_enter(&local, ctx, "zelvorqhi")) return ZELVO_FAIL;
    frame.emplace(ctx, ZELVO_CALL_INLIB);
  }
  if (out) std::memcpy(out, &rqh->rqs_zelvorqh, sizeof(zelvorqs));
  if (rqh->rqs_zelvorqh.zelvorqsstatus == ZELVO_INVALID) return 0;

  if ((flags & ZELVO_RQHI_MCPY_MD) && type == zelvorqtypMCPY) zelvorqhi_mcpy_md(rqh, out);
  if (!(flags & ZELVO_RQHI_NOREARM) && type == zelvorqtypMUPD &&
      rqh->mupstate_zelvorqh == ZELVO_MUPD_RETURNED && !(rqh->flags_zelvorqh & ZELVORQH_RPC)) {
    auto *muh = static_cast<zelvomupdh *>(rqh->bphandle_zelvorqh);
    if (muh && zelvo_mupdh_rearms(muh)) {
      rqh->mupstate_zelvorqh = ZELVO_MUPD_PENDING;
      if (!(rqh->rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_NOREQUEUE)) zelvo_mupdh_append(muh, rqh);
    }
  }
  return ZELVO_SUCC;
}

// The send call's refusals. The send clears the request's record whole, so
// the call clears it (and points the status block at it), as the frame
// would on entry, only on the way to a refusal.
[[gnu::noinline, gnu::cold]] int vsnd_ctx_refused(zelvorqh *rqh, zelvoctx *ctx) {
  zelvooserr *err = rqh_err(rqh);
  zelvo_err_clear(err);
  zelvo_ctx_refusal(err, ctx, "zelvovsnd", 1);
  return ZELVO_FAIL;
}
[[gnu::noinline, gnu::cold]] int vsnd_refused(zelvorqh *rqh, const char *tag, const char *info) {
  zelvooserr *err = rqh_err(rqh);
  zelvo_err_clear(err);
  return zelvo_frame_refuse(err, tag, info);
}
}  // namespace

extern "C" {

// Caller errors are refused with result 2 before the body runs, so that
// no argument of the client's ends the process.
ZELVO_API int zelvovsnd(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, const zelvosegv *bufv,
                        void *, zelvorqh *rqh, void *, uint32_t flags) {
  if (!zelvo_ctx_passes(ctx, 1)) [[unlikely]] return vsnd_ctx_refused(rqh, ctx);
  if (rqh == nullptr) return ZELVO_FAIL;
  if (zelvo_rqh_busy(rqh))
    return vsnd_refused(rqh, kSndBusy, "send request handle is still in use");
  if (cnh == nullptr || (nbufs != 0 && bufv == nullptr))
    return vsnd_refused(rqh, "zelvovsnd0", "cnh && (!nbufs || bufv)");
  if (cnh_is_rpc(cnh))
    return vsnd_refused(rqh, "zelvovsnd5", "!bit(cnh->flags_zelvocnh, ZELVORPC)");
  if (nbufs == 0) return vsnd_refused(rqh, "zelvovsnd6", "nbufs");
  const char *check = nullptr;
  if (const char *tag = bufv_refusal(nbufs, bufv, "zelvoisnd3", &check))
    return vsnd_refused(rqh, tag, check);
  if (flags & ZELVOSYNC) return vsnd_refused(rqh, "zelvoisnd5", "!bit(flags, ZELVOSYNC)");
  return framed<zelvo_send_msg>(ctx, ctx, cnh, nbufs, bufv, rqh, flags);
}

ZELVO_API int zelvovrcv(zelvoctx *ctx, zelvot *port, uint32_t nbufs, const zelvosegv *bufv,
                        uint32_t word, zelvorqh *rqh, void *ext, uint32_t flags) {
  if (!zelvo_frame_enter(rqh_err(rqh), ctx, "zelvovrcv")) return ZELVO_FAIL;
  if (rqh == nullptr) return ZELVO_FAIL;
  zelvooserr *err = &rqh->err_zelvorqh;
  if (zelvo_rqh_busy(rqh))
    return zelvo_frame_refuse(err, kRcvBusy, kRcvBusyText);
  if (!rcv_args_ok(port, nbufs, bufv)) return zelvo_frame_refuse(err, "zelvovrcv0", kRcvArgs);
  if (port_is_rpc(port))
    return zelvo_frame_refuse(err, "zelvovrcv5", "!bit(port->flags_zelvot, ZELVORPC)");
  if (rcv_refusal(err, ctx, port, nbufs, bufv) != ZELVO_SUCC) return ZELVO_FAIL;
  return framed<zelvoivrcv>(ctx, ctx, port, nbufs, bufv_arg(bufv), word, rqh, ext,
                            static_cast<zelvobid *>(nullptr), static_cast<void *>(nullptr),
                            uint32_t{0}, flags);
}

namespace {
// Both RPC receive forms: an RPC port and a buffer id, a vector for buffers.
int rpc_vrcv(zelvoctx *ctx, zelvot *port, uint32_t nbufs, const zelvosegv *bufv, zelvorqh *rqh,
             zelvobid *bid, void *lbuf, uint32_t lbuflen, void *ext, uint32_t flags,
             const char *tag) {
  zelvooserr *err = &rqh->err_zelvorqh;
  if (zelvo_rqh_busy(rqh))
    return zelvo_frame_refuse(err, kRcvBusy, kRcvBusyText);
  if (!(port_is_rpc(port) && bid))
    return zelvo_frame_refuse(err, tag, "bit(port->flags_zelvot, ZELVORPC) && bid");
  if (!rcv_args_ok(port, nbufs, bufv)) return zelvo_frame_refuse(err, "zelvovrcv0", kRcvArgs);
  // The read buffer's bytes would land at the null address.
  if (lbuf == nullptr && lbuflen != 0)
    return zelvo_frame_refuse(err, "zelvorpc_vrcv:lbuf", "lbuf || !lbuflen");
  if (rcv_refusal(err, ctx, port, nbufs, bufv) != ZELVO_SUCC) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoivrcv(ctx, port, nbufs, bufv_arg(bufv), 0, rqh, ext, bid, lbuf, lbuflen, flags);
}
}  // namespace

ZELVO_API int zelvorpc_vrcv(zelvoctx *ctx, zelvot *port, uint32_t nbufs, const zelvosegv *bufv,
                            zelvorqh *rqh, zelvobid *bid, void *lbuf, uint32_t lbuflen,
                            uint32_t flags) {
  if (!zelvo_frame_enter(rqh_err(rqh), ctx, "zelvorpcvrcv")) return ZELVO_FAIL;
  if (rqh == nullptr) return ZELVO_FAIL;
  return rpc_vrcv(ctx, port, nbufs, bufv, rqh, bid, lbuf, lbuflen, nullptr, flags,
                  "zelvorpc_vrcv6");
}

ZELVO_API int zelvorpc_vrcv_ext(zelvoctx *ctx, zelvot *port, uint32_t nbufs,
                                const zelvosegv *bufv, zelvorqh *rqh, zelvobid *bid, void *lbuf,
                                uint32_t lbuflen, void *ext, uint32_t flags) {
  if (!zelvo_frame_enter(rqh_err(rqh), ctx, "zelvorpcvrcvext")) return ZELVO_FAIL;
  if (rqh == nullptr) return ZELVO_FAIL;
  return rpc_vrcv(ctx, port, nbufs, bufv, rqh, bid, lbuf, lbuflen, ext, flags,
                  "zelvorpc_vrcv6_ext");
}

ZELVO_API int zelvovrpc(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, const zelvosegv *bufv,
                        zelvorgn *rrgn, void *rbuf, uint64_t rlen, zelvorgn *wrgn, void *wbuf,
                        uint64_t wlen, void *imd, uint32_t imdlen, zelvorqh *rqh,
                        uint32_t flags) {
  if (!zelvo_frame_enter(rqh_err(rqh), ctx, "zelvovrpc")) return ZELVO_FAIL;
  if (rqh == nullptr) return ZELVO_FAIL;
  zelvooserr *err = &rqh->err_zelvorqh;
  if (zelvo_rqh_busy(rqh))
    return zelvo_frame_refuse(err, kRpcBusy, "RPC request handle is still in use");
  if (!cnh_is_rpc(cnh))
    return zelvo_frame_refuse(err, "zelvovrpc4", "bit(cnh->flags_zelvocnh, ZELVORPC)");
  if (nbufs == 0) return zelvo_frame_refuse(err, "zelvovrpc5", "nbufs");
  if (bufv == nullptr) return zelvo_frame_refuse(err, "zelvovrpc0", "!nbufs || bufv");
  // The request message goes out through the send path.
  const char *check = nullptr;
  if (const char *tag = bufv_refusal(nbufs, bufv, "zelvoisnd3", &check))
    return zelvo_frame_refuse(err, tag, check);
  if (flags & ZELVOSYNC) return zelvo_frame_refuse(err, "zelvoisnd5", "!bit(flags, ZELVOSYNC)");
  // The request is armed afresh: one still queued somewhere is refused.
  if (zelvo_rqh_linked(ctx, rqh) || zelvorpc_rqh_busy(cnh, rqh))
    return zelvo_frame_refuse(err, "zelvovrpc6", "rqh is queued");
  if (!zelvo_rgn_mapped(ctx, wrgn)) return zelvo_frame_refuse(err, "zelvovrpc7", "wrgn");
  if (wlen > kRpcBufMax) return zelvo_frame_refuse(err, "zelvovrpc8", "wlen");
  // The reply would land at the null address.
  if (wbuf == nullptr && wlen != 0) return zelvo_frame_refuse(err, "zelvovrpc11", "wbuf || !wlen");
  if (rbuf != nullptr && rlen > kRpcBufMax)
    return zelvo_frame_refuse(err, "zelvovrpc9", "rlen");
  if (imd == nullptr && imdlen != 0) return zelvo_frame_refuse(err, "zelvovrpc10", "imd");
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  zelvoivrpc(ctx, cnh, nbufs, bufv_arg(bufv), rrgn, rbuf, rlen, wrgn, wbuf, wlen, imd, imdlen,
             rqh, flags);
  return ZELVO_SUCC;
}

ZELVO_API int zelvowait(zelvooserr *err, zelvoctx *ctx, zelvot *port, zelvorqh **rqhp,
                        uint32_t word, zelvowaitqry *qry, uint32_t flags) {
  if (!zelvo_frame_enter(err, ctx, "zelvowait")) return ZELVO_FAIL;
  // A port and a request cannot both be waited for.
  if (port != nullptr && rqhp != nullptr && *rqhp != nullptr)
    return zelvo_frame_refuse(err, "zelvowait5", "zelvowait5");
  return framed<zelvowaiti>(ctx, err, ctx, static_cast<void *>(port), static_cast<void *>(rqhp),
                            word, static_cast<void *>(qry), flags);
}

ZELVO_API int zelvopost(zelvooserr *err, zelvoctx *ctx, const zelvocid *target, void *a3,
                        uint32_t word) {
  if (!zelvo_frame_enter(err, ctx, "zelvopost")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  // The body only reads the target's client id.
  return zelvoipost(err, ctx, const_cast<zelvocid *>(target), a3, word);
}

ZELVO_API int zelvocncl(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh, void *a3, uint32_t word) {
  if (!zelvo_frame_enter(err, ctx, "zelvocncl")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoicncl(err, ctx, rqh, a3, word);
}

ZELVO_API int zelvo_get_rq_data_loss(zelvoctx *ctx, zelvorqh *a1, zelvorqdl *a2, uint32_t word) {
  zelvooserr local;
  if (!zelvo_frame_enter(&local, ctx, "zelvogrqdl")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoi_get_rq_data_loss(ctx, a1, a2, word);
}

ZELVO_API int zelvorqhi(zelvorqh *rqh, zelvorqs *out, void *, uint32_t flags) {
  if (rqh == nullptr) return ZELVO_FAIL;
  const uint32_t type = rqh->type_zelvorqh;
  if (type == zelvorqtypMUPD || type == zelvorqtypMCPY) [[unlikely]]
    return rqhi_rearming(rqh, out, flags);
  if (out) std::memcpy(out, &rqh->rqs_zelvorqh, sizeof(zelvorqs));
  return rqh->rqs_zelvorqh.zelvorqsstatus == ZELVO_INVALID ? 0 : ZELVO_SUCC;
}

ZELVO_API int zelvogetimd(zelvorqh *rqh, void *buf, uint32_t len) {
  if (rqh == nullptr) return ZELVO_FAIL;
  zelvoctx *ctx = rqh->ctx_zelvorqh;
  zelvooserr local;
  if (!zelvo_frame_enter(&local, ctx, "zelvogetimd")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoigetimd(rqh, buf, len);
}

}  // extern "C"
