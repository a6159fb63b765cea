// The connection-close message (admin kind 2): tells the peer that this
// side closed the connection, so that it can release its accept handle.
// It goes out once, outside any window; a lost one is not repaired.
#include <cstring>

#include "core/ctx.h"
#include "core/trace.h"
#include "conn/disconnect.h"
#include "core/wire_conv.h"
#include "core/connection.h"
#include "core/transform.h"
#include "core/stats_ctx.h"
#include "transfer/transfer.h"

namespace {

struct closemsg {
  zelvomadm_hdr hdr;
  zelvomcnc body;
};
static_assert(sizeof(closemsg) == 28);

}  // namespace

void zelvosndmcnc(zelvoctx *ctx, zelvocnh *cnh) {
  const zelvoswin &w = cnh->win_zelvocnh;
  closemsg msg{};
  msg.hdr.estr_zelvomadm = ZELVO_ESTR;
  msg.hdr.kind_zelvomadm = ZELVOMADM_CNC;
  msg.hdr.admno_zelvomadm = w.aadmno_zelvoswin;
  msg.body.aconno_zelvomcnc = w.aconno_zelvoswin;
  msg.body.sconno_zelvomcnc = w.sconno_zelvoswin;
  msg.body.lseqno_zelvomcnc = zelvo_seq_prev(w.seqnxt_zelvoswin);

  zelvooserr scratch{};
  const zelvosndres rc =
      zelvo_send_admin_msg(&scratch, ctx, &cnh->admpaths_zelvocnh, &msg, sizeof msg,
                           w.transform_side_zelvoswin, cnh->peer_zelvocnh.pid_zelvoid);
  if (rc != zelvosndres::SENT)
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: send con close segment failed\n");
  if (ctx->mstat_zelvoctx != nullptr) ++ctx->mstat_zelvoctx->snt_cnc_msg_zelvomstat;
}
