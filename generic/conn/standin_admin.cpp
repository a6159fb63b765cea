// Stand-ins for the passive connect handler, QoS and the admin-message
// handlers of connections not built yet: each handler drops its message.
#include "core/standin.h"
#include "core/ctx.h"
#include "conn/admin.h"
#include "conn/qos.h"
#include "core/admin_kinds.h"

void zelvodocon(zelvoctx *, const szelvoptid *) {}

// Until QoS can be probed the context runs without it, so port creation
// never asks for a QoS port.
void zelvo_check_qos_support(zelvooserr *, zelvoctx *ctx, uint32_t) {
  if (ctx) ctx->iflags_zelvoctx |= ZELVO_IFLG_NOQOS;
}

void zelvo_set_qos_pt(zelvoctx *, zelvoaggpt *, uint32_t) {}

// Close, refuse and invalidation messages.
void zelvodoclose(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodoinvalcon(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodoaclose(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodoainvalcon(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodoaconref(zelvooserr *, zelvoctx *) {}
void zelvodoconclosed(zelvoctx *) {}
void zelvodoportinval(zelvooserr *, zelvoctx *, const szelvoptid *) {}

// Diagnostic and query messages.
void zelvododumpctx(zelvooserr *, zelvoctx *) {}
void zelvododumpmsg(zelvooserr *, zelvoctx *) {}
void zelvodopquery(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodopreply(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodocqry(zelvooserr *, zelvoctx *, const szelvoptid *) {}
void zelvodocresp(zelvooserr *, zelvoctx *, const szelvoptid *) {}

// Keep-alive pings.
void zelvo_do_keep_alive(zelvoctx *, const szelvoptid *) {}
