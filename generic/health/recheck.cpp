// Re-check of a path set built while some peer address had no station id:
// the ids the map now knows are stored; the set is usable once all are.
#include "core/aggport_rec.h"
#include "core/ctx.h"
#include "core/monitor_hooks.h"
#include "netcfg/nsm.h"

int zelvoid2pt_recheckant(zelvoctx *ctx, zelvoaggpt *paths) {
  if (!(paths->flags_zelvoaggpt & ZELVO_APT_BADNSM)) return 1;
  nsm *map = (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER)
                 ? static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet)
                 : zelvonsm_curmap(ctx);
  if (map == nullptr) return 0;
  bool missing = false;
  for (uint32_t i = 0; i < zelvo_aggpt_count(paths); ++i) {
    zelvoaggmem &m = paths->pt_zelvoaggpt[i];
    const uint32_t id = ZELVO_MAP_IP_TO_NSMID(ctx, map, m.pt_zelvoaggmem.ip_szelvot, "id2pt_checkant");
    if (zelvo_is_nsmid_valid(ctx, map, id))
      m.nsmid_zelvoaggmem = id;
    else
      missing = true;
  }
  if (missing) return 0;
  paths->flags_zelvoaggpt &= static_cast<uint16_t>(~ZELVO_APT_BADNSM);
  return 1;
}
