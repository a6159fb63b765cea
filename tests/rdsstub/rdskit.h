// Kit of the RDS stand-in's contract tests: the library opened with dlopen,
// socket helpers over its calls, and a peer process driven through pipes.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "zelvo_test.h"
#include "zelvords.h"

namespace rdskit {

// Drives the RDS library through its exported calls, for tests in one process or two. lib() loads
// the library once and fills a table of function pointers, and the socket helpers go through that
// table, building the addresses, option structs and control messages and folding errno into their
// results. Loading aborts on a missing library or symbol, so the helpers use the pointers
// unchecked. Peer forks a child that runs a test body, and the two sides keep in step by
// exchanging raw values over a pair of pipes.
struct Lib {
  void *h = nullptr;
  int (*socket)(int, int, int) = nullptr;
  int (*close)(int) = nullptr;
  int (*fcntl)(int, int, ...) = nullptr;
  int (*poll)(pollfd *, nfds_t, int) = nullptr;
  int (*ioctl)(int, unsigned long, ...) = nullptr;
  int (*getsockname)(int, sockaddr *, socklen_t *) = nullptr;
  int (*getsockopt)(int, int, int, void *, socklen_t *) = nullptr;
  int (*setsockopt)(int, int, int, const void *, socklen_t) = nullptr;
  int (*bind)(int, const sockaddr *, socklen_t) = nullptr;
  ssize_t (*sendmsg)(int, const msghdr *, int) = nullptr;
  ssize_t (*recvmsg)(int, msghdr *, int) = nullptr;
  zelvords_counters_fn counters = nullptr;
  zelvords_configure_fn configure = nullptr;
  zelvords_error_fn error = nullptr;
  zelvords_hold_fn hold = nullptr;
  zelvords_release_fn release = nullptr;
  zelvords_fail_get_mr_fn fail_get_mr = nullptr;
  zelvords_force_status_fn force_status = nullptr;
};

// Looks up one symbol and aborts if it is absent, so a mismatch shows at load and not as a call
// through null.
template <class F>
inline void sym(void *h, const char *name, F *out) {
  void *p = dlsym(h, name);
  if (p == nullptr) {
    std::fprintf(stderr, "rdskit: missing %s\n", name);
    std::abort();
  }
  // Copying the bytes avoids a cast from an object pointer to a function pointer, which C++
  // supports only conditionally. F must be a pointer of the same size.
  std::memcpy(out, &p, sizeof p);
}

// The library, opened on first use and kept for the program's life.
inline Lib &lib() {
  // The initialiser runs once, on the first call. A child forked after that inherits the loaded
  // library along with its state.
  static Lib l = [] {
    Lib x;
    // RTLD_NOW makes unresolved references fail here, with a message, and not at some later call.
    x.h = dlopen(ZELVO_RDSLIB, RTLD_NOW);
    if (x.h == nullptr) {
      std::fprintf(stderr, "rdskit: %s\n", dlerror());
      std::abort();
    }
    sym(x.h, "zelvosock_socket", &x.socket);
    sym(x.h, "zelvosock_close", &x.close);
    sym(x.h, "zelvosock_fcntl", &x.fcntl);
    sym(x.h, "zelvosock_poll", &x.poll);
    sym(x.h, "zelvosock_ioctl", &x.ioctl);
    sym(x.h, "zelvosock_getsockname", &x.getsockname);
    sym(x.h, "zelvosock_getsockopt", &x.getsockopt);
    sym(x.h, "zelvosock_setsockopt", &x.setsockopt);
    sym(x.h, "zelvosock_bind", &x.bind);
    sym(x.h, "zelvosock_sendmsg", &x.sendmsg);
    sym(x.h, "zelvosock_recvmsg", &x.recvmsg);
    sym(x.h, "zelvords_counters", &x.counters);
    sym(x.h, "zelvords_configure", &x.configure);
    sym(x.h, "zelvords_error", &x.error);
    sym(x.h, "zelvords_hold", &x.hold);
    sym(x.h, "zelvords_release", &x.release);
    sym(x.h, "zelvords_fail_get_mr", &x.fail_get_mr);
    sym(x.h, "zelvords_force_status", &x.force_status);
    return x;
  }();
  return l;
}

// Takes the port in host order. Text that inet_pton rejects leaves the address at 0.0.0.0.
inline sockaddr_in addr(const char *ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline uint32_t ip_of(const char *ip) { return addr(ip, 0).sin_addr.s_addr; }

// For calls that return 0 on success. Pass the call's result directly, since anything run in
// between may change errno.
inline int err_of(int r) { return r == 0 ? 0 : errno; }

// A non-blocking RDS socket, or -1.
inline int rds_socket() { return lib().socket(ZELVORDS_PF, SOCK_SEQPACKET | SOCK_NONBLOCK, 0); }

// 0 or the errno of bind.
inline int bind_to(int fd, const sockaddr_in &a) {
  return err_of(lib().bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a));
}

// An RDS socket bound to ip:port (port 0: the library's choice); -1 when
// that fails. where receives the bound address.
inline int rds_bound(const char *ip, uint16_t port, sockaddr_in *where = nullptr) {
  const int fd = rds_socket();
  if (fd < 0) return -1;
  if (bind_to(fd, addr(ip, port)) != 0) {
    // Closed through the library so that its record of the descriptor goes too. This may overwrite
    // errno, so the cause of a failed bind is not passed on.
    lib().close(fd);
    return -1;
  }
  if (where != nullptr) {
    socklen_t len = sizeof *where;
    // With port 0 this is how a test learns which port was chosen.
    lib().getsockname(fd, reinterpret_cast<sockaddr *>(where), &len);
  }
  return fd;
}

// Bytes sent, or -errno.
inline ssize_t send_to(int fd, const sockaddr_in &to, const void *data, size_t len,
                       const void *ctl = nullptr, size_t ctllen = 0) {
  // The casts are needed because msghdr has no const members, though sending only reads them. A
  // len of 0 still passes one iovec, an empty one.
  iovec iov{const_cast<void *>(data), len};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_in *>(&to);
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = const_cast<void *>(ctl);
  m.msg_controllen = ctllen;
  const ssize_t r = lib().sendmsg(fd, &m, 0);
  return r < 0 ? -errno : r;
}

// One receive as the OS layer makes it: a 128-byte name buffer and a
// control buffer of ctlcap bytes (0: none).
struct Rcv {
  ssize_t n = 0;  // result, or -errno
  // The fields from here on are filled in only when n is not negative; after an error they keep
  // these defaults.
  sockaddr_in from{};
  socklen_t namelen = 0;
  int flags = 0;
  size_t ctllen = 0;
  std::vector<zelvords_rdma_notify> notes;
  std::vector<uint64_t> cong;
};

// ctlcap must not exceed the 4096 bytes of ctl, as it is passed on as the buffer's size. A small
// value lets a test see how control data is cut off.
inline Rcv recv_from(int fd, void *buf, size_t cap, int flags = 0, size_t ctlcap = 1024) {
  Rcv r;
  alignas(8) unsigned char name[128] = {};
  alignas(8) unsigned char ctl[4096] = {};
  iovec iov{buf, cap};
  msghdr m{};
  m.msg_name = name;
  m.msg_namelen = sizeof name;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctlcap > 0 ? ctl : nullptr;
  m.msg_controllen = ctlcap;
  const ssize_t n = lib().recvmsg(fd, &m, flags);
  r.n = n < 0 ? -errno : n;
  if (n < 0) return r;
  r.namelen = m.msg_namelen;
  // name starts zeroed and is copied whatever length came back, so a receive that writes no sender
  // leaves the family at 0.
  std::memcpy(&r.from, name, sizeof r.from);
  r.flags = m.msg_flags;
  r.ctllen = m.msg_controllen;
  // The walk relies on msg_controllen as the library wrote it back, not on ctlcap.
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != ZELVORDS_SOL) continue;
    // A message too short for its payload is skipped, not read past its end. For the 8-byte
    // congestion mask on a 64-bit system that means a cmsg_len of at least 24: 16 of header and 8
    // of data.
    if (c->cmsg_type == ZELVORDS_CMSG_RDMA_STATUS && c->cmsg_len >= CMSG_LEN(sizeof(zelvords_rdma_notify))) {
      zelvords_rdma_notify v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      r.notes.push_back(v);
    } else if (c->cmsg_type == ZELVORDS_CMSG_CONG_UPDATE && c->cmsg_len >= CMSG_LEN(8)) {
      uint64_t v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      r.cong.push_back(v);
    }
  }
  return r;
}

