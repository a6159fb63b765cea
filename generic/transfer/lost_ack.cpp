// A data datagram that found no receive. Its headers alone tell what it
// is: a fragment behind the window's next expected number is a sender's
// retransmission because our acknowledgement did not reach it, and the
// acknowledgement is sent again at once; a fragment at or beyond it is new
// data for a port with no buffer, lost on UDP (the sender retransmits it)
// and left queued on RDS until a receive is posted. The data itself is
// never copied.
#include <sys/uio.h>

#include <cstring>

#include "core/accept_handle.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "osd/recv.h"
#include "transfer/frag_recv.h"
#include "transfer/recv.h"
#include "transfer/discard_report.h"
#include "transfer/dgram_send.h"
#include "transfer/window.h"

namespace {

// Compared with the context clock and the port's own nobuftm_zelvot, so each port has its own
// quiet period.
constexpr uint64_t kThrottleMs = 10000;

// Counters of the acknowledgement message body.
constexpr size_t kAcksSent = 24;   // u64
// Offsets count from the end of the admin header, not from the start of the message. This field
// fills bytes 60 to 63, directly before kNoBufs at 64, so bumping it with a 64-bit type would
// spill into that counter.
constexpr size_t kLostAcks = 60;   // u32
constexpr size_t kNoBufs = 64;     // u32

// Adds one to a counter stored inside the handle's prepared acknowledgement message. T must have
// the width noted beside the offset. The value is copied out and back because the message is a
// plain byte buffer, in which a T need not be aligned.
template <typename T>
void bump(zelvoach *ach, size_t bodyoff) {
  uint8_t *p = ach->ackmsg_zelvoach + sizeof(zelvomadm_hdr) + bodyoff;
  T v;
  std::memcpy(&v, p, sizeof v);
  v++;
  std::memcpy(p, &v, sizeof v);
}

// Builds a temporary gpid from the sender's address and port, with the two remaining members 0,
// since the dump routine takes a gpid and not a ptid.
void gpid_dump(zelvoctx *ctx, const szelvoptid &src, uint32_t level) {
  const zelvogpid g{src.ip_szelvoptid, src.port_szelvoptid, 0, 0};
  zelvo_dmpgpid(ctx, &g, ZELVO_TRC_ERR | ZELVO_TRC_RCV, level);
}

// Every exit after the accept handle lookup passes through here; the early returns in the receive
// switch, where no header was obtained, do not.
void done(zelvoctx *ctx) { ctx->conn_zelvoctx.swapped_zelvoctx = 0; }

}  // namespace

