// Stand-ins for the admin-message, lookup, QoS and connection-control
// services not built yet. Nothing is received or sent: the receiver fails
// cleanly, handlers and senders drop their message, lookups find nothing.
#include "api/standin.h"
#include "api/zelvoctx.h"
#include "conn/zelvoconn.h"

int zelvoradm(zelvooserr *err, zelvoctx *) { return zelvo_standin_fail(err, "zelvoradm"); }

void zelvodocon(zelvoctx *, const szelvoptid *) {}

zelvocnh *zelvolookupcnh(zelvoctx *, uint32_t) { return nullptr; }

void zelvosndmcni(zelvoctx *, const szelvoptid *, uint32_t, uint32_t, uint32_t, uint32_t) {}

// Leaves the time as it is, which is the UDP rule.
void zelvo_snd_con_req_adjust_unxmit_ttrt_post(zelvoctx *, zelvorqh *, uint64_t *, int) {}

// Until QoS can be probed the context runs without it, so port creation
// never asks for a QoS port.
void zelvo_check_qos_support(zelvooserr *, zelvoctx *ctx, uint32_t) {
  if (ctx) ctx->iflags_zelvoctx |= ZELVO_IFLG_NOQOS;
}

void zelvo_set_qos_pt(zelvoctx *, zelvoaggpt *, uint32_t) {}

void zelvosndmdctx(zelvoctx *, zelvocnh *) {}