inline bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout, a failed poll, or an error or hang-up without POLLIN all give false.
  return lib().poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

inline int set_int(int fd, int level, int name, int v) {
  return err_of(lib().setsockopt(fd, level, name, &v, sizeof v));
}

// The value, or -errno through err.
inline int get_int(int fd, int level, int name, int *err) {
  // A failed call normally leaves v at 0, so check err before trusting a 0.
  int v = 0;
  socklen_t len = sizeof v;
  *err = err_of(lib().getsockopt(fd, level, name, &v, &len));
  return v;
}

// Registers buf; the key, or 0 with err set.
inline uint64_t get_mr(int fd, const void *buf, size_t len, uint64_t flags, int *err) {
  uint64_t key = 0;
  zelvords_get_mr_args a{};
  a.vec.addr = reinterpret_cast<uintptr_t>(buf);
  a.vec.bytes = len;
  // The key comes back through this address and not through the option buffer, so key must stay in
  // place during the call.
  a.cookie_addr = reinterpret_cast<uintptr_t>(&key);
  a.flags = flags;
  *err = err_of(lib().setsockopt(fd, ZELVORDS_SOL, ZELVORDS_GET_MR, &a, sizeof a));
  return *err == 0 ? key : 0;
}

inline int free_mr(int fd, uint64_t cookie, uint64_t flags = 0) {
  zelvords_free_mr_args a{cookie, flags};
  return err_of(lib().setsockopt(fd, ZELVORDS_SOL, ZELVORDS_FREE_MR, &a, sizeof a));
}

