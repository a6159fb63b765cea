// Sockets of OS ports, Linux half: creation with its retries, RDS transport
// selection, binding with its retries and fallback, the zero-copy probe, and
// closing. Every failure after the socket was opened closes it again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "osd/proto.h"
#include "osd/rdma.h"
#include "osd/oserr.h"
#include "osd/port.h"
#include "osd/recv.h"
#include "osd/trace.h"
#include "zelvo_pal.h"
#include "osd/seams.h"

namespace {

// RDS socket options used here.
constexpr int kRdsTransport = 9;

// An extension counts only when its magic matches; otherwise sszelvo_socketex goes on as if none
// had been passed.
bool valid_ext(const szelvocptext *ext) {
  return ext != nullptr && ext->magic_szelvocptext == SZELVOCPTEXT_MAGIC;
}

// The port of a socket address built by sszelvo_setup_sockaddr: IPv4 and
// IPv6 socket addresses both keep it at byte 2.
uint16_t sa_port(const uint8_t *sa) {
  uint16_t p;
  std::memcpy(&p, sa + offsetof(sockaddr_in, sin_port), sizeof p);
  return p;
}
// The port is in network byte order. The assertion lets one offset serve both families, so the
// caller need not know which address it holds.
void sa_set_port(uint8_t *sa, uint16_t p) {
  static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
  std::memcpy(sa + offsetof(sockaddr_in, sin_port), &p, sizeof p);
}

// Closes a descriptor that no record holds yet; errors are of no interest.
void drop_fd(szelvoctx *osctx, int fd) { szelvo_sockf(osctx).close_f(fd); }

}  // namespace

// Returns a non-blocking, close-on-exec descriptor, or -1 with err filled. The record is only read
// here: the caller owns the descriptor and must close it on any later failure.
int sszelvo_socket_int(zelvooserr *err, szelvoctx *osctx, const sszelvosockproto *slot,
                       uint32_t ip, sszelvosock *rec) {
  int domain = slot->domain_sszelvosockproto;
  const int type = slot->type_sszelvosockproto;
  // With address 0 there is no key to look up, so the slot's own domain is used.
  if ((rec->flags_sszelvosock & SSZELVOSOCK_INETLKUP) != 0 && ip != 0) {
    if (sszelvo_inetctx(osctx) == nullptr)
      szelvo_assert(osctx, "szelvosock0", "!(ssctx->dulokinet_sszelvoctx == NULL)", __LINE__);
    if ((slot->flags_sszelvosockproto & SSZELVOSOCKPROTO_INETLKUP) == 0)
      szelvo_assert(osctx, "szelvosock0", "SSZELVOSOCKPROTO_IS_INETLOOKUP(sockp)", __LINE__);
    szelvoinetaddr a;
    if (sszelvo_inet_addr(rec->inet_sszelvosock, ip, &a) == -1) {
      szelvoFillErr(err, 1, EADDRNOTAVAIL, "socket: sockaddr setup failed", "szelvosock0", nullptr);
      return -1;
    }
    // The socket must be of the family it will be bound to. A key that maps to IPv6 therefore
    // overrides the slot's domain, while one that maps to IPv4 leaves it alone.
    if (a.family_szelvoinetaddr == AF_INET6) domain = AF_INET6;
  }

  const sszelvosockfuncs &sf = szelvo_sockf(osctx);
  int fd;
  // Transient shortages of sockets or buffers: wait and try again.
  for (unsigned retries = 0;; retries++) {
    fd = sf.socket_f(domain, type, 0);
    if (fd >= 0) break;
    const int e = errno;
    // The first attempt is not a retry, so socket is called at most SZELVO_SOCK_RETRIES + 1 times.
    // Other errors end the loop at once.
    if ((e == EAGAIN || e == ENOBUFS) && retries < SZELVO_SOCK_RETRIES) {
      szelvo_seam_sleep(SZELVO_SOCK_RETRY_SECS);
      continue;
    }
    szelvoFillErr(err, 1, static_cast<uint32_t>(e), "socket", "szelvosock0", nullptr);
    return -1;
  }
  if (sf.fcntl_f(fd, F_SETFL, O_NONBLOCK) != 0) {
    // errno is recorded before drop_fd, because close may overwrite it.
    szelvoFillErr(err, 1, static_cast<uint32_t>(errno), "fcntl", "szelvosock1", nullptr);
    drop_fd(osctx, fd);
    return -1;
  }
  if (sf.fcntl_f(fd, F_SETFD, FD_CLOEXEC) != 0) {
    szelvoFillErr(err, 1, static_cast<uint32_t>(errno), "fcntl", "szelvosock2", nullptr);
    drop_fd(osctx, fd);
    return -1;
  }
  return fd;
}

