// Message transfer: the operations behind the request entry points and the
// services other subsystems call.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/window.h"
#include "core/segment.h"
#include "transfer/extfd.h"
#include "transfer/post.h"

struct zelvoctx;
struct zelvoaggpt;
struct zelvorpc;
struct zelvorgn;
struct zelvomcph;
struct szelvot;
struct szelvoptid;

// Receive service of the wait round: user data on the ports.
void zelvorusr(zelvoctx *ctx);

// Sends and receives.
// Result of sending one fragment or admin datagram. The values are those of
// ZELVO_SUCC and ZELVO_FAIL; HELD has the value of ZELVO_POSTED but means
// only that the datagram did not leave now (not due, no usable path, or no
// room in the OS) and goes again later.
enum class zelvosndres : int {
  SENT = 1,
  FAILED = 2,   // the error record says why
  HELD = 4,
};

// Starts a send on an open connection: 1 under way, 2 the connection is
// not open (the request then carries FAIL, sub-code 2, and is not queued).
// The read buffer and length are the DDP part of an RPC send; the read
// region, a4 and a6 are passed on by the callers and not read here.
int zelvoivsnd(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, void *bufv, zelvorgn *rrgn,
               void *rbuf, uint64_t rlen, void *a4, zelvorqh *rqh, void *a6, uint32_t flags,
               zelvorpc *rpc);
// Drains the connection's send queue into fragments while credits last.
void zelvoxmit(zelvoctx *ctx, zelvocnh *cnh);
// Puts the request's next fragment into the window slot of the window's
// next number and sends it. flen gets the fragment's data length.
zelvosndres zelvo_send_next_fragment(zelvoctx *ctx, zelvorqh *rqh, zelvoswin *win, uint32_t *rtt,
                                     uint32_t ackdelay, zelvoaggpt *dst, uint32_t *flen,
                                     uint32_t *congested);
// The send service of a wait round: retransmissions and resumed
// transmission of every connection on the transmit list, then the due
// acknowledgements of every port.
void zelvosusr(zelvoctx *ctx);
// Sends the acknowledgement of a receive window: its prepared segment seg
// with message msg, on a path of dst (the connector's admin port). handle
// is the accept or memory-update handle. The outcome is only traced.
void zelvo_send_ack(zelvoctx *ctx, zelvoswin *win, zelvoseg *seg, zelvomadm *msg, void *handle,
                    zelvoaggpt *dst);
// Acknowledgements: the kind-11 handler, the window update it makes (also
// called by the RPC layer, with no sender), and the round-trip estimate.
void zelvodoackmsg(zelvooserr *err, zelvoctx *ctx, szelvot *port, const szelvoptid *from);
void zelvodoack(zelvoctx *ctx, zelvocnh *cnh, zelvomcph *mcph, uint16_t ackseq, uint64_t lastts,
                const szelvoptid *from);
void zelvo_set_ertt(zelvoctx *ctx, uint64_t sent, uint32_t clean, uint32_t *rtt);
int zelvoivrcv(zelvoctx *ctx, zelvot *port, uint32_t nbufs, void *bufv, uint32_t timeout,
               zelvorqh *rqh, void *ext, zelvobid *bid, void *lbuf, uint32_t lbuflen,
               uint32_t flags);
int zelvoicncl(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh, void *a3, uint32_t word);
int zelvoi_get_rq_data_loss(zelvoctx *ctx, void *a1, void *a2, uint32_t word);
int zelvorqhi_mcpy_md(zelvorqh *rqh, zelvorqs *info);

// Completes a request: unlinks it when asked, stores status and sub-code and
// appends it to the completion list.
void zelvorqhcomplete(zelvoctx *ctx, zelvorqh *rqh, uint32_t status, uint32_t subcode,
                      uint32_t unlink);

// Segments. The common part writes the message-header template (and, with
// a descriptor, sets up its two header pieces); zelvoseginit adds the
// buffers of an admin message.
void zelvoseginit_common(zelvoctx *ctx, zelvoseg *seg, zelvomhdr *mhdr);
void zelvoseginit(zelvoctx *ctx, zelvoseg *seg, zelvomhdr *mhdr, uint32_t nbufs,
                  const zelvosegv *bufs);

// One unsequenced admin datagram on a path of the destination record.
zelvosndres zelvosegsnda(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *dst, zelvoseg *seg,
                         uint32_t converted, uint32_t peerpid);
// One admin message of len bytes (admin header first) as such a datagram:
// framed with the context's message header, both brought into the peer's
// byte order when convert is set, then sent through zelvosegsnda.
zelvosndres zelvo_send_admin_msg(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *dst, void *msg,
                                 uint32_t len, uint32_t convert, uint32_t peerpid);

// Sends (or resends when due) the fragment held in a window slot.
zelvosndres zelvofragsnd(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, zelvoaggpt *dst,
                         zelvoseg *seg, zelvoswslot *slot, uint16_t seqn, uint32_t ertt,
                         uint32_t ackdelay, uint32_t peerpid, uint32_t transform, void *estat,
                         uint32_t *loss, uint32_t *congested);
