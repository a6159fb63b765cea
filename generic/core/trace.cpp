// Trace emission: prefix values, sequence numbers and the choice of callback.
#include "core/trace.h"
#include "osd/trace.h"

namespace {

// Placeholder tag of a line when no operation tag is set.
const char *placeholder_tag(uint32_t cat) {
  if (cat & ZELVO_TRC_ERR) return "E";
  return cat != 0 ? "-" : "0";
}

}  // namespace

void zelvo_trace_route(zelvoctx *ctx, uint32_t cat, uint32_t level, uint32_t label, bool direct,
                       zelvotrcroute *r) {
  const uint32_t f1 = ctx->flags1_zelvoctx;
  szelvoctx &os = ctx->osctx_zelvoctx;
  if (f1 & ZELVO_F1_NOSEQ) {
    r->id_zelvotrcroute = 0;
    r->seq_zelvotrcroute = 0;
  } else {
    r->id_zelvotrcroute = os.trcid_szelvoctx;
    r->seq_zelvotrcroute = static_cast<long long>(os.trcseq_szelvoctx++);
  }
  r->tag_zelvotrcroute = ctx->optag_zelvoctx ? ctx->optag_zelvoctx : placeholder_tag(cat);
  r->mask_zelvotrcroute = 0;
  r->hdl_zelvotrcroute = ctx->hdl_zelvoctx;
  r->way_zelvotrcroute = ZELVO_TRCWAY_NONE;

  // Outside any library call the client must not be called: keep the line.
  if (!direct && ctx->callflags == 0 && ctx->trc_zelvoctx.dbuf_zelvotrcst != nullptr) {
    r->way_zelvotrcroute = ZELVO_TRCWAY_BUF;
    return;
  }
  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  if (cb == nullptr) return;
  const bool ctxhdl = (f1 & ZELVO_F1_CTXHDL) && ctx->osready_zelvoctx;
  if (!direct && cb->trclvl_zelvoclientcb != nullptr && level != 0 &&
      !(f1 & ZELVO_F1_NOLEVELED) && !ctxhdl) {
    // Only the category bits are filtered by the mask; the label is put
    // back afterwards so that it always reaches the client as given.
    uint32_t m = cat & SZELVO_TRC_CATBITS;
    if (f1 & ZELVO_F1_ANDMASK) m &= ctx->trc_zelvoctx.trcflags_zelvoctx;
    r->mask_zelvotrcroute = m | label << SZELVO_TRC_LBLSHIFT;
    r->way_zelvotrcroute = ZELVO_TRCWAY_LVL;
    return;
  }
  if (ctxhdl) r->hdl_zelvotrcroute = ctx;
  if (cb->trclbl_zelvoclientcb != nullptr)
    r->way_zelvotrcroute = ZELVO_TRCWAY_LBL;
  else if (cb->trace_zelvoclientcb != nullptr)
    r->way_zelvotrcroute = ZELVO_TRCWAY_PRT;
}