// Opens the socket, selects the RDS transport if the extension asks for one, binds, reads back the
// port and settles whether zero copy is possible. The record receives the descriptor only at the
// end, so until then each error path has to close fd itself. Ports go in and out in network byte
// order.
int sszelvo_socketex(zelvooserr *err, szelvoctx *osctx, uint8_t proto, sszelvosock *rec,
                     uint32_t ip, uint16_t *port, szelvocptext *ext, uint32_t sflags) {
  const sszelvosockproto *slot = sszelvo_slot_of(osctx, proto);
  if (slot == nullptr) {
    szelvoFillErr(err, 1, 0, "get protocol", "szelvosock",
                  "Requested protocol (%d) not loaded for IPC communication.", proto);
    return SFAIL;
  }
  // Taken before *port is cleared below. A caller thus reads 0 after a failure, and also after
  // opening an unbound socket.
  const uint16_t want = port != nullptr ? *port : 0;
  std::memset(rec, 0, sizeof(*rec));
  // The memset would leave 0, a valid descriptor; -1 makes sszelvo_close on a failed record do
  // nothing.
  rec->fd_sszelvosock = -1;
  const bool ext_ok = valid_ext(ext);
  if (ext_ok && (ext->flags_szelvocptext & SZELVOCPTEXT_INET) != 0) {
    rec->flags_sszelvosock |= SSZELVOSOCK_INETLKUP;
    rec->inet_sszelvosock = ext->inet_szelvocptext;
  }
  if (port != nullptr) *port = 0;

  const int fd = sszelvo_socket_int(err, osctx, slot, ip, rec);
  if (fd < 0) return SFAIL;

  const sszelvosockfuncs &sf = szelvo_sockf(osctx);
  const int solrds = osctx->lx_szelvoctx.solrds_sszelvoctx;
  bool trans_asked = false, trans_known = false;
  if (ext_ok && (ext->flags_szelvocptext & SZELVOCPTEXT_RDSTRANS) != 0 &&
      ext->rdstrans_szelvocptext != 0 && proto == SZELVO_PROTO_RDS) {
    // Set even if the kernel then turns out unable to select, which keeps the query after the bind
    // from running. trans_known stays false in that case and leaves the decision to the zero-copy
    // probe.
    trans_asked = true;
    const int32_t v = sszelvo_szelvo_rds_trans_to_rds_trans(ext->rdstrans_szelvocptext);
    if (sf.setsockopt_f(fd, solrds, kRdsTransport, &v, sizeof v) == 0) {
      trans_known = true;
      if (ext->rdstrans_szelvocptext == SZELVO_RDSTRANS_IB)
        rec->flags_sszelvosock |= SSZELVOSOCK_ZCOPY;
    } else {
      // Saved at once, as the trace and close calls that follow may change errno.
      const int e = errno;
      if (e == ENOPROTOOPT || e == EOPNOTSUPP) {
        // The kernel cannot select transports: InfiniBand is what it gives.
        szelvo_trace(osctx, SZELVO_TRC_ERR, 4u, 10u,
                     "ZELVO:[%llx.%llu]{%s}: RDS does not support setting transport.\n");
        // A request for TCP cannot be met by such a kernel, so it fails; other requests go on with
        // the transport the kernel picks.
        if (ext->rdstrans_szelvocptext == SZELVO_RDSTRANS_TCP) {
          szelvo_trace(osctx, SZELVO_TRC_ERR, 2u, 10u,
                       "ZELVO:[%llx.%llu]{%s}: IPC does not support creating RDS TCP socketon "
                       "this kernel\n");
          drop_fd(osctx, fd);
          szelvoFillErr(err, 1, static_cast<uint32_t>(e), "set trans: rds tcp", "szelvosock",
                        nullptr);
          return SFAIL;
        }
      } else {
        szelvo_trace(osctx, SZELVO_TRC_ERR, 2u, 9u,
                     "ZELVO:[%llx.%llu]{%s}: setsockopt(SO_RDS_TRANSPORT) failed errno %u\n",
                     static_cast<unsigned>(e));
        drop_fd(osctx, fd);
        szelvoFillErr(err, 1, static_cast<uint32_t>(e), "set trans", "szelvosock", nullptr);
        return SFAIL;
      }
    }
  }

  // Without an address there is nothing to bind. The transport query and the probe are skipped
  // too, so the zero-copy flag is set here only if InfiniBand was asked for and accepted.
  if (ip == 0) {
    rec->fd_sszelvosock = fd;
    rec->proto_sszelvosock = slot->proto_sszelvosockproto;
    return SZELVO_SUCC;
  }

  // Aligned for the largest address type stored in it, because the buffer is passed to bind and
  // getsockname as a sockaddr.
  alignas(sockaddr_in6) uint8_t sa[SZELVO_SOCKADDR_LEN];
  std::memset(sa, 0, sizeof sa);
  socklen_t salen = 0;
  if (sszelvo_setup_sockaddr(osctx, rec, slot, ip, want, sa, &salen) != SZELVO_SUCC) {
    drop_fd(osctx, fd);
    szelvoFillErr(err, 1, EADDRNOTAVAIL, "setup_sockaddr", "szelvosock", nullptr);
    return SFAIL;
  }

  // A missing address may be on its way (an interface coming up): wait for
  // it. A port in use may give way to one of the kernel's choice, once.
  unsigned notavail = 0;
  bool fellback = false;
  // Two separate limits end this loop: notavail counts the waits for an address, fellback allows a
  // single change of port. With port 5000 in use and SZELVO_SOCK_INUSE_ANY set, the second bind
  // asks for port 0; if that reports the address in use as well, the call fails.
  while (sf.bind_f(fd, reinterpret_cast<const sockaddr *>(sa), salen) != 0) {
    const int e = errno;
    if (e == EADDRNOTAVAIL && notavail < SZELVO_SOCK_RETRIES) {
      notavail++;
      szelvo_seam_sleep(SZELVO_SOCK_RETRY_SECS);
      continue;
    }
    // With want at 0 the kernel was already free to choose, so trying port 0 again would gain
    // nothing.
    if (e == EADDRINUSE && want != 0 && (sflags & SZELVO_SOCK_INUSE_ANY) != 0 && !fellback) {
      fellback = true;
      sa_set_port(sa, 0);
      continue;
    }
    drop_fd(osctx, fd);
    // Reports the port first asked for, even when the failing bind was the one with port 0.
    szelvo_trace_always(osctx, 9u, "0", "ZELVO:[%llx.%llu]{%s}: bind(%d) failed with %d.\n",
                        static_cast<int>(ntohs(want)), e);
    char ipbuf[SZELVO_IPSTR_LEN];
    szelvoFillErr(err, 1, static_cast<uint32_t>(e), "bind", "szelvosock", "ip %s",
                  szelvo_ipstr(ip, ipbuf, sizeof ipbuf));
    return SFAIL;
  }

  // Asked only after the bind, since RDS settles the transport of a socket from the address it is
  // bound to.
  if (proto == SZELVO_PROTO_RDS && !trans_asked) {
    int32_t v = 0;
    socklen_t vlen = sizeof v;
    if (sf.getsockopt_f(fd, solrds, kRdsTransport, &v, &vlen) == 0) {
      trans_known = true;
      if (static_cast<uint32_t>(v) == SSZELVO_RDS_TRANS_IB) rec->flags_sszelvosock |= SSZELVOSOCK_ZCOPY;
    } else {
      // A kernel without this option is tolerated and the probe below decides instead. Any other
      // error gives up the socket, although it is already bound.
      const int e = errno;
      if (e == ENOPROTOOPT || e == EOPNOTSUPP) {
        if ((sflags & SZELVO_SOCK_TRC_RDS) != 0)
          szelvo_trace(osctx, SZELVO_TRC_ERR, 2u, 10u,
                       "ZELVO:[%llx.%llu]{%s}: RDS does not support getting transport.\n");
      } else {
        if ((sflags & SZELVO_SOCK_TRC_RDS) != 0)
          szelvo_trace(osctx, SZELVO_TRC_ERR, 2u, 9u,
                       "ZELVO:[%llx.%llu]{%s}: getsockopt(SO_RDS_TRANSPORT) failed errno %u\n",
                       static_cast<unsigned>(e));
        drop_fd(osctx, fd);
        szelvoFillErr(err, 1, static_cast<uint32_t>(e), "get trans", "szelvosock", nullptr);
        return SFAIL;
      }
    }
  }

  // Reset to the full buffer size because getsockname uses it as input and output. The call
  // replaces the address in sa, which is how a port chosen by the kernel reaches the caller.
  socklen_t glen = sizeof sa;
  if (sf.getsockname_f(fd, reinterpret_cast<sockaddr *>(sa), &glen) != 0) {
    const int e = errno;
    drop_fd(osctx, fd);
    szelvo_trace_always(osctx, 9u, "0", "ZELVO:[%llx.%llu]{%s}: getsockname(%d) failed with %d.\n",
                        static_cast<int>(ntohs(want)), e);
    szelvoFillErr(err, 1, static_cast<uint32_t>(e), "bind", "szelvosock", nullptr);
    return SFAIL;
  }
  if (port != nullptr) *port = sa_port(sa);

  // Zero copy needs RDS over InfiniBand; releasing a null key tells.
  if (proto == SZELVO_PROTO_RDS && !trans_known && ip != htonl(INADDR_LOOPBACK)) {
    uint8_t none[16] = {};
    if (sf.setsockopt_f(fd, solrds, SSZELVO_RDS_FREE_MR, none, sizeof none) == 0) {
      rec->flags_sszelvosock |= SSZELVOSOCK_ZCOPY;
    } else {
      const int e = errno;
      // ENOPROTOOPT is the expected answer without zero copy and is passed over silently. Other
      // errors are traced, but the socket is kept: a failed probe only leaves the flag unset.
      if (e != ENOPROTOOPT)
        szelvo_trace_ip(
            osctx, SZELVO_TRC_ERR, 1u, "E",
            "ZELVO:[%llx.%llu]{%s}: check_rdma on ip %s failed with unexpected error %u\n",
            "ZELVO:[%llx.%llu]{%s}: check_rdma on ip %s(redacted) failed with unexpected error %u\n",
            ZELVO_IPTXT(ip), static_cast<unsigned>(e));
    }
  }

  // From here the record owns the descriptor and sszelvo_close releases it.
  rec->fd_sszelvosock = fd;
  rec->proto_sszelvosock = slot->proto_sszelvosockproto;
  return SZELVO_SUCC;
}