// One RDMA as the OS layer issues it: the arguments in a 72-byte control
// message, with a message of data (none when len is 0). Bytes sent or -errno.
inline ssize_t rdma(int fd, const sockaddr_in &to, uint64_t key, uint64_t off, uint64_t rlen,
                    const std::vector<zelvords_iovec> &local, uint64_t flags, uint64_t token,
                    const void *data = nullptr, size_t len = 0) {
  // CMSG_FIRSTHDR yields a cmsghdr pointer into this array, hence the alignment. CMSG_SPACE adds
  // the header and padding to the size of the arguments.
  alignas(cmsghdr) unsigned char ctl[CMSG_SPACE(sizeof(zelvords_rdma_args))] = {};
  msghdr m{};
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = ZELVORDS_SOL;
  c->cmsg_type = ZELVORDS_CMSG_RDMA_ARGS;
  c->cmsg_len = CMSG_LEN(sizeof(zelvords_rdma_args));
  zelvords_rdma_args a{};
  a.cookie = key;
  a.remote_vec = {off, rlen};
  // Only the address of the local vectors travels in the control message, so local must stay
  // unchanged until sendmsg returns.
  a.local_vec_addr = reinterpret_cast<uintptr_t>(local.data());
  a.nr_local = local.size();
  a.flags = flags;
  a.user_token = token;
  std::memcpy(CMSG_DATA(c), &a, sizeof a);
  iovec iov{const_cast<void *>(data), len};
  m.msg_name = const_cast<sockaddr_in *>(&to);
  m.msg_namelen = sizeof to;
  // Unlike send_to, a len of 0 passes no iovec at all, so the operation goes out without message
  // data.
  m.msg_iov = len > 0 ? &iov : nullptr;
  m.msg_iovlen = len > 0 ? 1 : 0;
  const ssize_t r = lib().sendmsg(fd, &m, 0);
  return r < 0 ? -errno : r;
}

inline zelvords_iovec vec(const void *p, size_t n) { return {reinterpret_cast<uintptr_t>(p), n}; }

// RDS_CANCEL_SENT_TO with the destination in a zeroed buffer of len bytes.
inline int cancel_to(int fd, const sockaddr_in &dst, socklen_t len = 128) {
  // len may be shortened to test the length check but must not exceed these 128 bytes.
  unsigned char buf[128] = {};
  std::memcpy(buf, &dst, sizeof dst);
  return err_of(lib().setsockopt(fd, ZELVORDS_SOL, ZELVORDS_CANCEL_SENT_TO, buf, len));
}

