// The context's view of its station maps: map type, monitor state and which
// map the station operations work on.
#include "core/ctx.h"
#include "core/ctx_health.h"
#include "netcfg/nsm.h"

uint32_t zelvo_nsm_type(const zelvoctx *ctx) { return ctx->net_zelvoctx.maptype_zelvoctxnet; }

bool zelvo_nsm_antoff(const zelvoctx *ctx) {
  return (ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF) != 0;
}

nsm *zelvonsm_curmap(zelvoctx *ctx) {
  zelvonetmap *nm = static_cast<zelvonetmap *>(ctx->net_zelvoctx.netmap_zelvoctxnet);
  return nm != nullptr ? nm->cur_zelvonetmap : nullptr;
}

nsm *zelvonsm_ctxmap(zelvoctx *ctx) {
  if (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER)
    return static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  return zelvonsm_curmap(ctx);
}
