// Calls into the connection layer that the floors below it make, other
// than the connection events of core/conn_events.h: the socket self-test
// of netcfg sizes its test sockets' buffers as conn sizes the admin port's,
// and the transfer layer's acknowledgement receive finds the memory-copy
// handle an acknowledgement is for. The connection layer defines them and
// the linker resolves them, so no floor below it includes conn.
#pragma once

#include <cstdint>

struct zelvoctx;
struct zelvoaggpt;
struct zelvomcph;

// Socket buffers (netcfg's self-test; conn's ports, region's ports).
// zelvo_set_udp_buf flags.
enum : uint32_t {
  ZELVO_UDPBUF_FORCED = 0x1,
  ZELVO_UDPBUF_SND = 0x2,
  ZELVO_UDPBUF_RCV = 0x4,
};
// Raises the receive (ZELVO_UDPBUF_RCV), then the send buffer
// (ZELVO_UDPBUF_SND) of every member to size bytes; with
// ZELVO_UDPBUF_FORCED a failure is traced unconditionally and the operator
// warned.
void zelvo_set_udp_buf(zelvoctx *ctx, zelvoaggpt *apt, uint32_t size, uint32_t flags);

// Acknowledgement receive (transfer; conn's close handlers, region's
// accepts and key queries). The memory-copy handle of the acceptor's admin
// number admno and sconno, from the handle table when it exists, else from
// the active and inactive lists by sconno alone; null when none.
zelvomcph *zelvolookupmcph(zelvoctx *ctx, uint32_t admno, uint32_t sconno);
