// Sending messages: starting a send on a connection, draining its queue
// into window slots, sending and resending the fragments they hold, and
// the send service of the wait round.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/window_rec.h"
#include "core/segment_rec.h"
#include "transfer/send_result.h"

struct zelvoctx;
struct zelvoaggpt;
struct zelvorpc;
struct zelvorgn;

// Starts a send on an open connection: 1 under way, 2 the connection is
// not open (the request then carries FAIL, sub-code 2, and is not queued).
// The read buffer and length are the DDP part of an RPC send; the read
// region, a4 and a6 are passed on by the callers and not read here.
int zelvoivsnd(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, void *bufv, zelvorgn *rrgn,
               void *rbuf, uint64_t rlen, void *a4, zelvorqh *rqh, void *a6, uint32_t flags,
               zelvorpc *rpc);
// The same for a message of the client's own send call is zelvo_send_msg,
// inline in transfer/send_msg.h.
// Drains the connection's send queue into fragments while credits last.
void zelvoxmit(zelvoctx *ctx, zelvocnh *cnh);
// Puts the request's next fragment into the window slot of the window's
// next number and sends it. flen gets the fragment's data length.
zelvosndres zelvo_send_next_fragment(zelvoctx *ctx, zelvorqh *rqh, zelvoswin *win, uint32_t *rtt,
                                     uint32_t ackdelay, zelvoaggpt *dst, uint32_t *flen,
                                     uint32_t *congested);
// The failure injection of the transmit pass (test mode of the zero-copy
// flags), run when one is due before a memory copy is pushed by RDMA.
void zelvo_xmit_inject(zelvoctx *ctx, zelvorqh *rqh);
// The send service of a wait round: retransmissions and resumed
// transmission of every connection on the transmit list, then the due
// acknowledgements of every port.
void zelvosusr(zelvoctx *ctx);

// Sends (or resends when due) the fragment held in a window slot.
zelvosndres zelvofragsnd(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, zelvoaggpt *dst,
                         zelvoseg *seg, zelvoswslot *slot, uint16_t seqn, uint32_t ertt,
                         uint32_t ackdelay, uint32_t peerpid, uint32_t transform, void *estat,
                         uint32_t *loss, uint32_t *congested);
