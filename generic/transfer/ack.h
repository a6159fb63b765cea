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

// The round-trip estimate's update at time now (ms) from a fragment first
// sent at sent; rtt is ertt, rttvar x 4, srtt x 8 (see rtt.cpp). Inline for
// the acknowledgement handler; zelvo_set_ertt is the same with the
// context's time.
inline void zelvo_ertt_sample(uint64_t now, uint64_t sent, uint32_t clean, uint32_t *rtt) {
  constexpr uint32_t kMinErtt = 16;
  constexpr uint32_t kMaxErtt = 1024;
  constexpr uint64_t kMaxSample = 1024;
  uint32_t &ertt = rtt[0];
  uint32_t &rttvar4 = rtt[1];
  uint32_t &srtt8 = rtt[2];
  if (!clean) {
    const uint64_t d = uint64_t{ertt} * 2;
    ertt = d < kMaxErtt ? static_cast<uint32_t>(d) : kMaxErtt;
    return;
  }
  uint64_t m64 = sent < now ? now - sent : 0;
  if (m64 > kMaxSample) m64 = kMaxSample;
  const uint32_t m = static_cast<uint32_t>(m64);
  if (srtt8 == 0) srtt8 = 8 * m;
  const int32_t err = static_cast<int32_t>(m - (srtt8 >> 3));
  srtt8 = static_cast<uint32_t>(srtt8 + static_cast<uint32_t>(err));
  const uint32_t aerr = err < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(err))
                                : static_cast<uint32_t>(err);
  rttvar4 = rttvar4 + (aerr - (rttvar4 >> 2));
  uint32_t e = ((srtt8 >> 2) + rttvar4) >> 1;
  if (e < kMinErtt) e = kMinErtt;
  if (e >= kMaxErtt) e = kMaxErtt;
  ertt = e;
}
