// Path choice of every datagram: the destination record's paths in turn;
// for a path-checked datagram only paths whose two stations the map shows
// active.
#include "core/ctx.h"
#include "core/trace.h"
#include "core/aggport_rec.h"
#include "diag/diag.h"
#include "core/ctx_health.h"
#include "core/monitor_hooks.h"
#include "netcfg/nsm.h"
#include "transfer/dgram_send.h"
#include "transfer/path_lookup.h"

// Takes the path check from the context flag, so the flag must be set before the call. A caller
// that already knows the value can pass it to zelvo_map_pick directly.
szelvot *zelvo_map_lookup(zelvoctx *ctx, zelvoaggpt *dst, const zelvogpid *peer, uint8_t *idx) {
  return zelvo_map_pick(ctx, dst, peer, ctx->xfer_zelvoctx.pathchk_zelvoctx, idx);
}

// Tries each path at most once, and the cursor moves on for rejected paths too. With n 3 and the
// cursor at 4, the order is 1, 2, 0; if 1 is inactive and 2 active, 2 is returned and the cursor
// is left at 6. Without a map no path qualifies. On failure idx is not written.
szelvot *zelvo_map_lookup_checked(zelvoctx *ctx, zelvoaggpt *dst, const zelvogpid *peer,
                                  uint8_t *idx, uint32_t n) {
  const nsm *map = zelvonsm_ctxmap(ctx);
  for (uint32_t t = 0; t < n; t++) {
    const uint32_t i = n == 1 ? 0 : dst->rtrover_zelvoaggpt % n;
    dst->rtrover_zelvoaggpt++;
    const zelvoaggmem &m = dst->pt_zelvoaggpt[i];
    if (map != nullptr && ZELVO_CHECK_PORTS_ACTIVE(ctx, map, m.nsmid_zelvoaggmem, m.lidx_zelvoaggmem)) {
      if (idx != nullptr) *idx = static_cast<uint8_t>(i);
      return zelvo_aggpt_os(dst, i);
    }
  }
  if (zelvo_trace_on(ctx, ZELVO_TRC_ERR, 0)) {
    zelvo_trace(ctx, ZELVO_TRC_ERR, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: Failed to Look up Path pt: %p dest: %p\n",
                static_cast<void *>(dst), static_cast<const void *>(peer));
    zelvo_dmpaggpt(ctx, dst, ZELVO_TRC_ERR, 0);
    if (peer != nullptr) zelvo_dmpgpid(ctx, peer, ZELVO_TRC_ERR, 0);
    zelvodmpnetstatmap(ctx, ctx->net_zelvoctx.netmap_zelvoctxnet, ZELVO_TRC_ERR, 0);
  }
  return nullptr;
}
