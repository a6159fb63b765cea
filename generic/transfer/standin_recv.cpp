// Stand-in for a service the receive side calls whose own code is not
// built yet: the release of parked receives (releases none).
#include "core/ctx.h"
#include "core/port.h"
#include "core/request.h"
#include "transfer/recv.h"

void zelvo_release_ach_with_ram(zelvoctx *, zelvot *) {}
