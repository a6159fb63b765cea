// What the no-path check asks the client about a peer, and what it records
// about a connection it keeps.
#include "core/ctx.h"
#include "conn/nopath.h"
#include "core/connection.h"
#include "core/region_hooks.h"

// Either callback is enough. When this is false and the monitor is on, zelvo_check_no_path_cnh
// returns without judging the peer.
bool zelvo_peer_query_offered(const zelvoctx *ctx) {
  const zelvoclientsvc &s = ctx->svc_zelvoctx;
  return s.peeralive_zelvoclientsvc != nullptr || s.peerlegacy_zelvoclientsvc != nullptr;
}

int zelvo_peer_portid_query_int(zelvoctx *ctx, const zelvoid *peer) {
  const zelvoclientsvc &s = ctx->svc_zelvoctx;
  // When both callbacks are set this one wins; it also receives the client's handle, which the
  // legacy one does not.
  if (s.peeralive_zelvoclientsvc != nullptr)
    return s.peeralive_zelvoclientsvc(peer, s.peerqhdl_zelvoclientsvc);
  if (s.peerlegacy_zelvoclientsvc != nullptr) return s.peerlegacy_zelvoclientsvc(peer);
  return 1;
}

void zelvorpc_cnh_nopath_diag(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *, uint64_t age,
                              uint32_t *bits, uint64_t) {
  *bits |= ZELVO_NP_KEPT;
  if (!(ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag & ZELVO_RPCDIS_PATHDIAG)) *bits |= ZELVO_NP_NOPATHDIAG;
  if (cnh->win_zelvocnh.state_zelvoswin == ZELVOCON_CONN_SENT) {
    *bits |= ZELVO_NP_DIAGCONN;
    // A pending connect leaves before the ping, which is only for open connections and needs the
    // RPCCON flag; OPEN is recorded even without a ping.
    return;
  }
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_RPCCON) zelvorpc_cnh_ipt_pingi(ctx, cnh, 0, 0, age);
  *bits |= ZELVO_NP_OPEN;
}
