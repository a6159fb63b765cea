// Sending: checks of sendmsg, the RDMA control message, congestion and the
// sender's queue, delivery onto the destination's queue, held messages and
// their release, cancel and drop.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "rds_state.h"

namespace zrds {
namespace {

// Checked before the control data is copied, so a caller's length cannot cause a huge allocation.
constexpr size_t kMaxControl = 65536;
constexpr int kSendFlags = MSG_DONTWAIT | MSG_ZEROCOPY;  // what the kernel accepts

// Tells whether a new message to this destination would overtake one that still waits.
bool has_pending(const Sock &s, uint32_t ip, uint16_t port) {
  for (const Pending &p : s.held)
    if (p.ip == ip && p.port == port) return true;
  return false;
}

// Sends one datagram of ours (header, payload) to a queue. 0 or an errno.
int put(int bfd, const Wire &w, const iovec *iov, size_t n) {
  std::vector<iovec> v;
  v.reserve(n + 1);
  v.push_back({const_cast<Wire *>(&w), sizeof(w)});
  msghdr m{};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  int mfd = -1;
  if ((w.flags & kInMemfd) == 0) {
    v.insert(v.end(), iov, iov + n);
  } else {
    // Too large for one datagram of ours: the payload goes in a memory file.
    mfd = memfd_create("zelvords-msg", MFD_CLOEXEC);
    if (mfd < 0) return ENOBUFS;
    size_t off = 0;
    for (size_t i = 0; i < n; i++) {
      const char *p = static_cast<const char *>(iov[i].iov_base);
      size_t left = iov[i].iov_len;
      while (left > 0) {
        const ssize_t k = pwrite(mfd, p, left, static_cast<off_t>(off));
        // A write of nothing is treated as EIO so that the loop ends. EIO and ENOSPC become
        // ENOBUFS, which deliver handles as congestion; another error, such as EFAULT for a bad
        // payload pointer, is passed on.
        if (k <= 0) {
          const int e = k < 0 ? errno : EIO;
          close(mfd);
          return e == ENOSPC || e == EIO ? ENOBUFS : e;
        }
        p += k;
        left -= static_cast<size_t>(k);
        off += static_cast<size_t>(k);
      }
    }
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &mfd, sizeof(int));
  }
  m.msg_iov = v.data();
  m.msg_iovlen = v.size();
  const ssize_t r = sendmsg(bfd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  // Taken before close can change it. Our descriptor can go at once: a queued datagram holds its
  // own reference to the file.
  const int e = errno;
  if (mfd >= 0) close(mfd);
  return r < 0 ? e : 0;
}

// A monitoring sender that met congestion asks the destination to tell it
// when its queue drained.
void add_waiter(Sock &s, const Dest &d) {
  if (!s.congmon && !state().cfg.congmon) return;
  // Remembers which bit to accept: rds_recvmsg masks incoming updates with cong_mask.
  s.cong_mask |= 1ull << (ntohs(d.rs->port) % 64);
  const uint64_t me = waiter_word(s.ip, s.port);
  // Looks for an existing entry first, so that repeated attempts do not fill the table with one
  // sender. If no slot is free below, the sender is simply not entered.
  for (uint64_t &w : d.rs->waiters)
    if (at(w).load() == me) return;
  for (uint64_t &w : d.rs->waiters) {
    uint64_t expect = 0;
    if (at(w).compare_exchange_strong(expect, me)) return;
  }
}

// A queue exactly at its limit still takes a message. With a limit of 1000 and 1000 queued, 500
// more bytes go in and make 1500; after that senders are refused until the reader is back at 1000
// or less.
bool over_limit(const Dest &d) {
  return at(d.rs->queued).load(std::memory_order_acquire) >
         static_cast<int64_t>(at(d.rs->limit).load(std::memory_order_acquire));
}

// One attempt of a pending message: 0 gone (delivered, or dropped with its
// failed RDMA), or ENOBUFS when it has to wait.
int send_pending(Sock &s, Pending &p) {
  // rdma_done keeps the RDMA from running twice when the message itself has to wait and is tried
  // again later.
  if (p.rdma && !p.rdma_done) {
    // Asked before the RDMA, so that a message that must wait anyway leaves the peer's memory
    // untouched.
    if (dest_congested(s, p.ip, p.port)) return ENOBUFS;
    uint64_t total = 0;
    for (const zelvords_iovec &v : p.local) total += v.bytes;
    const int32_t st = rdma_exec(p.ip, p.port, p.args, p.local, total);
    p.rdma_done = true;
    rdma_note(s, p.args, st);
    if (st != ZELVORDS_RDMA_SUCCESS) return 0;
  }
  iovec iov{p.data.data(), p.data.size()};
  const int e = deliver(s, p.ip, p.port, &iov, 1, p.data.size());
  // The send has long returned, so there is no caller to give another error to: the message counts
  // as gone.
  return e == ENOBUFS ? ENOBUFS : 0;
}

void queue_pending(Sock &s, Pending &&p) {
  // A message to a held destination cannot move yet, so it does not ask for a pump.
  if (!is_held(p.ip, p.port)) state().pump_due = true;
  // The size has to be read before the move below empties p.
  s.held_bytes += p.data.size();
  s.held.push_back(std::move(p));
}

// len must be the sum of the buffer lengths, as rds_sendmsg computes it; the copies then fill out
// exactly. False if some buffer cannot be read.
bool gather(const msghdr *msg, size_t len, std::vector<uint8_t> *out) {
  out->resize(len);
  size_t off = 0;
  for (size_t i = 0; i < msg->msg_iovlen; i++) {
    const iovec &v = msg->msg_iov[i];
    if (!copy_in(out->data() + off, reinterpret_cast<uintptr_t>(v.iov_base), v.iov_len)) return false;
    off += v.iov_len;
  }
  return true;
}

// The RDMA control message of a send, if any: 0, or an errno.
int parse_control(const msghdr *msg, bool *rdma, zelvords_rdma_args *args) {
  *rdma = false;
  if (msg->msg_control == nullptr || msg->msg_controllen == 0) return 0;
  if (msg->msg_controllen > kMaxControl) return ENOBUFS;
  // Parsed from a private copy: a bad pointer gives EFAULT, and the caller's memory cannot change
  // between the checks and their use.
  std::vector<uint8_t> ctl(msg->msg_controllen);
  if (!copy_in(ctl.data(), reinterpret_cast<uintptr_t>(msg->msg_control), ctl.size())) return EFAULT;
  msghdr m{};
  m.msg_control = ctl.data();
  m.msg_controllen = ctl.size();
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    // The length must cover the header and end within the copy; this is settled before the data is
    // read or CMSG_NXTHDR steps on by that length.
    if (c->cmsg_len < sizeof(cmsghdr) ||
        c->cmsg_len > ctl.size() - static_cast<size_t>(reinterpret_cast<uint8_t *>(c) - ctl.data()))
      return EINVAL;
    // Records of other levels are skipped, while at our level an unknown type, a short record or a
    // second RDMA fails the send.
    if (c->cmsg_level != state().cfg.level) continue;
    if (c->cmsg_type != ZELVORDS_CMSG_RDMA_ARGS) return EINVAL;  // none other is served
    if (c->cmsg_len < CMSG_LEN(sizeof(*args)) || *rdma) return EINVAL;
    std::memcpy(args, CMSG_DATA(c), sizeof(*args));
    *rdma = true;
  }
  return 0;
}

// The local buffers of an RDMA, checked as the kernel pins them.
int take_local(const zelvords_rdma_args &a, std::vector<zelvords_iovec> *local, uint64_t *total) {
  if (a.nr_local == 0) return EINVAL;
  if (a.nr_local > ZELVORDS_MAX_LOCAL) return EMSGSIZE;
  local->resize(a.nr_local);
  if (!copy_in(local->data(), a.local_vec_addr, local->size() * sizeof(zelvords_iovec))) return EFAULT;
  *total = 0;
  for (const zelvords_iovec &v : *local) {
    // The sum is not above the address when it wraps round, so this refuses ranges that run off
    // the end of the address space as well as empty ones.
    if (v.bytes == 0 || v.addr + v.bytes <= v.addr || v.bytes > UINT32_MAX) return EINVAL;
    if (*total + v.bytes < *total) return EINVAL;
    *total += v.bytes;
  }
  // The local buffers may ask for less than the remote range but not more: two of 4096 bytes
  // against a remote 4096 give EINVAL.
  if (*total > a.remote_vec.bytes) return EINVAL;
  // An RDMA read lands in the local buffers: they must take writes.
  const bool read = (a.flags & ZELVORDS_RDMA_READWRITE) == 0;
  // Probed before anything is transferred, so that a bad buffer fails the send with EFAULT instead
  // of showing up later as a failed completion.
  for (const zelvords_iovec &v : *local)
    if (!probe_range(v.addr, v.bytes, read)) return EFAULT;
  return 0;
}

}  // namespace

