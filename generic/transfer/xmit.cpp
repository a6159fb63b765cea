// Transmission of a connection's send queue (the pass is in
// transfer/xmit.h).
#include "transfer/xmit.h"

zelvosndres zelvo_send_next_fragment(zelvoctx *ctx, zelvorqh *rqh, zelvoswin *win, uint32_t *rtt,
                                     uint32_t ackdelay, zelvoaggpt *dst, uint32_t *flen,
                                     uint32_t *congested) {
  return zelvo_xmit::next_fragment(ctx, zelvo_rds_on(ctx), rqh, win, rtt, ackdelay, dst, flen,
                                   congested);
}

void zelvoxmit(zelvoctx *ctx, zelvocnh *cnh) { zelvo_xmit_pass(ctx, cnh); }
