// Stand-ins for the RDS RDMA and region-port services not built yet. No
// transfer is ever issued and no key registered: issuing and registering
// fail cleanly, releasing and completion reports have nothing to do.
#include "core/standin.h"
#include "region/region_ops.h"

void zelvo_rdma_done(void *, szelvot *, uint64_t, uint32_t, uint32_t) {}

int zelvo_do_rdma(zelvooserr *err, zelvoctx *, zelvobid *, zelvorqh *, const zelvosegv *,
                  uint32_t, const zelvosegv *, uint32_t, uint32_t) {
  return zelvo_standin_fail(err, "zelvo_do_rdma");
}

int zelvo_register_mem(zelvooserr *err, zelvoctx *, zelvorgn *, zelvobd *, zelvobid *,
                       uint32_t) {
  return zelvo_standin_fail(err, "zelvo_register_mem");
}

int zelvo_unregister_mem(zelvooserr *, zelvoctx *, zelvorgn *, zelvobd *) { return 1; }

int zelvo_refreshrdma(zelvooserr *err, zelvoctx *, zelvorgn *, zelvobd *, zelvobid *,
                      uint32_t) {
  return zelvo_standin_fail(err, "zelvo_refreshrdma");
}

// Mapping needs a region port, which cannot be made yet; the other
// operations always succeed.
int zelvorgn_port_normalize(zelvooserr *err, zelvoctx *, uint32_t op, zelvorgn *, zelvobd *,
                            uint64_t) {
  if (op == ZELVO_RGNPT_MMAP) return zelvo_standin_fail(err, "zelvorgn_port_normalize");
  return 1;
}

int zelvo_cancelrdma(zelvooserr *err, zelvoctx *, zelvorqh *, uint32_t, uint32_t) {
  return zelvo_standin_fail(err, "zelvo_cancelrdma");
}
