// The assertion routine: make sure the diagnosis reaches the client, then
// end the process.
#include <cstring>

#include "core/assert.h"
#include "core/trace.h"
#include "core/dump.h"
#include "zelvo_pal.h"

namespace {

[[noreturn]] void fail_now(int line) { palAssertFail("zelvo_assert", "FALSE", "zelvog", line); }

}  // namespace

void zelvo_assert(zelvoctx *ctx, const char *tag, const char *expr, int line, int) {
  if (ctx == nullptr) fail_now(line);
  if (tag == nullptr) tag = "";
  if (expr == nullptr) expr = "";

  // Direct output from here on, and never the leveled callback again.
  ctx->callflags |= ZELVO_CALL_DIRECT;
  ctx->flags1_zelvoctx |= ZELVO_F1_NOLEVELED | ZELVO_F1_ASSERTDMP;

  if (zelvo_trace_due(ctx)) zelvo_trace_flush(ctx);
  zelvo_trace_direct(ctx, ZELVO_LBL_VAR,
                     "ZELVO:[%llx.%lld]{%s}: ZELVO Assertion %s Failed at location %s line_num: %u\n",
                     expr, tag, static_cast<unsigned>(line));

  // An assertion raised while a previous one dumps the context.
  if (ctx->asserting_zelvoctx) fail_now(line);
  ctx->asserting_zelvoctx = 1;

  if (ctx->flags1_zelvoctx & ZELVO_F1_DMPASSERT)
    zelvoidmpctx(ctx, nullptr, 3, 0, 0, ctx->diag_zelvoctx.ssflag_zelvoctx);

  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  if ((ctx->flags1_zelvoctx & ZELVO_F1_INTERR) && cb != nullptr &&
      cb->interr_zelvoclientcb != nullptr)
    cb->interr_zelvoclientcb(ctx->hdl_zelvoctx, tag, 2, 1, static_cast<uint32_t>(std::strlen(expr)),
                             expr, 0, line);

  fail_now(line);
}

void zelvo_assert_os(void *hdl, const char *tag, const char *expr, unsigned line, unsigned spare) {
  zelvo_assert(static_cast<zelvoctx *>(hdl), tag, expr, static_cast<int>(line),
               static_cast<int>(spare));
}
