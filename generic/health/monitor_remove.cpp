// Monitor remove: the entry of a port id, found on the monitor queue first
// and then on the no-path queue, is withdrawn and freed.
#include <cstring>

#include "core/ctx.h"
#include "health/entry.h"
#include "health/monitor_entry.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "diag/diag.h"
#include "zelvo_pal.h"

namespace {

// Looks an entry up by its port id on two queues and releases it. The id is copied and converted
// as in the add, because the search compares all its bytes with the stored, converted form. An id
// found on neither queue is an error, so a second remove of the same entry fails unless it was
// added again.
zelvome *find(szelvoq *head, const zelvoid *pid) {
  if (szelvoq_isempty(head)) return nullptr;
  for (szelvoq *q = head->next_szelvoq; q != head; q = q->next_szelvoq)
    if (std::memcmp(&zelvo_me_of(q)->pid_zelvome, pid, sizeof *pid) == 0) return zelvo_me_of(q);
  return nullptr;
}

int internal(zelvooserr *err, const char *loc) {
  oserrFillInt(err, loc);
  return ZELVO_FAIL;
}

}  // namespace

int zelvoinetmapmonitorremove(zelvooserr *err, zelvoctx *ctx, zelvoid *pid) {
  zelvoctxant &a = ctx->ant_zelvoctx;
  if (!(a.aflags_zelvoctx & ZELVO_ANT_MASTER)) return internal(err, "monrem not master");
  if (pid == nullptr) return internal(err, "monrem bad pid");
  zelvoid copy;
  std::memcpy(&copy, pid, sizeof copy);
  if (zelvotransform_int(ctx, &copy, nullptr, sizeof copy, meblordan_convert_zelvoid, nullptr, 1,
                         1, 0, __LINE__) != 1)
    return internal(err, "monrem bad pid");

  const char *qname = "meq";
  zelvome *me = find(&a.meq_zelvoctx, &copy);
  // The no-path queue is tried only after a miss; if both hold the id, one call removes the
  // monitored entry and leaves the other.
  if (me == nullptr) {
    qname = "no_path";
    me = find(&a.nopath_zelvoctx, &copy);
  }
  if (me == nullptr) return internal(err, "monremove");

  zelvo_trace(ctx, ZELVO_TRC_CON, 2u, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVONETMAPMONITORREMOVE: q=%s\n", qname);
  if (ctx->trc_zelvoctx.trcflags_zelvoctx & ZELVO_TRC_CON)
    zelvodmpid(ctx, &me->pid_zelvome, ZELVO_TRC_CON, 2);
  // Must stay after the dump, which reads the entry. The release unlinks whichever lists still
  // hold it; the peer's stations remain in the working map.
  zelvo_me_free(ctx, me, "zelvomem:(me):50427", 50427);
  return ZELVO_SUCC;
}
