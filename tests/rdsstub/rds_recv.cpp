// Receiving: completions first (consumed even by a peek, and counted in the
// result as the kernel does), then congestion updates, then messages; the
// wake-up datagrams that keep poll truthful; telling waiting senders that
// the queue drained.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "rds_state.h"

namespace zrds {
namespace {

// The kernel's put_cmsg over the caller's control buffer.
struct CtlOut {
  msghdr *msg;
  // Bytes of the control buffer filled so far; the next record starts at this offset.
  size_t used = 0;
  int flags = 0;

  // False when the buffer cannot be written (EFAULT).
  bool put(int level, int type, const void *data, size_t len) {
    // The room left. A null buffer counts as none: the record is then left out and MSG_CTRUNC set,
    // which is still success; false is kept for memory that cannot be written.
    const size_t cap = msg->msg_control == nullptr ? 0 : msg->msg_controllen - used;
    if (cap < sizeof(cmsghdr)) {
      flags |= MSG_CTRUNC;
      return true;
    }
    size_t cmlen = CMSG_LEN(len);
    // A record that fits in part is cut, and its cmsg_len lowered to match, so that a reader does
    // not run past the buffer.
    if (cap < cmlen) {
      flags |= MSG_CTRUNC;
      cmlen = cap;
    }
    alignas(cmsghdr) uint8_t buf[CMSG_SPACE(sizeof(zelvords_rdma_notify))] = {};
    cmsghdr h{};
    h.cmsg_len = cmlen;
    h.cmsg_level = level;
    h.cmsg_type = type;
    std::memcpy(buf, &h, sizeof(h));
    std::memcpy(buf + CMSG_LEN(0), data, std::min(len, sizeof(buf) - CMSG_LEN(0)));
    if (!copy_out(reinterpret_cast<uintptr_t>(msg->msg_control) + used, buf, cmlen)) return false;
    // Steps by the aligned size so that the next header is aligned too, but not past the end, or
    // the subtraction that yields cap would wrap. On 64-bit Linux a 12-byte payload has CMSG_LEN
    // 28 and CMSG_SPACE 32: with 28 bytes left, used grows by 28 and the next put finds no room.
    used += std::min(CMSG_SPACE(len), cap);
    return true;
  }
  // Must follow the last put: until here msg_controllen is the size of the caller's buffer, which
  // put reads; now it becomes the bytes used.
  void finish() {
    msg->msg_controllen = used;
    msg->msg_flags = flags;
    if (msg->msg_name != nullptr) msg->msg_namelen = 0;  // nobody sent a completion
  }
};

// Returns the number of completions handed over, not bytes; the payload buffers are left alone.
ssize_t give_notes(Sock &s, msghdr *msg) {
  const size_t cap = msg->msg_control == nullptr ? 0 : msg->msg_controllen;
  // As many as fit, but one at least (then cut off).
  size_t max = cap / CMSG_SPACE(sizeof(zelvords_rdma_notify));
  if (max == 0) max = 1;
  CtlOut out{msg};
  ssize_t n = 0;
  while (static_cast<size_t>(n) < max && !s.notes.empty()) {
    zelvords_rdma_notify v{};
    v.user_token = s.notes.front().token;
    v.status = s.notes.front().status;
    if (!out.put(state().cfg.level, ZELVORDS_CMSG_RDMA_STATUS, &v, sizeof(v))) {
      if (n == 0) {
        errno = EFAULT;
        return -1;
      }
      break;
    }
    // Popped after the write, so a completion that met bad memory stays queued. If earlier ones
    // were written their count is returned, and EFAULT is kept for a failure on the first.
    s.notes.pop_front();
    n++;
  }
  out.finish();
  return n;
}

ssize_t give_cong(Sock &s, msghdr *msg) {
  CtlOut out{msg};
  const uint64_t v = s.cong_notify;
  if (!out.put(state().cfg.level, ZELVORDS_CMSG_CONG_UPDATE, &v, sizeof(v))) {
    errno = EFAULT;
    return -1;
  }
  // Cleared after the write, so that a fault leaves the update for the next call.
  s.cong_notify &= ~v;
  out.finish();
  state().counts.cong_updates++;
  return 0;
}

// Whoever holds a Head owns mfd and must close it on every way out.
struct Head {
  Wire w{};
  size_t full = 0;  // bytes of the datagram
  int mfd = -1;     // the payload's memory file
};

// Each receive, a peek included, installs new descriptors in this process, so they have to be
// closed or kept. The first goes to keep if that is still negative, the others are closed; a null
// keep closes them all.
void take_fds(msghdr *m, int *keep) {
  for (cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; i++) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (keep != nullptr && *keep < 0)
        *keep = fd;
      else
        close(fd);
    }
  }
}

