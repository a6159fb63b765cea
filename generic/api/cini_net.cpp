// Creation steps over the monitor, the maps and the context's own port.
#include "api/cini_steps.h"
#include "api/zelvoctx.h"

int zelvocini_step_monitor(zelvooserr *, zelvoctx *, uint32_t, void *) { return 1; }

int zelvocini_step_port(zelvooserr *, zelvoctx *, szelvocptext *, uint32_t, bool, bool) {
  return 1;
}

void zelvocini_unwind_monitor(zelvoctx *) {}

void zelvocini_unwind_port(zelvooserr *, zelvoctx *) {}
