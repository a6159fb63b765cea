// Tossed datagrams: one record per packet type counts them; the log lines
// follow the shared throttle (tosses 1, 2, 3, then two at each
// power-of-four multiple of 12, and at least one an hour). The truncation
// reports describe fragments that do not fit their buffers.
#include "transfer/discard_report.h"

#include <sys/uio.h>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "osd/recv.h"
#include "core/clock.h"
#include "core/log_throttle.h"

// Counts and logs datagrams that are thrown away, and describes those that do not fit.
// zelvo_toss_msg keeps one record per packet type in the context and lets the shared throttle
// decide on logging; if the datagram was only peeked at, it then has zelvo_discard_packet_reali
// take it off the port. The two truncation reports only produce diagnostics and touch neither the
// records nor the port.
void zelvo_toss_msg(zelvoctx *ctx, szelvot *port, const szelvoptid *src, uint32_t count,
                    const iovec *vec, uint32_t rflags, uint32_t type) {
  // The type minus one indexes the record array, so the range is checked first. An invalid type is
  // not counted, but a peeked datagram is still removed below.
  if (type < ZELVO_TOSS_ADMIN || type > ZELVO_TOSS_POST) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_toss_msg passed invalid packet type %d\n",
                static_cast<int>(type));
  } else {
    zelvotossrec &r = ctx->xfer_zelvoctx.toss_zelvoctx[type - 1];
    const uint64_t now = zelvo_now(ctx);
    // A zero count marks a record not used yet; its throttle settings and first deadline are
    // filled in now.
    if (r.count_zelvotossrec == 0) {
      r.shift_zelvotossrec = ZELVO_THR_SHIFT;
      r.burst_zelvotossrec = ZELVO_THR_BURST;
      r.interval_zelvotossrec = ZELVO_THR_INTERVAL;
      r.deadline_zelvotossrec = now + ZELVO_THR_INTERVAL;
    }
    // Counted before the throttle is asked, so the first toss is judged as number 1.
    const uint64_t n = ++r.count_zelvotossrec;
    r.last_zelvotossrec = now;
    r.next_zelvotossrec = zelvo_thr_next(n);
    r.budget_zelvotossrec = zelvo_thr_left(n);
    bool log = zelvo_thr_grant(n, now, &r.deadline_zelvotossrec, r.interval_zelvotossrec);
    // Error tracing at level 4 logs even what the throttle refused. The deadline moves on too, so
    // the next timed line is measured from this one.
    if (!log && zelvo_trace_on(ctx, ZELVO_TRC_ERR, 4)) {
      log = true;
      r.deadline_zelvotossrec = now + r.interval_zelvotossrec;
    }
    if (log) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: tossing bad msg type %d (%llu bad headers seen so far)\n",
                  static_cast<int>(type),
                  static_cast<unsigned long long>(r.count_zelvotossrec));
      zelvo_dmp_msg(ctx, port, src, count, vec, 2, 0, 0);
    }
  }
  // A peek leaves the datagram queued, and without this the next receive would meet the same one
  // again.
  if (rflags & SZELVO_RCV_PEEK) zelvo_discard_packet_reali(ctx, port);
}

int zelvo_discard_packet_reali(zelvoctx *ctx, szelvot *port, uint64_t, uint64_t, uint64_t,
                               uint64_t, int) {
  zelvooserr err{};
  uint8_t byte = 0;
  // One byte is enough, as receiving a datagram into a short buffer consumes all of it and drops
  // the rest.
  const iovec iov{&byte, 1};
  const int rval = szelvo_rcvmsg(&err, zelvo_osctx(ctx), port, nullptr, &iov, 1, 0, nullptr);
  ZELVO_ASSERTX(ctx, "zelvo_toss_msg0", rval == SZELVO_SUCC, "rval == SZELVO_SUCC");
  return 1;
}

// Takes the room in the user buffers and the fragment's length: 1000 and 1500 print as user data
// 1000 bytes, payload 1500 bytes.
void zelvo_report_fragment_truncation(zelvoctx *ctx, const iovec *vec, uint32_t count,
                                      uint32_t room, uint32_t flen) {
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOTRUNCATE: MESSAGE TRUNCATED user data %u bytes payload "
              "%u bytes\n",
              room, flen);
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: ZELVOTRUNCATE: truncated message buffer data\n");
  // Entry 0 is the message header, entry 1 the fragment header and the rest user buffers; a
  // shorter list just prints fewer lines.
  if (count > 0)
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvomsg meta data msg header %p len %u bytes\n",
                vec[0].iov_base, static_cast<uint32_t>(vec[0].iov_len));
  if (count > 1)
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvomsg meta data frag header %p len %u bytes\n",
                vec[1].iov_base, static_cast<uint32_t>(vec[1].iov_len));
  for (uint32_t i = 2; i < count; i++)
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOTRUNCATE: user data vector %d zelvomsg meta data "
                "header %p len %u bytes\n",
                static_cast<int>(i), vec[i].iov_base, static_cast<uint32_t>(vec[i].iov_len));
}

void zelvo_report_truncation(zelvoctx *ctx, uint64_t, uint32_t plen, szelvot *port,
                             const szelvoptid *src, uint32_t count, const iovec *vec, uint64_t,
                             uint32_t mask, uint32_t level) {
  // Level 0 always prints; any other level follows the trace settings.
  if (zelvo_dump_on(ctx, mask, level)) {
    // The room for user data is not passed to this function, so it prints as 0 beside the payload
    // length.
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOTRUNCATE: MESSAGE TRUNCATED user data %u bytes "
                "payload %u bytes\n",
                0u, plen);
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: ZELVOTRUNCATE: Dumping Message\n");
  }
  // Called whether or not the lines above were printed, with the same mask and level.
  zelvo_dmp_msg(ctx, port, src, count, vec, 0, mask, level);
}
