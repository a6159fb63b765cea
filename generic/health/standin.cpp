// Stand-ins for the health-monitor operations not built yet.
#include "api/standin.h"
#include "health/zelvoant.h"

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
int zelvoinetmapmonitoradd(zelvooserr *err, zelvoctx *, zelvoid *, void *) {
  return zelvo_standin_fail(err, "zelvoinetmapmonitoradd");
}
int zelvoinetmapmonitorremove(zelvooserr *err, zelvoctx *, zelvoid *) {
  return zelvo_standin_fail(err, "zelvoinetmapmonitorremove");
}
int zelvoigetnopathportid(zelvooserr *err, zelvoctx *, zelvoid *) {
  return zelvo_standin_fail(err, "zelvoigetnopathportid");
}
int zelvoiqueueisc(zelvooserr *err, zelvoctx *, zelvorqh *) {
  return zelvo_standin_fail(err, "zelvoiqueueisc");
}
