// Exported entry points of the context family (creation is in
// cini_entry.cpp).
#include "api/frame.h"
#include "api/create.h"
#include "api/query.h"
#include "core/sizes.h"

// Forwards C-linkage context calls to their internal bodies. Calls that take a context first pass
// zelvo_frame_enter, which can end them with ZELVO_FAIL, and then hold a zelvo_frame while the
// body runs. The size, version and query calls take no context, so they go straight to the body
// with no frame.
int zelvoi_set_param(zelvooserr *err, zelvoctx *ctx, uint32_t key, void *value, uint32_t length);

extern "C" {

ZELVO_API size_t zelvosz(uint32_t kind, void *ext, void *spare) {
  return zelvoisz(kind, ext, spare);
}

ZELVO_API int zelvoveri(const uint32_t *reqmajor, uint32_t *version, char *name, int namelen,
                        void *ext) {
  return zelvoiveri(reqmajor, version, name, namelen, ext);
}

ZELVO_API int zelvocdel(zelvooserr *err, zelvoctx *ctx, void *, void *) {
  if (!zelvo_frame_enter(err, ctx, "zelvocdel", false)) return ZELVO_FAIL;
  // A context that was never completed, or was deleted already, is left alone.
  if (ctx->magic_zelvoctx == 0) return ZELVO_SUCC;
  // Built only after the zero-magic return, so a repeated delete reports success without a frame
  // or a second run of the body.
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  zelvoicdel(err, ctx);
  return ZELVO_SUCC;
}

ZELVO_API int zelvotrace(zelvooserr *err, zelvoctx *ctx, void *spare, uint32_t mask) {
  if (!zelvo_frame_enter(err, ctx, "zelvotrace")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_DIRECT);
  // The body's outcome does not change the result: once entry passes, the caller gets ZELVO_SUCC.
  zelvoitrace(err, ctx, spare, mask);
  return ZELVO_SUCC;
}

ZELVO_API int zelvoqry(zelvooserr *err, uint32_t code, void *ext, uint32_t extlen) {
  return zelvoiqry(err, code, ext, extlen);
}

ZELVO_API int zelvo_set_param(zelvooserr *err, zelvoctx *ctx, uint32_t key, void *value,
                              uint32_t length) {
  if (!zelvo_frame_enter(err, ctx, "zelvo_set_param")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoi_set_param(err, ctx, key, value, length);
}

}  // extern "C"
