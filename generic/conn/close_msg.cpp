// The connection-close message (admin kind 2): tells the peer that this
// side closed the connection, so that it can release its accept handle.
// It goes out once, outside any window; a lost one is not repaired. The
// keep-alive ping has the same shape and goes out by the same builder.
#include <cstddef>
#include <cstring>

#include "core/ctx.h"
#include "core/trace.h"
#include "conn/disconnect.h"
#include "core/wire_conv.h"
#include "core/connection.h"
#include "core/transform.h"
#include "core/stats_ctx.h"
#include "transfer/dgram_send.h"

namespace {

struct notemsg {
  zelvomadm_hdr hdr;
  zelvomcnc body;
};
static_assert(sizeof(notemsg) == 28);
// The keep-alive ping's body is laid out as the close's.
static_assert(sizeof(zelvomcpng) == sizeof(zelvomcnc));
static_assert(offsetof(zelvomcpng, aconno_zelvomcpng) == offsetof(zelvomcnc, aconno_zelvomcnc));
static_assert(offsetof(zelvomcpng, sconno_zelvomcpng) == offsetof(zelvomcnc, sconno_zelvomcnc));
static_assert(offsetof(zelvomcpng, seqno_zelvomcpng) == offsetof(zelvomcnc, lseqno_zelvomcnc));

}  // namespace

zelvosndres zelvo_send_conn_note(zelvoctx *ctx, zelvocnh *cnh, uint32_t kind) {
  const zelvoswin &w = cnh->win_zelvocnh;
  notemsg msg{};
  msg.hdr.estr_zelvomadm = ZELVO_ESTR;
  msg.hdr.kind_zelvomadm = kind;
  msg.hdr.admno_zelvomadm = w.aadmno_zelvoswin;
  msg.body.aconno_zelvomcnc = w.aconno_zelvoswin;
  msg.body.sconno_zelvomcnc = w.sconno_zelvoswin;
  msg.body.lseqno_zelvomcnc = zelvo_seq_prev(w.seqnxt_zelvoswin);
  zelvooserr scratch{};
  return zelvo_send_admin_msg(&scratch, ctx, &cnh->admpaths_zelvocnh, &msg, sizeof msg,
                              w.transform_side_zelvoswin, cnh->peer_zelvocnh.pid_zelvoid);
}

void zelvosndmcnc(zelvoctx *ctx, zelvocnh *cnh) {
  if (zelvo_send_conn_note(ctx, cnh, ZELVOMADM_CNC) != zelvosndres::SENT)
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: send con close segment failed\n");
  if (ctx->mstat_zelvoctx != nullptr) ++ctx->mstat_zelvoctx->snt_cnc_msg_zelvomstat;
}
