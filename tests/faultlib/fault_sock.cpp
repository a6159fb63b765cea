// The socket calls of the fault library: the real call, or what a
// rule makes of it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "fault_state.h"
#include "zelvo_pal.h"

// Stands between a program and its socket calls, making them fail, or dropping, copying, cutting
// or holding back datagrams as the rules say. A wrapper first calls enter, which counts the call
// and sends held datagrams that are due; then the failure rules are tried, and then the real call
// is made. Datagrams go through send_one and recv_one. Held sends sit in one shared sendq, held
// receives in the rq of their descriptor. No thread or timer releases them: they move when a later
// call comes in or when a waiting poll is cut short for them.
#define ZF_EXPORT extern "C" __attribute__((visibility("default")))

namespace zfault {
namespace {

constexpr size_t kPeek = 256;  // bytes that classification looks at
constexpr int kSideSend = ZELVOFAULT_SEND, kSideRecv = ZELVOFAULT_RECV;

// Starts a call: configuration, the call count, held sends that are due.
void enter(int call);

bool fail_now(int call, const Dgram *d, int domain) {
  State &s = state();
  const int i = decide_fail(s.cfg, call, d, domain);
  if (i < 0) return false;
  s.counts.failed[call]++;
  logf("fail %s errno=%d rule=%d", kCallNames[call], s.cfg.rules[static_cast<size_t>(i)].err, i);
  // Set last, because the write in logf can change errno.
  errno = s.cfg.rules[static_cast<size_t>(i)].err;
  return true;
}

size_t iov_total(const msghdr *m) {
  size_t n = 0;
  for (size_t i = 0; i < m->msg_iovlen; i++) n += m->msg_iov[i].iov_len;
  return n;
}

size_t gather(const msghdr *m, uint8_t *dst, size_t cap) {
  size_t n = 0;
  for (size_t i = 0; i < m->msg_iovlen && n < cap; i++) {
    const size_t k = std::min(cap - n, m->msg_iov[i].iov_len);
    std::memcpy(dst + n, m->msg_iov[i].iov_base, k);
    n += k;
  }
  return n;
}

// Asks the kernel directly rather than through the wrapper, so the lookup is not counted and no
// rule can fail it. A socket bound to the wildcard reports an all-zero address, which a rule
// naming a real address does not match.
bool local_addr(int fd, sockaddr_in *out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0 || ss.ss_family != AF_INET)
    return false;
  std::memcpy(out, &ss, sizeof(*out));
  return true;
}

bool as_in(const void *name, socklen_t len, sockaddr_in *out) {
  if (name == nullptr || len < sizeof(sockaddr_in)) return false;
  std::memcpy(out, name, sizeof(*out));
  return out->sin_family == AF_INET;
}

void log_dgram(const char *act, int side, const Dgram &d, int rule) {
  char dst[24] = "-", src[24] = "-";
  if (d.has_dst) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &d.dst.sin_addr, ip, sizeof(ip));
    std::snprintf(dst, sizeof(dst), "%s:%u", ip, ntohs(d.dst.sin_port));
  }
  if (d.has_src) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &d.src.sin_addr, ip, sizeof(ip));
    std::snprintf(src, sizeof(src), "%s:%u", ip, ntohs(d.src.sin_port));
  }
  logf("%s %s kind=%s akind=%d len=%zu dst=%s src=%s rule=%d", act,
       side == kSideSend ? "send" : "recv", kind_name(d.cls), d.akind, d.len, dst, src, rule);
}

// Sends without blocking, since this runs inside some other call of the program. The callers
// ignore the result, so a datagram the kernel refuses here is lost. With a zero namelen the name
// is left null, as a connected socket needs.
ssize_t send_held(const Held &h) {
  iovec iov{const_cast<uint8_t *>(h.data.data()), h.data.size()};
  msghdr m{};
  m.msg_name = h.namelen > 0 ? const_cast<sockaddr_storage *>(&h.name) : nullptr;
  m.msg_namelen = h.namelen;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  return ::sendmsg(h.fd, &m, MSG_DONTWAIT);
}

