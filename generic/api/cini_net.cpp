// Creation steps over the monitor, the maps and the context's own port.
#include "api/cini_steps.h"
#include "api/zelvoctx.h"
#include "netcfg/antcfg.h"

int zelvocini_step_monitor(zelvooserr *err, zelvoctx *ctx, uint32_t role, void *netmap) {
  return zelvocini_load_ant_param(err, ctx, role, netmap);
}

void zelvocini_unwind_monitor(zelvoctx *ctx) { zelvocini_free_ant(ctx); }

int zelvocini_step_port(zelvooserr *, zelvoctx *, szelvocptext *, uint32_t, bool, bool) {
  return 1;
}

void zelvocini_unwind_port(zelvooserr *, zelvoctx *) {}
