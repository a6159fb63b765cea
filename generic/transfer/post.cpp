// Posts. The sender fills the post template the context built at creation
// (message header, fragment header, admin header of kind 6 and the post
// body) for the target named by its client id and sends it once, outside
// any connection: a post the socket can't take now is lost and the call
// still succeeds. The receiver drains its post socket in every round of the
// wait loop; each valid post sets the posted flag, which the wait turns
// into ZELVO_POSTED. Posts that reach the admin port instead are handed
// over by the admin dispatcher and recorded the same way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <cstring>

#include "core/aggport_rec.h"
#include "core/ctx.h"
#include "core/dump.h"
#include "core/error.h"
#include "core/segment_rec.h"
#include "core/trace.h"
#include "osd/clock.h"
#include "osd/oserr.h"
#include "osd/port.h"
#include "osd/recv.h"
#include "osd/send.h"
#include "transfer/dgram_send.h"
#include "transfer/post.h"
#include "transfer/discard_report.h"
#include "transfer/window.h"

namespace {

// The admin buffer a post is read into, and the shortest datagram that
// holds a whole post.
constexpr uint32_t kAdmRcvLen = 272;
// The post body follows the admin header both in the send template and in the receive buffer, so
// both directions use this offset.
constexpr uint32_t kBodyOff = sizeof(zelvomadm_hdr);
constexpr uint32_t kPostLen =
    ZELVO_MHDR_LEN + ZELVO_FHDR_LEN + sizeof(zelvomadm_hdr) + sizeof(zelvompost);
// Pins the size of a post on the wire: a change to any of the four parts stops the build here,
// where the sender and the receiver would otherwise disagree on the layout.
static_assert(kPostLen == 144);
static_assert(kAdmRcvLen <= ZELVO_ADMRCV_MSGLEN);
// The template holds exactly one admin header and one post body, so the copies in zelvoipost, at 0
// and at kBodyOff, stay inside it.
static_assert(sizeof(zelvoctxconn::postadm_zelvoctx) == sizeof(zelvomadm_hdr) + sizeof(zelvompost));
// Datagrams taken from the post socket in one round, so that a flood of
// them cannot hold the wait loop.
constexpr uint32_t kPerRound = 256;

constexpr const char *kNoPath = "No cid was specified in zelvocini and no admin port available.";

uint32_t dbg(const zelvoctx *ctx, unsigned i) { return ctx->prm_zelvoctx.dbg_zelvoprmst[i]; }
bool post_timing(const zelvoctx *ctx) { return dbg(ctx, ZELVO_DBG_POST_TIMING) != 0; }
bool post_trace_all(const zelvoctx *ctx) { return dbg(ctx, ZELVO_DBG_POST_TRACE_ALL) != 0; }
// In microseconds; 0 turns the delay reports off. The parameter is read as signed, so 0xFFFFFFFF
// becomes -1 and even a delay of 0 counts as too long.
int32_t post_send_thresh(const zelvoctx *ctx) {
  return static_cast<int32_t>(dbg(ctx, ZELVO_DBG_POST_SEND_THRESH));
}

// Matches the argument to %llu on platforms where uint64_t is unsigned long.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Where a post goes and the socket it leaves from.
struct postpath {
  // Points at a socket inside the context, so a postpath must not outlive it.
  szelvot *from;
  // Address and port are in network byte order.
  szelvoptid to;
};

// Tries the routes in a fixed order: the target's post address, its post socket over loopback,
// then its admin port. When it returns false, p has not been written.
bool choose_path(zelvoctx *ctx, const zelvocid &cid, postpath *p) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const bool own = (ctx->iflags_zelvoctx & ZELVO_IFLG_POSTPT) != 0;
  if (cid.port_zelvocid == 0) {
    // The target was made with a post address: only its post socket hears.
    if (cid.ip_zelvocid == 0 || !own) return false;
    *p = {&c.postpt_zelvoctx, {cid.ip_zelvocid, cid.pport_zelvocid, 0}};
    return true;
  }
  // The target has both an admin port and a post port, and this context has a post socket to send
  // from. The post then goes to the loopback address, and the address in the cid is not used.
  if (cid.pport_zelvocid != 0 && own) {
    *p = {&c.postpt_zelvoctx, {htonl(INADDR_LOOPBACK), cid.pport_zelvocid, 0}};
    return true;
  }
  // The last resort sends from this context's admin port to the target's. It uses the first path
  // every time and does not touch the round-robin cursor.
  zelvoaggpt *adm = &c.port_zelvoctx.apt_zelvot;
  if (cid.ip_zelvocid == 0 || zelvo_aggpt_count(adm) == 0) return false;
  *p = {zelvo_aggpt_os(adm, 0), {cid.ip_zelvocid, cid.port_zelvocid, 0}};
  return true;
}

}  // namespace