// Sends held datagrams that are due; with fd >= 0 also those of fd that
// wait for a later datagram.
void pump_sends(int after_fd) {
  State &s = state();
  const uint64_t now = now_ms();
  for (auto it = s.sendq.begin(); it != s.sendq.end();) {
    // A reordered datagram goes out behind a later send on its descriptor, or when its time is up
    // if none comes; -1 matches no descriptor and releases by time alone.
    const bool due = it->due_ms <= now || (it->after_next && it->fd == after_fd);
    if (!due) {
      ++it;
      continue;
    }
    send_held(*it);
    s.counts.released[kSideSend]++;
    it = s.sendq.erase(it);
  }
}

void enter(int call) {
  // Has to run before the count below, because install clears the counts.
  ensure_init();
  State &s = state();
  s.counts.calls[call]++;
  if (!s.sendq.empty()) pump_sends(-1);
}

bool ready(const Held &h, uint64_t now) { return h.due_ms <= now && !h.after_next; }

// Milliseconds until the next held datagram is due, or -1 when none waits.
int next_due_ms() {
  State &s = state();
  uint64_t best = UINT64_MAX;
  for (const Held &h : s.sendq) best = std::min(best, h.due_ms);
  for (const auto &[fd, st] : s.fds)
    for (const Held &h : st.rq) best = std::min(best, h.due_ms);
  if (best == UINT64_MAX) return -1;
  const uint64_t now = now_ms();
  // Capped at one minute to fit an int; the callers loop and ask again, so a shorter wait merely
  // costs another round.
  return best <= now ? 0 : static_cast<int>(std::min<uint64_t>(best - now, 60000));
}

// Besides answering, this turns a reordered datagram whose time is up into a ready one, and
// recv_one calls it for that effect.
bool has_ready(int fd) {
  State &s = state();
  auto it = s.fds.find(fd);
  if (it == s.fds.end()) return false;
  const uint64_t now = now_ms();
  for (Held &h : it->second.rq) {
    if (h.after_next && h.due_ms <= now) h.after_next = false;  // held long enough
    if (ready(h, now)) return true;
  }
  return false;
}

// A later datagram went through on fd: those waiting for one are ready.
void release_after(std::deque<Held> &q) {
  for (Held &h : q)
    if (h.after_next) {
      h.after_next = false;
      h.due_ms = 0;
    }
}

// As the kernel does, MSG_TRUNC makes the result the datagram's whole
// length even when the buffers take less of it.
ssize_t deliver(Held &h, msghdr *m, int flags) {
  size_t off = 0;
  for (size_t i = 0; i < m->msg_iovlen && off < h.data.size(); i++) {
    const size_t k = std::min(h.data.size() - off, m->msg_iov[i].iov_len);
    std::memcpy(m->msg_iov[i].iov_base, h.data.data() + off, k);
    off += k;
  }
  m->msg_flags = off < h.data.size() ? MSG_TRUNC : 0;
  if (m->msg_name != nullptr) {
    const socklen_t k = std::min(m->msg_namelen, h.namelen);
    std::memcpy(m->msg_name, &h.name, k);
    m->msg_namelen = h.namelen;
  }
  m->msg_controllen = 0;
  return static_cast<ssize_t>((flags & MSG_TRUNC) != 0 ? h.data.size() : off);
}

// Takes the kernel's next datagram whole into h.
bool consume(int fd, Held *h, size_t len) {
  h->data.assign(len, 0);
  iovec iov{h->data.data(), h->data.size()};
  msghdr m{};
  m.msg_name = &h->name;
  m.msg_namelen = sizeof(h->name);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
  if (n < 0) return false;
  h->data.resize(static_cast<size_t>(n));
  h->namelen = m.msg_namelen;
  h->fd = fd;
  return true;
}

bool nonblocking(int fd, int flags) {
  if ((flags & MSG_DONTWAIT) != 0) return true;
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK) != 0;
}

}  // namespace
}  // namespace zfault

