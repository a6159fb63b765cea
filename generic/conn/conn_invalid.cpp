// Connection invalid (kind 3): the answer to a message for a connection
// this side does not know, so that its sender drops the handle named by
// the sconno and aconno. Counted only when the OS layer took it.
#include "core/ctx.h"
#include "core/stats_ctx.h"
#include "core/trace.h"
#include "conn/control_send.h"
#include "transfer/send_result.h"

void zelvosndmcni(zelvoctx *ctx, const szelvoptid *dst, uint32_t sconno, uint32_t aconno,
                  uint32_t admno, uint32_t mcpy) {
  zelvomcni b{};
  b.flag_zelvomcni = mcpy ? 1 : 0;
  b.sconno_zelvomcni = sconno;
  b.aconno_zelvomcni = aconno;
  b.admno_zelvomcni = ctx->admno_zelvoctx;
  if (zelvo_answer_send(ctx, dst, ZELVOMADM_CNI, admno, &b, sizeof b) == zelvosndres::SENT) {
    ctx->mstat_zelvoctx->snt_cni_msg_zelvomstat++;
    return;
  }
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: zelvosndmcni failed to convert sspid\n");
}