// The plain form of sszelvo_socketex: it adds the client's inet context when there is an address
// to look up. It passes no flags, so a port in use is an error and is not replaced by another.
int sszelvo_socket(zelvooserr *err, szelvoctx *osctx, uint8_t proto, sszelvosock *rec,
                   uint32_t ip, uint16_t *port) {
  void *ictx = sszelvo_inetctx(osctx);
  if (ip != 0 && ictx != nullptr) {
    szelvocptext ext;
    std::memset(&ext, 0, sizeof ext);
    ext.magic_szelvocptext = SZELVOCPTEXT_MAGIC;
    ext.flags_szelvocptext = SZELVOCPTEXT_INET;
    ext.inet_szelvocptext = ictx;
    return sszelvo_socketex(err, osctx, proto, rec, ip, port, &ext, 0);
  }
  return sszelvo_socketex(err, osctx, proto, rec, ip, port, nullptr, 0);
}

// A record without a descriptor counts as success, so closing twice is harmless.
int sszelvo_close(zelvooserr *err, szelvoctx *osctx, sszelvosock *rec) {
  const int fd = rec->fd_sszelvosock;
  if (fd < 0) return SZELVO_SUCC;
  // Linux releases the descriptor even when close reports an error, so the
  // record forgets it either way and can never close it a second time.
  rec->fd_sszelvosock = -1;
  // Done while the number still belongs to this socket; after close the kernel may hand it to
  // another one.
  szelvo_rcv_unstage(osctx, fd);
  if (szelvo_sockf(osctx).close_f(fd) != 0) {
    szelvoFillErr(err, 1, static_cast<uint32_t>(errno), "close", "szelvoclose", nullptr);
    return SFAIL;
  }
  return SZELVO_SUCC;
}
