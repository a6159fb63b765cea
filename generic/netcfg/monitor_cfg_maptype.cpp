// Map configuration and the choice of the map type: what kind of station
// map a context (or a default map) is built in.
#include <arpa/inet.h>

#include <cstring>

#include "core/error.h"
#include "netcfg/monitor_cfg.h"
#include "netcfg/nsm.h"
#include "osd/oserr.h"

int zelvo_create_map_config(zelvooserr *err, zelvomapcfg *cfg, uint32_t antoff, uint32_t options,
                            uint32_t, const char *loc) {
  // Cleared before the conflict test, so a refused configuration is left all zero.
  std::memset(cfg, 0, sizeof *cfg);
  if ((options & ZELVO_ANTOPT_IPBASED) && (options & ZELVO_ANTOPT_CIDR16A)) {
    // Gives the report somewhere to go when the caller passed no error record.
    zelvooserr scratch{};
    szelvoFillErr(err != nullptr ? err : &scratch, 1, 0, "opt_type", "zelvocmc",
                  "ZELVO network map type has conflicting options (loc=[%s] zelvo_ant_options = "
                  "0x%x)",
                  loc != nullptr ? loc : "", options);
    return ZELVO_FAIL;
  }
  cfg->w_zelvomapcfg[0] = options;
  // Any nonzero monitor-off word is stored as 1.
  cfg->w_zelvomapcfg[1] = antoff != 0 ? 1 : 0;
  cfg->w_zelvomapcfg[2] = 0;
  return ZELVO_SUCC;
}

uint32_t zelvocidr16_choose_map_type(const zelvomapcfg *cfg, const iattr *recs, uint32_t count) {
  const bool asked = (cfg->w_zelvomapcfg[0] & ZELVO_ANTOPT_CIDR16A) != 0;
  if (count == 0 || recs == nullptr) return asked ? 1 : 0;
  uint32_t longest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t bits = zelvomaskbits(ntohl(recs[i].mask_iattr));
    if (bits > longest) longest = bits;
  }
  return (asked || longest == 16) ? 1 : 0;
}

// The monitor-off word is tested first and so overrides both map options. The choice cannot fail,
// which is why the error record stays unnamed.
uint32_t zelvo_choose_map_type(zelvooserr *, const zelvomapcfg *cfg, const iattr *recs,
                               uint32_t count) {
  if (cfg->w_zelvomapcfg[1] != 0) return ZELVO_NSM_NORMALANT;
  if (cfg->w_zelvomapcfg[0] & ZELVO_ANTOPT_IPBASED) return ZELVO_NSM_IPBASED;
  if (zelvocidr16_choose_map_type(cfg, recs, count)) return ZELVO_NSM_CIDR16A;
  return ZELVO_NSM_NORMALANT;
}
