// Stand-ins for the health-monitor operations not built yet.
#include "core/standin.h"
#include "core/ctx.h"
#include "core/request_rec.h"
#include "core/monitor.h"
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

// The monitor's periodic work: no interface problem is found, no heart
// beat goes out or expires.
void zelvo_detect_interface_problems(zelvoctx *) {}
void zelvo_send_heart_beat(zelvoctx *, uint32_t) {}
void zelvo_check_for_heart_beat_expire(zelvoctx *) {}
void zelvo_check_for_heart_beat_response_expire(zelvoctx *, uint64_t *next) {
  if (next) *next = UINT64_MAX;
}
void zelvo_check_early_nfy_hb_miss(zelvoctx *) {}

// No monitor entry holds an early notification: the request reports none.
void zelvo_check_me_with_pending_nfy(zelvoctx *ctx, zelvorqh *rqh) {
  if (rqh) {
    rqh->rqs_zelvorqh.cval_zelvorqs = 0;
    rqh->rqs_zelvorqh.zelvorqsflg &= ~0x4000u;
  }
  if (ctx) ctx->ant_zelvoctx.aflags_zelvoctx &= ~ZELVO_ANT_NFYCHG;
}
