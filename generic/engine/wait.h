// The wait loop and the context clock it keeps.
#pragma once

#include <cstdint>

#include "core/ctx.h"
#include "osd/clock.h"

// Reads the context clock and keeps it as the context's current time.
inline uint64_t zelvo_now(zelvoctx *ctx) {
  return ctx->xfer_zelvoctx.now_zelvoctx = szelvo_gettime(zelvo_osctx(ctx), &ctx->th_zelvoctx);
}

// Poll time-out caps while connects are pending, ms.
inline constexpr uint32_t ZELVO_WAIT_CONCAP_UDP = 1000;
inline constexpr uint32_t ZELVO_WAIT_CONCAP_RDS = 16;

// Wait flags (ZELVO_WAIT_*) are the client's, in zelvo.h.

// Local poll set used while the context has no port array.
inline constexpr uint32_t ZELVO_WAIT_LOCAL_POLLSET = 136;

// What one wait was asked for.
struct zelvowaitargs {
  zelvot *port;
  zelvorqh **rqp;
  uint32_t flags;
  zelvowaitqry *qry;                // port query, or null
};
inline zelvorqh *zelvo_wait_wanted(const zelvowaitargs &w) {
  return w.rqp != nullptr ? *w.rqp : nullptr;
}

// Hand-out: the request the wait may take off the completion list now, or
// null; and the taking, which returns 1, or 10 when the caller accepts it
// and more are queued (fast: the driver's immediate hand-out).
zelvorqh *zelvo_wait_pick(zelvoctx *ctx, const zelvowaitargs &w);
int zelvo_wait_give(zelvoctx *ctx, const zelvowaitargs &w, zelvorqh *rqh, bool fast);
bool zelvo_wait_on_complq(zelvoctx *ctx, const zelvorqh *rqh);

// Interface-status hand-over: true when a map or early-notification change
// waits for a queued interface-status request.
bool zelvo_isc_pending(const zelvoctx *ctx);
// Completes the first queued interface-status request and publishes a
// changed map.
void zelvo_isc_handover(zelvoctx *ctx);

// Port queries at the end of a round; true when a kind-20 query reported
// ports.
bool zelvo_wait_port_queries(zelvoctx *ctx, const zelvowaitargs &w, uint32_t capacity);

// Refuses a caller error of a wait: result 2, an internal error at tag.
int zelvo_wait_refuse(zelvooserr *err, const char *tag);
