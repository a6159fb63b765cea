// RDS socket records, creation, binding, close, names, the type-of-service
// ioctls, and the calls that pass every other descriptor to the kernel.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "rds_state.h"
#include "zelvo_pal.h"

namespace zrds {
namespace {

// Presents RDS sockets built on AF_UNIX ones. Creation gives the caller a datagram socket and
// files a record under its number; binding slides one end of a socket pair under that same number
// and publishes the other end in the shared registry. Exported calls run enter() before touching
// the tables. The ones with RDS meaning look the descriptor up, pass a miss to the kernel, and
// turn a helper's errno into -1. Records are matched by device and inode, so whatever replaces the
// socket under a number must update both. A slot's state is written last on bind, since other
// processes read it.
constexpr unsigned kBigQueue = 8u << 20;  // real room behind B; the limit is ours

void set_errno_ret(int e) { errno = e; }

// Device and inode identify the open socket itself, which a descriptor number cannot do because
// numbers are reused. The outputs are untouched on false.
bool stat_fd(int fd, dev_t *dev, ino_t *ino) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

// Drops the record but leaves the descriptor open. drop_sock must come before the erase, which
// frees the record.
void forget_fd(int fd) {
  State &s = state();
  auto it = s.socks.find(fd);
  if (it == s.socks.end()) return;
  drop_sock(it->second.get());
  s.socks.erase(it);
}

// An address is local when a UDP socket can bind it (the interface is up).
bool local_ip(uint32_t ip) {
  const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a probe socket the address counts as local, so a shortage of descriptors here does not
  // refuse the bind as EADDRNOTAVAIL.
  if (u < 0) return true;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  // The port stays 0, so the kernel picks a free one and the result depends on the address, not on
  // ports in use.
  const int r = bind(u, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  const int e = errno;
  close(u);
  return r == 0 || e != EADDRNOTAVAIL;
}

// The force option exceeds the system maximum but needs CAP_NET_ADMIN; the plain one is the
// fallback and is capped at that maximum.
int set_buf(int fd, int force_opt, int opt, int val) {
  if (setsockopt(fd, SOL_SOCKET, force_opt, &val, sizeof(val)) == 0) return 0;
  return setsockopt(fd, SOL_SOCKET, opt, &val, sizeof(val));
}

// The naming listener of (ip, port); port 0 takes a free one. The listener,
// or -1 with errno.
int take_name(uint32_t ip, uint16_t *port) {
  const int l = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (l < 0) return -1;
  const bool any = *port == 0;
  // The search starts at a random port and wraps within 2..65535. With first = 65535, n = 0 tries
  // 65535 and n = 1 gives 2 + 65534 % 65534 = 2.
  const uint32_t first = any ? 2 + static_cast<uint32_t>(next_random() % 65534u) : ntohs(*port);
  for (uint32_t n = 0; n < (any ? 65534u : 1u); n++) {
    const uint32_t p = any ? 2 + (first - 2 + n) % 65534u : first;
    sockaddr_un name;
    const socklen_t len = bind_name(ip, htons(static_cast<uint16_t>(p)), &name);
    if (bind(l, reinterpret_cast<sockaddr *>(&name), len) == 0) {
      if (listen(l, SOMAXCONN) != 0) break;
      *port = htons(static_cast<uint16_t>(p));
      return l;
    }
    // Only a taken name is worth another port; other errors would repeat. When each port is taken,
    // EADDRINUSE is what remains in errno.
    if (errno != EADDRINUSE) break;
  }
  const int e = errno;
  close(l);
  errno = e;
  return -1;
}

// Returns 0 or an errno. No field of s changes until dup3 has succeeded, so a failed bind leaves
// the socket unbound and usable.
int rds_bind(Sock &s, const sockaddr *sa, socklen_t len) {
  State &st = state();
  sockaddr_in a{};
  if (s.bound) return EINVAL;
  if (sa == nullptr || len < sizeof(a)) return EINVAL;
  if (!copy_in(&a, reinterpret_cast<uintptr_t>(sa), sizeof(a))) return EFAULT;
  if (a.sin_family != AF_INET) return EAFNOSUPPORT;
  const uint32_t ip = a.sin_addr.s_addr;
  if (ip == htonl(INADDR_ANY) || ip == htonl(INADDR_BROADCAST) || IN_MULTICAST(ntohl(ip))) return EINVAL;
  if (a.sin_port == htons(1)) return EINVAL;  // the kernel keeps port 1 for its probes
  if (!local_ip(ip)) return EADDRNOTAVAIL;
  Registry *reg = own_registry();
  if (reg == nullptr) return ENOMEM;
  const int slot = reg_sock_alloc();
  if (slot < 0) return ENOMEM;
  uint16_t port = a.sin_port;
  const int l = take_name(ip, &port);
  if (l < 0) return errno;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
    const int e = errno;
    close(l);
    return e;
  }
  // A becomes one end of the pair under the caller's descriptor number,
  // keeping its status flags, close-on-exec mark and buffer settings.
  const int fl = fcntl(s.fd, F_GETFL);
  const int fdfl = fcntl(s.fd, F_GETFD);
  if (fl >= 0) fcntl(sv[0], F_SETFL, fl);
  // Linux doubles a buffer size when it is set and reports the doubled value, hence the halving:
  // 212992 read back is set as 106496 and reads as 212992 again.
  set_buf(sv[0], SO_SNDBUFFORCE, SO_SNDBUF, s.sndbuf / 2);
  set_buf(sv[0], SO_RCVBUFFORCE, SO_RCVBUF, s.rcvbuf / 2);
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval tv{};
    socklen_t tl = sizeof(tv);
    if (getsockopt(s.fd, SOL_SOCKET, opt, &tv, &tl) == 0) setsockopt(sv[0], SOL_SOCKET, opt, &tv, tl);
  }
  // An AF_UNIX datagram is charged to its sender's buffer until it is read, so B gets 8388608
  // bytes and the registry's limit decides congestion.
  set_buf(sv[1], SO_SNDBUFFORCE, SO_SNDBUF, static_cast<int>(kBigQueue));
  dev_t dev;
  ino_t ino;
  if (!stat_fd(sv[0], &dev, &ino) ||
      dup3(sv[0], s.fd, fdfl >= 0 && (fdfl & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0) < 0) {
    const int e = errno;
    close(sv[0]);
    close(sv[1]);
    close(l);
    return e;
  }
  close(sv[0]);
  // find_sock compares these with fstat; keeping the old pair would make it discard the record at
  // the next call.
  s.dev = dev;
  s.ino = ino;
  s.bfd = sv[1];
  s.lfd = l;
  s.ip = ip;
  s.port = port;
  if (!s.trans_set) s.trans = st.cfg.trans;
  s.slot = slot;
  s.bound = true;
  RegSock &rs = reg->socks[slot];
  rs.ip = ip;
  rs.port = port;
  rs.trans = static_cast<uint16_t>(s.trans);
  rs.bfd = s.bfd;
  at(rs.queued).store(0);
  for (uint64_t &w : rs.waiters) at(w).store(0);
  // A new gen lets holders of an older one, such as a key's sockgen, see that the slot was bound
  // again.
  at(rs.gen).fetch_add(1);
  // Needs bound and slot set already, since only then does it store the limit in the registry.
  refresh_bufs(s);
  // The release store comes last, so a process that sees the slot bound also sees the fields
  // written above.
  at(rs.state).store(kSlotBound, std::memory_order_release);
  st.bound[addr_key(ip, port)] = &s;
  return 0;
}

constexpr int kPass = -1;  // not an RDS request: the kernel's answer stands

// 0, an errno, or kPass.
int rds_ioctl(Sock &s, unsigned long req, void *arg) {
  const Config &c = state().cfg;
  switch (req) {
    case ZELVORDS_SIOCSETTOS: {
      if (c.oldkernel || c.notos || !s.bound) return ENOTTY;
      uint8_t tos;
      if (!copy_in(&tos, reinterpret_cast<uintptr_t>(arg), 1)) return EFAULT;
      // A nonzero class can be set once, and none after the first send. Over TCP the stored value
      // stays 0, so repeated calls succeed until then.
      if (s.tos != 0 || s.sent) return EINVAL;
      s.tos = s.trans == ZELVORDS_TRANS_TCP ? 0 : tos;  // TCP maps every class to 0
      return 0;
    }
    case ZELVORDS_SIOCGETTOS:
      if (c.oldkernel || c.notos) return ENOTTY;
      return copy_out(reinterpret_cast<uintptr_t>(arg), &s.tos, 1) ? 0 : EFAULT;
    // Refused here because the AF_UNIX socket underneath would otherwise answer for itself.
    case FIONREAD:
    case TIOCOUTQ:
    case SIOCATMARK:
      return ENOTTY;
    default:
      // The rest of the protocol-private range is unknown to RDS; interface
      // requests and the generic descriptor ones work on any socket.
      if (req > ZELVORDS_SIOCGETTOS && req <= 0x89ef) return ENOTTY;
      return kPass;
  }
}

}  // namespace

void refresh_bufs(Sock &s) {
  socklen_t l = sizeof(int);
  getsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &s.sndbuf, &l);
  l = sizeof(int);
  getsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &s.rcvbuf, &l);
  // The limit is half the reported size, undoing the kernel's doubling: 212992 gives 106496 queued
  // bytes.
  if (s.bound) at(state().reg->socks[s.slot].limit).store(static_cast<uint32_t>(s.rcvbuf / 2));
}

