// The maps of a new context: the working map and the history ring of a
// master or slave, the network status map built from the used interface
// records (master, monitor off) or checked as the client handed it in
// (slave, client), and the station ids of the context's own addresses.
#include <cstring>

#include "core/ctx.h"
#include "core/error.h"
#include "core/alloc.h"
#include "core/trace.h"
#include "core/ctx_health.h"
#include "core/monitor_rec.h"
#include "netcfg/monitor_cfg.h"
#include "netcfg/monitor_cfg_steps.h"
#include "netcfg/nsm.h"
#include "osd/oserr.h"

namespace {

zelvonetmap *netmap_of(zelvoctx *ctx) {
  return static_cast<zelvonetmap *>(ctx->net_zelvoctx.netmap_zelvoctxnet);
}

// The context keeps the configuration as plain words, and the cast views them in place without
// copying. The static_assert stops the build if the two sizes ever drift apart.
const zelvomapcfg *cfg_of(const zelvoctx *ctx) {
  static_assert(sizeof(zelvomapcfg) == sizeof ctx->net_zelvoctx.mapcfg_zelvoctxnet);
  return reinterpret_cast<const zelvomapcfg *>(ctx->net_zelvoctx.mapcfg_zelvoctxnet);
}

// Only meaningful once zelvo_ant_set_role has set the flag. Asked earlier, it would send a master
// down the path meant for the other roles.
bool is_master(const zelvoctx *ctx) {
  return (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER) != 0;
}

}  // namespace

// Relies on the role flags and the map type being settled already. A client or a context with the
// monitor off allocates nothing here and only writes the last trace line.
int zelvo_ant_alloc_maps(zelvooserr *err, zelvoctx *ctx, uint32_t role) {
  zelvoctxant &a = ctx->ant_zelvoctx;
  zelvoctxnet &n = ctx->net_zelvoctx;
  const uint32_t type = n.maptype_zelvoctxnet;
  if (a.aflags_zelvoctx & (ZELVO_ANT_MASTER | ZELVO_ANT_SLAVE)) {
    // Zeroed because ZELVO_BUILD_MAP expects a zeroed map and the master builds straight into this
    // one. A slave overwrites it whole in zelvo_ant_check_maps.
    void *w = zelvo_alloci(err, ctx, sizeof(nsm), ZELVO_ALLOC_ZERO, "zelvomem:wmap:9411", 9411);
    if (w == nullptr) return ZELVO_FAIL;
    // Stored at once, so that a later failing step leaves it where zelvocini_free_ant finds it.
    n.wmap_zelvoctxnet = w;
    // Without its ring the monitor only keeps no history: not a failure,
    // so the allocator's report does not reach the caller's record.
    zelvooserr scratch{};
    a.anthst_zelvoctx =
        zelvo_alloci(&scratch, ctx, uint64_t{ZELVO_ANTHST_ROWS} * sizeof(zelvoanthstrow),
                     ZELVO_ALLOC_ZERO, "zelvomem:anthst:9419", 9419);
    // The row count follows the pointer: a nonzero count means the ring exists, and 0 means there
    // is none to index.
    a.anthst_rows_zelvoctx = a.anthst_zelvoctx != nullptr ? ZELVO_ANTHST_ROWS : 0;
    a.anthst_next_zelvoctx = 0;

    const uint32_t *c = n.mapcfg_zelvoctxnet;
    // With the trace option set, the line is written with mask and level 0, like the failure
    // traces. Otherwise it depends on connection tracing at level 3.
    const bool always = (a.antopts_zelvoctx & ZELVO_ANTOPT_TRACE) != 0;
    zelvo_trace(ctx, always ? 0u : ZELVO_TRC_CON, always ? 0u : 3u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: aflag=0x%x wmap=%p smap=%p aopts=0x%x(0x%x) "
                "aoff=%u mskovr=%u type=%u/%s\n",
                role, n.wmap_zelvoctxnet, n.netmap_zelvoctxnet, a.antopts_zelvoctx, c[0], c[1],
                c[2], type, zelvo_map_type_stri(type, 0));
  }
  zelvo_trace(ctx, ZELVO_TRC_CON, 3u, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: map type %s\n",
              zelvo_map_type_stri(type, 0));
  return ZELVO_SUCC;
}

