// Exported context creation: both forms decode their arguments into one
// init-argument record on the stack and hand it to the creation body.
#include "api/create.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/api_hooks.h"
#include "zelvo_pal.h"

namespace {
constexpr uint32_t kFlagConvert = 0x400;

// Caller errors of both forms, refused before anything is read or written:
// no context, or one that is live (creation would clear it and lose its
// sockets and blocks; a live context is deleted before it is made again).
// ZELVO_SUCC when ctx may be created.
int ctx_refusal(zelvooserr *err, const zelvoctx *ctx) {
  if (ctx == nullptr) {
    oserrFillInt(err, "zelvocini0");
    oserrOtherInfo(err, "ctx");
    return ZELVO_FAIL;
  }
  if (ctx->modchk_zelvoctx == zelvo_modchk() && ctx->magic_zelvoctx == ZELVO_VALID_MAGIC) {
    oserrFillInt(err, "zelvocini4");
    oserrOtherInfo(err, "context already created");
    return ZELVO_FAIL;
  }
  return ZELVO_SUCC;
}
}  // namespace

ZELVO_API int zelvocini(zelvooserr *err, zelvoctx *ctx, zelvocid *cid, void *, zelvoclientcb *cb,
                        void *handle, void *ext, uint32_t flags) {
  zelvo_err_clear(err);
  if (ctx_refusal(err, ctx) != ZELVO_SUCC) return ZELVO_FAIL;
  zelvociniblt rec;
  const int rc = zelvocini_getext(err, ext, &rec, flags);
  if (rc != ZELVO_SUCC) return rc;
  if ((flags & kFlagConvert) != 0) rec.args_zelvociniblt.cvtaggpid_zelvociniargs = 1;
  zelvo_err_clear(err);
  return zelvoicini(err, ctx, cid, cb, handle, &rec);
}

ZELVO_API int zelvocini_with_stats(zelvooserr *err, zelvoctx *ctx, zelvocid *cid,
                                   const uint8_t *ukey, zelvoclientcb *cb, void *handle,
                                   uint32_t cvtaggpid, void *ext, void *mstat, void *reconfig,
                                   zelvoident *ident, void *netmap, uint32_t flags,
                                   void *peerlegacy) {
  zelvo_err_clear(err);
  if (ctx_refusal(err, ctx) != ZELVO_SUCC) return ZELVO_FAIL;
  // The plain arguments stand for what a kind-13 record would carry.
  if (ext != nullptr && *static_cast<const uint32_t *>(ext) == ZELVO_EXT_CINIARGS) {
    oserrFillInt(err, "zelvociniws1");
    oserrOtherInfo(err, "zelvoextcini structure passed to zelvocini_with_stats");
    return ZELVO_FAIL;
  }
  zelvociniblt rec;
  const int rc = zelvocini_getext(err, ext, &rec, flags);
  if (rc != ZELVO_SUCC) return rc;

  zelvociniargs &a = rec.args_zelvociniblt;
  a.cvtaggpid_zelvociniargs = cvtaggpid;
  a.ukey_zelvociniargs = ukey;
  a.mstat_zelvociniargs = mstat;
  a.ident_zelvociniargs = ident;
  a.netmap_zelvociniargs = netmap;
  zelvoclientsvc &s = rec.svc_zelvociniblt;
  if (reconfig != nullptr)
    s.reconfig_zelvoclientsvc = reinterpret_cast<decltype(s.reconfig_zelvoclientsvc)>(reconfig);
  if (peerlegacy != nullptr) {
    s.peerlegacy_zelvoclientsvc =
        reinterpret_cast<decltype(s.peerlegacy_zelvoclientsvc)>(peerlegacy);
    s.version_zelvoclientsvc = 2;
  }
  zelvo_err_clear(err);
  return zelvoicini(err, ctx, cid, cb, handle, &rec);
}
