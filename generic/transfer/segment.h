// Segments: the message-header template, the segment format of a request
// and the descriptors of its fragments.
#pragma once

#include <cstdint>

#include "core/segment_rec.h"

struct zelvoctx;
struct zelvorqh;

// Lays a request's buffers, immediate data and DDP buffer out as its
// segment format and builds its header template. Broken preconditions end
// in the assertion routine.
void zelvosegformat_rqh(zelvoctx *ctx, zelvorqh *rqh, uint32_t nbufs, const zelvosegv *bufv,
                        void *ddp, uint32_t ddplen, void *immd, uint32_t immdlen);

// Fills a descriptor with the headers and data pieces of fragment fragno
// of the request's formatted message; never more pieces than the
// descriptor holds.
void zelvoseg_format2(zelvoctx *ctx, zelvorqh *rqh, zelvoseg *seg, uint32_t fragno);
void zelvoseg_format2(zelvoctx *ctx, zelvorqh *rqh, zelvorseg *seg, uint32_t fragno);

// Builds fragment fragidx of a send or memory copy: its pieces, its
// fragment header in fhdr, and the format's next fragment number.
void zelvoseg_send(zelvoctx *ctx, zelvorqh *rqh, zelvoseg *seg, uint32_t fragidx,
                   zelvofhdr *fhdr);

// Trace category of a request kind.
uint32_t zelvo_rqh_trccat(uint32_t type);
// Name of a request kind as traces print it.
const char *zelvo_rqh_kindname(uint32_t type);

// Segments. The common part writes the message-header template (and, with
// a descriptor, sets up its two header pieces); zelvoseginit adds the
// buffers of an admin message.
void zelvoseginit_common(zelvoctx *ctx, zelvoseg *seg, zelvomhdr *mhdr);
void zelvoseginit(zelvoctx *ctx, zelvoseg *seg, zelvomhdr *mhdr, uint32_t nbufs,
                  const zelvosegv *bufs);
