// Stand-ins for the message-transfer operations not built yet.
#include "core/standin.h"
#include "core/request.h"
#include "transfer/transfer.h"
#include "core/admin_kinds.h"

int zelvoivsnd(zelvoctx *, zelvocnh *, uint32_t, void *, void *, uint64_t, zelvorqh *rqh,
               uint32_t, zelvorpc *) {
  return zelvo_standin_fail(rqh ? &rqh->err_zelvorqh : nullptr, "zelvoivsnd");
}

// The receive and send services have nothing to do while no data
// connection can carry messages.
void zelvosusr(zelvoctx *) {}

// Acknowledgements that arrive on the admin port are dropped until their
// handler is built.
void zelvodoackmsg(zelvooserr *, zelvoctx *, szelvot *, const szelvoptid *) {}