// Queues a wake-up on the socket's own queue, so that poll reports it readable while completions
// wait. bells grows only if the datagram went in; when the queue is full it stays as it was, and
// rdma_note and settle ring again if it is 0.
void ring(Sock &s) {
  if (!s.bound) return;
  Wire w{kWireMagic, kBell, 0, s.port, s.ip, 0, 0};
  if (put(s.bfd, w, nullptr, 0) == 0) s.bells++;
}

int dest_congested(Sock &s, uint32_t ip, uint16_t port) {
  Dest d;
  // A destination that cannot be found is not congested; what becomes of the message is left to
  // the delivery.
  if (find_dest(ip, port, &d) != 1 || !over_limit(d)) return 0;
  // The second look closes a gap: the reader may have drained the queue and gone through its
  // waiters just before we were entered, and then no update would come for us.
  add_waiter(s, d);
  // As the kernel: the waiter is entered, then the state looked at again.
  return over_limit(d) ? 1 : 0;
}

// 0 means that the message is dealt with, not that it arrived: one with no socket at its
// destination is counted and dropped. ENOBUFS means congestion, which callers may retry.
int deliver(Sock &s, uint32_t ip, uint16_t port, const iovec *iov, size_t n, size_t len) {
  State &st = state();
  for (int attempt = 0; attempt < 3; attempt++) {
    Dest d;
    const int r = find_dest(ip, port, &d);
    if (r == 0) {
      st.counts.no_socket++;
      return 0;
    }
    if (r < 0) {
      if (errno != EAGAIN) return errno;
      // The owner's listener is swamped: try later.
      st.counts.congested++;
      return ENOBUFS;
    }
    if (over_limit(d)) {
      add_waiter(s, d);
      if (over_limit(d)) {
        st.counts.congested++;
        return ENOBUFS;
      }
    }
    // Counted before the datagram is sent, because a fast reader subtracts the length as soon as
    // it takes the message; a failed put takes it back below.
    at(d.rs->queued).fetch_add(static_cast<int64_t>(len));
    Wire w{kWireMagic, kData, static_cast<uint8_t>(len > kInlineMax ? kInMemfd : 0), s.port, s.ip,
           static_cast<uint32_t>(len), 0};
    const int e = put(d.bfd, w, iov, n);
    if (e == 0) {
      st.counts.delivered++;
      return 0;
    }
    at(d.rs->queued).fetch_sub(static_cast<int64_t>(len));
    // The real socket queue can fill before the byte limit is reached, for example with many small
    // messages; senders see that as congestion too.
    if (e == EAGAIN || e == ENOBUFS) {
      add_waiter(s, d);
      st.counts.congested++;
      return ENOBUFS;
    }
    if (e != ECONNREFUSED && e != ENOTCONN && e != EPIPE) return e;
    forget_dest(ip, port);  // the owner closed it: look again
  }
  // The owner was gone on three attempts in a row, which is treated like an address with no
  // socket.
  st.counts.no_socket++;
  return 0;
}

