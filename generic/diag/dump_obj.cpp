// The object dump dispatcher: one object chosen by its kind code, every
// dump at mask 0 and level 0; the accept handle is found by its accept
// number in the context's accept table.
#include <cstdint>

#include "core/accept_handle.h"
#include "core/ctx.h"
#include "core/monitor_hooks.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "diag/dump_opts.h"

namespace {

constexpr uint32_t kAchHeads = 2003;

// The accept handle holding aconno, or null: the bucket's chain is walked
// from its head's forward link until the head comes round; a null link
// ends the walk.
zelvoach *ach_by_aconno(zelvoctx *ctx, uint32_t aconno) {
  auto *tbl = static_cast<szelvoq *>(ctx->conn_zelvoctx.achtbl_zelvoctx);
  if (tbl == nullptr) return nullptr;
  szelvoq *h = &tbl[aconno % kAchHeads];
  for (szelvoq *q = h->next_szelvoq; q != nullptr && q != h; q = q->next_szelvoq) {
    auto *a = static_cast<zelvoach *>(SZELVOQ_ENTRY(q, zelvoachf, links_zelvoach));
    if (a->win_zelvoach.aconno_zelvoswin == aconno) return a;
  }
  return nullptr;
}

}  // namespace

void zelvodmpobj_int(zelvoctx *ctx, uint32_t type, void *obj, uint32_t, uint32_t,
                     uint32_t ssflag) {
  if (ctx == nullptr) return;
  const zelvodmpopt opt{0, 0, ssflag};
  if (obj == nullptr) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOCTX: ctx 0x%p type: %u Object is NULL\n",
                static_cast<void *>(ctx), type);
    return;
  }
  switch (type) {
    case ZELVO_OBJ_BID: zelvodmpbid(ctx, static_cast<zelvobid *>(obj), "", 0, 0); return;
    case ZELVO_OBJ_CID: zelvodmpcid(ctx, static_cast<zelvocid *>(obj), 0, 0); return;
    case ZELVO_OBJ_PORT: zelvodmppt_int(ctx, static_cast<zelvot *>(obj), 2, &opt); return;
    case ZELVO_OBJ_PID: zelvodmpid(ctx, static_cast<zelvoid *>(obj), 0, 0); return;
    case ZELVO_OBJ_CNH: zelvodmpcnh(ctx, static_cast<zelvocnh *>(obj), 0, 0); return;
    case ZELVO_OBJ_RGN:
      zelvodmprgn_int(ctx, static_cast<zelvorgn *>(obj), 0, 0, ssflag);
      zelvodmprgnstate(ctx, &ctx->rgn_zelvoctx.rgnst_zelvoctx, 0, 0);
      return;
    case ZELVO_OBJ_RQH: zelvodmprqh_int(ctx, static_cast<zelvorqh *>(obj), "", 0, 0); return;
    case ZELVO_OBJ_NETMAP: zelvodmpnetstatmap(ctx, obj, 0, 0); return;
    case ZELVO_OBJ_EPID: zelvodmpepid(ctx, static_cast<zelvoepid *>(obj), 0, 0); return;
    case ZELVO_OBJ_ACONNO: {
      // The object value carries the accept number, not a pointer.
      const auto aconno = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(obj));
      if (zelvoach *ach = ach_by_aconno(ctx, aconno)) {
        zelvodmpach_int(ctx, ach, 1, &opt);
        return;
      }
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVODMPOBJ: Accept Handle identified by aconno %u Not "
                  "found\n",
                  aconno);
      return;
    }
    default:
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVODMPOBJ: unsupported type %d\n",
                  static_cast<int>(type));
      return;
  }
}
