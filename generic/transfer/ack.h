// Acknowledgements: sending a receive window's acknowledgement, the
// acknowledgement handler and the window update it makes, and the
// round-trip estimate.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/window_rec.h"
#include "core/segment_rec.h"

struct zelvoctx;
struct zelvoaggpt;
struct zelvomcph;
struct szelvot;
struct szelvoptid;

// Bytes of the admin receive area a bad acknowledgement's dump shows: the
// most of the area an acknowledgement's handler reads.
inline constexpr uint32_t ZELVO_ACK_DUMPLEN = 272;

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