using namespace zfault;

ZF_EXPORT int zelvosock_socket(int domain, int type, int protocol) {
  enter(C_SOCKET);
  if (fail_now(C_SOCKET, nullptr, domain)) return -1;
  const int fd = palOswSocket(domain, type, protocol);
  // A descriptor closed around the table may come back under the same number.
  if (fd >= 0) state().fds.erase(fd);
  return fd;
}

ZF_EXPORT int zelvosock_close(int fd) {
  enter(C_CLOSE);
  State &s = state();
  // What the caller sent on this socket has left as far as it knows.
  for (auto it = s.sendq.begin(); it != s.sendq.end();) {
    if (it->fd != fd) {
      ++it;
      continue;
    }
    send_held(*it);
    s.counts.released[kSideSend]++;
    it = s.sendq.erase(it);
  }
  // Received datagrams still held go with the socket, so that a new one with the same number
  // doesn't get them.
  s.fds.erase(fd);
  if (fail_now(C_CLOSE, nullptr, -1)) return -1;
  return palOswClose(fd);
}

ZF_EXPORT int zelvosock_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  enter(C_FCNTL);
  if (fail_now(C_FCNTL, nullptr, -1)) return -1;
  return ::fcntl(fd, cmd, arg);
}

ZF_EXPORT int zelvosock_ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  enter(C_IOCTL);
  if (fail_now(C_IOCTL, nullptr, -1)) return -1;
  return ::ioctl(fd, req, arg);
}

ZF_EXPORT int zelvosock_getsockname(int fd, struct sockaddr *sa, socklen_t *len) {
  enter(C_GETSOCKNAME);
  if (fail_now(C_GETSOCKNAME, nullptr, -1)) return -1;
  return ::getsockname(fd, sa, len);
}

ZF_EXPORT int zelvosock_getsockopt(int fd, int level, int name, void *val, socklen_t *len) {
  enter(C_GETSOCKOPT);
  if (fail_now(C_GETSOCKOPT, nullptr, -1)) return -1;
  return ::getsockopt(fd, level, name, val, len);
}

ZF_EXPORT int zelvosock_setsockopt(int fd, int level, int name, const void *val, socklen_t len) {
  enter(C_SETSOCKOPT);
  if (fail_now(C_SETSOCKOPT, nullptr, -1)) return -1;
  return ::setsockopt(fd, level, name, val, len);
}

ZF_EXPORT int zelvosock_bind(int fd, const struct sockaddr *sa, socklen_t len) {
  enter(C_BIND);
  if (fail_now(C_BIND, nullptr, -1)) return -1;
  return ::bind(fd, sa, len);
}

// Polls the kernel in slices so that held datagrams count as input too. With a timeout of 100 and
// one due in 10, the first poll waits 10, held sends that are due go out, and if nothing is
// readable the loop goes on with about 90 left.
ZF_EXPORT int zelvosock_poll(struct pollfd *fds, nfds_t n, int timeout) {
  enter(C_POLL);
  if (fail_now(C_POLL, nullptr, -1)) return -1;
  const uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout > 0 ? timeout : 0);
  int left = timeout;
  for (;;) {
    bool any_ready = false;
    for (nfds_t i = 0; i < n; i++)
      if (fds[i].fd >= 0 && (fds[i].events & POLLIN) != 0 && has_ready(fds[i].fd)) any_ready = true;
    int wait = left;
    if (any_ready) {
      wait = 0;
    } else {
      const int due = next_due_ms();
      if (due >= 0 && (wait < 0 || due < wait)) wait = due;
    }
    const int r = ::poll(fds, n, wait);
    if (r < 0) return r;
    int total = r;
    for (nfds_t i = 0; i < n; i++) {
      if (fds[i].fd < 0 || (fds[i].events & POLLIN) == 0 || !has_ready(fds[i].fd)) continue;
      // Counts a descriptor once: if the kernel already reported it, it is in total, and POLLIN is
      // merely added.
      if (fds[i].revents == 0) total++;
      fds[i].revents |= POLLIN;
    }
    pump_sends(-1);
    if (total > 0) return total;
    if (timeout == 0) return 0;
    if (timeout > 0) {
      const uint64_t now = now_ms();
      if (now >= deadline) return 0;
      left = static_cast<int>(deadline - now);
    }
  }
}

