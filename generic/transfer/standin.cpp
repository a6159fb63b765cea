// Stand-ins for the message-transfer operations not built yet.
#include "core/standin.h"
#include "core/request.h"
#include "transfer/transfer.h"
#include "core/admin_kinds.h"

int zelvoicncl(zelvooserr *err, zelvoctx *, zelvorqh *, void *, uint32_t) {
  return zelvo_standin_fail(err, "zelvoicncl");
}

int zelvoi_get_rq_data_loss(zelvoctx *, void *, void *, uint32_t) { return 2; }

int zelvorqhi_mcpy_md(zelvorqh *, zelvorqs *) { return 1; }
