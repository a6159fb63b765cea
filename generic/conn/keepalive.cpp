// Keep-alive: the cycle that pings every connection whose acceptor gave a
// keep-alive interval, the ping itself (kind 32), and the acceptor's ping
// handler, which refreshes the activity time of the accept handle.
#include "conn/keepalive.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/accept_handle.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/stats_ctx.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "conn/control.h"
#include "conn/disconnect.h"
#include "core/lookup.h"
#include "conn/reap.h"
#include "transfer/send_result.h"
#include "core/clock.h"

void zelvo_keep_alive_switch(zelvoctx *ctx, bool on) {
  ctx->conn_zelvoctx.kalive_zelvoctx[0] = on ? 1 : 0;
}
bool zelvo_keep_alive_on(const zelvoctx *ctx) { return ctx->conn_zelvoctx.kalive_zelvoctx[0] != 0; }

void zelvo_cnh_ping(zelvoctx *ctx, zelvocnh *cnh) {
  if (zelvo_send_conn_note(ctx, cnh, ZELVOMADM_CPNG) != zelvosndres::SENT)
    zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: send con ping segment failed\n");
  if (ctx->mstat_zelvoctx != nullptr) ctx->mstat_zelvoctx->pings_zelvomstat++;
}

// The scheduler has already moved the next cycle on: a handle is pinged
// when its interval would run out before that next cycle.
void zelvo_keep_alive(zelvoctx *ctx) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  if (c.opencnh_zelvoctx == 0) return;
  const uint64_t next = ctx->xfer_zelvoctx.kanext_zelvoctx;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  for (szelvoq &h : c.cnlookup_zelvoctx) {
    if (szelvoq_isempty(&h)) continue;
    for (szelvoq *q = h.next_szelvoq; q != &h; q = q->next_szelvoq) {
      zelvocnh *cnh = zelvo_cnh_of(q);
      if (cnh->peerreap_zelvocnh == 0 || cnh->lastping_zelvocnh + cnh->peerreap_zelvocnh >= next)
        continue;
      cnh->lastping_zelvocnh = now;
      zelvo_cnh_ping(ctx, cnh);
    }
  }
}

// Kind 32: a ping refreshes the accept handle of its accept number.
void zelvo_do_keep_alive(zelvoctx *ctx, const szelvoptid *from) {
  zelvomcpng b;
  std::memcpy(&b, zelvo_adm_body(ctx), sizeof b);
  if (zelvoach *ach = zelvo_ach_by_aconno(ctx, b.aconno_zelvomcpng)) {
    ach->win_zelvoach.inactive_time_zelvoswin = zelvo_now(ctx);
    return;
  }
  zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 2,
                 "ZELVO:[%llx.%lld]{%s}: keep alive - bad ping from %s:%d (pid %d) sconno %x "
                 "aconno %x lmseqn %d\n",
                 "ZELVO:[%llx.%lld]{%s}: keep alive - bad ping from %s(redacted):%d (pid %d) "
                 "sconno %x aconno %x lmseqn %d\n",
                 ZELVO_IPTXT(from->ip_szelvoptid), static_cast<int>(ntohs(from->port_szelvoptid)),
                 static_cast<int>(zelvo_adm_mhdr(ctx).pid_zelvomhdr), b.sconno_zelvomcpng,
                 b.aconno_zelvomcpng, static_cast<int>(b.seqno_zelvomcpng));
}
