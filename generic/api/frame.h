// The frame every exported call runs around its internal function.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "api/ctx_check.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/trace.h"
#include "zelvo_pal.h"

// Marks a library call in progress for its lifetime and restores the
// call-state word it found on every return path. Flushes deferred traces
// first, so lines written outside any call reach the client before this
// call's own.
class zelvo_frame {
 public:
  zelvo_frame(zelvoctx *ctx, uint32_t bit) : ctx_(ctx), saved_(ctx->callflags) {
    zelvo_callflags_set(ctx, saved_ | bit);
    if (zelvo_trace_due(ctx)) zelvo_trace_flush(ctx);
  }
  // The same for a caller that has found no deferred traces due.
  struct no_flush_t {};
  static constexpr no_flush_t no_flush{};
  zelvo_frame(zelvoctx *ctx, uint32_t bit, no_flush_t) : ctx_(ctx), saved_(ctx->callflags) {
    zelvo_callflags_set(ctx, saved_ | bit);
  }
  ~zelvo_frame() { zelvo_callflags_set(ctx_, saved_); }
  zelvo_frame(const zelvo_frame &) = delete;
  zelvo_frame &operator=(const zelvo_frame &) = delete;

 private:
  zelvoctx *ctx_;
  uint32_t saved_;
};

// Steps 1 and 2 of the frame: clear the record, check the context.
inline bool zelvo_frame_enter(zelvooserr *err, zelvoctx *ctx, const char *name,
                              bool need_valid = true) {
  zelvo_err_clear(err);
  return zelvovalidatecksum(err, ctx, name, need_valid ? 1 : 0) == ZELVO_SUCC;
}

// A caller error of an exported call, refused before the body runs instead
// of ending the process: an internal error located at the check's tag with
// info as its other information; the call returns 2 and changes nothing
// else.
inline int zelvo_frame_refuse(zelvooserr *err, const char *tag, const char *info) {
  oserrFillInt(err, tag);
  oserrOtherInfo(err, info);
  return ZELVO_FAIL;
}
