// The operator alerts on memory copies from a peer: a region whose RPC
// replies need a memory-copy connection that never came (MCP MISSING), and
// the first such connection after that alert (MCP RECOVERED). Both are
// diagnostic lines with the region's header, and, when enabled, alerts
// through the client's alert callback. A region alerts once per mapping.
#include <arpa/inet.h>

#include <cstdio>

#include "core/rpc.h"
#include "region/map.h"
#include "core/trace.h"
#include "osd/ipstr.h"
#include "region/rpc_ping.h"

namespace {

using ull = unsigned long long;

// Size of every header buffer here. zelvorgnrpc_strhdr gets a bare pointer and writes up to this
// many bytes, so a smaller buffer would be overrun.
constexpr uint32_t kHdrLen = 256;

const char *proto_name(const zelvoctx *ctx) { return zelvo_rds_on(ctx) ? "RDS" : "UDP"; }

// Both texts of one address and port.
struct addrtxt {
  // c holds the clear text and r the redacted one. Each trace line below must use the member that
  // goes with its label.
  char c[SZELVO_IPSTR_LEN];
  char r[SZELVO_IPSTR_LEN];
  explicit addrtxt(const zelvogpid &g) {
    zelvorpc_addr_text(g.ip_zelvogpid, g.port_zelvogpid, false, c, sizeof c);
    zelvorpc_addr_text(g.ip_zelvogpid, g.port_zelvogpid, true, r, sizeof r);
  }
};

// The format and its arguments go to the client's callback unformatted, so their types must match
// the conversions. Without a callback the alert is dropped silently.
void alert(zelvoctx *ctx, const char *fmt, auto... a) {
  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  if (cb == nullptr || cb->alert_zelvoclientcb == nullptr) return;
  cb->alert_zelvoclientcb(ctx->hdl_zelvoctx, fmt, a...);
}

}  // namespace

void zelvorpc_addr_text(uint32_t ip, uint16_t port, bool redact, char *buf, uint32_t len) {
  if (redact) {
    szelvo_ip_port_str_redact(ip, port, buf, len);
    return;
  }
  const auto *b = reinterpret_cast<const unsigned char *>(&ip);
  std::snprintf(buf, len, "%u.%u.%u.%u:%u", unsigned{b[0]}, unsigned{b[1]}, unsigned{b[2]},
                unsigned{b[3]}, unsigned{ntohs(port)});
}

zelvogpid zelvorpc_local_gpid(zelvoctx *ctx) {
  szelvot *adm = zelvorpc_ipt_get_lspti(ctx, 0, nullptr);
  szelvot *pt = zelvorpc_ipt_get_lspti(ctx, 1, adm);
  if (pt == nullptr) return {};
  return {pt->ip_szelvot, pt->port_szelvot, 0, 0};
}

// buf must hold kHdrLen bytes and is also the return value. Id 0x1a with key 0x2f on RDS ends the
// header in "r:  1a.2fR"; the id is padded to four places.
char *zelvorgnrpc_strhdr(zelvoctx *ctx, const zelvorgn *rgn, char *buf) {
  std::snprintf(buf, kHdrLen, "%sBDSDIAG [ospid %u]: r:%4x.%x%s", "", zelvo_ospid(ctx),
                unsigned{rgn->id_zelvorgn}, rgn->key_zelvorgn, zelvo_rds_on(ctx) ? "R" : "U");
  return buf;
}

void zelvorgnrpc_alert_mcp_missing_log(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh,
                                       uint64_t delay) {
  const uint64_t us = zelvorpc_diag_us(ctx);
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  const addrtxt lcl(zelvorpc_local_gpid(ctx));
  const uint64_t first = cnh->rpcfirst_zelvocnh;
  // Counts from the connection's first RPC when that time is known, else falls back to the
  // caller's delay: now 9000, first 4000 and delay 3000 give 5000.
  const uint64_t adelay = first != 0 ? now - first : delay;
  char hdr[kHdrLen];
  zelvorgnrpc_strhdr(ctx, rgn, hdr);
  const uint32_t peer = cnh->peer_zelvocnh.aggpid_zelvoid.ip_zelvoaggpid[0];
  const szelvoiptxt2 pt(peer);
  // The call passes nothing for the three conversions of the bracketed prefix; its own arguments
  // start with hdr.
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_CLEAR,
              "ZELVO:[%llx.%lld]{%s}: %s:MCP MISSING MCP %s <- %s delay %llu adelay %llu ts=%llu; "
              "gts=%llu\n",
              hdr, lcl.c, pt.c, static_cast<ull>(delay), static_cast<ull>(adelay),
              static_cast<ull>(now), static_cast<ull>(us));
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: %s:MCP MISSING MCP %s(redacted) <- %s(redacted) delay %llu "
              "adelay %llu ts=%llu; gts=%llu\n",
              hdr, lcl.r, pt.r, static_cast<ull>(delay), static_cast<ull>(adelay),
              static_cast<ull>(now), static_cast<ull>(us));
  if (ctx->rgn_zelvoctx.rpcd_zelvoctx.ena_zelvorpcdiag & ZELVO_RPCENA_MCPALERT) {
    alert(ctx,
          "ZELVO:%s: possible initial incoming %s packet loss to %s from %s  ( > %llu msec, @time "
          "%llu )",
          hdr, proto_name(ctx), lcl.c, pt.c, static_cast<ull>(adelay), static_cast<ull>(us));
    // The recovery message measures from this time. It is set only with alerts enabled, even if no
    // callback is there to receive one.
    rgn->mcpwarn_zelvorgn = now;
  }
}

void zelvorgnrpc_alert_mcp_missing_recover(zelvoctx *ctx, zelvorgn *rgn) {
  const uint64_t us = zelvorpc_diag_us(ctx);
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  // Relies on the time the missing alert stored: a warning at 4000 and now 9500 give 5500 msec.
  // With a stamp still zero this would be the whole clock value.
  const uint64_t since = now - rgn->mcpwarn_zelvorgn;
  const addrtxt lcl(zelvorpc_local_gpid(ctx));
  const addrtxt mcp(zelvorgn_mcp_gpid(rgn));
  char hdr[kHdrLen];
  zelvorgnrpc_strhdr(ctx, rgn, hdr);
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_CLEAR,
              "ZELVO:[%llx.%lld]{%s}: %s:MCP RECOVERED MCP %s <- %s %llu msec since warn, ts=%llu; "
              "gts=%llu\n",
              hdr, lcl.c, mcp.c, static_cast<ull>(since), static_cast<ull>(now),
              static_cast<ull>(us));
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: %s:MCP RECOVERED MCP %s(redacted) <- %s(redacted) %llu msec "
              "since warn, ts=%llu; gts=%llu\n",
              hdr, lcl.r, mcp.r, static_cast<ull>(since), static_cast<ull>(now),
              static_cast<ull>(us));
  // The stamp is not reset here, so a second call would report again, from the same warning.
  if (ctx->rgn_zelvoctx.rpcd_zelvoctx.ena_zelvorpcdiag & ZELVO_RPCENA_MCPALERT)
    alert(ctx,
          "ZELVO:%s: %s packet flow started to %s from %s  ( warned %llu msec ago, @time %llu )",
          hdr, proto_name(ctx), lcl.c, mcp.c, static_cast<ull>(since), static_cast<ull>(us));
}
