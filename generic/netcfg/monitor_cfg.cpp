// Creation's monitor step: parameters, role, map configuration and type,
// the maps, the own station ids; and the release of what it allocated.
#include <cstring>

#include "core/ctx.h"
#include "core/error.h"
#include "core/alloc.h"
#include "core/ctx_health.h"
#include "core/monitor_hooks.h"
#include "core/monitor_rec.h"
#include "netcfg/monitor_cfg.h"
#include "netcfg/monitor_cfg_steps.h"
#include "netcfg/nsm.h"
#include "osd/oserr.h"

namespace {

// Every exit once the history ring may exist records the creation's result.
int finish(zelvoctx *ctx, int rv) {
  const zelvoctxant &a = ctx->ant_zelvoctx;
  if (a.anthst_zelvoctx != nullptr && a.anthst_rows_zelvoctx != 0)
    zelvoanthst_event_addr(ctx, ZELVO_ANTHST_CINI, 0, nullptr, 1, static_cast<uint32_t>(rv));
  return rv;
}

}  // namespace

int zelvocini_load_ant_param(zelvooserr *err, zelvoctx *ctx, uint32_t role, void *netmap) {
  zelvoctxant &a = ctx->ant_zelvoctx;
  zelvoctxnet &n = ctx->net_zelvoctx;

  if (zelvo_ant_load_params(err, ctx) != ZELVO_SUCC) return ZELVO_FAIL;
  if (zelvo_ant_set_role(err, ctx, role) != ZELVO_SUCC) return ZELVO_FAIL;
  zelvo_ant_set_qos(ctx);

  const bool antoff = (a.aflags_zelvoctx & ANT_OFF) != 0;
  zelvomapcfg cfg;
  if (zelvo_create_map_config(err, &cfg, antoff ? 1 : 0, a.antopts_zelvoctx, 0, "cini") !=
      ZELVO_SUCC)
    return ZELVO_FAIL;
  std::memcpy(n.mapcfg_zelvoctxnet, cfg.w_zelvomapcfg, sizeof n.mapcfg_zelvoctxnet);

  zelvo_err_clear(err);
  n.maptype_zelvoctxnet = zelvo_choose_map_type(err, &cfg, n.usedif_zelvoctxnet,
                                                n.nusedif_zelvoctxnet);

  // With a monitor role the buffer is the client's and is written or read
  // at once: without one there is no map to build or check.
  if (!antoff) {
    if (netmap == nullptr) {
      szelvoFillErr(err, 1, 0, "validate map", "zelvocini",
                    "network map is not initialized properly (cur %p, work %p, smap %p)",
                    nullptr, nullptr, nullptr);
      return ZELVO_FAIL;
    }
    n.netmap_zelvoctxnet = netmap;
  }

  if (zelvo_ant_alloc_maps(err, ctx, role) != ZELVO_SUCC) return finish(ctx, ZELVO_FAIL);

  const bool master = (a.aflags_zelvoctx & ZELVO_ANT_MASTER) != 0;
  const int mv = (master || antoff) ? zelvo_ant_build_maps(err, ctx, role)
                                    : zelvo_ant_check_maps(err, ctx);
  if (mv != ZELVO_SUCC) return finish(ctx, ZELVO_FAIL);

  if (!antoff && n.maptype_zelvoctxnet == ZELVO_NSM_IPBASED)
    ctx->iflags_zelvoctx |= ZELVO_IFLG_ANTIPB;
  if (zelvo_ant_own_ids(err, ctx) != ZELVO_SUCC) return finish(ctx, ZELVO_FAIL);
  return finish(ctx, ZELVO_SUCC);
}

void zelvocini_free_ant(zelvoctx *ctx) {
  zelvoctxant &a = ctx->ant_zelvoctx;
  zelvoctxnet &n = ctx->net_zelvoctx;
  // Entries still watched or lost are the context's memory too.
  zelvo_me_free_all(ctx);
  if (a.mcb_zelvoctx != nullptr) {
    zelvo_freei(ctx, a.mcb_zelvoctx, "zelvomem:(mcb):7830", 7830);
    a.mcb_zelvoctx = nullptr;
  }
  // A client's buffer stays the client's.
  if ((a.aflags_zelvoctx & ANT_OFF) && n.netmap_zelvoctxnet != nullptr) {
    zelvo_freei(ctx, n.netmap_zelvoctxnet, "zelvomem:(netmap):7835", 7835);
    n.netmap_zelvoctxnet = nullptr;
  }
  if (n.wmap_zelvoctxnet != nullptr) {
    zelvo_freei(ctx, n.wmap_zelvoctxnet, "zelvomem:(wmap):7840", 7840);
    n.wmap_zelvoctxnet = nullptr;
  }
  if (a.anthst_zelvoctx != nullptr) {
    zelvo_freei(ctx, a.anthst_zelvoctx, "zelvomem:(anthst):7845", 7845);
    a.anthst_zelvoctx = nullptr;
  }
  a.anthst_rows_zelvoctx = 0;
}
