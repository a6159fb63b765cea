// Stand-ins for the health-monitor operations not built yet.
#include "core/standin.h"
#include "core/ctx.h"
#include "core/request_rec.h"
#include "core/monitor.h"
#include "core/admin_kinds.h"

// The map operations and the queueing of a status request hand their error record and own name to
// zelvo_standin_fail and return its result, leaving their other arguments alone. The notification
// hooks have no result to return.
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
int zelvoiqueueisc(zelvooserr *err, zelvoctx *, zelvorqh *) {
  return zelvo_standin_fail(err, "zelvoiqueueisc");
}


void zelvo_check_early_nfy_hb_miss(zelvoctx *) {}

// No monitor entry holds an early notification: the request reports none.
void zelvo_check_me_with_pending_nfy(zelvoctx *ctx, zelvorqh *rqh) {
  // Request and context are tested separately, so either may be null and the other is still
  // updated.
  if (rqh) {
    rqh->rqs_zelvorqh.cval_zelvorqs = 0;
    rqh->rqs_zelvorqh.zelvorqsflg &= ~0x4000u;
  }
  // With this flag gone, zelvo_isc_waiting holds only while a map change is flagged and a request
  // is queued.
  if (ctx) ctx->ant_zelvoctx.aflags_zelvoctx &= ~ZELVO_ANT_NFYCHG;
}
