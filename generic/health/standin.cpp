// Stand-ins for the health-monitor operations not built yet.
#include "core/standin.h"
#include "core/ctx.h"
#include "core/request_rec.h"
#include "core/monitor.h"
#include "core/admin_kinds.h"

// Interface-status changes are dropped while they are not built.
void zelvodoifstatcng(zelvooserr *, zelvoctx *, const szelvoptid *) {}

// The monitor's periodic work: no interface problem is found.
void zelvo_detect_interface_problems(zelvoctx *) {}
