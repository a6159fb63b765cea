// Stand-ins for the network-configuration operations not built yet.
#include "api/standin.h"
#include "netcfg/zelvonet.h"

// Map configuration for a context-less caller: no monitor options, monitor
// off.
int zelvo_create_map_config(zelvooserr *, zelvomapcfg *cfg, zelvoctx *, uint32_t, uint32_t,
                            const char *) {
  cfg->w_zelvomapcfg[0] = 0;
  cfg->w_zelvomapcfg[1] = 1;
  cfg->w_zelvomapcfg[2] = 0;
  return 1;
}

int zelvoigetdefaultmap(zelvooserr *err, zelvomapcfg *, void *, void *, uint32_t, void *,
                        uint32_t) {
  return zelvo_standin_fail(err, "zelvoigetdefaultmap");
}

int zelvoivfyip(zelvooserr *err, zelvoctx *, void *, void *, void *, void *, uint32_t) {
  return zelvo_standin_fail(err, "zelvoivfyip");
}

int zelvogetdefmapfromext(zelvooserr *err, void *) {
  return zelvo_standin_fail(err, "zelvogetdefmapfromext");
}
