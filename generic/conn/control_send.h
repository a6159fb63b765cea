// Connection-control senders: small admin messages that tell a peer that
// something it named does not exist, or ask it to dump or check. Each goes
// out once, outside any window, and is never retransmitted.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"
#include "core/conn_events.h"

struct zelvoctx;
struct zelvocnh;
struct zelvoach;
#include "transfer/send_result.h"

// Connection refused (kind 14) to the sender of a connect.
void zelvosndmcnr(zelvoctx *ctx, const szelvoptid *dst, uint32_t sconno, uint32_t admno,
                  uint32_t peerpid);
// Accept number invalid (zelvosndmacni, kind 13) and connection invalid
// (zelvosndmcni, kind 3) are connection events, declared in core.
// Port invalid (kind 17): the connect named a port number without a port.
void zelvosndmpti(zelvoctx *ctx, uint32_t ptno, const szelvoptid *dst, uint32_t admno,
                  uint32_t peerpid);
// Asks the peer of a connection to dump its context, after dumping this one.
void zelvosndmdctx(zelvoctx *ctx, zelvocnh *cnh);
// Asks the connector of an accept handle whether its process still lives
// (kind 18): the result of the path set-up or of the send, 1 sent.
int zelvosndmpquery(zelvoctx *ctx, zelvoach *ach);

// Sends an answer to the sender of the message being handled: header and
// body laid out behind the header template, in the byte order that message
// came in, from lport when given (else the route lookup's admin socket).
// The result of zelvosegsndsi.
zelvosndres zelvo_answer_send(zelvoctx *ctx, const szelvoptid *dst, uint16_t kind, uint32_t admno,
                              const void *body, uint32_t bodylen, szelvot *lport = nullptr);

// Sends an answer to the admin port of dst, on a path set built from the
// context's admin port (monitor: the peer runs the health monitor), in the
// byte order the message being handled came in: ZELVO_ANSWER_NOPATH when no
// path could be built, else the result of zelvosegsnda.
inline constexpr int ZELVO_ANSWER_NOPATH = -1;
int zelvo_answer_route(zelvoctx *ctx, const zelvoaggpid *dst, uint32_t monitor, uint16_t kind,
                       uint32_t admno, const void *body, uint32_t bodylen, uint32_t peerpid,
                       const char *tag);
