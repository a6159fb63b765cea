// Receive of data datagrams on user and region ports: the header read and
// checks, the routing of one datagram to its accept handle, receive and
// window (or to its region), and the handling of data nobody takes.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"

struct zelvoctx;
struct zelvoach;

// Results of zelvofragrcv besides 1, 2 and 5 (ZELVO_TRUNCATED).
inline constexpr int ZELVO_FRAG_NONE = 4;      // nothing waiting
inline constexpr int ZELVO_FRAG_TOSSED = 111;  // empty, short, or a header check failed

// Fragment-type masks.
inline constexpr uint8_t ZELVO_FMASK_ADMIN = 0x1;
inline constexpr uint8_t ZELVO_FMASK_DATA = 0x2;

// Reads one datagram from ospt into vec (entry 0 the message header, entry
// 1 the fragment header, then data), converts and checks both headers.
// *len: the data room on entry, flen of an accepted datagram on return
// (else 0). report asks for the truncation report when flen exceeds the
// room. Result 1, 2 (error record filled), 4, 5 or 111.
int zelvofragrcv(zelvooserr *err, zelvoctx *ctx, szelvot *ospt, szelvoptid *src,
                 const struct iovec *vec, uint32_t count, uint32_t rflags, uint8_t ftmask,
                 uint32_t *len, uint32_t report);

// Takes the next datagram waiting on ospt, of user port pt or of a region
// port (rgnp: null for a shared one, the owning region for its own), and
// carries it to its destination. rqh: a receive taken from pt beforehand,
// or null.
void zelvo_recv_next_fragment(zelvoctx *ctx, zelvot *pt, zelvorgn **rgnp, szelvot *ospt,
                              zelvorqh *rqh);

// The accept handle a data datagram is for: the one whose aconno is acno
// and whose connector has connection number sconno and admin number admno;
// null when there is none.
zelvoach *zelvo_ach_by_acno(zelvoctx *ctx, uint32_t acno, uint32_t sconno, uint32_t admno);

// A data datagram on pt's socket ospt that found no receive: a duplicate
// is answered with an acknowledgement at once, new data is reported as
// data for a port without buffers.
void zelvolostack(zelvoctx *ctx, zelvot *pt, szelvot *ospt);
