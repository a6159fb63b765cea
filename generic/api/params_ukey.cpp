// The user key: the one setting a client may change after creation, once.
#include <cstring>

#include "core/ctx.h"
#include "api/params.h"
#include "zelvo_pal.h"

namespace {
// Stores the user key in the context and marks it set in iflags_zelvoctx; a refused call puts its
// reason in err.
constexpr uint32_t kKeyUser = 1;
constexpr uint32_t kUkeyArgLen = 8;
}  // namespace

int zelvoi_set_param(zelvooserr *err, zelvoctx *ctx, uint32_t key, void *value, uint32_t length) {
  if (key != kKeyUser) {
    oserrFillInt(err, "invalid_param");
    return ZELVO_FAIL;
  }
  if ((ctx->iflags_zelvoctx & ZELVO_IFLG_UKEY) != 0) {
    oserrFillInt(err, "ukey_not_dynamic_param");
    return ZELVO_FAIL;
  }
  if (length != kUkeyArgLen || value == nullptr) {
    oserrFillInt(err, "ukey_invalid_argsz");
    return ZELVO_FAIL;
  }
  std::memcpy(ctx->ukey_zelvoctx, value, sizeof ctx->ukey_zelvoctx);
  // Set only after the argument checks, so a refused call leaves the one chance to set the key
  // unspent.
  ctx->iflags_zelvoctx |= ZELVO_IFLG_UKEY;
  return ZELVO_SUCC;
}