Sock *find_sock(int fd) {
  State &s = state();
  auto it = s.socks.find(fd);
  if (it == s.socks.end()) return nullptr;
  dev_t dev;
  ino_t ino;
  if (!stat_fd(fd, &dev, &ino) || dev != it->second->dev || ino != it->second->ino) {
    // Closed around the table and the number reused.
    drop_sock(it->second.get());
    s.socks.erase(it);
    return nullptr;
  }
  return it->second.get();
}

void sweep_stale() {
  State &st = state();
  for (auto it = st.socks.begin(); it != st.socks.end();) {
    dev_t dev;
    ino_t ino;
    if (stat_fd(it->first, &dev, &ino) && dev == it->second->dev && ino == it->second->ino) {
      ++it;
      continue;
    }
    drop_sock(it->second.get());
    it = st.socks.erase(it);
  }
}

// Can run twice on one record, as it resets what it released. Callers erase the table entry
// themselves.
void drop_sock(Sock *s) {
  State &st = state();
  if (s->bound) {
    st.counts.freed += mr_free_all(*s);
    // Marked free before B is closed, so the registry does not offer a bound slot whose descriptor
    // number is already gone.
    at(st.reg->socks[s->slot].state).store(kSlotFree, std::memory_order_release);
    st.bound.erase(addr_key(s->ip, s->port));
    s->bound = false;
  }
  if (s->bfd >= 0) close(s->bfd);
  // Closing the listener releases the abstract name, and the address can be bound again.
  if (s->lfd >= 0) close(s->lfd);
  s->bfd = s->lfd = -1;
  s->held.clear();
  s->held_bytes = 0;
  s->notes.clear();
}

}  // namespace zrds

