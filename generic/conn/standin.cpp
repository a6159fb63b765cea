// Stand-ins for the ports-and-connections operations not built yet.
#include <cstring>

#include "core/standin.h"
#include "conn/disconnect.h"
#include "conn/epid.h"
#include "conn/port.h"
#include "core/request.h"

// Same bytes, same end point (ids of the other byte order are not yet
// converted first).
int zelvoi_epid_compare(zelvoctx *, const zelvoepid *a, const zelvoepid *b) {
  if (!a || !b) return 0;
  return std::memcmp(a, b, sizeof *a) == 0 ? 1 : 0;
}

int zelvoi_collect_epid_stats(zelvooserr *err, zelvoctx *, const zelvoepid *, void *) {
  return zelvo_standin_fail(err, "zelvoi_collect_epid_stats");
}

int zelvoi_purge_peer(zelvooserr *err, zelvoctx *, zelvot *, uint32_t, uint32_t, const void *,
                      uint32_t, void *, uint32_t) {
  return zelvo_standin_fail(err, "zelvoi_purge_peer");
}
