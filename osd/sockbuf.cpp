// Socket buffers: read and set through the socket-function table, raised
// but never lowered, with operator warnings when a forced raise fails, and
// the step-wise send-buffer raise of a send that found the buffer full.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "osd/sockbuf.h"
#include "osd/oserr.h"
#include "osd/trace.h"

namespace {

// Keeps a port's socket buffers large enough by comparing the kernel's current value with the
// wanted size and setting the option only when needed. szelvo_resize_sndbuf picks the next send
// size from the recorded send space and passes it to szelvo_set_udp_buf, which reads with
// sszelvo_getsockbuf and then writes with sszelvo_setsockbuf. Those two report through err, while
// szelvo_set_udp_buf returns nothing and turns failures into trace lines, plus an operator warning
// when forced.
constexpr const char *kTunable =
    "ZELVO:[%llx.%llu]{%s}: Wexlan requires that the socket %s buffer size be tunable up to %d "
    "KB.\nPlease make sure the kernel parameter which limits the %s socket space set by "
    "\napplications (i.e. %s) is at least that value.\n";

// Every kind other than receive maps to the send option, so the getter and setter reject unknown
// kinds before calling this.
int optname(uint32_t kind) { return kind == SZELVO_SOCKBUF_RCV ? SO_RCVBUF : SO_SNDBUF; }

// Operator warning of two lines: the constant line and the tunable text.
// Only while tracing is enabled and a library call is in progress; to the
// console pair, else to the buffered pair.
void warn(szelvoctx *os, const char *line, const char *word, uint32_t size, const char *opt) {
  if (os->trcon_szelvoctx == 0) return;
  if (os->inlib_szelvoctx != nullptr && *os->inlib_szelvoctx == 0) return;
  // Id and sequence come from the trace owner, so these lines share its numbering.
  const szelvoctx *own = os->trcowner_szelvoctx != nullptr ? os->trcowner_szelvoctx : os;
  const int kb = static_cast<int>(size / 1024);
  const char *tag = "0";
  if (os->console_szelvoctx.fn != nullptr) {
    os->console_szelvoctx.fn(os->console_szelvoctx.hdl, line, own->trcid_szelvoctx,
                             own->trcseq_szelvoctx, tag);
    // Advances the owner's sequence between the two lines; the next call rereads it, so each line
    // carries its own number.
    szelvo_trace_next(os);
    // word is passed twice because the text names the buffer in two places; the order must follow
    // the conversions in kTunable.
    os->console_szelvoctx.fn(os->console_szelvoctx.hdl, kTunable, own->trcid_szelvoctx,
                             own->trcseq_szelvoctx, tag, word, kb, word, opt);
    szelvo_trace_next(os);
  } else if (os->buffered_szelvoctx.fn != nullptr) {
    os->buffered_szelvoctx.fn(10u, os->buffered_szelvoctx.hdl, line, own->trcid_szelvoctx,
                              own->trcseq_szelvoctx, tag);
    szelvo_trace_next(os);
    os->buffered_szelvoctx.fn(9u, os->buffered_szelvoctx.hdl, kTunable, own->trcid_szelvoctx,
                              own->trcseq_szelvoctx, tag, word, kb, word, opt);
    szelvo_trace_next(os);
  }
}

}  // namespace

int sszelvo_getsockbuf(zelvooserr *err, szelvoctx *osctx, szelvot *port, uint32_t kind,
                       uint64_t *size) {
  if (kind != SZELVO_SOCKBUF_RCV && kind != SZELVO_SOCKBUF_SND) {
    szelvoFillErr(err, 1, 0, "buf type", "szelvogskbuf", nullptr);
    return SFAIL;
  }
  // The kernel writes an int here; *size is assigned only after success, so a failing call leaves
  // the caller's value alone.
  int32_t v = 0;
  socklen_t len = sizeof v;
  if (szelvo_sockf(osctx).getsockopt_f(port->sock_szelvot.fd_sszelvosock, SOL_SOCKET,
                                       optname(kind), &v, &len) != 0) {
    szelvoFillErr(err, 1, static_cast<uint32_t>(errno), "getsockopt(SND)", "szelvogskbuf", nullptr);
    return SFAIL;
  }
  *size = static_cast<uint64_t>(static_cast<int64_t>(v));
  return SZELVO_SUCC;
}

int sszelvo_setsockbuf(zelvooserr *err, szelvoctx *osctx, szelvot *port, uint32_t kind,
                       uint64_t size) {
  if (kind != SZELVO_SOCKBUF_RCV && kind != SZELVO_SOCKBUF_SND) {
    szelvoFillErr(err, 1, 0, "buf type", "szelvosskbuf", nullptr);
    return SFAIL;
  }
  // The socket option is an int, so size has to fit in 31 bits; the step-wise raise stays within
  // that with its 4194304 cap.
  const int32_t v = static_cast<int32_t>(size);
  if (szelvo_sockf(osctx).setsockopt_f(port->sock_szelvot.fd_sszelvosock, SOL_SOCKET,
                                       optname(kind), &v, sizeof v) != 0) {
    szelvoFillErr(err, 1, static_cast<uint32_t>(errno), "setsockopt(SND)", "szelvosskbuf", nullptr);
    return SFAIL;
  }
  return SZELVO_SUCC;
}