namespace zfault {
namespace {

// One datagram send; fails when a sendmsg failure rule fires on it.
ssize_t send_one(int fd, const struct msghdr *msg, int flags) {
  State &s = state();
  uint8_t head[kPeek];
  const size_t total = iov_total(msg);
  Dgram d;
  classify(head, gather(msg, head, sizeof(head)), total, &d);
  d.has_dst = as_in(msg->msg_name, msg->msg_namelen, &d.dst);
  d.has_src = local_addr(fd, &d.src);
  if (fail_now(C_SENDMSG, &d, -1)) return -1;
  s.counts.seen[kSideSend]++;
  if (d.retry) s.counts.retried[kSideSend]++;
  const int ri = decide(s.cfg, d, kDirSend);
  if (ri < 0) {
    const ssize_t r = ::sendmsg(fd, msg, flags);
    // Reordered datagrams follow once this one has really left; dropped or held ones do not
    // release them.
    if (r >= 0) pump_sends(fd);
    return r;
  }
  const Rule &rule = s.cfg.rules[static_cast<size_t>(ri)];
  log_dgram(act_name(rule.act), kSideSend, d, ri);
  switch (rule.act) {
    case Act::Drop:
      s.counts.dropped[kSideSend]++;
      return static_cast<ssize_t>(total);
    case Act::Dup: {
      const ssize_t r = ::sendmsg(fd, msg, flags);
      if (r < 0) return r;
      // Copies come on top of the original, so copies=2 means three sends; the extra ones may not
      // block the caller.
      for (uint32_t i = 0; i < rule.copies; i++) ::sendmsg(fd, msg, flags | MSG_DONTWAIT);
      s.counts.duplicated[kSideSend] += rule.copies;
      pump_sends(fd);
      return r;
    }
    case Act::Truncate: {
      // With len=20 a 100-byte datagram leaves as 20 bytes, yet 100 is returned, so the sender
      // does not notice.
      std::vector<uint8_t> buf(std::min<size_t>(rule.len, total));
      gather(msg, buf.data(), buf.size());
      iovec iov{buf.data(), buf.size()};
      msghdr m = *msg;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      const ssize_t r = ::sendmsg(fd, &m, flags);
      if (r < 0) return r;
      s.counts.truncated[kSideSend]++;
      pump_sends(fd);
      return static_cast<ssize_t>(total);
    }
    case Act::Delay:
    case Act::Reorder: {
      Held h;
      h.fd = fd;
      // The caller may reuse its buffers once the call returns, so the held datagram owns a copy
      // of its bytes and address.
      h.data.resize(total);
      gather(msg, h.data.data(), total);
      if (msg->msg_name != nullptr && msg->msg_namelen <= sizeof(h.name)) {
        std::memcpy(&h.name, msg->msg_name, msg->msg_namelen);
        h.namelen = msg->msg_namelen;
      }
      h.due_ms = now_ms() + rule.ms;
      h.after_next = rule.act == Act::Reorder;
      if (rule.act == Act::Delay)
        s.counts.delayed[kSideSend]++;
      else
        s.counts.reordered[kSideSend]++;
      s.sendq.push_back(std::move(h));
      return static_cast<ssize_t>(total);
    }
    case Act::Fail:
      break;
  }
  return ::sendmsg(fd, msg, flags);
}

}  // namespace
}  // namespace zfault

// No failure rule is tried here; send_one does it with the datagram at hand, so that kind and
// address filters apply.
ZF_EXPORT ssize_t zelvosock_sendmsg(int fd, const struct msghdr *msg, int flags) {
  enter(C_SENDMSG);
  return send_one(fd, msg, flags);
}

