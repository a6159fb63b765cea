// Receive side of a port: matching arriving messages to posted receives,
// landing fragments in receive windows, completing messages in order, and
// the segment fix-up that checks every fragment against its message.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"
#include "core/segment_rec.h"
#include "core/window_rec.h"
#include "transfer/segment.h"

struct zelvoctx;
struct zelvoach;
struct szelvot;

// Fix-up result: the message is longer than the request.
inline constexpr int ZELVO_TRUNCATED = 5;

// Results of zelvoprcrcv besides 1 (landed).
inline constexpr int ZELVO_RCV_NOTLANDED = 111;  // duplicate or refused: read it away
inline constexpr int ZELVO_RCV_TRUNC = 5;        // longer than the receive: truncation path

// Landed flag of zelvo_window_land_recv: 0 not landed, 1 landed, or
// ZELVO_LAND_TRUNC when the fix-up found the message longer than the request.
inline constexpr uint32_t ZELVO_LAND_TRUNC = 5;

// The request an arriving data fragment lands in, or null: the receive
// already bound to ach for this message (rqh, when given, goes back to the
// port), else rqh, else the port's first pending receive.
zelvorqh *zelvo_find_recvrqh(zelvoctx *ctx, zelvot *pt, zelvoach *ach, const zelvomhdr *mhdr,
                             const zelvofhdr *fhdr, zelvorqh *rqh);
// Takes the port's first pending receive (releasing bound receives once
// when the queue is empty and nothing else can free one), or null.
zelvorqh *zelvo_take_recvrqh(zelvoctx *ctx, zelvot *pt);

// Lands one data fragment for ach in rqh and keeps the handle's
// acknowledgement schedule: 1 landed, ZELVO_RCV_NOTLANDED, or ZELVO_RCV_TRUNC.
int zelvoprcrcv(zelvoctx *ctx, zelvot *pt, szelvot *ospt, const szelvoptid *from, zelvoach *ach,
                zelvorqh *rqh, const zelvomhdr *mhdr, const zelvofhdr *fhdr);
// Completes the in-order messages of every accept handle on the port's
// ack list.
void zelvopstprcrcv1(zelvoctx *ctx, zelvot *pt);
// The region ports' receive pass of the wait round: fragments landed in
// their update handles, in-order completions, one acknowledgement per
// handle.
void zelvorrgn(zelvoctx *ctx);
// RDS: true once the last fragment of a handle in close-wait has landed;
// the receive path closes the handle after its accounting, with *reason
// ("rds finish", or null in the close-wait round itself).
bool zelvo_rds_finish_due(zelvoctx *ctx, zelvoach *ach, const char **reason);
// The invalid-receive report of a fragment the window refuses. Peer-caused
// refusals return; credit refusals are broken invariants.
void zelvo_assert_recv(zelvoctx *ctx, zelvoswin *win, const zelvomhdr *mhdr,
                       const zelvofhdr *fhdr, void *handle, szelvot *ospt,
                       const szelvoptid *from, const char *errtxt, uint32_t index);

// Receive window. Slot index of sequence number s, or -1 when the
// fragment is not to be landed (errtxt set for a refusal).
int32_t zelvo_window_locate_index(zelvoctx *ctx, zelvoswin *win, uint16_t s, uint32_t *ackwanted,
                                  const char **errtxt, uint32_t peerpid);
// Lands one fragment: 1 when an acknowledgement is wanted, else 0.
uint32_t zelvo_window_land_recv(zelvoctx *ctx, zelvoswin *win, const zelvomhdr *mhdr,
                                const zelvofhdr *fhdr, zelvorqh *rqh, void *handle,
                                uint32_t *landed, szelvot *ospt, const szelvoptid *from);
// Completes the messages whose last fragment is now in order; the count.
uint32_t zelvo_window_completions(zelvoctx *ctx, zelvoswin *win, void *handle);
// The window forgets rqh, a request ended elsewhere: fragments of it held
// ahead of the next number are dropped (their slots and credits free, the
// sender sends them again), those already passed stay until the completion
// pass frees them without a completion. The count of slots it held.
uint32_t zelvo_window_forget(zelvoswin *win, const zelvorqh *rqh);

// Segment fix-up of one landed fragment: 1 agrees or fixed, 2 mismatch,
// 5 the message is longer than the request.
int zelvoseg_fixup(zelvoctx *ctx, zelvorqh *rqh, const zelvofhdr *fhdr);
// Scatter vector of one fragment into seg: of the fixed format for fhdr's
// fragment, or without fhdr a one-fragment receive straight into the
// request's buffers. 1 built, 0 the request cannot take it.
int zelvoseg_receive(zelvoctx *ctx, zelvorqh *rqh, zelvorseg *seg, zelvofhdr *fhdr);

// The release of parked receives and the search of the zero-copy receive
// lists.
void zelvo_release_ach_with_ram(zelvoctx *ctx, zelvot *pt);
zelvorqh *zelvo_get_rqh_from_pzcpy(zelvoctx *ctx, zelvot *pt, uint32_t mask);

// Receive service of the wait round: user data on the ports.
void zelvorusr(zelvoctx *ctx);

// Posts a receive on a port.
int zelvoivrcv(zelvoctx *ctx, zelvot *port, uint32_t nbufs, void *bufv, uint32_t timeout,
               zelvorqh *rqh, void *ext, zelvobid *bid, void *lbuf, uint32_t lbuflen,
               uint32_t flags);
