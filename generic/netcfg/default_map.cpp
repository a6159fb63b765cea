// The default map: the station map a context would build for a list of
// addresses, made without a library context for a client's network status
// map buffer.
#include <cstring>

#include "core/error.h"
#include "netcfg/monitor_cfg.h"
#include "netcfg/default_map.h"
#include "netcfg/nsm.h"
#include "netcfg/setup.h"
#include "osd/oserr.h"
#include "zelvo_pal.h"

namespace {

uint32_t compat_size(uint32_t type) {
  return type == ZELVO_NSM_CIDR16A ? ZELVO_NETMAP_COMPAT_16A : ZELVO_NETMAP_COMPAT_SMALL;
}

// The part that runs with the standalone OS context up.
int build(zelvooserr *err, szelvoctx *os, const zelvomapcfg *cfg, zelvonetmap *nm,
          const uint32_t *given, uint32_t count, uint32_t *sizeout) {
  std::memset(static_cast<void *>(nm), 0, sizeof *nm);

  uint32_t ips[ZELVO_IPSPEC_MAX];
  for (uint32_t i = 0; i < count; ++i) {
    if (given[i] == 0) {
      szelvoFillErr(err, 1, 0, "ip_arr:0", "zelvogdm",
                    "Invalid IP 0.0.0.0 provided at index %d of %d given.", static_cast<int>(i),
                    static_cast<int>(count));
      return ZELVO_FAIL;
    }
    ips[i] = given[i];
  }
  const uint32_t n = zelvo_sort_ip_unique(ips, count);

  iattr recs[ZELVO_IPSPEC_MAX];
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t flags = SZELVO_IF_FILL;
    uint8_t proto = zelvo_standalone_ifproto(&flags);
    std::memset(&recs[i], 0, sizeof recs[i]);
    if (szelvo_ifinfoex(err, os, &proto, ips[i], &recs[i], flags) != SZELVO_SUCC) {
      // A lookup that ran out of time without an interface leaves nothing
      // in the record; the call must not look like a success.
      if (err != nullptr && err->code_zelvooserr == 0)
        szelvo_err_if(err, ips[i], nullptr, "if_not_found", "zelvogdm", "not found", 0);
      return ZELVO_FAIL;
    }
  }

  const uint32_t type = zelvo_choose_map_type(err, cfg, recs, n);
  nm->cur_zelvonetmap = &nm->a_zelvonetmap;
  nm->work_zelvonetmap = &nm->b_zelvonetmap;
  const uint32_t rv = ZELVO_BUILD_MAP(err, cfg, type, &nm->a_zelvonetmap, recs, n, nullptr);
  if (rv != ZELVO_SUCC) return static_cast<int>(rv);
  if (sizeout != nullptr) *sizeout = compat_size(type);
  nm->b_zelvonetmap = nm->a_zelvonetmap;
  return ZELVO_SUCC;
}

}  // namespace

int zelvoigetdefaultmap(zelvooserr *err, zelvomapcfg *cfg, void *netmap, void *addrs,
                        uint32_t count, void *sizeout, uint32_t) {
  zelvooserr scratch{};
  if (err == nullptr) err = &scratch;
  auto *size = static_cast<uint32_t *>(sizeout);
  if (size != nullptr) *size = ZELVO_NETMAP_SIZE;
  if (count == 0 || count > ZELVO_IPSPEC_MAX || netmap == nullptr || addrs == nullptr ||
      cfg == nullptr) {
    oserrFillInt(err, "zelvogetdefaultmap0");
    return ZELVO_FAIL;
  }
  zelvo_err_clear(err);

  szelvoctx os;
  if (szelvo_cini(err, &os, nullptr) != SZELVO_SUCC) return ZELVO_FAIL;
  const int rv = build(err, &os, cfg, static_cast<zelvonetmap *>(netmap),
                       static_cast<const uint32_t *>(addrs), count, size);
  szelvo_crst(&os);
  return rv;
}
