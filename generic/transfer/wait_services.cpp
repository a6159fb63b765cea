// The transfer layer's services of the wait round. Before each poll: the
// due time of waiting acknowledgements and transmissions. After it: the
// events of the external descriptors, the post receive, the region and
// user receives and the send service.
#include "core/ctx.h"
#include "core/service_table.h"
#include "transfer/extfd.h"
#include "transfer/post.h"
#include "transfer/send.h"
#include "transfer/recv.h"
#include "transfer/wait_services.h"

int zelvo_svc_senddue(zelvooserr *, zelvoctx *ctx, uint64_t now, uint64_t *next_due) {
  zelvo_svc_senddue_bound(ctx, now, next_due);
  return ZELVO_SUCC;
}

// Descriptors the poll found ready are reaped; their events wait for the
// client, whom the wait tells with a post. A poll that timed out or was
// interrupted left no results to reap.
int zelvo_svc_extfd(zelvooserr *, zelvoctx *ctx, uint64_t, uint64_t *) {
  if (zelvo_svc_extfd_idle(ctx)) return ZELVO_SUCC;
  return zelvoi_fd_postpoll(ctx) != 0 ? ZELVO_POSTED : ZELVO_SUCC;
}

int zelvo_svc_post(zelvooserr *err, zelvoctx *ctx, uint64_t, uint64_t *) {
  if (!zelvo_svc_post_idle(ctx) && zelvorpost(err, ctx) == 2) return ZELVO_FAIL;
  return ZELVO_SUCC;
}

int zelvo_svc_rgnrecv(zelvooserr *, zelvoctx *ctx, uint64_t, uint64_t *) {
  if (!zelvo_svc_rgnrecv_idle(ctx)) zelvorrgn(ctx);
  return ZELVO_SUCC;
}

int zelvo_svc_usrrecv(zelvooserr *, zelvoctx *ctx, uint64_t, uint64_t *) {
  zelvorusr(ctx);
  return ZELVO_SUCC;
}

int zelvo_svc_send(zelvooserr *, zelvoctx *ctx, uint64_t, uint64_t *) {
  zelvosusr(ctx);
  return ZELVO_SUCC;
}
