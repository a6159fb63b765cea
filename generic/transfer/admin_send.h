// Unsequenced admin datagrams and the choice of path they leave on.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include <sys/uio.h>

#include "osd/osport.h"
#include "core/port_ids.h"

struct zelvoctx;
struct zelvoaggpt;
struct zelvoseg;
enum class zelvosndres : int;  // transfer/transfer.h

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