using namespace zrds;

ZR_EXPORT int zelvosock_socket(int domain, int type, int protocol) {
  enter();
  State &s = state();
  // A socket closed around the table (the RDS probe of the protocol loader
  // is) must not keep its name and keys.
  sweep_stale();
  if (domain != s.cfg.family) {
    const int fd = palOswSocket(domain, type, protocol);
    // The kernel has just handed out this number, so a record still under it describes a closed
    // socket.
    if (fd >= 0) forget_fd(fd);
    return fd;
  }
  if (s.cfg.nords) {
    set_errno_ret(EAFNOSUPPORT);
    return -1;
  }
  if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != SOCK_SEQPACKET || protocol != 0) {
    set_errno_ret(ESOCKTNOSUPPORT);
    return -1;
  }
  const int fd = palOswSocket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  forget_fd(fd);
  // The flag was not passed to palOswSocket, so it is set here; rds_bind later copies it to the
  // new end.
  if ((type & SOCK_NONBLOCK) != 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto sock = std::make_unique<Sock>();
  sock->fd = fd;
  if (!stat_fd(fd, &sock->dev, &sock->ino)) {
    const int e = errno;
    palOswClose(fd);
    set_errno_ret(e);
    return -1;
  }
  refresh_bufs(*sock);
  s.socks[fd] = std::move(sock);
  s.counts.sockets++;
  return fd;
}

ZR_EXPORT int zelvosock_close(int fd) {
  enter();
  // The record goes first: once the number is closed it can be handed out again, and forgetting it
  // then would hit the new socket.
  forget_fd(fd);
  return palOswClose(fd);
}

ZR_EXPORT int zelvosock_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  enter();
  return fcntl(fd, cmd, arg);
}

ZR_EXPORT int zelvosock_ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  enter();
  Sock *s = find_sock(fd);
  if (s == nullptr) return ioctl(fd, req, arg);
  const int e = rds_ioctl(*s, req, arg);
  if (e == kPass) return ioctl(fd, req, arg);
  if (e == 0) return 0;
  set_errno_ret(e);
  return -1;
}

ZR_EXPORT int zelvosock_getsockname(int fd, struct sockaddr *sa, socklen_t *len) {
  enter();
  Sock *s = find_sock(fd);
  if (s == nullptr) return getsockname(fd, sa, len);
  if (sa == nullptr || len == nullptr) {
    set_errno_ret(EFAULT);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = s->bound ? AF_INET : AF_UNSPEC;
  a.sin_port = s->port;
  a.sin_addr.s_addr = s->ip;
  // A short buffer gets a truncated address while *len reports the full size: with *len = 8, 8
  // bytes are copied and 16 is returned.
  std::memcpy(sa, &a, std::min<size_t>(*len, sizeof(a)));
  *len = sizeof(a);
  return 0;
}

ZR_EXPORT int zelvosock_bind(int fd, const struct sockaddr *sa, socklen_t len) {
  enter();
  Sock *s = find_sock(fd);
  if (s == nullptr) return bind(fd, sa, len);
  const int e = rds_bind(*s, sa, len);
  if (e == 0) return 0;
  set_errno_ret(e);
  return -1;
}

ZR_EXPORT int zelvosock_poll(struct pollfd *fds, nfds_t n, int timeout) {
  enter();
  // The descriptors are real: readiness is the kernel's.
  return poll(fds, n, timeout);
}

ZR_EXPORT int zelvosock_getsockopt(int fd, int level, int name, void *val, socklen_t *len) {
  enter();
  Sock *s = find_sock(fd);
  if (s == nullptr) return getsockopt(fd, level, name, val, len);
  const int e = rds_getsockopt(*s, level, name, val, len);
  if (e == 0) return 0;
  set_errno_ret(e);
  return -1;
}

ZR_EXPORT int zelvosock_setsockopt(int fd, int level, int name, const void *val, socklen_t len) {
  enter();
  Sock *s = find_sock(fd);
  if (s == nullptr) return setsockopt(fd, level, name, val, len);
  const int e = rds_setsockopt(*s, level, name, val, len);
  if (e == 0) return 0;
  set_errno_ret(e);
  return -1;
}
