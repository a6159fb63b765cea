// Stand-ins for the route services not built yet.
#include "core/standin.h"
#include "core/region_ops.h"
#include "core/admin_kinds.h"

// RDMA key responses are dropped while no region asks for keys.
void zelvodordmaresp(zelvooserr *, zelvoctx *, const szelvoptid *) {}
