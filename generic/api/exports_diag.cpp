// Exported entry points for diagnostics.
#include "api/frame.h"
#include "diag/diag.h"

namespace {
// Sets the operation tag for a dump and clears it afterwards, unless an
// assertion is in progress (it owns the tag then).
class optag_scope {
 public:
  optag_scope(zelvoctx *ctx, const char *tag) : ctx_(ctx) {
    if (!ctx_->asserting_zelvoctx) ctx_->optag_zelvoctx = tag;
  }
  ~optag_scope() {
    if (!ctx_->asserting_zelvoctx) ctx_->optag_zelvoctx = nullptr;
  }
  optag_scope(const optag_scope &) = delete;
  optag_scope &operator=(const optag_scope &) = delete;

 private:
  zelvoctx *ctx_;
};
}  // namespace

extern "C" {

ZELVO_API int zelvogettabledef(zelvooserr *err, zelvoctx *ctx, uint32_t tableid,
                               const zelvotbldef **table, uint64_t *rows) {
  if (!zelvo_frame_enter(err, ctx, "zelvogettabledef")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoigettabledef(err, ctx, tableid, table, rows);
}

ZELVO_API void zelvodmpctx(zelvoctx *ctx, void *a1, uint32_t detail) {
  zelvooserr local;
  if (!zelvo_frame_enter(&local, ctx, "zelvodmpctx")) return;
  if (ctx->magic_zelvoctx != ZELVO_VALID_MAGIC) return;
  zelvo_frame frame(ctx, ZELVO_CALL_DIRECT);
  optag_scope tag(ctx, "ctx");
  zelvoidmpctx(ctx, a1, detail, 0, 0, ctx->diag_zelvoctx.ssflag_zelvoctx);
}

ZELVO_API void zelvodmpobj(zelvoctx *ctx, uint32_t type, void *obj) {
  zelvooserr local;
  if (!zelvo_frame_enter(&local, ctx, "zelvodmpobj")) return;
  zelvo_frame frame(ctx, ZELVO_CALL_DIRECT);
  optag_scope tag(ctx, "obj");
  zelvodmpobj_int(ctx, type, obj, 0, 0, ctx->diag_zelvoctx.ssflag_zelvoctx);
}

}  // extern "C"
