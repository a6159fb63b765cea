// Context check of the exported calls.
#include <cstdio>

#include "api/frame.h"
#include "api/create.h"
#include "zelvo_pal.h"

void *zelvo_modchk() { return reinterpret_cast<void *>(&zelvoicini); }

int zelvovalidatecksum(zelvooserr *err, zelvoctx *ctx, const char *name, int need_valid) {
  if (ctx == nullptr) {
    oserrFillErr(err, 1, 0, "null ctx", name);
    return ZELVO_FAIL;
  }
  void *own = zelvo_modchk();
  void *found = ctx->modchk_zelvoctx;
  if (found != own) {
    oserrFillInt(err, "zelvocksum");
    char text[512];
    std::snprintf(text, sizeof text, "%s found bad module cksum (%p,%d). Expected (%p,%d).", name,
                  found, static_cast<int>(reinterpret_cast<uintptr_t>(found)), own,
                  static_cast<int>(reinterpret_cast<uintptr_t>(own)));
    oserrOtherInfo(err, text);
    return ZELVO_FAIL;
  }
  // A context whose creation failed, or that was deleted, holds no state a
  // call could work on: it is refused like a foreign one.
  if (need_valid && ctx->magic_zelvoctx != ZELVO_VALID_MAGIC) {
    oserrFillInt(err, "zelvocksum");
    char text[160];
    std::snprintf(text, sizeof text, "%s found context %p not initialized (magic 0x%x).", name,
                  static_cast<void *>(ctx), ctx->magic_zelvoctx);
    oserrOtherInfo(err, text);
    return ZELVO_FAIL;
  }
  return ZELVO_SUCC;
}
