// The wait loop's zero-copy pass: the bits of a zero-copy request's flag
// word that the pass reads and writes, the bits of the context's
// zero-copy flags that steer it, and its three steps.
#pragma once

#include <cstdint>

#include "core/ctx.h"
#include "core/request_rec.h"

// Flag word of a receive (rcv_flags_zelvorqh) or memory copy
// (mcpy_flags_zelvorqh); the same bit values in both words.
inline constexpr uint32_t ZELVO_ZF_ISSUED = 0x1;      // transfer issued, not finished
inline constexpr uint32_t ZELVO_ZF_DONE = 0x2;        // succeeded, waits for its turn
inline constexpr uint32_t ZELVO_ZF_RESUBMIT = 0x4;    // the retry pass issues it again
inline constexpr uint32_t ZELVO_ZF_QRY_SENT = 0x8;    // a key query went out for it
inline constexpr uint32_t ZELVO_ZF_INJECTED = 0x20;   // the transfer in flight was made to fail
inline constexpr uint32_t ZELVO_ZF_INLINE = 0x40;     // receive completed by copy behind zero copies
inline constexpr uint32_t ZELVO_ZF_DUE = 0x100;       // a completion for the slot is due

// Context zero-copy flags (zcpyflg_zelvoctx) the pass reads.
inline constexpr uint32_t ZELVO_ZC_RCV_REISSUE = 0x1;
inline constexpr uint32_t ZELVO_ZC_RCV_NOFAIL2 = 0x2;
inline constexpr uint32_t ZELVO_ZC_RCV_QUERY = 0x4;
inline constexpr uint32_t ZELVO_ZC_RCV_FAIL2 = 0x8;
inline constexpr uint32_t ZELVO_ZC_MCPY_REISSUE = 0x10;
inline constexpr uint32_t ZELVO_ZC_MCPY_QUERY = 0x20;
inline constexpr uint32_t ZELVO_ZC_FAIL_FINAL = 0x10000;
inline constexpr uint32_t ZELVO_ZC_CNCL_RETRY = 0x40000;
inline constexpr uint32_t ZELVO_ZC_TESTMODE = 0x80000;
inline constexpr uint32_t ZELVO_ZC_MCPY_OOO = 0x1000000;
inline constexpr uint32_t ZELVO_ZC_RCV_OOO = 0x2000000;

// The flag word of a receive or memory copy.
inline uint32_t &zelvo_zflags(zelvorqh *rqh) {
  return rqh->type_zelvorqh == zelvorqtypRCV ? rqh->rcv_flags_zelvorqh : rqh->mcpy_flags_zelvorqh;
}

// Reaping: the completion reports waiting on the RDMA port's and the QoS
// ports' sockets are read, which queues them on zcompq_zelvoctx.
void zelvo_reap_zcpys(zelvoctx *ctx);
// Draining: every queued completion is decided; finished requests are
// handed out in order.
void zelvo_drain_zcpys(zelvoctx *ctx);
// Retrying: transfers marked for reissue go again, due key queries go out.
void zelvo_retry_zcpys(zelvoctx *ctx);
// True while any of the three pending queues holds something.
bool zelvo_zcpy_pending(const zelvoctx *ctx);
// Reads up to 99 datagrams from each readable socket of apt, which hands
// their RDMA completion reports to the completion callback; on the
// context's own port it only peeks and stops at the first datagram that
// is a real message. The OS result of the last read, 1 when none was made.
struct iovec;
int zelvo_recv_zcpys(zelvoctx *ctx, zelvoaggpt *apt, zelvooserr *err, const struct iovec *vec);