ZF_EXPORT int zelvosock_sendmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags) {
  enter(C_SENDMMSG);
  if (fail_now(C_SENDMMSG, nullptr, -1)) return -1;
  unsigned i = 0;
  for (; i < n; i++) {
    const ssize_t r = send_one(fd, &v[i].msg_hdr, flags);
    if (r < 0) {
      // As with the kernel's call, an error is returned only if nothing was sent: if the third of
      // four fails, the result is 2.
      if (i == 0) return -1;
      break;
    }
    v[i].msg_len = static_cast<unsigned>(r);
  }
  return static_cast<int>(i);
}

namespace zfault {
namespace {

// One datagram read after its failure rules were tried.
ssize_t recv_one(int fd, struct msghdr *msg, int flags) {
  State &s = state();
  const bool peek = (flags & MSG_PEEK) != 0;
  const bool nb = nonblocking(fd, flags);
  // The bound ends the call with EAGAIN when rules keep swallowing what arrives.
  for (unsigned round = 0; round < (1u << 20); round++) {
    FdState &st = s.fds[fd];
    // A peek promised this datagram to the next receive.
    if (st.head_held && !st.rq.empty()) {
      const ssize_t n = deliver(st.rq.front(), msg, flags);
      if (!peek) {
        if (st.rq.front().was_held) s.counts.released[kSideRecv]++;
        st.rq.pop_front();
        st.head_held = false;
      }
      return n;
    }
    // The peek left this datagram in the kernel's queue after the rules had passed it, so it is
    // read directly and not counted twice.
    if (st.head_pass) {
      const ssize_t r = ::recvmsg(fd, msg, flags);
      if (r >= 0 && !peek) {
        st.head_pass = false;
        release_after(st.rq);
      }
      return r;
    }
    // Held datagrams that are ready come before the kernel's.
    const uint64_t now = now_ms();
    // Called for its effect on expired reordered datagrams; the loop below does the choosing.
    has_ready(fd);
    for (auto it = st.rq.begin(); it != st.rq.end(); ++it) {
      if (!ready(*it, now)) continue;
      if (peek) {
        // Moved to the front because head_held refers to the first entry; it is taken out before
        // erase destroys it.
        Held h = std::move(*it);
        st.rq.erase(it);
        st.rq.push_front(std::move(h));
        st.head_held = true;
        return deliver(st.rq.front(), msg, flags);
      }
      const ssize_t n = deliver(*it, msg, flags);
      if (it->was_held) s.counts.released[kSideRecv]++;
      st.rq.erase(it);
      return n;
    }
    pump_sends(-1);
    // Wait for the kernel's next datagram, or for a held one to be due.
    const int due = next_due_ms();
    int wait = nb ? 0 : -1;
    // A blocking read waits without limit unless this socket holds a datagram, and then just until
    // something is due.
    if (!st.rq.empty() && due >= 0 && (wait < 0 || due < wait)) wait = due;
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, wait);
    if (pr < 0) return -1;
    if (pr == 0) {
      // A blocking read tries again, and so does a non-blocking one if a held datagram came due
      // meanwhile; otherwise nothing is there.
      if (!st.rq.empty() && (!nb || has_ready(fd))) continue;
      errno = EAGAIN;
      return -1;
    }
    // Look at the next datagram without taking it.
    uint8_t head[kPeek];
    uint8_t ctl[512];
    sockaddr_storage from{};
    iovec iov{head, sizeof(head)};
    msghdr pm{};
    pm.msg_name = &from;
    pm.msg_namelen = sizeof(from);
    pm.msg_iov = &iov;
    pm.msg_iovlen = 1;
    pm.msg_control = ctl;
    pm.msg_controllen = sizeof(ctl);
    // MSG_TRUNC makes the result the full length: a 1400-byte datagram gives 1400 with 256 bytes
    // in head. MSG_DONTWAIT covers a datagram that vanished since the poll.
    const ssize_t full = ::recvmsg(fd, &pm, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (full < 0) {
      if (errno == EAGAIN && !nb) continue;
      return -1;
    }
    Dgram d;
    classify(head, std::min(static_cast<size_t>(full), sizeof(head)), static_cast<size_t>(full),
             &d);
    d.has_src = as_in(&from, pm.msg_namelen, &d.src);
    d.has_dst = local_addr(fd, &d.dst);
    // Control messages (RDS completions) are not datagrams to meddle with.
    const int ri = pm.msg_controllen > 0 ? -1 : decide(s.cfg, d, kDirRecv);
    s.counts.seen[kSideRecv]++;
    if (d.retry) s.counts.retried[kSideRecv]++;
    if (ri < 0) {
      if (peek) st.head_pass = true;
      const ssize_t r = ::recvmsg(fd, msg, flags);
      if (r >= 0 && !peek) release_after(st.rq);
      return r;
    }
    const Rule &rule = s.cfg.rules[static_cast<size_t>(ri)];
    log_dgram(act_name(rule.act), kSideRecv, d, ri);
    Held h;
    if (!consume(fd, &h, static_cast<size_t>(full))) return -1;
    switch (rule.act) {
      case Act::Drop:
        s.counts.dropped[kSideRecv]++;
        break;
      case Act::Truncate:
        if (h.data.size() > rule.len) h.data.resize(rule.len);
        s.counts.truncated[kSideRecv]++;
        // Put in front so that it is handed out ahead of datagrams held earlier.
        st.rq.push_front(std::move(h));
        break;
      case Act::Dup:
        for (uint32_t i = 0; i < rule.copies; i++) st.rq.push_front(h);
        // With copies=2 three entries are queued. was_held is left alone, as these were not held
        // back and don't belong in the released count.
        st.rq.push_front(std::move(h));
        s.counts.duplicated[kSideRecv] += rule.copies;
        break;
      case Act::Delay:
      case Act::Reorder:
        h.due_ms = now_ms() + rule.ms;
        // Ready after ms, or for a reorder as soon as a later datagram is read on this socket.
        h.after_next = rule.act == Act::Reorder;
        h.was_held = true;
        if (rule.act == Act::Delay)
          s.counts.delayed[kSideRecv]++;
        else
          s.counts.reordered[kSideRecv]++;
        st.rq.push_back(std::move(h));
        break;
      case Act::Fail:
        break;
    }
  }
  errno = EAGAIN;
  return -1;
}

// A read failure a batch left for this socket's next read.
bool pending_fail(int fd) {
  FdState &st = state().fds[fd];
  if (st.pending_err == 0) return false;
  errno = st.pending_err;
  st.pending_err = 0;
  return true;
}

}  // namespace
}  // namespace zfault

