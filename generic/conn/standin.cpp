// Stand-ins for the ports-and-connections operations not built yet.
#include <cstring>

#include "core/standin.h"
#include "conn/disconnect.h"
#include "conn/epid.h"
#include "conn/port.h"
#include "core/request.h"

int zelvoi_purge_peer(zelvooserr *err, zelvoctx *, zelvot *, uint32_t, uint32_t, const void *,
                      uint32_t, void *, uint32_t) {
  return zelvo_standin_fail(err, "zelvoi_purge_peer");
}
