// The transfer layer's wait services: the tests that say a service has
// nothing to do this round, shared by the services and the wait round,
// which then leaves the call out.
#pragma once

#include "core/ctx.h"
#include "core/flags.h"
#include "core/service_table.h"

// While an acknowledgement waits or a connection has data to transmit the
// poll returns within ZELVO_SVC_DATA_MS.
inline void zelvo_svc_senddue_bound(const zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  const zelvoctxxfer &x = ctx->xfer_zelvoctx;
  if (!szelvoq_isempty(&x.ackq_zelvoctx) || !szelvoq_isempty(&x.xmitq_zelvoctx))
    zelvo_svc_due(next_due, now + ZELVO_SVC_DATA_MS);
}
// No external descriptor is polled.
inline bool zelvo_svc_extfd_idle(const zelvoctx *ctx) {
  return ctx->xfer_zelvoctx.nextfds_zelvoctx == 0;
}
// The post port is not open.
inline bool zelvo_svc_post_idle(const zelvoctx *ctx) {
  return !(ctx->iflags_zelvoctx & ZELVO_IFLG_POSTPT);
}
// No shared region port and no region with a port of its own to drain.
inline bool zelvo_svc_rgnrecv_idle(const zelvoctx *ctx) {
  const zelvorgnstate &rs = ctx->rgn_zelvoctx.rgnst_zelvoctx;
  return rs.rgnpts_zelvorgnstate == nullptr &&
         (rs.nrgns_zelvorgnstate <= rs.nshrgns_zelvorgnstate ||
          szelvoq_isempty(&rs.rgnq_zelvorgnstate));
}
