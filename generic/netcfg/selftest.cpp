// Socket self-test: one datagram of the largest size the library will send
// goes from the admin port's first socket to that socket and must come back
// whole. Too small buffers, a network that cannot carry the size or an OS
// short of buffers show up here, explained, instead of as silent losses
// later. Every wait and every retry is bounded.
#include <cstring>

#include "core/ctx.h"
#include "core/error.h"
#include "core/alloc.h"
#include "core/sizes.h"
#include "core/trace.h"
#include "core/conn_hooks.h"
#include "core/aggport_rec.h"
#include "diag/diag.h"
#include "core/ctx_health.h"
#include "netcfg/selftest.h"
#include "netcfg/selftest_dgram.h"
#include "osd/clock.h"
#include "osd/oserr.h"
#include "osd/poll.h"
#include "osd/proc.h"
#include "osd/recv.h"
#include "osd/send.h"
#include "zelvo_pal.h"

namespace {

constexpr const char *kLoc = "zelvovfynet";
constexpr uint32_t kRdsSize = 2048;
constexpr uint32_t kMinSize = 4;           // room for the leading mark
constexpr uint32_t kMaxLoops = 100;
constexpr uint32_t kMaxTries = 4;
constexpr uint32_t kFirstWait = 1000;      // ms
constexpr uint32_t kLaterWait = 50;
constexpr uint32_t kPause = 50;
constexpr uint32_t kRdsSndBuf = 0x400000;  // 4 MB

enum class outcome { passed, resend, failed };

struct vfy {
  zelvoctx *ctx;
  zelvooserr *err;
  szelvoctx *os;
  szelvot *pt;
  uint32_t code;
  bool rds;
  zelvovfydg d;
  const char *phase;
  int tries;
  int loops;
  uint32_t strays;
  bool waited;     // the first select has been made
  uint64_t start;
};

uint64_t now(zelvoctx *ctx) { return szelvo_gettime(zelvo_osctx(ctx), &ctx->th_zelvoctx); }

bool err_empty(const zelvooserr *err) { return err->code_zelvooserr == 0; }

void fill_if_empty(zelvooserr *err, const char *op, int rval, bool with_rval) {
  if (!err_empty(err)) return;
  if (with_rval)
    szelvoFillErr(err, 1, 0, op, kLoc, "rval %d", rval);
  else
    zelvo_err(err, 0, op, kLoc);
}

// The client's operator alert.
void alert_out_of_buffers(vfy &v, int rval) {
  const zelvoclientcb *cb = v.ctx->cb_zelvoctx;
  if (cb == nullptr || cb->alert_zelvoclientcb == nullptr) return;
  cb->alert_zelvoclientcb(v.ctx->hdl_zelvoctx,
                          "zelvovfynet: mtype: %u process %d failed because of a resource problem "
                          "in the OS. The OS has most likely run out of buffers (rval: %d)\n",
                          v.code, static_cast<int>(szelvo_getpid()), rval);
}

// Step 6: sends until the datagram is out, pausing after a congested or
// retried send, at most kMaxLoops times.
bool send_once(vfy &v) {
  v.phase = "send";
  v.loops = 0;
  for (;;) {
    zelvo_err_clear(v.err);
    const int r = szelvo_sndmsg(v.err, v.os, v.pt, nullptr, v.d.iov, 3);
    if (r == SZELVO_SUCC) return true;
    if (r == SCONGESTED) {
      zelvo_trace(v.ctx, ZELVO_TRC_ERR, 1u, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOVFYNET: mtype: %u szelvo_sndmsg failed with "
                  "congested (rval %d=%s).  draining and trying again.\n",
                  v.code, r, zelvorval2str(static_cast<uint32_t>(r)));
      uint8_t one = 0;
      const struct iovec iov{&one, 1};
      zelvooserr scratch{};
      szelvo_rcvmsg(&scratch, v.os, v.pt, nullptr, &iov, 1, 0, nullptr);
    } else if (r == SRETRY) {
      zelvo_trace(v.ctx, ZELVO_TRC_ERR, 1u, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOVFYNET: mtype: %u szelvo_sndmsg failed with "
                  "tryagain (rval %d=%s).  hmm.\n",
                  v.code, r, zelvorval2str(static_cast<uint32_t>(r)));
    } else {
      zelvo_trace(v.ctx, 0u, 0u, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOVFYNET: mtype: %u szelvo_sndmsg failed with rval "
                  "%d=%s ose_cat=%d when sending to self\n",
                  v.code, r, zelvorval2str(static_cast<uint32_t>(r)),
                  static_cast<int>(v.err->code_zelvooserr));
      return false;
    }
    v.loops++;
    zelvooserr scratch{};
    szelvo_selectex(&scratch, v.os, nullptr, 0, kPause, nullptr, 0);
    if (v.loops >= static_cast<int>(kMaxLoops)) {
      alert_out_of_buffers(v, r);
      fill_if_empty(v.err, "szelvo_sndmsg", 0, false);
      return false;
    }
  }
}

// Step 7: selects and receives one datagram. 1 with *len, or the outcome
// when nothing usable arrived.
int receive_one(vfy &v, int64_t *len, outcome *out) {
  v.loops = 0;
  int rr = SRETRY;
  do {
    v.pt->flags_szelvot |= SZELVOT_READPENDING;
    szelvot *ports[1] = {v.pt};
    const uint32_t wait = v.waited ? kLaterWait : kFirstWait;
    v.waited = true;
    const int sr = szelvo_selectex(v.err, v.os, ports, 1, wait, nullptr, 0);
    if (sr != SZELVO_SUCC && sr != SRETRY) {
      const bool timedout = sr == STIMEDOUT;
      zelvo_trace(v.ctx, 0u, 0u, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOVFYNET: mtype: %u szelvo_select %s with %d when "
                  "waiting to recv packet sent to self\n",
                  v.code, timedout ? "timed out" : "failed", sr);
      fill_if_empty(v.err, timedout ? "select (rcv) timed out" : "select abnormal return", sr,
                    true);
      if (!timedout) {
        *out = outcome::failed;
        return 0;
      }
      if (!v.rds) {
        v.tries++;
        *out = v.tries < static_cast<int>(kMaxTries) ? outcome::resend : outcome::failed;
        return 0;
      }
    }
    zelvovfy_clear(v.ctx, &v.d);
    *len = 0;
    rr = szelvo_rcvmsg(v.err, v.os, v.pt, nullptr, v.d.iov, 3, 0, len);
    v.loops++;
  } while (v.loops < static_cast<int>(kMaxLoops) && rr == SRETRY);
  if (rr == SZELVO_SUCC) return 1;
  zelvo_trace(v.ctx, 0u, 0u, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOVFYNET: mtype: %u failed to rcvmsg in time, size %d "
              "retval %d=%s\n",
              v.code, static_cast<int>(v.d.size), rr, zelvorval2str(static_cast<uint32_t>(rr)));
  fill_if_empty(v.err, "failed to receive data", rr, true);
  *out = outcome::failed;
  return 0;
}

// Steps 7 to 9: receives until this test's datagram arrives and checks it.
// Stray datagrams are discarded, at most ZELVO_VFY_MAX_STRAYS of them.
outcome receive(vfy &v) {
  v.phase = "receive";
  for (;;) {
    zelvo_err_clear(v.err);
    int64_t len = 0;
    outcome out = outcome::failed;
    if (receive_one(v, &len, &out) != 1) return out;
    const uint8_t first = v.d.payload[0], last = v.d.payload[v.d.size - 1];
    switch (zelvovfy_check(v.ctx, &v.d, len)) {
      case ZELVOVFY_OK:
        return outcome::passed;
      case ZELVOVFY_STRAY:
        zelvo_trace(v.ctx, 0u, 0u, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVOVFYNET: mtype: %u Invalid message received in "
                    "admin socket. Discarding message. Dumping msghdr memory\n",
                    v.code);
        zelvodmpmem(v.ctx, &v.d.mh, sizeof v.d.mh, 0, 0);
        zelvodmpmem(v.ctx, &v.d.fh, sizeof v.d.fh, 0, 0);
        if (++v.strays >= ZELVO_VFY_MAX_STRAYS) {
          szelvoFillErr(v.err, 1, 0, "too many invalid messages", kLoc, "strays %u", v.strays);
          return outcome::failed;
        }
        break;
      case ZELVOVFY_TRUNC:
        zelvo_trace(v.ctx, 0u, 0u, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVOVFYNET: mtype: %u truncated data read START "
                    "expected 0xff found 0x%x END expected 0xff found 0x%x\n",
                    v.code, first, last);
        zelvo_err(v.err, 0, "len/trailer check failed", kLoc);
        return outcome::failed;
      case ZELVOVFY_BADDATA:
        zelvo_trace(v.ctx, 0u, 0u, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: ZELVOVFYNET: mtype: %uincorrect data read from START "
                    "expected 0xff found 0x%x END expected 0xff found 0x%x\n",
                    v.code, first, last);
        zelvo_err(v.err, 0, "header check failed", kLoc);
        return outcome::failed;
    }
  }
}

// Step 10: the closing lines of a failed test, whatever the trace settings.
int failed(vfy &v, int32_t size) {
  zelvo_trace(v.ctx, 0u, 0u, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOVFYNET: Socket self-test could not verify successful "
              "transmission of %d bytes (mtype %u).\n",
              static_cast<int>(size), v.code);
  zelvo_trace_ip(v.ctx, 0u, 0u,
                 "ZELVO:[%llx.%lld]{%s}: The network is required to support %s protocol sends of "
                 "this size.  Socket is bound to %s.\n",
                 "ZELVO:[%llx.%lld]{%s}: The network is required to support %s protocol sends of "
                 "this size.  Socket is bound to %s(redacted).\n",
                 v.rds ? "RDS" : "UDP", ZELVO_IPTXT(v.pt != nullptr ? v.pt->ip_szelvot : 0));
  zelvo_trace(v.ctx, 0u, 0u, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: phase '%s', %d tries, %d loops, %d ms (last)\n", v.phase,
              v.tries, v.loops, static_cast<int>(now(v.ctx) - v.start));
  return (v.ctx->flags1_zelvoctx & ZELVO_F1_VFYSOFT) ? 1 : 0;
}

// Step 4: the RDS test's buffers, 4 MB to send and twice the size to
// receive, raised only.
void raise_rds_bufs(zelvoctx *ctx, uint32_t size) {
  zelvoaggpt *apt = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  if (ctx->sndbuf_zelvoctx < kRdsSndBuf) {
    zelvo_set_udp_buf(ctx, apt, kRdsSndBuf, ZELVO_UDPBUF_SND);
    ctx->sndbuf_zelvoctx = kRdsSndBuf;
  }
  const uint64_t twice = uint64_t{size} * 2;
  const uint32_t rcv = twice > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(twice);
  if (ctx->rcvbuf_zelvoctx < rcv) {
    zelvo_set_udp_buf(ctx, apt, rcv, ZELVO_UDPBUF_RCV);
    ctx->rcvbuf_zelvoctx = rcv;
  }
}

}  // namespace

