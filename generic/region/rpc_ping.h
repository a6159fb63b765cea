// Path pings of RPC connections and the alerts on missing memory copies:
// what the ping pass, the destinations and the memory-copy connect share.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "core/ctx.h"
#include "core/port_ids.h"
#include "core/region.h"

// Region event bits of the pings.
inline constexpr uint64_t ZELVO_EVT_PINGPORT = uint64_t{1} << 28;  // no such port selection
inline constexpr uint64_t ZELVO_EVT_PINGRGN = uint64_t{1} << 29;   // no region port, or binding gone
inline constexpr uint64_t ZELVO_EVT_PINGMCPA = uint64_t{1} << 30;  // memory-copy address differs
inline constexpr uint64_t ZELVO_EVT_PINGSTMP = uint64_t{1} << 31;  // connection stamp newer

// Ping kinds: an empty datagram, 16 bytes of byte-order marker, and admin
// messages of kinds 10, 2 and 11 (all-zero bodies).
inline constexpr uint32_t ZELVO_PING_EMPTY = 0;
inline constexpr uint32_t ZELVO_PING_MARK = 1;
inline constexpr uint32_t ZELVO_PING_ACNC = 2;
inline constexpr uint32_t ZELVO_PING_CNC = 3;
inline constexpr uint32_t ZELVO_PING_ACK = 4;

// The local OS port of a port selection: the admin port for 0, the first
// shared region port for 1 when there is one; else fallback.
szelvot *zelvorpc_ipt_get_lspti(zelvoctx *ctx, uint32_t sel, szelvot *fallback);
// 1 when a and b have the same IPv4 address and port, else 0.
int zelvogpidmatchippt(const zelvoctx *ctx, const zelvogpid *a, const zelvogpid *b);
// The address of a ping destination and the memory-copy address of a region.
zelvogpid zelvorpc_dest_gpid(const zelvorpcdest &d);
zelvogpid zelvorgn_mcp_gpid(const zelvorgn *rgn);
// One ping of destination d through local port selection sel: the OS
// result (1 taken), 1 also when nothing was sent. err is the ping's own.
int zelvorpc_cnh_ipt_ping1(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, zelvorpcdest *d,
                           uint32_t sel, uint64_t stamp, uint32_t kind);

// The diagnostic header of a region's lines into buf (256 bytes); buf.
char *zelvorgnrpc_strhdr(zelvoctx *ctx, const zelvorgn *rgn, char *buf);
// Address text "a.b.c.d:port" (network-order input) or its redacted form.
void zelvorpc_addr_text(uint32_t ip, uint16_t port, bool redact, char *buf, uint32_t len);
// The first shared region port's first address, else the admin port's.
zelvogpid zelvorpc_local_gpid(zelvoctx *ctx);
// The region never received the memory-copy connection its RPC replies
// need: trace, and alert the operator when enabled (delay: the stall).
void zelvorgnrpc_alert_mcp_missing_log(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh,
                                       uint64_t delay);
// The first memory-copy connection reached a warned region.
void zelvorgnrpc_alert_mcp_missing_recover(zelvoctx *ctx, zelvorgn *rgn);
