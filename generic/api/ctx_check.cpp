// Context check of the exported calls.
#include <cstdio>

#include "api/ctx_check.h"
#include "core/api_hooks.h"
#include "zelvo_pal.h"

void *zelvo_modchk() { return zelvo_own_modchk(); }

namespace {

// The refusals, out of line: the check of every exported call stays a few
// compares.
[[gnu::noinline, gnu::cold]] int bad_module(zelvooserr *err, const char *name, void *found,
                                            void *own) {
  oserrFillInt(err, "zelvocksum");
  char text[512];
  // The %d values are the pointers cut to their low 32 bits: 0x7f0000001000 prints as 4096.
  std::snprintf(text, sizeof text, "%s found bad module cksum (%p,%d). Expected (%p,%d).", name,
                found, static_cast<int>(reinterpret_cast<uintptr_t>(found)), own,
                static_cast<int>(reinterpret_cast<uintptr_t>(own)));
  oserrOtherInfo(err, text);
  return ZELVO_FAIL;
}

// Reached only after the module mark matched. A deleted context that still carries the mark shows
// magic 0x0 here, since zelvoicdel zeroes that word.
[[gnu::noinline, gnu::cold]] int not_initialized(zelvooserr *err, const char *name,
                                                 zelvoctx *ctx) {
  oserrFillInt(err, "zelvocksum");
  char text[160];
  std::snprintf(text, sizeof text, "%s found context %p not initialized (magic 0x%x).", name,
                static_cast<void *>(ctx), ctx->magic_zelvoctx);
  oserrOtherInfo(err, text);
  return ZELVO_FAIL;
}

}  // namespace

// Repeats the inline check one test at a time to find which one failed. The order matters: null is
// ruled out before the context is read, and the mark is compared before the magic. With need_valid
// 0 the magic is not tested.
int zelvo_ctx_refusal(zelvooserr *err, zelvoctx *ctx, const char *name, int need_valid) {
  if (ctx == nullptr) {
    oserrFillErr(err, 1, 0, "null ctx", name);
    return ZELVO_FAIL;
  }
  void *own = zelvo_own_modchk();
  void *found = ctx->modchk_zelvoctx;
  if (found != own) return bad_module(err, name, found, own);
  if (need_valid && ctx->magic_zelvoctx != ZELVO_VALID_MAGIC) return not_initialized(err, name, ctx);
  return ZELVO_SUCC;
}
