// Message transfer and the wait loop: the operations behind the request
// entry points and the services other subsystems call.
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
struct szelvot;

// Wait: the client's wait and one pass of the loop, with the same
// arguments (port or null, pointer to a request pointer, timeout in ms,
// query extension or null, flags).
int zelvowaiti(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t word, void *a5,
               uint32_t flags);
int zelvoiwait(zelvooserr *err, zelvoctx *ctx, void *a2, void *a3, uint32_t word, void *a5,
               uint32_t flags);

// Builds the poll set: lists the member OS ports of the context's
// aggregated ports (and, with a descriptor array, their descriptors) while
// they fit, and returns how many there are.
uint32_t zelvo_enumerate_ports(zelvoctx *ctx, uint32_t rdinterest, szelvot **socks,
                               uint32_t sockcap, int32_t *fds, uint32_t fdcap);

// Poll entries of the context's port array: 594 per used address plus 32.
inline constexpr uint32_t zelvo_ptarr_entries(uint32_t nused) { return nused * 594 + 32; }

// Callback of the timed-wait alarm; arg is the context.
void zelvo_twait(void *platarg, void *arg);

// Receive and send services of the wait round: user data on the ports,
// then the send service with its acknowledgements.
void zelvorusr(zelvoctx *ctx);
void zelvosusr(zelvoctx *ctx);

// Sends and receives.
int zelvoivsnd(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, void *bufv, void *ddpbuf,
               uint64_t ddplen, zelvorqh *rqh, uint32_t flags, zelvorpc *rpc);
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

// One unsequenced admin datagram on a path of the destination record:
// 1 sent, 2 failed, 4 not sent now.
int zelvosegsnda(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *dst, zelvoseg *seg,
                 uint32_t converted, uint32_t peerpid);

// Sends (or resends when due) the fragment held in a window slot: 1 sent,
// 2 failed, 4 not sent now.
int zelvofragsnd(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, zelvoaggpt *dst, zelvoseg *seg,
                 zelvoswslot *slot, uint16_t seqn, uint32_t ertt, uint32_t ackdelay,
                 uint32_t peerpid, uint32_t transform, void *estat, uint32_t *loss,
                 uint32_t *congested);