// Receives until something other than EAGAIN comes, waiting at most ms.
inline Rcv recv_wait(int fd, void *buf, size_t cap, int ms = 5000, int flags = 0,
                     size_t ctlcap = 1024) {
  Rcv r;
  // Each try counts as 10 ms even if the poll returns sooner, so ms = 5000 allows 501 tries and ms
  // = 0 one. If all end in EAGAIN, the last result is returned with n = -EAGAIN.
  for (int waited = 0; waited <= ms; waited += 10) {
    r = recv_from(fd, buf, cap, flags, ctlcap);
    if (r.n != -EAGAIN) return r;
    readable(fd, 10);
  }
  return r;
}

inline zelvords_counts counts() {
  zelvords_counts c{};
  lib().counters(&c);
  return c;
}

// ---------------------------------------------------------------------------
// A peer process. Its body gets the pipe ends and returns its exit status;
// failures print the condition and return the line.

struct Chan {
  int rd = -1;
  int wr = -1;

  bool put(const void *p, size_t n) const {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
      // A pipe may take only part of a large write, so the loop continues with the rest. An error
      // ends it, and the bytes already written stay in the pipe.
      const ssize_t k = write(wr, c, n);
      if (k <= 0) return false;
      c += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // ms limits each wait, not the whole read: 8 bytes arriving singly could take up to eight waits.
  bool get(void *p, size_t n, int ms = 10000) const {
    char *c = static_cast<char *>(p);
    while (n > 0) {
      pollfd q{rd, POLLIN, 0};
      if (::poll(&q, 1, ms) != 1) return false;
      const ssize_t k = read(rd, c, n);
      // 0 is end of file. Once the writing ends are closed, poll reports the hang-up at once, so a
      // dead partner does not cost the full timeout.
      if (k <= 0) return false;
      c += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // Sends the bytes of v without any framing, so T must be trivially copyable and the other side
  // must recv the same type in the same order.
  template <class T>
  bool send(const T &v) const {
    return put(&v, sizeof v);
  }
  template <class T>
  bool recv(T *v, int ms = 10000) const {
    return get(v, sizeof *v, ms);
  }
};

#define PEER_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "peer check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return __LINE__ % 200 + 1;                                                           \
    }                                                                                      \
  } while (0)

// Owns the child process and this side's pipe ends. Copying is disabled because two destructors
// would kill and close the same ones.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer() {
    // The guard matters: kill with -1 would signal every process it may. The wait afterwards reaps
    // the child, so a test that ends early leaves no zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {ch_.rd, ch_.wr})
      if (fd >= 0) ::close(fd);
  }

  // Starts body in a child process; false when fork fails.
  bool start(std::function<int(const Chan &)> body) {
    // down carries data from parent to child and up the other way. Each side closes the two ends
    // it does not use, or its own copy of the writing end would hide the partner's exit.
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) return false;
    if (pipe2(up, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      const Chan c{down[0], up[1]};
      const int rc = body(c);
      std::fflush(stderr);
      // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
      // otherwise run or print twice. That is why stderr is flushed by hand.
      _exit(rc);
    }
    ::close(down[0]);
    ::close(up[1]);
    ch_ = Chan{up[0], down[1]};
    return true;
  }

  const Chan &chan() const { return ch_; }

  // Waits at most ms for the child; its exit status, or -1 (killed).
  int finish(int ms = 20000) {
    for (int waited = 0; pid_ > 0 && waited <= ms; waited += 5) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // Cleared once reaped, because the number may be reused and the destructor must not kill a
        // stranger. A further finish then returns -1.
        pid_ = -1;
        // Death by signal is kept apart from exit statuses, which end at 255: SIGSEGV, number 11,
        // gives 1011.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
      }
      timespec ts{0, 5 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    // After a timeout the child is still running and pid_ still set, so the destructor kills it.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  Chan ch_;
};

// Options of every test's namespace: lo up with 127.0.0.0/8.
inline zt_netns_opts netns() {
  zt_netns_opts o;
  // Longer than the default waits above, 10000 ms in Chan and 20000 ms in finish, so a single one
  // of those can run out first and report its failure.
  o.timeout_ms = 60000;
  return o;
}

}  // namespace rdskit