int zelvovfynet(zelvooserr *err, zelvoctx *ctx, uint32_t code) {
  zelvoaggpt *apt = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  vfy v{};
  v.ctx = ctx;
  v.err = err;
  v.os = zelvo_osctx(ctx);
  v.pt = zelvo_aggpt_count(apt) > 0 ? zelvo_aggpt_os(apt, 0) : nullptr;
  v.code = code;
  v.rds = zelvo_rds_on(ctx);
  v.phase = "start";
  v.start = now(ctx);

  // Skipped on request, and on RDS everywhere but on the monitor master.
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_NOVFY) return 1;
  if (v.rds && !(ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER)) return 1;

  // The size of the test datagram.
  const int32_t size = static_cast<int32_t>(zelvo_attr_test_size(code));
  if (size < 0) return failed(v, size);

  // Zero-copy admin sockets need no RDS test; otherwise its buffers.
  if (code == ZELVO_VFY_CODE_RDS) {
    if (ctx->iflags_zelvoctx & ZELVO_IFLG_ZCADM) return 1;
    raise_rds_bufs(ctx, static_cast<uint32_t>(size));
  }
  if (v.pt == nullptr) {
    zelvo_err(err, 0, "no admin socket", kLoc);
    return failed(v, size);
  }

  // The payload: allocated on UDP, the routine's own on RDS.
  const uint32_t psize = v.rds ? kRdsSize : static_cast<uint32_t>(size);
  if (psize < kMinSize) {
    szelvoFillErr(err, 1, 0, "test size", kLoc, "size %d", static_cast<int>(size));
    return failed(v, size);
  }
  uint8_t rdsbuf[kRdsSize];
  uint8_t *payload = rdsbuf;
  if (!v.rds) {
    payload = static_cast<uint8_t *>(zelvo_alloci(err, ctx, psize, 0, "zelvomem:mtu:47542", 47542));
    if (payload == nullptr) return failed(v, static_cast<int32_t>(psize));
  }
  zelvovfy_build(ctx, &v.d, payload, psize, v.start);

  // 6 to 9. At most kMaxTries sends, each followed by its receive.
  outcome o = outcome::failed;
  do {
    o = send_once(v) ? receive(v) : outcome::failed;
  } while (o == outcome::resend);

  if (o == outcome::passed) {
    if (!v.rds) zelvo_freei(ctx, payload, "zelvomem:(mtu):47826", 47826);
    return 1;
  }
  if (!v.rds) zelvo_freei(ctx, payload, "zelvomem:(mtu):47834", 47834);
  return failed(v, static_cast<int32_t>(psize));
}
