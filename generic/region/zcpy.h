// The wait loop's zero-copy pass: the flag word of a zero-copy request
// and the pass's three steps.
#pragma once

#include <cstdint>

#include "core/ctx.h"
#include "core/request_rec.h"

// The flag word of a receive or memory copy.
inline uint32_t &zelvo_zflags(zelvorqh *rqh) {
  return rqh->type_zelvorqh == zelvorqtypRCV ? rqh->rcv_flags_zelvorqh : rqh->mcpy_flags_zelvorqh;
}

// Reaping: the completion reports waiting on the RDMA port's and the QoS
// ports' sockets are read, which queues them on zcompq_zelvoctx.
void zelvo_reap_zcpys(zelvoctx *ctx);
// Draining: every queued completion is decided; finished requests are
// handed out in order.
void zelvo_drain_zcpys(zelvoctx *ctx);
// Retrying: transfers marked for reissue go again, due key queries go out.
void zelvo_retry_zcpys(zelvoctx *ctx);
// True while any of the three pending queues holds something.
bool zelvo_zcpy_pending(const zelvoctx *ctx);
// Reads up to 99 datagrams from each readable socket of apt, which hands
// their RDMA completion reports to the completion callback; on the
// context's own port it only peeks and stops at the first datagram that
// is a real message. The OS result of the last read, 1 when none was made.
struct iovec;
int zelvo_recv_zcpys(zelvoctx *ctx, zelvoaggpt *apt, zelvooserr *err, const struct iovec *vec);
