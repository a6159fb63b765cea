// Publication of the working map: the spare map of the network status map
// gets a copy, becomes the current map, and the former current map, now
// the spare, gets the same copy. The current pointer never designates a
// map that is being written.
#include <cstring>
#include <utility>

#include "core/ctx.h"
#include "core/ctx_health.h"
#include "health/entry.h"
#include "netcfg/nsm.h"

void zelvo_publish_wmap(zelvoctx *ctx) {
  auto *nm = static_cast<zelvonetmap *>(ctx->net_zelvoctx.netmap_zelvoctxnet);
  const auto *w = static_cast<const nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  if (nm == nullptr || w == nullptr || nm->cur_zelvonetmap == nullptr ||
      nm->work_zelvonetmap == nullptr)
    return;
  const bool hist = ctx->ant_zelvoctx.anthst_zelvoctx != nullptr;
  if (hist)
    zelvoanthst_eventi(ctx, ZELVO_ANTHST_SWITCH, 0, 0, 0, 0, 0, nullptr, nm, nm->cur_zelvonetmap,
                       nm, nm->work_zelvonetmap, 0, 0);
  std::memcpy(nm->work_zelvonetmap, w, sizeof(nsm));
  std::swap(nm->cur_zelvonetmap, nm->work_zelvonetmap);
  std::memcpy(nm->work_zelvonetmap, w, sizeof(nsm));
  if (hist)
    zelvoanthst_eventi(ctx, ZELVO_ANTHST_SWITCH, 0, 0, 0, 0, 0, nullptr, nm, nm->work_zelvonetmap,
                       nm, nm->cur_zelvonetmap, 0, 1);
}