// Needs the status map buffer in the context and, on a master, the working map from
// zelvo_ant_alloc_maps. If the build fails, the buffer keeps its two pointers but both its maps
// stay zeroed.
int zelvo_ant_build_maps(zelvooserr *err, zelvoctx *ctx, uint32_t role) {
  zelvoctxnet &n = ctx->net_zelvoctx;
  zelvonetmap *nm = netmap_of(ctx);
  // With the monitor off this buffer was allocated without zeroing, so this is the first write to
  // it.
  std::memset(static_cast<void *>(nm), 0, sizeof *nm);
  // Both pointers lead into this same buffer. A byte copy of it placed elsewhere would still point
  // back here, which zelvo_ant_check_maps refuses.
  nm->cur_zelvonetmap = &nm->a_zelvonetmap;
  nm->work_zelvonetmap = &nm->b_zelvonetmap;

  // The master builds into its working map; without a monitor the map is
  // made aside and only copied.
  nsm scratch;
  nsm *target = is_master(ctx) ? static_cast<nsm *>(n.wmap_zelvoctxnet) : &scratch;
  // Only the local map needs clearing, since the master's working map came zeroed from the
  // allocator.
  if (target == &scratch) std::memset(static_cast<void *>(&scratch), 0, sizeof scratch);
  const uint32_t nused = n.nusedif_zelvoctxnet;
  if (ZELVO_BUILD_MAP(err, cfg_of(ctx), n.maptype_zelvoctxnet, target, n.usedif_zelvoctxnet, nused,
                      ctx) != ZELVO_SUCC) {
    zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: BUILD_MAP failed, ipcnt=%d ant=0x%x\n",
                static_cast<int>(nused), role);
    for (uint32_t i = 0; i < nused; ++i)
      zelvo_trace_ip(ctx, 0u, 0u, "ZELVO:[%llx.%lld]{%s}: BUILD_MAP: ip[%d]=%s\n",
                     "ZELVO:[%llx.%lld]{%s}: BUILD_MAP: ip[%d](redacted)=%s\n",
                     static_cast<int>(i), ZELVO_IPTXT(n.usedif_zelvoctxnet[i].ip_iattr));
    return ZELVO_FAIL;
  }
  // Both halves start with the same image, so the stations are complete whichever of the two is
  // read as current.
  nm->a_zelvonetmap = *target;
  nm->b_zelvonetmap = *target;
  void *vctx = ctx;
  zelvo_trace(ctx, ZELVO_TRC_CON, 3u, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: ctx: %p smap: %p mapA: %p mapB: %p\n", vctx,
              static_cast<void *>(nm), static_cast<void *>(&nm->a_zelvonetmap),
              static_cast<void *>(&nm->b_zelvonetmap));
  return ZELVO_SUCC;
}

// Reads the client's buffer without changing it. The pointers are checked before the maps because
// cur is followed later, when a slave copies from it.
int zelvo_ant_check_maps(zelvooserr *err, zelvoctx *ctx) {
  zelvoctxnet &n = ctx->net_zelvoctx;
  zelvonetmap *nm = netmap_of(ctx);
  nsm *a = &nm->a_zelvonetmap, *b = &nm->b_zelvonetmap;
  nsm *cur = nm->cur_zelvonetmap, *work = nm->work_zelvonetmap;
  // Each pointer must equal the address of map A or map B in this very buffer. Both may designate
  // the same map.
  if ((cur != a && cur != b) || (work != a && work != b)) {
    szelvoFillErr(err, 1, 0, "validate map", "zelvocini",
                  "network map is not initialized properly (cur %p, work %p, smap %p)",
                  static_cast<void *>(cur), static_cast<void *>(work), static_cast<void *>(nm));
    return ZELVO_FAIL;
  }
  const uint32_t type = n.maptype_zelvoctxnet;
  zelvo_err_clear(err);
  // The check yields 0 for a map that does not fit, which can never equal a context type of 3, 4
  // or 5. Map A is checked whichever map is current, map B only when it is the current one.
  if (zelvocheckmap_typei(err, ctx, a, "setup network:A", "zelvocini", 9530) != type)
    return ZELVO_FAIL;
  if (cur == b) {
    zelvo_err_clear(err);
    if (zelvocheckmap_typei(err, ctx, b, "setup network:B", "zelvocini", 9538) != type)
      return ZELVO_FAIL;
  }
  // Copied only after the checks above, so a refused map never reaches the slave's working map.
  if (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_SLAVE)
    *static_cast<nsm *>(n.wmap_zelvoctxnet) = *cur;
  return ZELVO_SUCC;
}

// Runs after the maps are built or checked: a master looks its addresses up in its working map,
// the other roles in the current map. Entry i of the ids belongs to used interface i.
int zelvo_ant_own_ids(zelvooserr *err, zelvoctx *ctx) {
  zelvoctxnet &n = ctx->net_zelvoctx;
  nsm *map = is_master(ctx) ? static_cast<nsm *>(n.wmap_zelvoctxnet) : zelvonsm_curmap(ctx);
  for (uint32_t i = 0; i < n.nusedif_zelvoctxnet; ++i) {
    const uint32_t ip = n.usedif_zelvoctxnet[i].ip_iattr;
    const uint32_t id = ZELVO_MAP_IP_TO_NSMID(ctx, map, ip, "cini");
    // A real id carries 0x14 in its top byte, for instance 0x14010005 for network 1, station 5.
    // The invalid id 0x00FFFFFF has a zero top byte, which is all this test looks at.
    if (!zelvo_is_nsmid_valid(ctx, map, id)) {
      char dotted[SZELVO_IPSTR_LEN];
      szelvoFillErr(err, 1, 0, "setup network", "zelvocini", "failed to map %s to ANT map (type %d)",
                    szelvo_ipstr(ip, dotted, sizeof dotted),
                    static_cast<int>(n.maptype_zelvoctxnet));
      // Ids already stored for earlier addresses stay in place, so the array is complete only on
      // success.
      return ZELVO_FAIL;
    }
    n.ownid_zelvoctxnet[i] = id;
  }
  return ZELVO_SUCC;
}
