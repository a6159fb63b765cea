// Exported entry points for connections.
#include "api/frame.h"
#include "conn/connect.h"
#include "conn/disconnect.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/flags.h"
#include "core/window_rec.h"
#include "core/request_rec.h"

namespace {
// Calls acting on a request report through the record embedded in it.
zelvooserr *rqh_err(zelvorqh *rqh) { return rqh ? &rqh->err_zelvorqh : nullptr; }
}  // namespace

extern "C" {

ZELVO_API int zelvocon(zelvoctx *ctx, zelvocnh *cnh, const zelvoid *peer, zelvot *port,
                       uint32_t timeout, zelvorqh *rqh, uint32_t maxsends, uint64_t maxmsg,
                       void *ext, uint32_t flags) {
  if (!zelvo_frame_enter(rqh_err(rqh), ctx, "zelvocon")) return ZELVO_FAIL;
  zelvoextcon dflt{};
  dflt.version_zelvoextcon = 1;
  zelvoextcon *cext = &dflt;
  if (auto *e = static_cast<zelvoext *>(ext)) {
    // A kind-15 extension carries the client's record; any other kind
    // passes none.
    cext = e->kind_zelvoext == ZELVO_EXT_CON ? static_cast<zelvoextcon *>(e->ptr_zelvoext)
                                             : nullptr;
  }
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoicon(ctx, cnh, peer, port, timeout, rqh, maxsends, maxmsg, cext, flags);
}

ZELVO_API int zelvocon_with_stats(zelvoctx *ctx, zelvocnh *cnh, const zelvoid *peer,
                                  zelvot *port, uint32_t timeout, zelvorqh *rqh,
                                  uint32_t maxsends, uint64_t maxmsg, void *, void *ptr,
                                  uint32_t w1, uint32_t w2, uint32_t w3, uint32_t flags) {
  if (!zelvo_frame_enter(rqh_err(rqh), ctx, "zelvoconws")) return ZELVO_FAIL;
  zelvoextcon cext{};
  cext.version_zelvoextcon = 1;
  cext.ptr_zelvoextcon = ptr;
  cext.word_zelvoextcon[0] = w1;
  cext.word_zelvoextcon[1] = w2;
  cext.word_zelvoextcon[2] = w3;
  // A context that checks the size of every handle (UDP chosen by the
  // dynamic protocol) needs the handle's end, which this call cannot be
  // given: the handle is taken to be of the size zelvosz gives the caller.
  if (cnh != nullptr && (ctx->flags_zelvoctx & ZELVO_FLG_CHKHDL)) {
    cext.version_zelvoextcon = 4;
    cext.hend_zelvoextcon = reinterpret_cast<const uint8_t *>(cnh) +
        zelvo_cnh_size(zelvo_rds_on(ctx) ? ZELVO_SWIN_SLOTS_RDS : ZELVO_SWIN_SLOTS_UDP);
  }
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoicon(ctx, cnh, peer, port, timeout, rqh, maxsends, maxmsg, &cext, flags);
}

ZELVO_API int zelvodis(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, void *a3, uint32_t word) {
  if (!zelvo_frame_enter(err, ctx, "zelvodis")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoidis(err, ctx, cnh, a3, word);
}

ZELVO_API int zelvo_purge_peer(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t w4,
                               void *a5, uint32_t w6, void *a7, uint32_t w8) {
  if (!zelvo_frame_enter(err, ctx, "zelvo_purge_peer")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  // The accept number travels in the pointer-sized fourth argument.
  const auto aconno = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a3));
  return zelvoi_purge_peer(err, ctx, static_cast<zelvot *>(a2), aconno, w4, a5, w6, a7, w8);
}

}  // extern "C"
