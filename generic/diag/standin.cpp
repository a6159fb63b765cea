// Stand-ins for the diagnostics operations not built yet.
#include "diag/diag.h"

void zelvoidmpctx(zelvoctx *, void *, uint32_t, uint32_t, uint32_t, uint32_t) {}

void zelvodmpobj_int(zelvoctx *, uint32_t, void *, uint32_t, uint32_t, uint32_t) {}