// Returns 1 when the post was sent or quietly lost and 2 on an error. The template is changed in
// place and keeps its values between calls, which is how the count in w16_zelvompost runs on. Two
// posts from one context must therefore not be built at the same time.
int zelvoipost(zelvooserr *err, zelvoctx *ctx, void *a2, void *, uint32_t) {
  const auto *target = static_cast<const zelvocid *>(a2);
  postpath path{};
  // The null test must come first, because choose_path takes the cid by reference.
  if (target == nullptr || !choose_path(ctx, *target, &path)) {
    szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, nullptr, "zelvopost1", "%s", kNoPath);
    return 2;
  }
  const zelvocid &cid = *target;
  zelvoctxconn &c = ctx->conn_zelvoctx;
  uint8_t *t = c.postadm_zelvoctx;

  zelvomadm_hdr h;
  std::memcpy(&h, t, sizeof h);
  // The receiver compares this number with its own admno_zelvoctx and drops the post when they
  // differ.
  h.admno_zelvomadm = cid.admno_zelvocid;
  std::memcpy(t, &h, sizeof h);
  zelvompost b;
  std::memcpy(&b, t + kBodyOff, sizeof b);
  // Without one of these trace bits the field keeps whatever an earlier post left in the template,
  // so it is of use for tracing only.
  if (ctx->trc_zelvoctx.trcflags_zelvoctx & (ZELVO_TRC_POST | ZELVO_TRC_CON))
    b.w4_zelvompost = static_cast<uint32_t>(szelvo_times(nullptr));
  // One running count for all targets of this context. It moves on before the send, so a post that
  // is lost or fails leaves a gap in the numbers a receiver sees.
  b.w16_zelvompost++;
  b.w0_zelvompost = cid.pid_zelvocid;
  // Stays 0 when post timing is off, and the receiver then finds 0 as the send time.
  const uint64_t t0 = post_timing(ctx) ? szelvo_getmicrosecs() : 0;
  b.w8_zelvompost = t0;
  std::memcpy(t + kBodyOff, &b, sizeof b);

  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int tpid = static_cast<int>(cid.pid_zelvocid);
  const uint64_t cnt = b.w16_zelvompost;
  if (post_trace_all(ctx))
    zelvo_trace(ctx, ZELVO_TRC_POST, 1, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOPOST: sending admno/cnt %x->%x/%llu at "
                "%llu us\n",
                me, tpid, ctx->admno_zelvoctx, cid.admno_zelvocid, ull(cnt), ull(t0));

  szelvoctx *os = zelvo_osctx(ctx);
  szelvot dest;
  szelvo_id2pt(os, &path.to, path.from, &dest);
  iovec iov[ZELVO_SEG_PIECES];
  const uint32_t n = zelvo_seg_iov(&c.postseg_zelvoctx, iov, ZELVO_SEG_PIECES);
  const int r = szelvo_sndmsg(err, os, path.from, &dest, iov, n);

  // Only traces a slow send; the result below depends on r alone. With t0 1000000 and a threshold
  // of 500, a finish at 1000500 is not reported and one at 1000501 is.
  if (const int32_t thresh = post_send_thresh(ctx); thresh != 0) {
    const uint64_t fin = szelvo_getmicrosecs();
    if (static_cast<int64_t>(fin) > static_cast<int64_t>(t0) + thresh)
      zelvo_trace(ctx, ZELVO_TRC_POST | ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d -> %d)ZELVOPOST: sent admno/cnt %x->%x/%llu "
                  "finished at %llu us, delay %d, rval %d\n",
                  me, tpid, ctx->admno_zelvoctx, cid.admno_zelvocid, ull(cnt), ull(fin),
                  static_cast<int>(fin - t0), r);
  }

  switch (r) {
    case SZELVO_SUCC:
      return 1;
    case SRETRY:
    case SCONGESTED:
      zelvo_trace(ctx, ZELVO_TRC_POST, 1, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOPOST: IPC Post RETRY \n");
      return 1;
    default:
      break;
  }
  zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOPOST: IPC Post failed ret[%u]\n",
              static_cast<unsigned>(r));
  zelvo_trace_ip(ctx, 0, 0,
                 "ZELVO:[%llx.%lld]{%s}: ZELVOPOST: failed, erc=%d, local %s:%d, target %s:%d "
                 "pid %d\n",
                 "ZELVO:[%llx.%lld]{%s}: ZELVOPOST: failed, erc=%d, local(redacted) %s:%d, "
                 "target(redacted) %s:%d pid %d\n",
                 r, ZELVO_IPTXT(path.from->ip_szelvot),
                 static_cast<int>(ntohs(path.from->port_szelvot)), ZELVO_IPTXT(path.to.ip_szelvoptid),
                 static_cast<int>(ntohs(path.to.port_szelvoptid)), tpid);
  zelvodmpmem(ctx, &cid, sizeof cid, 0, 0);
  return 2;
}

