// Unsequenced admin datagrams and the choice of path they leave on.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include <sys/uio.h>

#include "osd/osport.h"
#include "core/port_ids.h"
#include "transfer/send_result.h"

struct zelvoctx;
struct zelvoaggpt;
struct zelvoseg;

// The path of the destination record to send on, its index into idx when
// asked: round robin, skipping paths the station map shows inactive when
// the datagram is path-checked. Null when no path is usable.
szelvot *zelvo_map_lookup(zelvoctx *ctx, zelvoaggpt *dst, const zelvogpid *peer, uint8_t *idx);

// Sends an answer to the sender of a received message (dst) from a member
// of the admin port (lport none) or from lport.
zelvosndres zelvosegsndsi(zelvooserr *err, zelvoctx *ctx, szelvot *lport, const szelvoptid *dst,
                          zelvoseg *seg, void *spare);

// Gather list of a segment for the OS send; returns the piece count.
uint32_t zelvo_seg_iov(const zelvoseg *seg, struct iovec *iov, uint32_t cap);

// One unsequenced admin datagram on a path of the destination record.
zelvosndres zelvosegsnda(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *dst, zelvoseg *seg,
                         uint32_t converted, uint32_t peerpid);
// One admin message of len bytes (admin header first) as such a datagram:
// framed with the context's message header, both brought into the peer's
// byte order when convert is set, then sent through zelvosegsnda.
zelvosndres zelvo_send_admin_msg(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *dst, void *msg,
                                 uint32_t len, uint32_t convert, uint32_t peerpid);
