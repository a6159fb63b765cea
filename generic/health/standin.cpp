// Stand-ins for the health-monitor operations not built yet.
#include "core/standin.h"
#include "health/monitor.h"
#include "core/admin_kinds.h"

void zelvoanthst_eventi(zelvoctx *, uint16_t, uint32_t, uint32_t, uint8_t, uint8_t, uint16_t,
                        const void *, const void *, const void *, const void *, const void *,
                        uint32_t, uint32_t) {}

int zelvoinetmappull(zelvooserr *err, zelvoctx *, void *) {
  return zelvo_standin_fail(err, "zelvoinetmappull");
}
int zelvoinetmappush(zelvooserr *err, zelvoctx *, void *, void *) {
  return zelvo_standin_fail(err, "zelvoinetmappush");
}
int zelvoinetmapcompare(zelvooserr *err, zelvoctx *, void *, void *, void *, void *) {
  return zelvo_standin_fail(err, "zelvoinetmapcompare");
}
int zelvoinetmapapply(zelvooserr *err, zelvoctx *, void *) {
  return zelvo_standin_fail(err, "zelvoinetmapapply");
}
int zelvoinetmapmonitoradd(zelvooserr *err, zelvoctx *, zelvoid *, uint64_t) {
  return zelvo_standin_fail(err, "zelvoinetmapmonitoradd");
}
int zelvoinetmapmonitorremove(zelvooserr *err, zelvoctx *, zelvoid *) {
  return zelvo_standin_fail(err, "zelvoinetmapmonitorremove");
}
int zelvoigetnopathportid(zelvooserr *err, zelvoctx *, uint64_t *cookie) {
  if (cookie) *cookie = 0;
  return zelvo_standin_fail(err, "zelvoigetnopathportid");
}
int zelvoiqueueisc(zelvooserr *err, zelvoctx *, zelvorqh *) {
  return zelvo_standin_fail(err, "zelvoiqueueisc");
}

void zelvodmpnetstatmap(zelvoctx *, const void *, uint32_t, uint32_t) {}

// Nothing to mark while no monitor block keeps stations.
int zelvo_markup_portid(zelvooserr *, zelvoctx *, const zelvoaggpid *) { return 1; }

// Station ids never become known without the monitor: the path set keeps
// waiting.
int zelvoid2pt_recheckant(zelvoctx *, zelvoaggpt *) { return 0; }

// Interface-status changes, heart beats and their answers are dropped
// while the monitor is not built.
void zelvodoifstatcng(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodoheartbeat(zelvooserr *, zelvoctx *, szelvot *, const szelvoptid *) {}
void zelvodoheartbeatresp(zelvooserr *, zelvoctx *, szelvot *, const szelvoptid *) {}
