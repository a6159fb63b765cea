// Connection events: what the transfer layer meets that ends or answers
// for a connection. A transmission that failed cancels its connection and
// may tell the peer; an acknowledgement or a fragment for a connection or
// accept number this side does not know is answered; a fragment that
// cannot be received closes its accept handle. Declared here, defined by
// the connection layer and resolved by the linker, so transfer includes
// nothing of it.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"

struct zelvoctx;
struct zelvoach;

// Fails everything still pending on cnh with status and subcode, takes the
// handle off the context's lists and closes it. failed, when given, was
// completed by the caller already and is not completed again; err goes to
// the RPC side.
void zelvocnhcncl(zelvoctx *ctx, zelvocnh *cnh, uint32_t status, uint32_t subcode,
                  zelvorqh *failed, zelvooserr *err);
// Sends the connection-close message (kind 2) of cnh to the peer's admin
// port once; a failed send is only traced.
void zelvosndmcnc(zelvoctx *ctx, zelvocnh *cnh);

// Accept number invalid (kind 13): aconno has no accept handle here.
void zelvosndmacni(zelvoctx *ctx, const szelvoptid *dst, uint32_t aconno, uint32_t admno,
                   uint32_t sconno, uint32_t mcpy);
// Connection invalid (kind 3) to the sender of a message for a connection
// this side does not know.
void zelvosndmcni(zelvoctx *ctx, const szelvoptid *dst, uint32_t sconno, uint32_t aconno,
                  uint32_t admno, uint32_t mcpy);

// Close actions of an accept handle.
inline constexpr uint32_t ZELVO_ACH_CLOSE_FREE = 1;   // port deletion: receives cancelled, handle freed
inline constexpr uint32_t ZELVO_ACH_CLOSE_REUSE = 2;  // any other end: receives requeued, handle kept

// Ends ach: its held receives are requeued (action 2) or cancelled
// (action 1), it leaves every table and list, the open count drops, and
// it is freed or parked on its port's free list. location, when given,
// names the reason in the first trace line.
void zelvocloseach(zelvoctx *ctx, zelvoach *ach, uint32_t action, const char *location);
