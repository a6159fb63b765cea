// Stand-ins for the object dumps not built yet: they print nothing.
#include "core/standin.h"
#include "diag/diag.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "core/window_rec.h"

void zelvodmpctxwtonly(zelvoctx *, const char *, uint32_t, uint32_t) {}
