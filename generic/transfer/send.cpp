// Send request: the out-of-line forms of the send (the body is in
// transfer/send_msg.h).
#include "transfer/send_msg.h"

// Holds the refusal of a send on a connection that is not open, and the send entry for callers
// that have not checked their arguments. The entry runs the shared send body, which itself calls
// the refusal.
int zelvo_send_refuse_closed(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *rqh, uint32_t flags) {
  const zelvoswin &w = cnh->win_zelvocnh;
  zelvo_trace(ctx, ZELVO_TRC_SND | ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOVSND: connection closed : sconno = %x, "
              "cnh = %p, rqhp = %p state = %u\n",
              static_cast<int>(zelvo_ospid(ctx)), static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid),
              w.sconno_zelvoswin, static_cast<void *>(cnh), static_cast<void *>(rqh),
              static_cast<uint32_t>(w.state_zelvoswin));
  // The send body cleared only the header; this clears the whole request, so the identity must be
  // set again afterwards.
  std::memset(static_cast<void *>(rqh), 0, sizeof *rqh);
  zelvo_send::set_identity(rqh, cnh, flags);
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_FAIL;
  rqh->rqs_zelvorqh.subcode_zelvorqs = zelvo_send::kSubClosed;
  return ZELVO_FAIL;
}

int zelvoivsnd(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, void *bufv, zelvorgn *rrgn, void *rbuf,
               uint64_t rlen, void *, zelvorqh *rqh, void *, uint32_t flags, zelvorpc *rpc) {
  // False keeps the assertions on buffer count and ZELVOSYNC.
  return zelvo_send::send_msg<false>(ctx, cnh, nbufs, static_cast<const zelvosegv *>(bufv), rrgn,
                                     rbuf, rlen, rqh, flags, rpc);
}
