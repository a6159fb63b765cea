// Context check of the exported calls: the usual case inline, a few
// compares in every call; the refusals out of line.
#pragma once

#include "zelvo.h"
#include "api/create.h"
#include "core/ctx.h"

// The module mark a context of this library carries: the address of its
// creation body.
inline void *zelvo_own_modchk() { return reinterpret_cast<void *>(&zelvoicini); }

// Fills the record for a context that fails the check; returns 2.
[[gnu::cold]] int zelvo_ctx_refusal(zelvooserr *err, zelvoctx *ctx, const char *name,
                                    int need_valid);

// The check itself: ctx made by this library and (need_valid) its creation
// completed. A context whose creation failed, or that was deleted, holds
// no state a call could work on: it is refused like a foreign one.
inline bool zelvo_ctx_passes(const zelvoctx *ctx, int need_valid) {
  return ctx != nullptr && ctx->modchk_zelvoctx == zelvo_own_modchk() &&
         (need_valid == 0 || ctx->magic_zelvoctx == ZELVO_VALID_MAGIC);
}

// Context check: 1 when ctx was made by this library and its creation
// completed (need_valid 0: made by this library at all), else 2 with the
// record filled. name is the exported function's (short) name.
inline int zelvovalidatecksum(zelvooserr *err, zelvoctx *ctx, const char *name, int need_valid) {
  if (zelvo_ctx_passes(ctx, need_valid)) [[likely]] return ZELVO_SUCC;
  return zelvo_ctx_refusal(err, ctx, name, need_valid);
}
