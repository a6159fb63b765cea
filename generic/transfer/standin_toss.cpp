// Stand-in for the tossed-message log not built yet: a tossed datagram
// that was only peeked is read away; nothing is counted or logged.
#include "core/ctx.h"
#include "osd/recv.h"
#include "transfer/toss.h"

void zelvo_toss_msg(zelvoctx *ctx, szelvot *port, const szelvoptid *, uint32_t,
                    const struct iovec *, uint32_t rflags, uint32_t) {
  if (!(rflags & 0x1)) return;
  zelvooserr scratch{};
  uint8_t byte = 0;
  iovec iov{&byte, 1};
  szelvo_rcvmsg(&scratch, zelvo_osctx(ctx), port, nullptr, &iov, 1, 0, nullptr);
}