// Returns 1 whether or not a post arrived: the news travels in ZELVO_FLG_POSTED, not in the return
// value. The result is 2 when the context has no post socket or a receive fails outright.
int zelvorpost(zelvooserr *err, zelvoctx *ctx) {
  if (!(ctx->iflags_zelvoctx & ZELVO_IFLG_POSTPT)) {
    szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, nullptr, "zelvorpost", "%s",
                  "No cid was specified in zelvocini.");
    return 2;
  }
  zelvoctxconn &c = ctx->conn_zelvoctx;
  szelvot *pt = &c.postpt_zelvoctx;
  // Most rounds find the post socket quiet.
  if (!(pt->flags_szelvot & SZELVOT_READ)) return 1;
  szelvoctx *os = zelvo_osctx(ctx);
  const uint64_t stamp = post_timing(ctx) ? szelvo_getmicrosecs() : 0;
  const int me = static_cast<int>(zelvo_ospid(ctx));

  // Each attempt uses up one of the 256, including datagrams that are thrown away below. What
  // remains in the socket after that waits for the next round.
  for (uint32_t k = 0; k < kPerRound && (pt->flags_szelvot & SZELVOT_READ); k++) {
    // Nothing an earlier datagram left in the buffers can pass for a post.
    std::memset(&c.admmhdr_zelvoctx, 0, sizeof c.admmhdr_zelvoctx);
    std::memset(&c.admfhdr_zelvoctx, 0, sizeof c.admfhdr_zelvoctx);
    std::memset(c.admmsg_zelvoctx, 0, kAdmRcvLen);
    c.admlen_zelvoctx = 0;
    // Set after the clearing above: a header that the receive did not overwrite still carries this
    // mark and so does not show the magic number tested below.
    c.admmhdr_zelvoctx.magic_zelvomhdr = ZELVO_FRAG_SENTINEL;
    iovec iov[3] = {{&c.admmhdr_zelvoctx, ZELVO_MHDR_LEN},
                    {&c.admfhdr_zelvoctx, ZELVO_FHDR_LEN},
                    {c.admmsg_zelvoctx, kAdmRcvLen}};
    szelvoptid from{};
    int64_t len = 0;
    // Passes on how many datagrams this round may still take, 256 on the first pass and 1 on the
    // last. It is set back to 0 right after the receive, so the allowance covers this one call and
    // no later receive on the same context.
    szelvo_rcv_batch(os, kPerRound - k);
    const int r = szelvo_rcvmsg(err, os, pt, &from, iov, 3, 0, &len);
    szelvo_rcv_batch(os, 0);
    // Counts attempts, so a receive that brings nothing is included; the bytes further down are
    // added only on success.
    ctx->mstat_zelvoctx->proto_opsr_zelvomstat++;
    // Ends the round at once, but posts taken earlier in it have already set the posted flag.
    if (r == SFAIL) return 2;
    if (r != SZELVO_SUCC) continue;
    // A negative length would become a huge number in the unsigned sum, so it is added as 0.
    ctx->mstat_zelvoctx->proto_bytesr_zelvomstat += static_cast<uint64_t>(len > 0 ? len : 0);

    const zelvomhdr &m = c.admmhdr_zelvoctx;
    // The length is tested first, because the later steps rely on a whole post being there. The
    // two btime words must also equal the two etime words, otherwise the header is treated as
    // damaged and the datagram is tossed.
    if (len < static_cast<int64_t>(kPostLen) || m.magic_zelvomhdr != ZELVO_MHDR_MAGIC ||
        m.btime_zelvomhdr[0] != m.etime_zelvomhdr[0] ||
        m.btime_zelvomhdr[1] != m.etime_zelvomhdr[1]) {
      zelvo_toss_msg(ctx, pt, &from, 3, iov, 0, ZELVO_TOSS_POST);
      continue;
    }
    // Cannot go below 0, since len is at least kPostLen, which includes both headers. A datagram
    // of exactly 144 bytes leaves the admin header and the post body. The next line caps the
    // length at the 272 bytes the buffer was offered for.
    const uint64_t adm = static_cast<uint64_t>(len) - ZELVO_MHDR_LEN - ZELVO_FHDR_LEN;
    c.admlen_zelvoctx = static_cast<uint32_t>(adm < kAdmRcvLen ? adm : kAdmRcvLen);
    zelvomadm_hdr h;
    std::memcpy(&h, c.admmsg_zelvoctx, sizeof h);
    const int peer = static_cast<int>(m.pid_zelvomhdr);
    // A post meant for another admno is skipped without ending the round, and this is tested
    // before the message kind is looked at.
    if (h.admno_zelvomadm != ctx->admno_zelvoctx) {
      zelvo_trace(ctx, ZELVO_TRC_POST | ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d <- %d)Invalid admno from post message found 0x%x "
                  "expected 0x%x. type=%d. tossing\n",
                  me, peer, h.admno_zelvomadm, ctx->admno_zelvoctx,
                  static_cast<int>(h.kind_zelvomadm));
      continue;
    }
    if (h.kind_zelvomadm != ZELVOMADM_POST) {
      // Any local process can write to this socket: a foreign message is
      // dropped and the wait goes on.
      zelvo_trace(ctx, ZELVO_TRC_POST | ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: bad post msg received type %d\n",
                  static_cast<int>(h.kind_zelvomadm));
      zelvo_toss_msg(ctx, pt, &from, 3, iov, 0, ZELVO_TOSS_POST);
      continue;
    }
    // A valid post must not leave the caller with an error record from an earlier attempt in this
    // round.
    zelvo_err_clear(err);
    // All posts of one round share the stamp taken before the loop, so for later ones the receive
    // time is that of the round, not of their own read.
    zelvodopost(err, ctx, &from, stamp);
  }
  return 1;
}

