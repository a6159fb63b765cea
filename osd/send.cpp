// Datagram send: the errno-to-result table, the one send-buffer raise and
// resend, and the traces of a failed send.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "osd/sockbuf.h"
#include "osd/port.h"
#include "osd/send.h"
#include "osd/trace.h"
#include "zelvo_pal.h"

namespace {

szelvot *local_of(szelvot *p) { return p->local_szelvot != nullptr ? p->local_szelvot : p; }

void clear_err(zelvooserr *err) {
  err->code_zelvooserr = 0;
  err->oi_zelvooserr[0] = '\0';
}

}  // namespace

int szelvo_snd_class(int e) {
  switch (e) {
    case ENOBUFS:
      return SCONGESTED;
    case EPERM:
    case EAGAIN:
    case EINVAL:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return SRETRY;
    default:  // EMSGSIZE among them
      return SFAIL;
  }
}

namespace {

const char *loc_of(const szelvosndctl *ctl) {
  return ctl != nullptr && ctl->kind_szelvosndctl == SZELVOSNDCTL_ZCOPY ? "szelvozcp2"
                                                                        : "szelvosnd2";
}

// A sendmsg that failed: buffer full or datagram too large gets one step
// more send buffer and one more try; what still fails fills err.
[[gnu::noinline]] int send_failed(zelvooserr *err, szelvoctx *osctx, szelvot *port,
                                  const struct msghdr *m, const szelvosndctl *ctl) {
  int e = errno;
  if ((e == EAGAIN || e == EMSGSIZE) && local_of(port)->sndspc_szelvot < SZELVO_SNDSPC_MAX &&
      szelvo_resize_sndbuf(osctx, port, 0) == 1) {
    clear_err(err);
    if (szelvo_sockf(osctx).sendmsg_f(port->sock_szelvot.fd_sszelvosock, m, 0) >= 0)
      return SZELVO_SUCC;
    e = errno;
  }
  oserrFillErr(err, 1, static_cast<uint32_t>(e), "sendmsg", loc_of(ctl));
  return szelvo_snd_class(e);
}

// The send of both entry points.
[[gnu::always_inline]] inline int send_one(zelvooserr *err, szelvoctx *osctx, szelvot *port,
                                           const szelvot *d, const struct iovec *iov, uint32_t n,
                                           const szelvosndctl *ctl) {
  const sszelvosockproto *slot = sszelvo_slot_of(osctx, port->sock_szelvot.proto_sszelvosock);
  if (slot == nullptr || port->sock_szelvot.fd_sszelvosock < 0) [[unlikely]] {
    // Not a port that holds a socket of a loaded protocol.
    oserrFillErr(err, 1, EBADF, "sendmsg", loc_of(ctl));
    return SFAIL;
  }
  // The address set-up writes every byte of the salen that the call reads.
  alignas(struct sockaddr_in6) uint8_t sa[SZELVO_SOCKADDR_LEN];
  socklen_t salen = 0;
  if (sszelvo_setup_sockaddr(osctx, &port->sock_szelvot, slot, d->ip_szelvot, d->port_szelvot, sa,
                             &salen) != SZELVO_SUCC) [[unlikely]] {
    // A key that names no address: on UDP as good as lost on the network.
    return slot->proto_sszelvosockproto == SZELVO_PROTO_RDS ? SRETRY : SZELVO_SUCC;
  }
  struct msghdr m = {};
  m.msg_name = sa;
  m.msg_namelen = salen;
  m.msg_iov = const_cast<struct iovec *>(iov);
  m.msg_iovlen = n;
  if (ctl != nullptr) {
    m.msg_control = ctl->buf_szelvosndctl;
    m.msg_controllen = ctl->len_szelvosndctl;
  }
  if (szelvo_sockf(osctx).sendmsg_f(port->sock_szelvot.fd_sszelvosock, &m, 0) >= 0) [[likely]]
    return SZELVO_SUCC;
  return send_failed(err, osctx, port, &m, ctl);
}

}  // namespace

int sszelvo_sndmsg(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvot *dest,
                   const struct iovec *iov, uint32_t n, const szelvosndctl *ctl) {
  return send_one(err, osctx, port, dest != nullptr ? dest : port, iov, n, ctl);
}

namespace {

// The traces of a send that did not succeed, out of line so that the usual
// send saves and restores less.
[[gnu::noinline, gnu::cold]] int failed(szelvoctx *osctx, const szelvot *port, const szelvot *d,
                                        const struct iovec *iov, uint32_t n,
                                        const szelvosndout &o, int r) {
  if (o.trace_szelvosndout)
    szelvo_trace_ip(osctx, SZELVO_TRC_ERR, 1u, "E",
                    "ZELVO:[%llx.%llu]{%s}: SZELVO_SNDMSG: sendmsg failed: (errno %d) - dest "
                    "[%s:%d - fd %d] sret %d\n",
                    "ZELVO:[%llx.%llu]{%s}: SZELVO_SNDMSG: sendmsg failed: (errno %d) - dest "
                    "[%s(redacted):%d - fd %d] sret %d\n",
                    static_cast<int>(o.errno_szelvosndout), ZELVO_IPTXT(d->ip_szelvot),
                    static_cast<int>(ntohs(d->port_szelvot)),
                    static_cast<int>(port->sock_szelvot.fd_sszelvosock), r);
  if (r == SFAIL) {
    szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 10u, "ZELVO:[%llx.%llu]{%s}: SZELVO_SNDMSG: send buffer\n");
    for (uint32_t i = 0; i < n; i++)
      szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 9u, "ZELVO:[%llx.%llu]{%s}:    buf[%d] = %p[%d]\n",
                   static_cast<int>(i), iov[i].iov_base, static_cast<int>(iov[i].iov_len));
  }
  return r;
}

}  // namespace

int szelvo_sndmsg(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvot *dest,
                  const struct iovec *iov, uint32_t n) {
  zelvooserr scratch;
  if (err == nullptr) err = &scratch;
  const uint32_t prev = szelvo_snd_open(osctx);
  const szelvot *d = dest != nullptr ? dest : port;

  clear_err(err);
  const int r = send_one(err, osctx, port, d, iov, n, nullptr);
  const szelvosndout o = szelvo_snd_close(osctx, port, dest, err, prev, r);
  if (r == SZELVO_SUCC) [[likely]] {
    port->flags_szelvot |= SZELVOT_WRITE;
    return SZELVO_SUCC;
  }
  return failed(osctx, port, d, iov, n, o, r);
}
