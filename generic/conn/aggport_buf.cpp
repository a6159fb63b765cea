// Socket buffers of an aggregated port: every member sized alike, the
// receive buffer first.
#include "core/ctx.h"
#include "conn/aggport.h"
#include "osd/sockbuf.h"

void zelvo_set_udp_buf(zelvoctx *ctx, zelvoaggpt *apt, uint32_t size, uint32_t flags) {
  const uint32_t forced = (flags & ZELVO_UDPBUF_FORCED) ? 1 : 0;
  const uint32_t cnt = zelvo_aggpt_count(apt);
  for (uint32_t i = 0; i < cnt; i++) {
    szelvot *pt = zelvo_aggpt_os(apt, i);
    if (flags & ZELVO_UDPBUF_RCV) szelvo_set_udp_buf(zelvo_osctx(ctx), pt, size, 0, forced);
    if (flags & ZELVO_UDPBUF_SND) szelvo_set_udp_buf(zelvo_osctx(ctx), pt, size, 1, forced);
  }
}

// The receive buffer takes 2 MB (insisting) for a big-send client, else
// 128 KB; the send buffer 256 KB. The self-test raises both from there.
void zelvo_size_admin_bufs(zelvoctx *ctx, bool big) {
  zelvoaggpt *apt = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  const uint32_t rcv = big ? ZELVO_ADMBUF_RCV_BIG : ZELVO_ADMBUF_RCV;
  zelvo_set_udp_buf(ctx, apt, rcv, big ? (ZELVO_UDPBUF_RCV | ZELVO_UDPBUF_FORCED) : ZELVO_UDPBUF_RCV);
  zelvo_set_udp_buf(ctx, apt, ZELVO_ADMBUF_SND, ZELVO_UDPBUF_SND);
  ctx->rcvbuf_zelvoctx = rcv;
  ctx->sndbuf_zelvoctx = ZELVO_ADMBUF_SND;
}