// Takes matching messages off the sender's queue and returns how many. With only_unheld, those
// whose destination is held stay.
uint32_t remove_pending(Sock &s, uint32_t ip, uint16_t port, bool any_port, int32_t st,
                        bool only_unheld) {
  uint32_t n = 0;
  for (auto it = s.held.begin(); it != s.held.end();) {
    const bool match = it->ip == ip && (any_port || it->port == port) &&
                       !(only_unheld && is_held(it->ip, it->port));
    if (!match) {
      ++it;
      continue;
    }
    // An RDMA that has not run gets st as its completion, unless st is kNoNote; one already done
    // had its completion when it ran.
    if (it->rdma && !it->rdma_done && st != kNoNote) rdma_note(s, it->args, st);
    s.held_bytes -= it->data.size();
    it = s.held.erase(it);
    n++;
  }
  return n;
}

void pump_all() {
  State &st = state();
  // Cleared first, then set again below for a destination that is still congested, so that a later
  // pump comes back to it.
  st.pump_due = false;
  for (auto &[fd, sock] : st.socks) {
    Sock &s = *sock;
    std::vector<uint64_t> blocked;  // destinations that keep their order
    for (auto it = s.held.begin(); it != s.held.end();) {
      // Once a destination refuses, its later messages are passed over in this run to keep their
      // order. With A1, B1, A2 queued and A congested, B1 still goes out but A2 is not tried.
      const uint64_t key = addr_key(it->ip, it->port);
      if (is_held(it->ip, it->port) || std::find(blocked.begin(), blocked.end(), key) != blocked.end()) {
        ++it;
        continue;
      }
      if (send_pending(s, *it) == ENOBUFS) {
        blocked.push_back(key);
        st.pump_due = true;
        ++it;
        continue;
      }
      // Reached for dropped messages as well as delivered ones, so released counts both.
      s.held_bytes -= it->data.size();
      it = s.held.erase(it);
      st.counts.released++;
    }
  }
}

