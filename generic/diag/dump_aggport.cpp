// Dumps of the operating-system side of ports: an aggregated port with
// each of its OS ports, and one OS port through the OS layer's line.
#include "diag/diag.h"

#include "core/aggport_rec.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "osd/port.h"
#include "osd/trace.h"

namespace {

// Tag of the OS port line: the operation tag, else "0" for mask 0, "E" for
// an error mask and the empty text for any other.
const char *ostag(const zelvoctx *ctx, uint32_t mask) {
  if (ctx->optag_zelvoctx != nullptr) return ctx->optag_zelvoctx;
  if (mask == 0) return "0";
  return (mask & ZELVO_TRC_ERR) != 0 ? "E" : "";
}

}  // namespace

void zelvo_dmpsspt(zelvoctx *ctx, const szelvot *ospt, uint32_t mask, uint32_t level) {
  if (ospt == nullptr || !zelvo_dump_on(ctx, mask, level)) return;
  // The OS layer filters by its own flags, which stand for four of the
  // categories only. The dump filter has decided already: a line whose
  // categories have no OS flag is handed on as a line of level 0.
  szelvotrcspec spec{zelvo_trc2osflags(mask), level, ostag(ctx, mask)};
  szelvoctx *os = zelvo_osctx(ctx);
  if (!szelvo_trace_spec_on(os, &spec)) spec.level_szelvotrcspec = 0;
  szelvo_dmpsspt(os, ospt, os, &spec);
}

void zelvo_dmpaggpt(zelvoctx *ctx, const zelvoaggpt *apt, uint32_t mask, uint32_t level) {
  if (apt == nullptr || !zelvo_dump_on(ctx, mask, level)) return;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: zelvo_dmpaggpt: %p flags: 0x%x\n",
               static_cast<const void *>(apt), static_cast<unsigned>(apt->flags_zelvoaggpt));
  // A damaged count never reads past the four slots.
  const uint32_t n = zelvo_aggpt_count(apt);
  for (uint32_t i = 0; i < n; ++i) zelvo_dmpsspt(ctx, zelvo_aggpt_os(apt, i), mask, level);
}
