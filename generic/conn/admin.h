// Admin messages: the receiver and dispatcher of the context's admin
// sockets, and the connection-control messages sent to a peer.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"
#include "conn/control_send.h"

struct zelvoctx;

// Admin messages: receives and dispatches what waits on the context's admin
// sockets; 1 drained, 2 a receive failed.
int zelvoradm(zelvooserr *err, zelvoctx *ctx);
// Handler of connect requests (kinds 1 and 28); from is the sender.
void zelvodocon(zelvoctx *ctx, const szelvoptid *from);
