// Admin messages: the receiver and dispatcher of the context's admin
// sockets, and the connection-control messages sent to a peer.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"

struct zelvoctx;

// Admin messages: receives and dispatches what waits on the context's admin
// sockets; 1 drained, 2 a receive failed.
int zelvoradm(zelvooserr *err, zelvoctx *ctx);
// Handler of connect requests (kinds 1 and 28); from is the sender.
void zelvodocon(zelvoctx *ctx, const szelvoptid *from);

// Connection invalid (kind 3) to the sender of a message for a connection
// this side does not know.
void zelvosndmcni(zelvoctx *ctx, const szelvoptid *dst, uint32_t sconno, uint32_t aconno,
                  uint32_t admno, uint32_t mcpy);

// Connection refused (kind 14) to the sender of a connect.
void zelvosndmcnr(zelvoctx *ctx, const szelvoptid *dst, uint32_t sconno, uint32_t admno,
                  uint32_t peerpid);
// Port invalid (kind 17): no port has the connect's target port number.
void zelvosndmpti(zelvoctx *ctx, uint32_t ptno, const szelvoptid *dst, uint32_t admno,
                  uint32_t peerpid);
// Accept number invalid (kind 13) to the sender of a connection's data.
void zelvosndmacni(zelvoctx *ctx, const szelvoptid *dst, uint32_t aconno, uint32_t admno,
                   uint32_t sconno, uint32_t mcpy);

// Asks the peer of a connection to dump its context, after dumping this one.
void zelvosndmdctx(zelvoctx *ctx, zelvocnh *cnh);
