// Dump of a network status map: its header, the ports a master watches,
// then its current and its spare map. A buffer copied elsewhere keeps the
// pointers of its origin; the dump shows the copy's own maps.
#include "core/ctx.h"
#include "core/monitor_hooks.h"
#include "core/monitor_rec.h"
#include "core/trace.h"
#include "core/dump.h"
#include "diag/diag.h"
#include "netcfg/nsm.h"

void zelvodmpnetstatmap(zelvoctx *ctx, const void *netmap, uint32_t mask, uint32_t level) {
  if (netmap == nullptr) return;
  const auto *nm = static_cast<const zelvonetmap *>(netmap);
  const nsm *a = &nm->a_zelvonetmap, *b = &nm->b_zelvonetmap;
  const nsm *cur = nm->cur_zelvonetmap, *spare = nm->work_zelvonetmap;
  if (cur != a && cur != b) {
    cur = a;
    if (spare != nullptr) spare = b;
  } else if (spare != nullptr && spare != a && spare != b) {
    spare = cur == a ? b : a;
  }
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: NETSTATMAP %p\n", netmap);
  if (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}:   ANT MASTER is monitoring the following interfaces\n");
    szelvoq *head = &ctx->ant_zelvoctx.meq_zelvoctx;
    if (!szelvoq_isempty(head))
      for (szelvoq *q = head->next_szelvoq; q != head; q = q->next_szelvoq)
        zelvodmpid(ctx, &zelvo_me_of(q)->pid_zelvome, mask, level);
  }
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:  current %p (%p)\n",
               static_cast<const void *>(cur), static_cast<const void *>(nm->cur_zelvonetmap));
  ZELVO_DUMP_MAP(ctx, cur, mask, level);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:  working %p (%p)\n",
               static_cast<const void *>(spare), static_cast<const void *>(nm->work_zelvonetmap));
  if (spare != nullptr) ZELVO_DUMP_MAP(ctx, spare, mask, level);
}