ssize_t rds_sendmsg(Sock &s, const msghdr *msg, int flags) {
  State &st = state();
  auto fail = [](int e) -> ssize_t {
    errno = e;
    return -1;
  };
  if ((flags & ~kSendFlags) != 0) return fail(EOPNOTSUPP);
  if (msg == nullptr) return fail(EFAULT);
  if (msg->msg_iovlen > 1023) return fail(EMSGSIZE);
  size_t len = 0;
  for (size_t i = 0; i < msg->msg_iovlen; i++) {
    // An unsigned sum that wraps comes out smaller than before; without this a huge length could
    // pass the size check below.
    if (len + msg->msg_iov[i].iov_len < len) return fail(EINVAL);
    len += msg->msg_iov[i].iov_len;
  }
  if (msg->msg_name == nullptr || msg->msg_namelen == 0) return fail(ENOTCONN);
  if (msg->msg_namelen < sizeof(sockaddr_in)) return fail(EINVAL);
  sockaddr_in to{};
  if (!copy_in(&to, reinterpret_cast<uintptr_t>(msg->msg_name), sizeof(to))) return fail(EFAULT);
  if (to.sin_family == AF_INET6) return fail(EAFNOSUPPORT);
  const uint32_t ip = to.sin_addr.s_addr;
  if (to.sin_family != AF_INET || ip == htonl(INADDR_ANY) || ip == htonl(INADDR_BROADCAST) ||
      IN_MULTICAST(ntohl(ip)))
    return fail(EINVAL);
  if (!s.bound) return fail(ENOTCONN);
  bool rdma = false;
  Pending p;
  if (const int e = parse_control(msg, &rdma, &p.args); e != 0) return fail(e);
  // One message may take at most half the send buffer: with sndbuf 200000 that is 100000 bytes.
  if (len > ZELVORDS_MAX_MSG || len > static_cast<size_t>(s.sndbuf / 2)) return fail(EMSGSIZE);
  uint64_t total = 0;
  if (rdma) {
    if (s.trans != ZELVORDS_TRANS_IB) return fail(EOPNOTSUPP);
    if (const int e = take_local(p.args, &p.local, &total); e != 0) return fail(e);
  }
  // Tests what is queued already, without the new message, so the last one let in may take the
  // queue past the mark. With sndbuf 200000, 99999 bytes held still admit another message and
  // 100000 do not.
  if (s.held_bytes >= static_cast<uint64_t>(s.sndbuf / 2)) {
    st.counts.queue_full++;
    return fail(EAGAIN);
  }
  const uint16_t port = to.sin_port;
  s.sent = true;
  p.ip = ip;
  p.port = port;
  p.rdma = rdma;
  // A message behind held ones, or held itself, waits on the sender's queue;
  // the kernel copies its data now.
  if (is_held(ip, port) || has_pending(s, ip, port)) {
    if (!gather(msg, len, &p.data)) return fail(EFAULT);
    if (is_held(ip, port)) st.counts.held++;
    queue_pending(s, std::move(p));
    // For the caller the send has succeeded; pump_all tries the delivery later.
    st.counts.sent++;
    return static_cast<ssize_t>(len);
  }
  if (!rdma) {
    // Nothing is queued here: on congestion the caller gets ENOBUFS and has to send again itself.
    const int e = deliver(s, ip, port, msg->msg_iov, msg->msg_iovlen, len);
    if (e != 0) return fail(e);
    st.counts.sent++;
    return static_cast<ssize_t>(len);
  }
  // The payload is copied and congestion checked before the RDMA runs, so that a send that fails
  // for either reason has not touched the peer's memory.
  if (!gather(msg, len, &p.data)) return fail(EFAULT);
  if (dest_congested(s, ip, port)) {
    st.counts.congested++;
    return fail(ENOBUFS);
  }
  const int32_t status = rdma_exec(ip, port, p.args, p.local, total);
  // If the message is queued below, send_pending sees this and delivers the data alone.
  p.rdma_done = true;
  rdma_note(s, p.args, status);
  st.counts.sent++;
  // A failed RDMA takes its message with it, as a connection reset does.
  if (status == ZELVORDS_RDMA_SUCCESS) {
    iovec iov{p.data.data(), p.data.size()};
    // Any result but ENOBUFS ends the message here, and the call still returns its length because
    // the RDMA has been carried out.
    if (deliver(s, ip, port, &iov, 1, len) == ENOBUFS)
      queue_pending(s, std::move(p));  // the RDMA is done: the message must follow
  }
  return static_cast<ssize_t>(len);
}

}  // namespace zrds

using namespace zrds;

// A descriptor that is not one of our sockets goes to the system's sendmsg with its arguments
// unchanged.
ZR_EXPORT ssize_t zelvosock_sendmsg(int fd, const struct msghdr *msg, int flags) {
  enter();
  Sock *s = find_sock(fd);
  if (s == nullptr) return sendmsg(fd, msg, flags);
  return rds_sendmsg(*s, msg, flags);
}
