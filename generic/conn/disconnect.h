// Ending a connection: the client's disconnect, the library's cancel of a
// connection whose work cannot complete, and the close message that tells
// the peer to release its accept handle.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/conn_events.h"

struct zelvoctx;
#include "transfer/send_result.h"

// The cancel of a connection (zelvocnhcncl) and its close message
// (zelvosndmcnc) are connection events, declared in core.

// The last sequence number a window sent before seqnxt (sequence numbers
// skip 0).
inline uint16_t zelvo_seq_prev(uint16_t seqnxt) {
  return seqnxt == 1 ? uint16_t{0xffff} : static_cast<uint16_t>(seqnxt - 1);
}

// Sends the connection's peer an admin message of kind (the close, 2, or
// the keep-alive ping, 32) that names the connection by its two numbers and
// the last sequence number sent, once and outside any window.
zelvosndres zelvo_send_conn_note(zelvoctx *ctx, zelvocnh *cnh, uint32_t kind);

// Body of zelvodis.
int zelvoidis(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, void *a3, uint32_t word);
// Closes the accept handles of a peer found by aconno, hash value or cookie:
// 1 closed, 7 none matched, 2 nothing to search by.
int zelvoi_purge_peer(zelvooserr *err, zelvoctx *ctx, zelvot *port, uint32_t aconno,
                      uint32_t hash, const void *cookie, uint32_t cookielen, void *a7,
                      uint32_t flags);
