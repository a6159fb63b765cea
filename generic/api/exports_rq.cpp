// Exported entry points for messages, waits and requests.
#include <cstring>
#include <optional>

#include "api/frame.h"
#include "core/assert.h"
#include "core/connection.h"
#include "core/port.h"
#include "region/region_ops.h"
#include "core/request.h"
#include "transfer/post.h"
#include "transfer/transfer.h"

namespace {
zelvooserr *rqh_err(zelvorqh *rqh) { return rqh ? &rqh->err_zelvorqh : nullptr; }

bool cnh_is_rpc(const zelvocnh *cnh) { return cnh && (cnh->flags_zelvocnh & ZELVORPC); }
bool port_is_rpc(const zelvot *port) { return port && (port->flags_zelvot & ZELVORPC); }

// A 32-bit value the client passes in a pointer-sized argument.
uint32_t zelvo_word_arg(const void *a) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a));
}

constexpr uint32_t ZELVO_RQHI_MCPY_MD = 0x400000;   // caller asks for memory-copy advice
constexpr uint32_t ZELVO_RQHI_NOREARM = 0x100;      // caller keeps returned updates
constexpr uint32_t ZELVO_RQS_NOREQUEUE = 0x10000;   // status flag: do not re-queue
}  // namespace

extern "C" {

ZELVO_API int zelvovsnd(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, void *bufv, void *a4,
                        zelvorqh *rqh, void *a6, uint32_t flags) {
  if (!zelvo_frame_enter(rqh_err(rqh), ctx, "zelvovsnd")) return ZELVO_FAIL;
  ZELVO_ASSERTX(ctx, "zelvovsnd5", !cnh_is_rpc(cnh), "!bit(cnh->flags_zelvocnh, ZELVORPC)");
  ZELVO_ASSERTX(ctx, "zelvovsnd6", nbufs, "nbufs");
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoivsnd(ctx, cnh, nbufs, bufv, nullptr, nullptr, 0, a4, rqh, a6, flags, nullptr);
}

ZELVO_API int zelvovrcv(zelvoctx *ctx, zelvot *port, uint32_t nbufs, void *bufv, uint32_t word,
                        zelvorqh *rqh, void *ext, uint32_t flags) {
  if (!zelvo_frame_enter(rqh_err(rqh), ctx, "zelvovrcv")) return ZELVO_FAIL;
  ZELVO_ASSERTX(ctx, "zelvovrcv5", !port_is_rpc(port), "!bit(port->flags_zelvot, ZELVORPC)");
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoivrcv(ctx, port, nbufs, bufv, word, rqh, ext, nullptr, nullptr, 0, flags);
}

ZELVO_API int zelvorpc_vrcv(zelvoctx *ctx, zelvot *port, uint32_t nbufs, void *bufv,
                            zelvorqh *rqh, zelvobid *bid, void *a6, void *a7, uint32_t flags) {
  if (!zelvo_frame_enter(rqh_err(rqh), ctx, "zelvorpcvrcv")) return ZELVO_FAIL;
  ZELVO_ASSERTX(ctx, "zelvorpc_vrcv6", port_is_rpc(port) && bid,
                "bit(port->flags_zelvot, ZELVORPC) && bid");
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoivrcv(ctx, port, nbufs, bufv, 0, rqh, nullptr, bid, a6, zelvo_word_arg(a7), flags);
}

ZELVO_API int zelvorpc_vrcv_ext(zelvoctx *ctx, zelvot *port, uint32_t nbufs, void *bufv,
                                zelvorqh *rqh, zelvobid *bid, void *a6, void *a7, void *ext,
                                uint32_t flags) {
  if (!zelvo_frame_enter(rqh_err(rqh), ctx, "zelvorpcvrcvext")) return ZELVO_FAIL;
  ZELVO_ASSERTX(ctx, "zelvorpc_vrcv6_ext", port_is_rpc(port) && bid,
                "bit(port->flags_zelvot, ZELVORPC) && bid");
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoivrcv(ctx, port, nbufs, bufv, 0, rqh, ext, bid, a6, zelvo_word_arg(a7), flags);
}

ZELVO_API int zelvovrpc(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, void *bufv,
                        zelvorgn *rrgn, void *rbuf, uint64_t rlen, zelvorgn *wrgn, void *wbuf,
                        uint64_t wlen, void *imd, uint32_t imdlen, zelvorqh *rqh,
                        uint32_t flags) {
  if (!zelvo_frame_enter(rqh_err(rqh), ctx, "zelvovrpc")) return ZELVO_FAIL;
  ZELVO_ASSERTX(ctx, "zelvovrpc4", cnh_is_rpc(cnh), "bit(cnh->flags_zelvocnh, ZELVORPC)");
  ZELVO_ASSERTX(ctx, "zelvovrpc5", nbufs, "nbufs");
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  zelvoivrpc(ctx, cnh, nbufs, bufv, rrgn, rbuf, rlen, wrgn, wbuf, wlen, imd, imdlen, rqh, flags);
  return ZELVO_SUCC;
}

ZELVO_API int zelvowait(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t word,
                        void *a5, uint32_t flags) {
  if (!zelvo_frame_enter(err, ctx, "zelvowait")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvowaiti(err, ctx, a2, a3, word, a5, flags);
}

ZELVO_API int zelvopost(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t word) {
  if (!zelvo_frame_enter(err, ctx, "zelvopost")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoipost(err, ctx, a2, a3, word);
}

ZELVO_API int zelvocncl(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh, void *a3, uint32_t word) {
  if (!zelvo_frame_enter(err, ctx, "zelvocncl")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoicncl(err, ctx, rqh, a3, word);
}

ZELVO_API int zelvo_get_rq_data_loss(zelvoctx *ctx, void *a1, void *a2, uint32_t word) {
  zelvooserr local;
  if (!zelvo_frame_enter(&local, ctx, "zelvogrqdl")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoi_get_rq_data_loss(ctx, a1, a2, word);
}

ZELVO_API int zelvorqhi(zelvorqh *rqh, zelvorqs *out, void *, uint32_t flags) {
  if (rqh == nullptr) return ZELVO_FAIL;
  const uint32_t type = rqh->type_zelvorqh;
  zelvoctx *ctx = rqh->ctx_zelvorqh;
  // Region-update and memory-copy requests may re-arm or advise, which
  // touches context state: those run inside the frame.
  std::optional<zelvo_frame> frame;
  if ((type == zelvorqtypMUPD || type == zelvorqtypMCPY) && ctx) {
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

ZELVO_API int zelvogetimd(zelvorqh *rqh, void *buf, uint32_t len) {
  if (rqh == nullptr) return ZELVO_FAIL;
  zelvoctx *ctx = rqh->ctx_zelvorqh;
  zelvooserr local;
  if (!zelvo_frame_enter(&local, ctx, "zelvogetimd")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoigetimd(rqh, buf, len);
}

}  // extern "C"