// Reads the post from the context's admin buffers, not from its arguments, so it must run before
// the next receive overwrites them. Apart from the trace lines, its one lasting effect is the
// posted flag.
void zelvodopost(zelvooserr *, zelvoctx *ctx, const szelvoptid *, uint64_t rcvus) {
  const zelvoctxconn &c = ctx->conn_zelvoctx;
  const zelvomhdr &m = c.admmhdr_zelvoctx;
  zelvompost b;
  std::memcpy(&b, c.admmsg_zelvoctx + kBodyOff, sizeof b);
  // A caller without a receive time passes 0, and the time is taken here when post timing is on.
  if (rcvus == 0 && post_timing(ctx)) rcvus = szelvo_getmicrosecs();

  const bool all = post_trace_all(ctx);
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(m.pid_zelvomhdr);
  const uint64_t sent = b.w8_zelvompost;
  const uint64_t cnt = b.w16_zelvompost;
  // The unsigned difference is narrowed to a signed int, so a poll time before the receive time
  // shows as negative: 1000 against 1500 gives -500.
  const int waitdelta = static_cast<int>(ctx->xfer_zelvoctx.pollus_zelvoctx - rcvus);
  // "post_trace_all" shows these lines whatever the trace level and mask.
  auto on = [all](const zelvoctx *x, uint32_t cat, uint32_t level) {
    return all || zelvo_trace_on(x, cat, level);
  };
  // The macro below tests the same condition again; this outer test avoids the clock call when
  // nothing will be printed.
  if (on(ctx, ZELVO_TRC_POST | ZELVO_TRC_WAIT, 1)) {
    // This is a fresh value only if the sender had ZELVO_TRC_POST or ZELVO_TRC_CON set when it
    // sent; otherwise the "times" figures in the line mean nothing.
    const uint32_t theirs = b.w4_zelvompost;
    const uint32_t mine = static_cast<uint32_t>(szelvo_times(nullptr));
    ZELVO_TRACE_IF(on, ctx, ZELVO_TRC_POST | ZELVO_TRC_WAIT, 1, ZELVO_LBL_VAR,
                   "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVORPOST: from admno/cnt %x->%x/%llu at "
                   "%llu, received at %llu delta %d, wait delta %d (times sent %d received %d "
                   "delta %d)\n",
                   me, peer, m.admno_zelvomhdr, ctx->admno_zelvoctx, ull(cnt), ull(sent),
                   ull(rcvus), static_cast<int>(rcvus - sent), waitdelta,
                   static_cast<int>(theirs), static_cast<int>(mine),
                   static_cast<int>(mine - theirs));
  }

  // A flag and not a count: several posts taken before the wait looks at it merge into one. It is
  // set whatever the trace settings are.
  ctx->flags_zelvoctx |= ZELVO_FLG_POSTED;

  const int32_t thresh = post_send_thresh(ctx);
  // A post stamped later than its receive time is left out, as clocks can disagree. With a
  // threshold of 500 and a send time of 1000, a receive at 1500 is not reported and one at 1501
  // is.
  if (thresh != 0 && sent < rcvus && static_cast<int64_t>(rcvus - sent) > thresh &&
      (all || zelvo_trace_on(ctx, ZELVO_TRC_WAIT | ZELVO_TRC_POST | ZELVO_TRC_ERR, 1)))
    ZELVO_TRACE_IF(on, ctx, ZELVO_TRC_WAIT | ZELVO_TRC_POST | ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                   "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVORPOST: from admno/cnt %x->%x/%llu at "
                   "%llu, received at %llu delay %d wait delta %d\n",
                   me, peer, m.admno_zelvomhdr, ctx->admno_zelvoctx, ull(cnt), ull(sent),
                   ull(rcvus), static_cast<int>(rcvus - sent), waitdelta);
}
