// The conversion driver: every wire structure is checked and converted
// between byte orders through here.
//
// With check set the structure's first u32, its byte-order marker, decides:
// native means nothing to do; reversed means convert, but only when forced
// or when the context was created with conversion enabled, and never for
// data the caller claims to be in host order; anything else is refused.
// Without check the structure is converted unconditionally (the senders).
// Only fields that lie wholly inside size are converted, so a short
// structure can never make a converter reach past its buffer.
#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "core/wire_conv.h"
#include "core/transform.h"
#include "core/dump.h"

namespace {

constexpr uint32_t kDumpMax = 200;            // bytes of a refused structure dumped

struct trnargs {
  zelvoctx *ctx;
  const void *src;
  const void *dst;
  uint32_t size;
  uint32_t force, check, hostorder;
  int line;
  bool shown;  // the call line has been traced
};

void trace_call(trnargs &a, uint32_t level) {
  if (a.shown || a.ctx == nullptr) return;
  if (!zelvo_trace_on(a.ctx, ZELVO_TRC_CON, level)) return;
  a.shown = true;
  zelvo_trace(a.ctx, ZELVO_TRC_CON, level, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOTRN: line %d sptr: %p dptr: %p sz: %u %s%s%s\n",
              a.line, a.src, a.dst, a.size, a.force ? "force " : "", a.check ? "check " : "",
              a.hostorder ? "src" : "");
}

void trace_unrecognized(zelvoctx *ctx, uint32_t cat, uint32_t level, int line, uint32_t marker,
                        const char *what) {
  if (ctx == nullptr) return;
  zelvo_trace(ctx, cat, level, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOTRN: line %d unrecognized structure header: %x [%s].\n",
              line, marker, what);
}

// Refusal: the destination is not written.
int refuse(const trnargs &a) {
  if (a.ctx != nullptr && zelvo_trace_on(a.ctx, ZELVO_TRC_ERR, 3))
    zelvodmpmem(a.ctx, a.src, a.size < kDumpMax ? a.size : kDumpMax, ZELVO_TRC_ERR, 3);
  return 0;
}

int convert(trnargs &a, void *src, void *dst, zelvoconvfn conv, uint32_t *converted) {
  trace_call(a, 3);
  if (converted) *converted = 1;
  void *target = src;
  if (dst != nullptr) {
    if (a.size == 0) zelvo_assert(a.ctx, "zelvotransform4", "sz", __LINE__);
    if (dst != src) std::memmove(dst, src, a.size);
    target = dst;
  }
  if (!zelvo_convert_bounded(conv, target, a.size, a.hostorder)) conv(target, a.hostorder);
  return 1;
}

}  // namespace

int zelvotransform_full(zelvoctx *ctx, void *src, void *dst, uint32_t size, zelvoconvfn conv,
                        uint32_t *converted, uint32_t force, uint32_t check, uint32_t direction,
                        int line) {
  trnargs a{ctx, src, dst, size, force, check, direction, line, false};
  trace_call(a, 5);
  if (conv == nullptr) zelvo_assert(ctx, "zelvotransform1", "conv", __LINE__);

  if (!check) return convert(a, src, dst, conv, converted);

  if (converted) *converted = 0;
  uint32_t marker = 0;
  if (size > 0) std::memcpy(&marker, src, size < sizeof marker ? size : sizeof marker);
  if (size >= sizeof marker && marker == ZELVO_ESTR) {
    if (dst != nullptr && dst != src) std::memmove(dst, src, size);
    return 1;
  }
  trace_call(a, 3);
  if (size >= sizeof marker && marker == ZELVO_ESTR_SWAPPED) {
    const bool enabled = ctx != nullptr && ctx->cvtaggpid_zelvoctx != 0;
    if (!force && !enabled) {
      trace_unrecognized(ctx, 0, 0, line, marker, "transformed msg");
      return refuse(a);
    }
    if (direction) zelvo_assert(ctx, "zelvotransform2", "!data_in_source_order", __LINE__);
    return convert(a, src, dst, conv, converted);
  }
  trace_unrecognized(ctx, ZELVO_TRC_ERR, 2, line, marker, "bad structure");
  return refuse(a);
}

