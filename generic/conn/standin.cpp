// Stand-ins for the ports-and-connections operations not built yet.
#include <cstring>

#include "core/standin.h"
#include "conn/disconnect.h"
#include "conn/epid.h"
#include "conn/port.h"
#include "core/request.h"

int zelvoipini(zelvooserr *err, zelvoctx *, zelvot *, zelvoid *, void *, zelvoextpini *,
               uint32_t) {
  return zelvo_standin_fail(err, "zelvoipini");
}

// Removes nothing it does not know; deletion of the context relies only on
// the port list becoming empty, which it is while ports cannot be made.
int zelvoipdel(zelvooserr *err, zelvoctx *, zelvot *, void *, uint32_t) {
  return zelvo_standin_fail(err, "zelvoipdel");
}

int zelvoi_validate_pid(zelvooserr *err, zelvoctx *, const zelvoid *) {
  return zelvo_standin_fail(err, "zelvoi_validate_pid");
}