ZF_EXPORT ssize_t zelvosock_recvmsg(int fd, struct msghdr *msg, int flags) {
  enter(C_RECVMSG);
  // A stored failure comes first and keeps the rules from counting this call.
  if (pending_fail(fd) || fail_now(C_RECVMSG, nullptr, -1)) return -1;
  return recv_one(fd, msg, flags);
}

ZF_EXPORT int zelvosock_recvmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags,
                                 struct timespec *) {
  enter(C_RECVMMSG);
  if (pending_fail(fd) || fail_now(C_RECVMMSG, nullptr, -1) || fail_now(C_RECVMSG, nullptr, -1))
    return -1;
  unsigned i = 0;
  for (; i < n; i++) {
    // A failure after the first message can't be returned along with the count already read, so
    // its errno is kept for the next read: failing at the third message returns 2 now and -1 on
    // the next call.
    if (i > 0 && fail_now(C_RECVMSG, nullptr, -1)) {
      state().fds[fd].pending_err = errno;
      break;
    }
    // The first read alone may block; the rest take what is already there.
    const ssize_t r = recv_one(fd, &v[i].msg_hdr, i == 0 ? flags : flags | MSG_DONTWAIT);
    if (r < 0) {
      if (i == 0) return -1;
      break;
    }
    v[i].msg_len = static_cast<unsigned>(r);
  }
  return static_cast<int>(i);
}