void szelvo_set_udp_buf(szelvoctx *osctx, szelvot *port, uint32_t size, uint32_t send,
                        uint32_t forced) {
  zelvooserr e{};
  const uint32_t kind = send != 0 ? SZELVO_SOCKBUF_SND : SZELVO_SOCKBUF_RCV;
  const char *word = send != 0 ? "send" : "receive";
  const char *opt = send != 0 ? "SO_SNDBUF" : "SO_RCVBUF";
  const int fd = port->sock_szelvot.fd_sszelvosock;

  uint64_t cur = 0;
  // Without a current value there is nothing to compare with, and setting blindly could shrink the
  // buffer, so a failed read ends the attempt.
  if (sszelvo_getsockbuf(&e, osctx, port, kind, &cur) != SZELVO_SUCC) {
    const int no = static_cast<int>(e.oserrno_zelvooserr);
    if (forced != 0)
      szelvo_trace_always(osctx, 9u, "E",
                          "ZELVO:[%llx.%llu]{%s}: SZELVO_SET_UDP_BUF: failed to get current %s "
                          "buffering on socket %d (error %d)\n",
                          word, fd, no);
    else
      szelvo_trace(osctx, SZELVO_TRC_ERR, 2u, 9u,
                   "ZELVO:[%llx.%llu]{%s}: SZELVO_SET_UDP_BUF: failed to get current %s "
                   "buffering on socket %d (error %d)\n",
                   word, fd, no);
    if (forced != 0)
      warn(osctx,
           "ZELVO:[%llx.%llu]{%s}: WARNING: Failed to get buffer limit on IPC interconnect "
           "socket\n",
           word, size, opt);
    return;
  }
  // The kernel's value (twice what was set) against the wanted size: a
  // buffer is never made smaller.
  if (size < cur) return;
  if (sszelvo_setsockbuf(&e, osctx, port, kind, size) == SZELVO_SUCC) return;
  const int no = static_cast<int>(e.oserrno_zelvooserr);
  // A forced failure bypasses the flag and level filter and needs only tracing to be enabled; an
  // unforced one must pass at level 3.
  if (forced != 0)
    szelvo_trace_always(osctx, 9u, "E",
                        "ZELVO:[%llx.%llu]{%s}: SZELVO_SET_UDP_BUF: failed to set %s bufferingon "
                        "socket %d to size %d (error %d)\n",
                        word, fd, static_cast<int>(size), no);
  else
    szelvo_trace(osctx, SZELVO_TRC_ERR, 3u, 9u,
                 "ZELVO:[%llx.%llu]{%s}: SZELVO_SET_UDP_BUF: failed to set %s bufferingon socket "
                 "%d to size %d (error %d)\n",
                 word, fd, static_cast<int>(size), no);
  if (forced != 0)
    warn(osctx,
         "ZELVO:[%llx.%llu]{%s}: WARNING: Failed to set buffer limit on IPC interconnect socket\n",
         word, size, opt);
}

int szelvo_resize_sndbuf(szelvoctx *osctx, szelvot *port, uint64_t wanted) {
  // The recorded size is kept on the local port when there is one, while the socket option is set
  // on the port passed in.
  szelvot *local = port->local_szelvot != nullptr ? port->local_szelvot : port;
  const uint64_t cur = uint64_t{local->sndspc_szelvot} * SZELVOT_SNDSPC_UNIT;
  // The floor applies before the multiplication: with nothing recorded and wanted 0, the target is
  // 4 * 262144 = 1048576, recorded as 16 units. The next raise gives 4194304, or 64 units, and the
  // one after that returns 0.
  uint64_t target = std::max(wanted, SZELVO_SNDBUF_STEP * std::max(cur, SZELVO_SNDBUF_FLOOR));
  target = std::min(target, SZELVO_SNDBUF_MAX);
  // Once the cap is recorded the target can no longer exceed it, which ends the series of raises.
  if (target <= cur) return 0;
  szelvo_trace(osctx, SZELVO_TRC_ERR, 4u, 9u,
               "ZELVO:[%llx.%llu]{%s}: SZELVO_SNDMSG: resizing send space of [fd %d] to %d\n",
               static_cast<int>(port->sock_szelvot.fd_sszelvosock), static_cast<int>(target));
  // Unforced, so a refusal during a send leaves at most a trace line and no operator warning.
  szelvo_set_udp_buf(osctx, port, static_cast<uint32_t>(target), 1, 0);
  // Recorded even when the kernel refused: the next raise goes further.
  local->sndspc_szelvot = static_cast<uint16_t>(target / SZELVOT_SNDSPC_UNIT);
  // Tells the caller that a raise was attempted and recorded, not that the kernel accepted it.
  return 1;
}
