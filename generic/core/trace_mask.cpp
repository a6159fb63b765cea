// Trace mask setting and the translation between the generic layer's
// categories and the OS layer's trace flags.
#include "core/trace.h"
#include "osd/trace.h"

namespace {

// Category bit and the OS flag it stands for, in the order the mapper tests.
struct catflag {
  uint32_t cat;
  uint32_t osflag;
};
constexpr catflag kCatFlags[] = {
    {ZELVO_TRC_ERR, SZELVO_TRC_ERR},
    {ZELVO_TRC_CNCL, SZELVO_TRC_INFO},
    {ZELVO_TRC_MUPD, SZELVO_TRC_DATA},
    {ZELVO_TRC_MCPY, SZELVO_TRC_MEM},
};

// Every category except bits 18 to 27.
constexpr uint32_t kOtherOsCats = 0xf003ffff;

}  // namespace

uint32_t zelvo_trc2osflags(uint32_t mask) {
  uint32_t of = 0;
  for (const catflag &e : kCatFlags)
    if (mask & e.cat) of |= e.osflag;
  return of;
}

uint32_t zelvo_mapsstrace(void *, uint32_t osflags, uint32_t) {
  for (const catflag &e : kCatFlags)
    if (osflags & e.osflag) return e.cat;
  return kOtherOsCats;
}

void zelvoosdtrace(zelvoctx *ctx, void *, uint32_t mask) {
  szelvotrcspec spec{zelvo_trc2osflags(mask), ctx->trc_zelvoctx.trclevel_zelvoctx, ""};
  szelvo_set_trace_spec(zelvo_osctx(ctx), &spec);
}

int zelvoitrace(zelvooserr *, zelvoctx *ctx, void *spare, uint32_t mask) {
  if (ctx->flags1_zelvoctx & ZELVO_F1_ALLCATS) mask = 0xffffffffu;
  ctx->trc_zelvoctx.trcflags_zelvoctx = mask;
  ctx->trc_zelvoctx.trckeep_zelvoctx = mask;
  zelvoosdtrace(ctx, spare, mask);
  return ZELVO_SUCC;
}
