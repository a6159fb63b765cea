// Aggregated port deletion: every member's socket is closed, also after
// one of them fails to close, so that a deleted port holds no descriptor.
#include "core/ctx.h"
#include "conn/aggport.h"
#include "osd/port.h"

int zelvo_deleteport(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *apt) {
  int rc = ZELVO_SUCC;
  zelvooserr scratch{};
  const uint32_t cnt = zelvo_aggpt_count(apt);
  for (uint32_t i = 0; i < cnt; i++) {
    szelvot *pt = zelvo_aggpt_os(apt, i);
    // Destination records and members closed before own no socket.
    const bool owns = pt->local_szelvot == pt && pt->sock_szelvot.fd_sszelvosock >= 0;
    if (szelvo_deleteport(rc == ZELVO_SUCC ? err : &scratch, zelvo_osctx(ctx), pt) != SZELVO_SUCC)
      rc = ZELVO_FAIL;
    if (owns) ctx->sockseq_zelvoctx++;
  }
  apt->ptcnt_zelvoaggpt = 0;
  return rc;
}
