// Stand-ins for the passive connect handler, QoS and connection-control
// services not built yet: the handler and the senders drop their message.
#include "core/standin.h"
#include "core/ctx.h"
#include "conn/admin.h"
#include "conn/qos.h"

void zelvodocon(zelvoctx *, const szelvoptid *) {}

// Until QoS can be probed the context runs without it, so port creation
// never asks for a QoS port.
void zelvo_check_qos_support(zelvooserr *, zelvoctx *ctx, uint32_t) {
  if (ctx) ctx->iflags_zelvoctx |= ZELVO_IFLG_NOQOS;
}

void zelvo_set_qos_pt(zelvoctx *, zelvoaggpt *, uint32_t) {}

void zelvosndmdctx(zelvoctx *, zelvocnh *) {}
