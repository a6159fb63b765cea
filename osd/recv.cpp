// Datagram receive: the errno-to-result table, the sender's address, and
// the port's READ and READPENDING bookkeeping.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "osd/oserr.h"
#include "osd/port.h"
#include "osd/recv.h"
#include "osd/trace.h"
#include "zelvo_pal.h"

int sszelvo_rcvmsg(zelvooserr *err, szelvoctx *osctx, szelvot *port, szelvoptid *src,
                   const struct iovec *iov, uint32_t n, uint32_t sflags, int64_t *len) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  alignas(struct sockaddr_in6) uint8_t sa[SZELVO_SOCKADDR_LEN];
  std::memset(sa, 0, sizeof sa);
  struct msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_name = sa;
  m.msg_namelen = sizeof sa;
  m.msg_iov = const_cast<struct iovec *>(iov);
  m.msg_iovlen = n;
  const bool rds = port->sock_szelvot.proto_sszelvosock == SZELVO_PROTO_RDS;
  if (rds) {
    // A cleared first header tells afterwards whether the kernel wrote any.
    std::memset(lx->cmsgbuf_sszelvoctx, 0, 8);
    m.msg_control = lx->cmsgbuf_sszelvoctx;
    m.msg_controllen = sizeof lx->cmsgbuf_sszelvoctx;
  }
  // MSG_TRUNC makes the result the datagram's real size even when the
  // buffers hold less of it, so that a caller can tell a short datagram
  // from stale bytes in its buffers.
  const int flags = ((sflags & (SZELVO_RCV_PEEK | SZELVO_RCV_PEEKCMSG)) != 0 ? MSG_PEEK : 0) |
                    MSG_TRUNC;
  const ssize_t got = szelvo_sockf(osctx).recvmsg_f(port->sock_szelvot.fd_sszelvosock, &m, flags);
  if (len != nullptr) *len = got;

  int r;
  if (got < 0) {
    const int e = errno;
    lx->rcverr_sszelvoctx = static_cast<uint32_t>(e);
    if (e == EINTR || e == EAGAIN || e == ECONNREFUSED) {
      r = SRETRY;
    } else {
      oserrFillErr(err, 1, static_cast<uint32_t>(e), "recvmsg", "szelvo_rcvmsg");
      r = SFAIL;
    }
  } else {
    r = SZELVO_SUCC;
    if (src != nullptr) {
      uint32_t ip = 0;
      if (sszelvo_getip_from_sockaddr(osctx, &port->sock_szelvot, sa, &ip) == -1) {
        szelvoFillErr(err, 1, 0, "recvmsg", "inet_lookup", nullptr);
        r = SRETRY;
      } else {
        uint16_t p;
        std::memcpy(&p, sa + offsetof(sockaddr_in, sin_port), sizeof p);
        src->ip_szelvoptid = ip;
        src->port_szelvoptid = p;
      }
    }
  }

  if (rds) {
    uint32_t cnt = 0;
    uint32_t first_len = 0;
    if (m.msg_controllen >= sizeof(struct cmsghdr)) {
      struct cmsghdr h;
      std::memcpy(&h, lx->cmsgbuf_sszelvoctx, sizeof h);
      first_len = static_cast<uint32_t>(h.cmsg_len);
    }
    if (first_len != 0) cnt = sszelvo_docmsg(osctx, port, &m);
    if ((sflags & SZELVO_RCV_PEEKCMSG) != 0 && len != nullptr) *len = cnt;
  }
  return r;
}

int szelvo_rcvmsg(zelvooserr *err, szelvoctx *osctx, szelvot *port, szelvoptid *src,
                  const struct iovec *iov, uint32_t n, uint32_t sflags, int64_t *len) {
  if (len != nullptr) *len = 0;
  const int r = sszelvo_rcvmsg(err, osctx, port, src, iov, n, sflags, len);
  if (r == SZELVO_SUCC) {
    port->flags_szelvot |= SZELVOT_READPENDING;
  } else if (r == SRETRY) {
    // Nothing there after all: the next poll says when there is.
    port->flags_szelvot &= static_cast<uint8_t>(~SZELVOT_READ);
  } else if (r == SFAIL) {
    szelvo_trace_ip(osctx, SZELVO_TRC_ERR, 1u, "E",
                    "ZELVO:[%llx.%llu]{%s}: SZELVO_RCVMSG: recvmsg failed: sflags=0x%x (errno "
                    "%d) - port [%s:%d - fd %d]\n",
                    "ZELVO:[%llx.%llu]{%s}: SZELVO_RCVMSG: recvmsg failed: sflags=0x%x (errno "
                    "%d) - port [%s(redacted):%d - fd %d]\n",
                    sflags, static_cast<int>(osctx->lx_szelvoctx.rcverr_sszelvoctx),
                    ZELVO_IPTXT(port->ip_szelvot), static_cast<int>(ntohs(port->port_szelvot)),
                    static_cast<int>(port->sock_szelvot.fd_sszelvosock));
    szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 10u, "ZELVO:[%llx.%llu]{%s}: SZELVO_RCVMSG: recv buffer\n");
    for (uint32_t i = 0; i < n; i++)
      szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 9u, "ZELVO:[%llx.%llu]{%s}:    buf[%d] = %p[%d]\n",
                   static_cast<int>(i), iov[i].iov_base, static_cast<int>(iov[i].iov_len));
  }
  return r;
}
