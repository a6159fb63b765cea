// Stand-ins for the services the receive side calls whose own code is not
// built yet: the release of parked receives (releases none) and the search
// of the zero-copy receive lists (there are none yet).
#include "core/ctx.h"
#include "core/port.h"
#include "core/request.h"
#include "transfer/recv.h"

void zelvo_release_ach_with_ram(zelvoctx *, zelvot *) {}

zelvorqh *zelvo_get_rqh_from_pzcpy(zelvoctx *, zelvot *, uint32_t) { return nullptr; }