// Looks at the next datagram of A, its inline payload landing in the
// caller's buffers. 0, or an errno.
int peek_head(Sock &s, const msghdr *user, Head *h) {
  std::vector<iovec> v;
  v.reserve(user->msg_iovlen + 1);
  // Our header is split off into h->w, so the payload starts at the first byte of the caller's
  // first buffer without another copy.
  v.push_back({&h->w, sizeof(h->w)});
  v.insert(v.end(), user->msg_iov, user->msg_iov + user->msg_iovlen);
  alignas(cmsghdr) char ctl[CMSG_SPACE(4 * sizeof(int))];
  msghdr m{};
  m.msg_iov = v.data();
  m.msg_iovlen = v.size();
  m.msg_control = ctl;
  m.msg_controllen = sizeof(ctl);
  // MSG_TRUNC makes the result the whole length of the datagram, even where the buffers are
  // shorter; the caller needs it to tell a short datagram and to work out the payload size.
  const ssize_t n = recvmsg(s.fd, &m, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return errno;
  h->full = static_cast<size_t>(n);
  take_fds(&m, &h->mfd);
  return 0;
}

// Removes the head datagram of A.
void consume(Sock &s) {
  Wire w;
  iovec v{&w, sizeof(w)};
  alignas(cmsghdr) char ctl[CMSG_SPACE(4 * sizeof(int))];
  msghdr m{};
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof(ctl);
  if (recvmsg(s.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) >= 0) take_fds(&m, nullptr);
}

// Without completions left, wake-ups at the head go; with some left, one
// wake-up must be queued.
void settle(Sock &s) {
  if (!s.notes.empty()) {
    if (s.bells == 0) ring(s);
    return;
  }
  while (s.bells > 0) {
    Wire w{};
    iovec v{&w, sizeof(w)};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    const ssize_t n = recvmsg(s.fd, &m, MSG_PEEK | MSG_DONTWAIT);
    // Stops at the first datagram that is not a wake-up, and on an error, where n is negative.
    // Wake-ups queued behind a message stay counted in bells until they reach the head.
    if (n < static_cast<ssize_t>(sizeof(w)) || w.magic != kWireMagic || w.kind != kBell) break;
    consume(s);
    s.bells--;
  }
}

void drain_listener(Sock &s) {
  if (s.lfd < 0) return;
  // The bound keeps a steady stream of connecting senders from holding up a receive for good.
  for (int i = 0; i < 4096; i++) {
    const int c = accept4(s.lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) break;
    close(c);  // a sender that only asked who we are
  }
}

bool wait_readable(Sock &s) {
  timeval tv{};
  socklen_t tl = sizeof(tv);
  // Without a receive timeout poll waits for as long as it takes; 2 s and 500000 us become 2500
  // ms. A timeout or a failed poll gives false, and the caller then returns its EAGAIN.
  int ms = -1;
  if (getsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tl) == 0 && (tv.tv_sec != 0 || tv.tv_usec != 0))
    ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  pollfd p{s.fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

size_t capacity(const msghdr *m) {
  size_t n = 0;
  for (size_t i = 0; i < m->msg_iovlen; i++) n += m->msg_iov[i].iov_len;
  return n;
}

}  // namespace

// Does nothing while the queue is over its limit, the same test that senders use to hold back.
void wake_waiters(Sock &s) {
  RegSock &rs = state().reg->socks[s.slot];
  if (at(rs.queued).load() > static_cast<int64_t>(at(rs.limit).load())) return;
  for (uint64_t &w : rs.waiters) {
    uint64_t v = at(w).load();
    // The exchange claims the entry, so that one registration yields at most one update even if
    // two threads or processes get here together.
    if (v == 0 || !at(w).compare_exchange_strong(v, 0)) continue;
    Dest d;
    // A waiter word holds the port in its low 16 bits and the address above them.
    const uint32_t ip = static_cast<uint32_t>(v >> 16);
    const uint16_t port = static_cast<uint16_t>(v);
    if (find_dest(ip, port, &d) != 1) continue;
    // The update names the drained port by one bit, its number modulo 64: port 4000 gives bit 32.
    // add_waiter sets the same bit in the sender's cong_mask, so both must use the same formula.
    Wire c{kWireMagic, kCong, 0, s.port, s.ip, 0, 1ull << (ntohs(s.port) % 64)};
    iovec iov{&c, sizeof(c)};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    sendmsg(d.bfd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);  // an update may be lost, as on the wire
  }
}

ssize_t rds_recvmsg(Sock &s, msghdr *msg, int flags) {
  State &st = state();
  auto fail = [](int e) -> ssize_t {
    errno = e;
    return -1;
  };
  if (msg == nullptr) return fail(EFAULT);
  if ((flags & MSG_OOB) != 0) return fail(EOPNOTSUPP);
  if ((flags & MSG_ERRQUEUE) != 0) return fail(EAGAIN);
  // peek_head puts one entry for the header in front, which makes 1024, the most that Linux takes
  // in one call.
  if (msg->msg_iovlen > 1023) return fail(EMSGSIZE);
  const bool peek = (flags & MSG_PEEK) != 0;
  if (++s.recvs % 16 == 0) drain_listener(s);
  const int fl = fcntl(s.fd, F_GETFL);
  const bool blocking = (flags & MSG_DONTWAIT) == 0 && fl >= 0 && (fl & O_NONBLOCK) == 0;
  // Each discarded datagram and each wait uses up a round; when they run out the call ends with
  // EAGAIN instead of spinning.
  for (int round = 0; round < (1 << 16); round++) {
    if (!s.notes.empty()) {
      const ssize_t n = give_notes(s, msg);
      settle(s);
      return n;
    }
    if (s.cong_notify != 0) return give_cong(s, msg);
    Head h;
    if (const int e = peek_head(s, msg, &h); e != 0) {
      if (e == EAGAIN && blocking && wait_readable(s)) continue;
      return fail(e);
    }
    // Too short for a header, or not marked as ours: dropped, and the next datagram is looked at.
    if (h.full < sizeof(Wire) || h.w.magic != kWireMagic) {
      if (h.mfd >= 0) close(h.mfd);
      consume(s);
      continue;
    }
    // Internal datagrams are removed even under MSG_PEEK, since they are not messages the caller
    // could read later. A congestion bit counts if this socket monitors and has waited on that
    // port; the next round then reports it.
    if (h.w.kind == kBell || h.w.kind == kCong) {
      if (h.mfd >= 0) close(h.mfd);
      consume(s);
      if (h.w.kind == kBell && s.bells > 0) s.bells--;
      if (h.w.kind == kCong && (s.congmon || st.cfg.congmon)) s.cong_notify |= h.w.mask & s.cong_mask;
      continue;
    }
    const size_t len = h.w.len;
    size_t copied = 0;
    if ((h.w.flags & kInMemfd) != 0) {
      if (h.mfd < 0) {  // lost its payload: cannot be read
        consume(s);
        continue;
      }
      size_t off = 0;
      bool fault = false;
      for (size_t i = 0; i < msg->msg_iovlen && off < len; i++) {
        const size_t want = std::min(msg->msg_iov[i].iov_len, len - off);
        // Reading at an explicit offset leaves the file position alone, so a peek and the later
        // real read both start at 0. A 100-byte message into two buffers of 60 asks for 60, then
        // 40.
        const ssize_t k = want == 0 ? 0 : pread(h.mfd, msg->msg_iov[i].iov_base, want, static_cast<off_t>(off));
        if (k < 0) {
          fault = true;
          break;
        }
        off += static_cast<size_t>(k);
        if (static_cast<size_t>(k) < want) break;
      }
      // Saved before close can change it. On a fault the message has not been consumed and can be
      // read again.
      const int e = errno;
      close(h.mfd);
      if (fault) return fail(e);
      copied = off;
    } else {
      // peek_head already placed these bytes in the caller's buffers; only their number is worked
      // out.
      copied = std::min(h.full - sizeof(Wire), capacity(msg));
    }
    if (msg->msg_name != nullptr) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = h.w.sport;
      a.sin_addr.s_addr = h.w.saddr;
      std::memcpy(msg->msg_name, &a, std::min<size_t>(msg->msg_namelen, sizeof(a)));
      msg->msg_namelen = sizeof(a);
    }
    msg->msg_controllen = 0;
    msg->msg_flags = copied < len ? MSG_TRUNC : 0;
    if (!peek) {
      consume(s);
      // Takes off the full length, however little was copied, because deliver added the full
      // length. It has to come before wake_waiters, which reads the counter; settle is last, to
      // clear wake-ups that this message had in front of them.
      at(st.reg->socks[s.slot].queued).fetch_sub(static_cast<int64_t>(len));
      st.counts.received++;
      wake_waiters(s);
      settle(s);
    }
    return static_cast<ssize_t>((flags & MSG_TRUNC) != 0 ? len : copied);
  }
  return fail(EAGAIN);
}

}  // namespace zrds

using namespace zrds;

// A descriptor that find_sock does not know goes to the system's recvmsg unchanged.
ZR_EXPORT ssize_t zelvosock_recvmsg(int fd, struct msghdr *msg, int flags) {
  enter();
  Sock *s = find_sock(fd);
  if (s == nullptr) return recvmsg(fd, msg, flags);
  return rds_recvmsg(*s, msg, flags);
}