// Works in three steps: read the headers, find the accept handle they name, then compare the
// fragment number with the window. Only a UDP duplicate gets as far as the acknowledgement at the
// end; every other case returns earlier. The window itself is only read, so its expected number is
// the same afterwards.
void zelvolostack(zelvoctx *ctx, zelvot *pt, szelvot *ospt) {
  const bool rds = zelvo_rds_on(ctx);
  zelvomhdr mh{};
  zelvofhdr fh{};
  const iovec hdrs[2] = {{&mh, ZELVO_MHDR_LEN}, {&fh, ZELVO_FHDR_LEN}};
  zelvooserr err{};
  szelvoptid src{};
  uint32_t len = 0;
  // Only room for the two headers is offered, so a datagram with a body comes back as
  // ZELVO_TRUNCATED, which is the normal outcome here. On UDP this read consumes the datagram. On
  // RDS it is a peek, and the branches below must either read the datagram away or leave it queued
  // on purpose.
  const int r = zelvofragrcv(&err, ctx, ospt, &src, hdrs, 2, rds ? SZELVO_RCV_PEEK : 0u,
                             ZELVO_FMASK_DATA, &len, 0);
  bool data = false;
  switch (r) {
    // A complete read means nothing followed the headers. That is traced as odd, but the headers
    // are still good for the window test, so the function goes on with data left false.
    case ZELVO_SUCC:
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOLOSTACK: warning: bodyless message sent from\n");
      zelvo_dmp_msg(ctx, ospt, &src, 2, hdrs, 2, 0, 0);
      break;
    case ZELVO_TRUNCATED:
      data = true;
      break;
    case ZELVO_FRAG_NONE:
      zelvo_trace(ctx, 0, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOLOSTACK: no data on readable port\n");
      return;
    case ZELVO_FAIL:
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOLOSTACK: warning: failed to receive data on port "
                  "error %d\n",
                  static_cast<int>(err.oserrno_zelvooserr));
      return;
    default:
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOLOSTACK: warning: unexpected return code %d\n", r);
      return;
  }

  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(mh.pid_zelvomhdr);
  zelvoach *ach = zelvo_ach_by_acno(ctx, mh.acno_zelvomhdr, mh.sconno_zelvomhdr, mh.admno_zelvomhdr);
  if (ach == nullptr) {
    zelvo_trace(ctx, 0, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOLOSTACK: message with invalid accept "
                "connection number received 0x%x seqno: %u\n",
                me, peer, mh.acno_zelvomhdr, static_cast<uint32_t>(fh.seqn_zelvofhdr));
    // The RDS datagram was only peeked and belongs to no known connection. This second read,
    // without the peek flag, takes it off the socket so that it does not turn up again. On UDP the
    // first read has already removed it.
    if (rds) {
      zelvooserr e2{};
      szelvo_rcvmsg(&e2, zelvo_osctx(ctx), ospt, nullptr, nullptr, 0, 0, nullptr);
    }
    done(ctx);
    return;
  }
  zelvoswin &w = ach->win_zelvoach;
  const uint16_t seqn = fh.seqn_zelvofhdr;
  const uint16_t expect = w.seqnxt_zelvoswin;
  // The difference is taken modulo 65536 and read as signed, so the order survives the wrap of the
  // 16-bit number. With expect 65534 and seqn 2 it is 4, new data; with expect 1 and seqn 65535 it
  // is -2, a duplicate. Comparing the two numbers directly would get both cases wrong.
  const int16_t d = static_cast<int16_t>(static_cast<uint16_t>(seqn - expect));

  if (d >= 0) {
    // New data for a port without a buffer.
    bump<uint32_t>(ach, kNoBufs);
    const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
    uint32_t level = 4;
    // At most one report per port in 10 seconds is raised to level 2, the others stay at level 4.
    // With the last one at 50000, a datagram at 60000 is still at level 4 and one at 60001 gets
    // level 2 and restarts the period.
    if (now - pt->nobuftm_zelvot > kThrottleMs) {
      level = 2;
      pt->nobuftm_zelvot = now;
      pt->nobufhwm_zelvot = 0;
    }
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, level, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOLOSTACK: message seqno: %u expected seqno: "
                "%u accept connection number 0x%x\n",
                me, peer, static_cast<uint32_t>(seqn), static_cast<uint32_t>(expect),
                w.aconno_zelvoswin);
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, level, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOLOSTACK: port %p msgsz=%d nreqs=%d free=%d hwm=%d\n",
                static_cast<void *>(pt), static_cast<int>(pt->msgsz_zelvot),
                static_cast<int>(pt->nreqs_zelvot), static_cast<int>(pt->free_rbufs_zelvot),
                static_cast<int>(pt->nobufhwm_zelvot));
    const bool traced = zelvo_trace_on(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, 0);
    // Same as "no body, or traced". An ordinary datagram with a body skips the whole block when
    // tracing is off, while a bodyless one always enters it.
    if (!(data && !traced)) {
      if (data && level == 4)
        zelvo_report_truncation(ctx, 0, fh.flen_zelvofhdr, ospt, &src, 2, hdrs, 0,
                                ZELVO_TRC_ERR | ZELVO_TRC_RCV, 4);
      zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, level, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: ZELVO: WARN: send attempted to portwith no buffer\n");
      zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, level, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVO: WARN: %s message seq %d expecting %d\n",
                  rds ? "" : "dropped", static_cast<int>(seqn), static_cast<int>(expect));
      if (zelvo_dump_on(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, level)) gpid_dump(ctx, src, level);
    }
    // On RDS the datagram stays queued: the mark goes, traced or not, so
    // that this round does not peek it again and again.
    if (rds) ospt->flags_szelvot &= static_cast<uint8_t>(~SZELVOT_READ);
    // Set on both transports, so on RDS it can be set while the datagram is still waiting in the
    // socket.
    pt->flags_zelvot |= ZELVO_PT_DROPPED;
    done(ctx);
    return;
  }

  // A duplicate: the sender did not get our acknowledgement.
  if (rds) {
    // The RDS kernel never duplicates; a peer that does gets its datagram
    // read away and traced.
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOLOSTACK: duplicate seqno: %u expected "
                "seqno: %u on RDS dropped\n",
                me, peer, static_cast<uint32_t>(seqn), static_cast<uint32_t>(expect));
    zelvooserr e2{};
    uint8_t byte = 0;
    const iovec one{&byte, 1};
    // The flags are 0 here, not SZELVO_RCV_PEEK, so this read consumes the datagram whose headers
    // were only peeked above. One byte of room is enough because the content is not used.
    szelvo_rcvmsg(&e2, zelvo_osctx(ctx), ospt, nullptr, &one, 1, 0, nullptr);
    done(ctx);
    return;
  }
  zelvo_trace_ip(ctx, 0, 2,
                 "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOLOSTACK: message seqno: %u expected seqno: "
                 "%u accept connection number 0x%x from %s\n",
                 "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOLOSTACK: message seqno: %u expected seqno: "
                 "%u accept connection number 0x%x from %s(redacted)\n",
                 me, peer, static_cast<uint32_t>(seqn), static_cast<uint32_t>(expect),
                 w.aconno_zelvoswin, ZELVO_IPTXT(src.ip_szelvoptid));
  // Counted before the test below, so a duplicate that triggers no acknowledgement is included.
  bump<uint32_t>(ach, kLostAcks);
  // With both marks set on the handle, a duplicate that has a body gets no acknowledgement from
  // here. A bodyless one is not covered by this test and goes on to the send.
  if (ach->onackl_zelvoach && ach->doack_zelvoach && data) {
    done(ctx);
    return;
  }
  // Tracing only: the acknowledgement below goes out whether or not this block runs. A bodyless
  // duplicate is reported at level 2, an ordinary one at level 4.
  if (!data || zelvo_trace_on(ctx, ZELVO_TRC_RCV, 0)) {
    uint32_t level = 2;
    if (data) {
      zelvo_report_truncation(ctx, 0, fh.flen_zelvofhdr, ospt, &src, 2, hdrs, 0, ZELVO_TRC_RCV, 4);
      zelvo_trace(ctx, ZELVO_TRC_RCV, 4, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOLOSTACK: MESSAGE TRUNCATION EXPECTED\n");
      level = 4;
    }
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, level, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: ZELVOLOSTACK: data sent to port with no buffers queued "
                "from\n");
    if (zelvo_dump_on(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, level)) gpid_dump(ctx, src, level);
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, level, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOLOSTACK: sent seq %d expecting %d\n",
                static_cast<int>(seqn), static_cast<int>(expect));
    zelvo_trace(ctx, ZELVO_TRC_ERR | ZELVO_TRC_RCV, level, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: ZELVOLOSTACK: lost ack detected retransmit ack\n");
  }
  // The acknowledgement carries the window's next expected number, not the number of the
  // duplicate. If fragment 5 comes again while 8 is expected, the message says 8, which also
  // covers 6 and 7. For a peer of the other byte order the two bytes are swapped, so 0x0102 is
  // stored as 0x0201.
  auto *msg = reinterpret_cast<zelvomadm *>(ach->ackmsg_zelvoach);
  msg->body_zelvomadm.ack_zelvomadm.ackseq_zelvomack =
      w.transform_side_zelvoswin ? __builtin_bswap16(expect) : expect;
  // Raised before the send, so attempts that end HELD or FAILED are counted too.
  bump<uint64_t>(ach, kAcksSent);
  // The outcome is only traced: no error record is kept.
  const zelvosndres sr = zelvosegsnda(nullptr, ctx, &ach->dest_zelvoach, &ach->ackseg_zelvoach,
                                      w.transform_side_zelvoswin, w.peerpid_zelvoswin);
  // Nothing is queued for another try here. If the sender still lacks the acknowledgement it
  // retransmits, and that duplicate leads back to this function.
  if (sr == zelvosndres::HELD)
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_CONST,
                "ZELVO:[%llx.%lld]{%s}: ZELVOLOSTACK: No OS resources to send acknowlegment "
                "seqment\n");
  else if (sr != zelvosndres::SENT)
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOLOSTACK: send acknowlegment segment failed (%d)\n",
                static_cast<int>(sr));
  done(ctx);
}
