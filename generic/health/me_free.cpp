// Release of monitor entries: one entry off its queue and index list, or
// every entry still queued when the context goes.
#include "core/alloc.h"
#include "core/ctx.h"
#include "core/monitor_hooks.h"
#include "health/monitor_entry.h"

namespace {

void unlink(szelvoq *q) {
  if (q->next_szelvoq != nullptr && q->next_szelvoq != q) szelvoq_remove(q);
}

void free_queue(zelvoctx *ctx, szelvoq *head) {
  if (head->next_szelvoq == nullptr) return;
  while (szelvoq *q = szelvoq_pop_head(head)) {
    zelvome *me = zelvo_me_of(q);
    unlink(&me->idxlinks_zelvome);
    zelvo_freei(ctx, me, "zelvomem:(me):cdel", __LINE__);
  }
}

}  // namespace

void zelvo_me_free(zelvoctx *ctx, zelvome *me, const char *tag, int line) {
  unlink(&me->links_zelvome);
  unlink(&me->idxlinks_zelvome);
  zelvo_freei(ctx, me, tag, line);
}

void zelvo_me_free_all(zelvoctx *ctx) {
  zelvoctxant &a = ctx->ant_zelvoctx;
  free_queue(ctx, &a.meq_zelvoctx);
  free_queue(ctx, &a.nopath_zelvoctx);
}
