// Unsequenced admin datagrams and the choice of path they leave on.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include <sys/uio.h>

#include "osd/osport.h"
#include "core/port_ids.h"
#include "core/segment_rec.h"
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

// Gather list of a segment for the OS send; returns the piece count. An
// empty piece (no address) goes as zero bytes.
uint32_t zelvo_seg_iov(const zelvoseg *seg, struct iovec *iov, uint32_t cap);
// The same inline, adding the pieces' bytes to bytes.
inline uint32_t zelvo_seg_gather(const zelvoseg *seg, struct iovec *iov, uint32_t cap,
                                 uint64_t &bytes) {
  const uint32_t n = seg->vcnt_zelvoseg < cap ? seg->vcnt_zelvoseg : cap;
  for (uint32_t i = 0; i < n; i++) {
    void *p = seg->v_zelvoseg[i].ptr_zelvosegv;
    const uint64_t len = p != nullptr ? seg->v_zelvoseg[i].len_zelvosegv : 0;
    iov[i].iov_base = p;
    iov[i].iov_len = len;
    bytes += len;
  }
  return n;
}

// One unsequenced admin datagram on a path of the destination record; err
// receives the OS error when not null.
zelvosndres zelvosegsnda(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *dst, zelvoseg *seg,
                         uint32_t converted, uint32_t peerpid);
// One admin message of len bytes (admin header first) as such a datagram:
// framed with the context's message header, both brought into the peer's
// byte order when convert is set, then sent through zelvosegsnda.
zelvosndres zelvo_send_admin_msg(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *dst, void *msg,
                                 uint32_t len, uint32_t convert, uint32_t peerpid);
