// Messaging performance tool: ping-pong latency and one-way streaming, over
// the library and over raw UDP sockets, between a server role (-s) and a
// client role (-c HOST) that agree on each case over a small TCP control
// connection. --local runs both roles in a private network namespace of
// its own and prints library/raw ratios; --json prints the same for
// machines.
//
// The library is used only through its public header.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "perf_mcpy.h"
#include "zelvo.h"
#include "zelvo_wire.h"
#include "../tests/common/payload.h"
#include "perf_ack.h"

namespace {

constexpr uint32_t kMaxMsg = ZELVO_ATTR_DGRAM_MTU_MAX;  // the largest message
constexpr uint32_t kMaxReason = 400;  // bytes of a failure reason over the control connection


constexpr uint16_t kDefaultCtlPort = 19871;
constexpr int kDefaultConnectSecs = 5;
// The helpers the tool lends its cases (perf_mcpy.h).
using namespace perfio;

}  // namespace

// The helpers the memory-copy cases share (perf_mcpy.h).
namespace perfio {

double now_ns() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::exit(2);
}

uint32_t g_proto = ZELVO_PROTO_UDP;
uint32_t g_credits = 0;

int get_param(void *, const char *name, void *, uint32_t *value, void *, int, int) {
  if (name == nullptr) return 0;
  if (std::strcmp(name, "_zelvo_dynamic_protocol") == 0) {
    *value = g_proto;
    return 1;
  }
  if (g_credits != 0 && std::strcmp(name, "_zelvo_udp_enable_dynamic_credit_mgmt") == 0) {
    *value = g_credits;
    return 1;
  }
  return 0;
}
void no_trace(void *, const char *, ...) {}

void *client_mem(uint32_t kind, zelvoctx *ctx, size_t *sizep) {
  zelvoextsz ext{};
  ext.kind_zelvoextsz = ZELVO_EXT_SIZE;
  ext.ctxp_zelvoextsz = ZELVO_EXT_CTXNAMED;
  ext.ctx_zelvoextsz = ctx;
  const size_t size = zelvosz(kind, ctx != nullptr ? &ext : nullptr, nullptr);
  if (size == 0) die("zelvosz(%u) gave 0", kind);
  if (sizep != nullptr) *sizep = size;
  const size_t rounded = (size + 63) / 64 * 64;
  void *p = std::aligned_alloc(64, rounded);
  if (p == nullptr) die("out of memory");
  std::memset(p, 0, rounded);
  return p;
}

void start_connect(zelvoctx *ctx, zelvocnh *cnh, size_t cnhsize, const zelvoid &peer, zelvorqh *rq,
                   uint64_t maxmsg, uint32_t flags) {
  zelvoextcon cext{};
  cext.version_zelvoextcon = 4;
  cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(cnh) + cnhsize;
  zelvoext ext{};
  ext.kind_zelvoext = ZELVO_EXT_CON;
  ext.ptr_zelvoext = &cext;
  if (zelvocon(ctx, cnh, &peer, nullptr, kStepMs, rq, 0, maxmsg, &ext, flags) != ZELVO_SUCC)
    die("zelvocon refused");
}

double pct(std::vector<double> &v, double q) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

}  // namespace perfio

namespace {

// ---------------------------------------------------------------------------
// Cases.

// Mcpy, McpyRds: RPC memory copies over UDP or the RDS stand-in (perf_mcpy.cpp).
enum class Mode : uint32_t { PingPong = 1, Stream = 2, Mcpy = 3, McpyRds = 4 };
// Proto: raw UDP sockets making the library's system calls for one
// message (see RawProto): the floor that the library's own work sits on.
enum class Via : uint32_t { Lib = 1, Raw = 2, Proto = 3 };

// What the client tells the server about one case (both sides' byte order
// is the same where this tool runs: it is not a wire format).
struct CaseHdr {
  uint32_t mode;
  uint32_t via;
  uint32_t size;
  uint32_t iters;
  uint32_t warmup;
  uint32_t busy;
  uint32_t idle;      // extra idle open connections (client to server)
  uint32_t loss_ppm;  // seeded loss through the fault library, parts per million
  uint32_t seed;
  uint32_t depth;     // streaming: sends kept in flight
  uint32_t credits;   // window credits asked of the library (0: its default)
  uint32_t ackfree;   // sends from a pool, no acknowledgement waited for (perf_ack.h)
};

struct StreamReport {
  uint64_t msgs = 0;
  uint64_t bytes = 0;
  double first_ns = 0, last_ns = 0;
  uint32_t bad = 0;  // messages whose length was wrong
  int64_t libmem = 0;  // library bytes the server held at the end beyond those at its start
};

struct Opts {
  bool server = false, local = false, json = false;
  std::string host;
  uint16_t ctlport = kDefaultCtlPort;
  uint32_t iters = 10000, warmup = 1000, stream_msgs = 20000;
  int busy = -1;  // -1: both
  std::string faultlib;
  bool lib = true, raw = true;
  uint32_t seed = 1;
  uint32_t credits = 0;  // 0: the library's default window
  int connect_secs = kDefaultConnectSecs;  // bound of each control connect
};

// ---------------------------------------------------------------------------
// TCP control connection.

}  // namespace

void perfio::put_all(int fd, const void *p, size_t n) {
  auto *b = static_cast<const uint8_t *>(p);
  while (n > 0) {
    const ssize_t k = ::write(fd, b, n);  // a socket or a pipe
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) die("control connection: send failed: %s", std::strerror(errno));
    b += k;
    n -= static_cast<size_t>(k);
  }
}

bool perfio::get_all(int fd, void *p, size_t n, int timeout_ms) {
  auto *b = static_cast<uint8_t *>(p);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    const int r = ::poll(&pf, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t k = ::read(fd, b, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

namespace {

int tcp_listen(const char *ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
    die("control port %u: %s", port, std::strerror(errno));
  return fd;
}

// Connects to the server's control port within secs seconds. A refused
// connect is tried again every 50 ms (the server may still be starting);
// one that gets no answer waits for the rest of the time. Past the bound
// the run ends with what went wrong.
int tcp_connect(const char *host, uint16_t port, int secs) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) die("%s: not an IPv4 address", host);
  const double end = now_ns() + secs * 1e9;
  int last = 0;  // errno of the last try; 0: no answer
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) die("control connection: socket: %s", std::strerror(errno));
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    last = rc == 0 ? 0 : errno;
    if (rc != 0 && last == EINPROGRESS) {
      const int left_ms = std::max(1, static_cast<int>((end - now_ns()) / 1e6));
      pollfd pf{fd, POLLOUT, 0};
      const int r = ::poll(&pf, 1, left_ms);
      last = 0;
      if (r > 0) {
        socklen_t l = sizeof last;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &last, &l);
        rc = last == 0 ? 0 : -1;
      } else if (r < 0 && errno != EINTR) {
        last = errno;
      }
    }
    if (rc == 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    if (last != 0 && now_ns() < end) ::usleep(50000);
  } while (now_ns() < end);
  die("cannot reach the server at %s:%u within %d s (--connect-timeout): %s; is \"zelvo_perf -s\" "
      "running there?",
      host, port, secs, last == 0 ? "no answer" : std::strerror(last));
}

// ---------------------------------------------------------------------------
// The library through its public header.

std::string errtext(const zelvooserr &e) {
  char b[400];
  std::snprintf(b, sizeof b, "code %u loc [%s] info [%s] errno %u", e.code_zelvooserr,
                e.loc_zelvooserr, e.oi_zelvooserr, e.oserrno_zelvooserr);
  return b;
}

struct Lib {
  std::string failure;  // why the context or the port could not be made (report mode)
  zelvoctx *ctx = nullptr;
  zelvot *port = nullptr;
  zelvoid pid{};
  zelvoclientcb cb{};
  std::vector<void *> owned;
  std::deque<zelvorqh *> pending;  // handed out while waiting for something else
  perf_ack::MemExt mem;            // the library's allocations, counted

  // role 0 client, 1 server: each draws its losses from a sequence of its
  // own, so that one process's loss does not repeat in the other's. With
  // report, a context or port that cannot be made leaves its reason in
  // failure instead of ending the process.
  Lib(const CaseHdr &c, const std::string &faultlib, uint32_t role, bool report = false) {
    // The fault library is installed when the context loads its protocol,
    // with no rules: creation's own datagrams go through; the loss starts
    // once the port is made.
    if (c.loss_ppm != 0) {
      if (faultlib.empty()) die("a loss case needs the fault library (--faultlib PATH)");
      ::setenv("ZELVO_SOCKLIB", faultlib.c_str(), 1);
      ::setenv("ZELVO_FAULTS", ("seed=" + std::to_string(c.seed)).c_str(), 1);
    }
    g_proto = ZELVO_PROTO_UDP;
    g_credits = c.credits;
    cb.trace_zelvoclientcb = no_trace;
    cb.getparam_zelvoclientcb = get_param;
    ctx = static_cast<zelvoctx *>(client_mem(ZELVO_OBJ_CTX, nullptr));
    zelvooserr err{};
    zelvocid cid{};
    if (zelvocini(&err, ctx, &cid, nullptr, &cb, nullptr, &mem.ext, 0) != ZELVO_SUCC) {
      failure = "zelvocini: " + errtext(err);
      ::unsetenv("ZELVO_SOCKLIB");
      ::unsetenv("ZELVO_FAULTS");
      if (!report) die("%s", failure.c_str());
      return;
    }
    ::unsetenv("ZELVO_SOCKLIB");
    ::unsetenv("ZELVO_FAULTS");
    port = static_cast<zelvot *>(client_mem(ZELVO_OBJ_PORT, ctx));
    if (zelvopini(&err, ctx, port, &pid, nullptr, nullptr, 0) != ZELVO_SUCC) {
      failure = "zelvopini: " + errtext(err);
      if (!report) die("%s", failure.c_str());
      return;
    }
    if (c.loss_ppm != 0) {
      char spec[128];
      // Each datagram is lost once, on its way out: the given rate is the
      // loss rate of the wire.
      std::snprintf(spec, sizeof spec, "seed=%u;drop:dir=send,rate=%.6f", c.seed * 2 + role,
                    static_cast<double>(c.loss_ppm) / 1e6);
      void *h = ::dlopen(faultlib.c_str(), RTLD_NOW | RTLD_NOLOAD);
      using configure_fn = int (*)(const char *);
      auto fn = h != nullptr ? reinterpret_cast<configure_fn>(::dlsym(h, "zelvofault_configure"))
                             : nullptr;
      if (fn == nullptr || fn(spec) != 0) die("the fault library did not take \"%s\"", spec);
      ::dlclose(h);  // the context still holds it
    }
  }
  ~Lib() {
    zelvooserr err{};
    zelvocdel(&err, ctx, nullptr, nullptr);
    for (void *p : owned) std::free(p);
    std::free(port);
    std::free(ctx);
  }
  zelvorqh *newrq() {
    auto *r = static_cast<zelvorqh *>(client_mem(ZELVO_OBJ_RQH, ctx));
    owned.push_back(r);
    return r;
  }
  static uint32_t status(zelvorqh *r, uint64_t *len = nullptr) {
    zelvorqs s{};
    if (zelvorqhi(r, &s, nullptr, 0) != ZELVO_SUCC) return 0;
    if (len != nullptr) *len = s.len_zelvorqs;
    return s.zelvorqsstatus;
  }
  void post(zelvorqh *r, void *buf) {
    zelvosegv v{buf, kMaxMsg};
    if (zelvovrcv(ctx, port, 1, &v, 0, r, nullptr, 0) != ZELVO_SUCC)
      die("zelvovrcv refused");
  }
  void send(zelvocnh *cnh, zelvorqh *r, void *buf, uint32_t len) {
    zelvosegv v{buf, len};
    if (zelvovsnd(ctx, cnh, 1, &v, nullptr, r, nullptr, 0) != ZELVO_SUCC)
      die("zelvovsnd refused (status %u)", status(r));
  }
  // One wait: busy (timeout 0) or blocking; the request handed out or null.
  zelvorqh *next(bool busy) {
    if (!pending.empty()) {
      zelvorqh *r = pending.front();
      pending.pop_front();
      return r;
    }
    zelvooserr err{};
    zelvorqh *r = nullptr;
    const int rc = zelvowait(&err, ctx, nullptr, &r, busy ? 0 : 100, nullptr, 0);
    if (rc == ZELVO_FAIL) die("zelvowait: %s", errtext(err).c_str());
    return (rc == ZELVO_SUCC || rc == ZELVO_MOREDATA) ? r : nullptr;
  }
  // Waits (bounded) for one given request; others are kept for later.
  void wait_for(zelvorqh *want, const char *what) {
    const double end = now_ns() + kStepMs * 1e6;
    while (now_ns() < end) {
      zelvorqh *r = next(false);
      if (r == want) {
        if (status(r) != ZELVO_SUCC) die("%s completed with status %u", what, status(r));
        return;
      }
      if (r != nullptr) pending.push_back(r);
    }
    die("%s did not complete within %d ms", what, kStepMs);
  }
  zelvocnh *connect(const zelvoid &peer) {
    size_t size = 0;
    auto *cnh = static_cast<zelvocnh *>(client_mem(ZELVO_OBJ_CNH, ctx, &size));
    owned.push_back(cnh);
    zelvorqh *r = newrq();
    start_connect(ctx, cnh, size, peer, r, kMaxMsg, 0);
    wait_for(r, "connect");
    return cnh;
  }
};

// ---------------------------------------------------------------------------
// Raw UDP.

struct Raw {
  int fd = -1;
  sockaddr_in peer{};
  explicit Raw(const char *ip) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      die("raw socket: %s", std::strerror(errno));
  }
  ~Raw() { ::close(fd); }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return a.sin_port;
  }
  void send(const void *b, size_t n) {
    for (int tries = 0; tries < 1000000; tries++) {
      if (::sendto(fd, b, n, 0, reinterpret_cast<sockaddr *>(&peer), sizeof peer) >= 0) return;
      if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
        die("raw send: %s", std::strerror(errno));
    }
  }
  // One datagram: busy (MSG_DONTWAIT in a loop) or blocking (poll, recv);
  // -1 when none came within the bound.
  ssize_t recv(void *b, size_t n, bool busy, int bound_ms = kStepMs) {
    const double end = now_ns() + bound_ms * 1e6;
    for (;;) {
      if (busy) {
        const ssize_t k = ::recv(fd, b, n, MSG_DONTWAIT);
        if (k >= 0) return k;
        if (errno != EAGAIN && errno != EINTR) die("raw recv: %s", std::strerror(errno));
        if ((++spins & 0xfff) == 0 && now_ns() > end) return -1;
      } else {
        pollfd pf{fd, POLLIN, 0};
        const int r = ::poll(&pf, 1, 100);
        if (r > 0) {
          const ssize_t k = ::recv(fd, b, n, 0);
          if (k >= 0) return k;
        }
        if (now_ns() > end) return -1;
      }
    }
  }
  uint64_t spins = 0;
};

// ---------------------------------------------------------------------------
// Raw UDP with the library's pattern of system calls for one message: a
// data socket and an admin socket per side, data datagrams carrying the
// 104 header bytes of a fragment, a wait round that polls both sockets and
// drains each readable one with reads that take up to two datagrams, so
// that the read which finds the socket empty is the last that got one (as
// the library's batched reads do), and an acknowledgement
// datagram (192 bytes) sent to the peer's admin socket in the round that
// received data, before the message is handed on. A send counts as
// complete when its acknowledgement came back, as a library send does.
// Ping-pong over it measures what the protocol's datagrams cost on this
// machine without any of the library's own work.

constexpr size_t kFragHdr = 104;  // message and fragment header of a data datagram
constexpr size_t kAckLen = 192;   // an acknowledgement admin datagram

struct RawProto {
  Raw data, admin;
  sockaddr_in peer_admin{};
  std::vector<uint8_t> rbuf = std::vector<uint8_t>(kMaxMsg + kFragHdr + 1);
  std::vector<uint8_t> rbuf2 = std::vector<uint8_t>(kMaxMsg + kFragHdr + 1);
  uint8_t ack[kAckLen] = {};
  uint64_t acks = 0;                // acknowledgements received
  std::deque<ssize_t> msgs;         // data received and acknowledged, not yet taken
  explicit RawProto(const char *ip) : data(ip), admin(ip) {}
  void send(const void *b, size_t n) { data.send(b, n); }
  void drain(Raw &r, bool is_data) {
    for (;;) {
      iovec iov[2] = {{rbuf.data(), rbuf.size()}, {rbuf2.data(), rbuf2.size()}};
      mmsghdr v[2] = {};
      for (int i = 0; i < 2; i++) {
        v[i].msg_hdr.msg_iov = &iov[i];
        v[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(r.fd, v, 2, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        die("raw recv: %s", std::strerror(errno));
      }
      for (int i = 0; i < got; i++) {
        if (is_data) {
          msgs.push_back(static_cast<ssize_t>(v[i].msg_len));
        } else {
          acks++;
        }
      }
      if (got < 2) return;
    }
  }
  // One round: poll both sockets (timeout 0 when busy), drain the readable
  // ones, then acknowledge what arrived.
  void round(bool busy) {
    pollfd pf[2] = {{admin.fd, POLLIN, 0}, {data.fd, POLLIN, 0}};
    const int r = ::poll(pf, 2, busy ? 0 : 100);
    if (r <= 0) return;
    const size_t before = msgs.size();
    if (pf[0].revents & POLLIN) drain(admin, false);
    if (pf[1].revents & POLLIN) drain(data, true);
    if (msgs.size() != before) {
      for (int tries = 0; tries < 1000000; tries++) {
        if (::sendto(admin.fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr *>(&peer_admin),
                     sizeof peer_admin) >= 0)
          break;
        if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
          die("raw send: %s", std::strerror(errno));
      }
    }
  }
};

// Both sides' two ports go over the control connection; the peer's
// address is the control connection's.
void proto_exchange(int ctl, RawProto &p, bool server) {
  uint16_t mine[2] = {p.data.port(), p.admin.port()}, theirs[2] = {};
  if (server) {
    put_all(ctl, mine, sizeof mine);
    if (!get_all(ctl, theirs, sizeof theirs)) die("server: no UDP ports from the client");
  } else {
    if (!get_all(ctl, theirs, sizeof theirs)) die("client: no UDP ports from the server");
    put_all(ctl, mine, sizeof mine);
  }
  sockaddr_in ctla{};
  socklen_t l = sizeof ctla;
  ::getpeername(ctl, reinterpret_cast<sockaddr *>(&ctla), &l);
  p.data.peer.sin_family = AF_INET;
  p.data.peer.sin_port = theirs[0];
  p.data.peer.sin_addr = ctla.sin_addr;
  p.peer_admin = p.data.peer;
  p.peer_admin.sin_port = theirs[1];
}

void serve_proto(int ctl, const CaseHdr &c, const char *ip) {
  RawProto p(ip);
  proto_exchange(ctl, p, true);
  std::vector<uint8_t> out(c.size + kFragHdr);
  StreamReport rep;
  const uint64_t want = static_cast<uint64_t>(c.iters) + c.warmup;
  uint64_t sent = 0;
  double idle_end = now_ns() + kStepMs * 1e6;
  while (rep.msgs < want && now_ns() < idle_end) {
    p.round(c.busy != 0);
    while (!p.msgs.empty()) {
      const ssize_t k = p.msgs.front();
      p.msgs.pop_front();
      const double t = now_ns();
      if (rep.msgs == c.warmup) rep.first_ns = t;
      rep.last_ns = t;
      rep.msgs++;
      rep.bytes += static_cast<uint64_t>(k) - kFragHdr;
      if (static_cast<uint32_t>(k) != c.size + kFragHdr) rep.bad++;
      idle_end = t + kStepMs * 1e6;
      // One echo in flight: the previous one must have been acknowledged.
      while (p.acks < sent && now_ns() < idle_end) p.round(c.busy != 0);
      p.send(out.data(), out.size());
      sent++;
    }
  }
  const double drain_end = now_ns() + 200e6;
  while (now_ns() < drain_end && p.acks < sent) p.round(false);
  put_all(ctl, &rep, sizeof rep);
  uint8_t done = 0;
  get_all(ctl, &done, 1);
}

void client_proto(int ctl, const CaseHdr &c, const char *ip, std::vector<double> &lat,
                  std::string &why, uint64_t &got, uint64_t &bad) {
  RawProto p(ip);
  proto_exchange(ctl, p, false);
  std::vector<uint8_t> out(c.size + kFragHdr);
  const uint32_t total = c.iters + c.warmup;
  const bool busy = c.busy != 0;
  for (uint32_t n = 0; n < total; n++) {
    const double t0 = now_ns();
    p.send(out.data(), out.size());
    const uint64_t want_acks = n + 1;
    bool echoed = false;
    const double end = t0 + kStepMs * 1e6;
    while ((p.acks < want_acks || !echoed) && now_ns() < end) {
      p.round(busy);
      if (!echoed && !p.msgs.empty()) {
        if (static_cast<uint32_t>(p.msgs.front()) != c.size + kFragHdr) bad++;
        p.msgs.pop_front();
        if (n >= c.warmup) lat.push_back((now_ns() - t0) / 1e3);
        echoed = true;
      }
    }
    if (p.acks < want_acks || !echoed) {
      why = "no echo within the bound";
      return;
    }
    got++;
  }
}

// ---------------------------------------------------------------------------
// Server role: one case per control connection.

// Before its port id the server sends the length of a failure reason: 0,
// then the port id; or the reason's bytes, and the case ends there.
void put_failure(int ctl, const std::string &why) {
  const std::string text = why.substr(0, kMaxReason);
  const auto n = static_cast<uint32_t>(text.size());
  put_all(ctl, &n, sizeof n);
  put_all(ctl, text.data(), n);
}

void serve_lib(int ctl, const CaseHdr &c, const Opts &o) {
  Lib lib(c, o.faultlib, 1, true);
  if (!lib.failure.empty()) {
    std::fprintf(stderr, "server: the library run failed: %s\n", lib.failure.c_str());
    put_failure(ctl, lib.failure);
    uint8_t done = 0;
    get_all(ctl, &done, 1);
    return;
  }
  const uint32_t no_failure = 0;
  put_all(ctl, &no_failure, sizeof no_failure);
  constexpr int kRcvs = 64;
  std::vector<std::vector<uint8_t>> bufs(kRcvs, std::vector<uint8_t>(kMaxMsg));
  std::vector<zelvorqh *> rq(kRcvs);
  for (int i = 0; i < kRcvs; i++) {
    rq[i] = lib.newrq();
    lib.post(rq[i], bufs[i].data());
  }
  put_all(ctl, &lib.pid, sizeof lib.pid);
  const int64_t mem0 = static_cast<int64_t>(perf_ack::g_out);
  zelvoid peer{};
  if (!get_all(ctl, &peer, sizeof peer)) die("server: no port id from the client");
  zelvocnh *back = c.mode == static_cast<uint32_t>(Mode::PingPong) ? lib.connect(peer) : nullptr;
  zelvorqh *sndrq = lib.newrq();
  perf_ack::Pool<Lib> pool(lib, c.ackfree != 0 ? perf_ack::kCredits : 0);
  bool send_busy = false;
  StreamReport rep;
  const uint64_t want = static_cast<uint64_t>(c.iters) + c.warmup;
  double idle_end = now_ns() + kStepMs * 1e6;
  while (rep.msgs < want && now_ns() < idle_end) {
    zelvorqh *r = lib.next(c.busy != 0);
    if (r == nullptr) continue;
    if (r == sndrq) {
      send_busy = false;
      continue;
    }
    if (pool.take_back(r)) continue;
    const auto it = std::find(rq.begin(), rq.end(), r);
    if (it == rq.end()) continue;  // an idle connection's completion, say
    uint64_t len = 0;
    const uint32_t st = Lib::status(r, &len);
    const double t = now_ns();
    if (rep.msgs == c.warmup) rep.first_ns = t;
    rep.last_ns = t;
    rep.msgs++;
    rep.bytes += len;
    const size_t k = static_cast<size_t>(it - rq.begin());
    if (st != ZELVO_SUCC || len != c.size) rep.bad++;
    else if (rep.msgs <= c.warmup && !ztpayload::check(c.seed, 0, bufs[k].data(), len)) rep.bad++;
    idle_end = t + kStepMs * 1e6;
    if (back != nullptr && c.ackfree != 0) {
      if (!pool.send(back, bufs[k].data(), static_cast<uint32_t>(len), c.busy != 0, idle_end))
        rep.bad++;
    } else if (back != nullptr) {
      // One echo in flight at a time: the client does not send the next
      // message before it has the echo.
      while (send_busy && now_ns() < idle_end) {
        zelvorqh *s = lib.next(c.busy != 0);
        if (s == sndrq) send_busy = false;
        else if (s != nullptr) lib.pending.push_back(s);
      }
      lib.send(back, sndrq, bufs[k].data(), static_cast<uint32_t>(len));
      send_busy = true;
    }
    lib.post(r, bufs[k].data());
  }
  // Let the last echo and the acknowledgements go out.
  const double drain_end = now_ns() + 200e6;
  while (now_ns() < drain_end) pool.take_back(lib.next(false));
  rep.bad += static_cast<uint32_t>(pool.failed);
  rep.libmem = static_cast<int64_t>(perf_ack::g_out) - mem0;
  put_all(ctl, &rep, sizeof rep);
  uint8_t done = 0;
  get_all(ctl, &done, 1);
}

void serve_raw(int ctl, const CaseHdr &c, const char *ip) {
  Raw raw(ip);
  const uint16_t p = raw.port();
  put_all(ctl, &p, sizeof p);
  uint16_t peerport = 0;
  if (!get_all(ctl, &peerport, sizeof peerport)) die("server: no UDP port from the client");
  raw.peer.sin_family = AF_INET;
  raw.peer.sin_port = peerport;
  sockaddr_in ctla{};
  socklen_t l = sizeof ctla;
  ::getpeername(ctl, reinterpret_cast<sockaddr *>(&ctla), &l);
  raw.peer.sin_addr = ctla.sin_addr;
  std::vector<uint8_t> buf(kMaxMsg + 1);
  StreamReport rep;
  const uint64_t want = static_cast<uint64_t>(c.iters) + c.warmup;
  const bool stream = c.mode == static_cast<uint32_t>(Mode::Stream);
  while (rep.msgs < want) {
    // Streaming ends when the sender has stopped for a second: datagrams
    // the kernel dropped are not waited for.
    const ssize_t k = raw.recv(buf.data(), buf.size(), c.busy != 0, stream && rep.msgs ? 1000 : kStepMs);
    if (k < 0) break;
    const double t = now_ns();
    if (rep.msgs == c.warmup) rep.first_ns = t;
    rep.last_ns = t;
    rep.msgs++;
    rep.bytes += static_cast<uint64_t>(k);
    if (static_cast<uint32_t>(k) != c.size) rep.bad++;
    if (!stream) raw.send(buf.data(), static_cast<size_t>(k));
  }
  put_all(ctl, &rep, sizeof rep);
  uint8_t done = 0;
  get_all(ctl, &done, 1);
}

bool is_mcpy(uint32_t mode) {
  return mode == static_cast<uint32_t>(Mode::Mcpy) || mode == static_cast<uint32_t>(Mode::McpyRds);
}

perfmcpy::Case mcpy_case(const CaseHdr &c) {
  return {c.mode == static_cast<uint32_t>(Mode::McpyRds) ? perfmcpy::Net::Rds : perfmcpy::Net::Udp,
          c.via == static_cast<uint32_t>(Via::Lib) ? perfmcpy::Kind::Lib : perfmcpy::Kind::Raw,
          c.size, c.iters, c.warmup, perfmcpy::kDepth, c.busy != 0, c.credits};
}

[[noreturn]] void run_server(const Opts &o, const char *ip) {
  const int lfd = tcp_listen(ip, o.ctlport);
  std::fprintf(stderr, "server: control port %s:%u\n", ip, o.ctlport);
  for (;;) {
    const int ctl = ::accept(lfd, nullptr, nullptr);
    if (ctl < 0) continue;
    const int one = 1;
    ::setsockopt(ctl, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    CaseHdr c{};
    if (get_all(ctl, &c, sizeof c)) {
      if (is_mcpy(c.mode)) perfmcpy::serve(ctl, mcpy_case(c), ip);
      else if (c.via == static_cast<uint32_t>(Via::Lib)) serve_lib(ctl, c, o);
      else if (c.via == static_cast<uint32_t>(Via::Proto)) serve_proto(ctl, c, ip);
      else serve_raw(ctl, c, ip);
    }
    ::close(ctl);
  }
}

// ---------------------------------------------------------------------------
// Client role.

struct Result {
  std::string name;
  std::string via;
  uint32_t size = 0;
  bool busy = false;
  Mode mode = Mode::PingPong;
  uint32_t idle = 0;
  double loss = 0;
  bool ok = false;
  std::string why;
  double p50 = 0, p99 = 0, p999 = 0, mean = 0;  // us
  double mbps = 0, msgps = 0;
  uint64_t got = 0, sent = 0, bad = 0;
  double memconn = -1, memrcv = -1;  // library bytes per open connection and per posted receive
};

void fill_stream(Result &res, const StreamReport &rep, uint32_t iters) {
  res.got = rep.msgs;
  res.bad = rep.bad;
  const double secs = (rep.last_ns - rep.first_ns) / 1e9;
  if (rep.msgs > 1 && secs > 0) {
    const uint64_t counted = rep.msgs - (rep.msgs > iters ? rep.msgs - iters : 0) - 1;
    res.msgps = static_cast<double>(counted) / secs;
    res.mbps = res.msgps * res.size / 1e6;
  }
}

void client_lib(int ctl, const CaseHdr &c, const Opts &o, Result &res) {
  uint32_t why_len = 0;
  if (!get_all(ctl, &why_len, sizeof why_len)) die("client: no port id from the server");
  if (why_len != 0) {
    std::string why(std::min<uint32_t>(why_len, kMaxReason), '\0');
    if (!get_all(ctl, why.data(), why.size())) die("client: the server's failure reason was cut");
    std::fprintf(stderr, "client: the server's library run failed: %s\n", why.c_str());
    res.why = "server: " + why;
    return;
  }
  zelvoid spid{};
  if (!get_all(ctl, &spid, sizeof spid)) die("client: no port id from the server");
  Lib lib(c, o.faultlib, 0);
  constexpr int kRcvs = 8;
  std::vector<std::vector<uint8_t>> rbufs(kRcvs, std::vector<uint8_t>(kMaxMsg));
  std::vector<zelvorqh *> rq(kRcvs);
  for (int i = 0; i < kRcvs; i++) rq[i] = lib.newrq();
  const uint64_t mem_posts = perf_ack::g_out;
  for (int i = 0; i < kRcvs; i++) lib.post(rq[i], rbufs[i].data());
  res.memrcv = static_cast<double>(perf_ack::g_out - mem_posts) / kRcvs;
  put_all(ctl, &lib.pid, sizeof lib.pid);
  zelvocnh *cnh = lib.connect(spid);
  const uint64_t mem_idle = perf_ack::g_out;
  for (uint32_t i = 0; i < c.idle; i++) lib.connect(spid);
  const int64_t client_conn = static_cast<int64_t>(perf_ack::g_out - mem_idle);
  std::vector<uint8_t> sbuf(c.size);
  // The soak's seeded contents; the warm-up messages are checked on
  // arrival, so the measured ones pay for no check.
  ztpayload::fill(c.seed, 0, sbuf.data(), c.size);
  const uint32_t total = c.iters + c.warmup;
  const bool busy = c.busy != 0;
  if (c.mode == static_cast<uint32_t>(Mode::PingPong)) {
    zelvorqh *sndrq = lib.newrq();
    perf_ack::Pool<Lib> pool(lib, c.ackfree != 0 ? perf_ack::kCredits : 0);
    std::vector<double> lat;
    lat.reserve(c.iters);
    for (uint32_t n = 0; n < total; n++) {
      const double t0 = now_ns();
      // With a pool the send's completion is not waited for.
      bool sent = c.ackfree != 0;
      if (!sent) lib.send(cnh, sndrq, sbuf.data(), c.size);
      else if (!pool.send(cnh, sbuf.data(), c.size, busy, t0 + kStepMs * 1e6)) sent = false;
      bool echoed = false;
      const double end = t0 + kStepMs * 1e6;
      while ((!sent || !echoed) && now_ns() < end) {
        zelvorqh *r = lib.next(busy);
        if (r == nullptr) continue;
        if (r == sndrq) {
          sent = true;
          continue;
        }
        if (pool.take_back(r)) continue;
        const auto it = std::find(rq.begin(), rq.end(), r);
        if (it == rq.end()) continue;
        uint64_t len = 0;
        if (Lib::status(r, &len) != ZELVO_SUCC || len != c.size) res.bad++;
        if (n >= c.warmup) lat.push_back((now_ns() - t0) / 1e3);
        const size_t k = static_cast<size_t>(it - rq.begin());
        if (n < c.warmup && !ztpayload::check(c.seed, 0, rbufs[k].data(), len)) res.bad++;
        echoed = true;
        lib.post(r, rbufs[k].data());
      }
      if (!sent || !echoed) {
        res.why = "no echo within the bound";
        break;
      }
      res.got++;
    }
    res.sent = total;
    res.bad += pool.failed;
    fill_latency(res, lat);
  } else {
    // Streaming: at most depth sends in flight, each with its own request.
    std::vector<zelvorqh *> free_rq;
    for (uint32_t i = 0; i < c.depth; i++) free_rq.push_back(lib.newrq());
    uint32_t sent = 0, done = 0;
    const double end = now_ns() + 120e9;
    while (done < total && now_ns() < end) {
      while (sent < total && !free_rq.empty()) {
        zelvorqh *r = free_rq.back();
        free_rq.pop_back();
        lib.send(cnh, r, sbuf.data(), c.size);
        sent++;
      }
      zelvorqh *r = lib.next(busy);
      if (r == nullptr) continue;
      if (std::find(rq.begin(), rq.end(), r) != rq.end()) continue;
      if (Lib::status(r) != ZELVO_SUCC) res.bad++;
      free_rq.push_back(r);
      done++;
    }
    res.sent = sent;
  }
  StreamReport rep;
  if (!get_all(ctl, &rep, sizeof rep, 2 * kStepMs)) die("client: no report from the server");
  if (c.mode == static_cast<uint32_t>(Mode::Stream)) fill_stream(res, rep, c.iters);
  // Both sides' library memory per further open connection: the client's
  // connection state and the server's accept state (over the idle ones
  // and the measured one; its connection back is the same in every case).
  if (c.idle != 0)
    res.memconn = static_cast<double>(client_conn) / c.idle +
                  static_cast<double>(rep.libmem) / (c.idle + 1);
  res.bad += rep.bad;
  res.ok = res.why.empty() && res.bad == 0 && rep.msgs == total;
  if (!res.ok && res.why.empty()) res.why = "messages lost or wrong";
}

void client_raw(int ctl, const CaseHdr &c, Result &res) {
  sockaddr_in ctla{};
  socklen_t l = sizeof ctla;
  ::getsockname(ctl, reinterpret_cast<sockaddr *>(&ctla), &l);
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &ctla.sin_addr, ip, sizeof ip);
  if (c.via == static_cast<uint32_t>(Via::Proto)) {
    std::vector<double> lat;
    lat.reserve(c.iters);
    client_proto(ctl, c, ip, lat, res.why, res.got, res.bad);
    res.sent = c.iters + c.warmup;
    fill_latency(res, lat);
    StreamReport rep;
    if (!get_all(ctl, &rep, sizeof rep, 2 * kStepMs)) die("client: no report from the server");
    res.bad += rep.bad;
    res.ok = res.why.empty() && res.bad == 0 && rep.msgs == res.sent;
    if (!res.ok && res.why.empty()) res.why = "messages lost or wrong";
    return;
  }
  uint16_t sport = 0;
  if (!get_all(ctl, &sport, sizeof sport)) die("client: no UDP port from the server");
  Raw raw(ip);
  ::getpeername(ctl, reinterpret_cast<sockaddr *>(&ctla), &l);
  raw.peer.sin_family = AF_INET;
  raw.peer.sin_port = sport;
  raw.peer.sin_addr = ctla.sin_addr;
  const uint16_t p = raw.port();
  put_all(ctl, &p, sizeof p);
  std::vector<uint8_t> sbuf(c.size), rbuf(kMaxMsg + 1);
  const uint32_t total = c.iters + c.warmup;
  const bool busy = c.busy != 0;
  if (c.mode == static_cast<uint32_t>(Mode::PingPong)) {
    std::vector<double> lat;
    lat.reserve(c.iters);
    for (uint32_t n = 0; n < total; n++) {
      const double t0 = now_ns();
      raw.send(sbuf.data(), c.size);
      const ssize_t k = raw.recv(rbuf.data(), rbuf.size(), busy);
      if (k < 0) {
        res.why = "no echo within the bound";
        break;
      }
      if (static_cast<uint32_t>(k) != c.size) res.bad++;
      if (n >= c.warmup) lat.push_back((now_ns() - t0) / 1e3);
      res.got++;
    }
    res.sent = total;
    fill_latency(res, lat);
  } else {
    for (uint32_t n = 0; n < total; n++) raw.send(sbuf.data(), c.size);
    res.sent = total;
  }
  StreamReport rep;
  if (!get_all(ctl, &rep, sizeof rep, 2 * kStepMs)) die("client: no report from the server");
  if (c.mode == static_cast<uint32_t>(Mode::Stream)) {
    fill_stream(res, rep, c.iters);
    // Raw UDP has no repair: datagrams the kernel dropped are only counted.
    res.ok = res.why.empty() && rep.bad == 0 && rep.msgs > 1;
  } else {
    res.ok = res.why.empty() && res.bad == 0;
  }
  res.bad += rep.bad;
  if (!res.ok && res.why.empty()) res.why = "messages lost or wrong";
}

Result run_case(const Opts &o, const char *host, const std::string &name, Via via, Mode mode,
                uint32_t size, bool busy, uint32_t idle, double loss) {
  Result res;
  res.name = name;
  res.via = via == Via::Lib ? "zelvo" : via == Via::Proto ? "udp+a" : "udp";
  res.size = size;
  res.busy = busy;
  res.mode = mode;
  res.idle = idle;
  res.loss = loss;
  CaseHdr c{};
  c.mode = static_cast<uint32_t>(mode);
  c.via = static_cast<uint32_t>(via);
  c.size = size;
  c.iters = mode == Mode::Stream ? o.stream_msgs : o.iters;
  if (is_mcpy(c.mode)) c.iters = perfmcpy::copies_for(size, o.iters);
  c.warmup = o.warmup;
  c.busy = busy ? 1 : 0;
  c.idle = idle;
  c.loss_ppm = static_cast<uint32_t>(loss * 1e6 + 0.5);
  c.seed = o.seed;
  c.credits = o.credits;
  c.depth = o.credits != 0 ? o.credits : 8;  // the library's default window is 8
  c.ackfree = perf_ack::is_case(name.c_str()) ? 1 : 0;
  if (c.ackfree != 0 && c.credits == 0) c.credits = perf_ack::kCredits;
  const int ctl = tcp_connect(host, o.ctlport, o.connect_secs);
  put_all(ctl, &c, sizeof c);
  if (is_mcpy(c.mode)) {
    const perfmcpy::Case m = mcpy_case(c);
    const perfmcpy::Figures f = perfmcpy::run(ctl, m);
    res.via = perfmcpy::via_name(m);
    res.ok = f.ok, res.why = f.why, res.p50 = f.p50, res.p99 = f.p99, res.p999 = f.p999;
    res.mean = f.mean, res.mbps = f.mbps, res.msgps = f.msgps;
    res.sent = f.sent, res.got = f.got, res.bad = f.bad;
    if (m.kind == perfmcpy::Kind::Lib)
      std::fprintf(stderr, "%s: the server sent %llu copy fragments, %llu of them again\n",
                   name.c_str(), static_cast<unsigned long long>(f.frags),
                   static_cast<unsigned long long>(f.retrans));
  } else if (via == Via::Lib) client_lib(ctl, c, o, res);
  else client_raw(ctl, c, res);
  const uint8_t done = 1;
  put_all(ctl, &done, 1);
  ::close(ctl);
  return res;
}

// ---------------------------------------------------------------------------
// Reporting.

struct Ratio {
  std::string what;
  double value = 0;
  double goal = 0;
  bool upper = true;  // the goal is an upper bound (else a lower bound)
  bool have = false;
  bool info = false;  // a figure without a goal
};

void print_header(FILE *f) {
  std::fprintf(f, "%-26s %-5s %6s %-5s %5s %5s %9s %9s %9s %10s %10s %s\n", "case", "via", "size",
               "wait", "idle", "loss", "p50 us", "p99 us", "p99.9 us", "MB/s", "msg/s", "result");
}

void print_row(FILE *f, const Result &r) {
  const std::string result = r.ok ? "ok" : "FAILED: " + r.why;
  if (is_mcpy(static_cast<uint32_t>(r.mode)) && r.p50 > 0)
    std::fprintf(f, "%-26s %-5s %6u %-5s %5u %4.0f%% %9.1f %9.1f %9.1f %10.1f %10.0f %s\n",
                 r.name.c_str(), r.via.c_str(), r.size, r.busy ? "busy" : "block", r.idle,
                 r.loss * 100, r.p50, r.p99, r.p999, r.mbps, r.msgps, result.c_str());
  else if (r.mode == Mode::PingPong)
    std::fprintf(f, "%-26s %-5s %6u %-5s %5u %4.0f%% %9.1f %9.1f %9.1f %10s %10s %s\n",
                 r.name.c_str(), r.via.c_str(), r.size, r.busy ? "busy" : "block", r.idle,
                 r.loss * 100, r.p50, r.p99, r.p999, "-", "-", result.c_str());
  else
    std::fprintf(f, "%-26s %-5s %6u %-5s %5u %4.0f%% %9s %9s %9s %10.1f %10.0f %s\n",
                 r.name.c_str(), r.via.c_str(), r.size, r.busy ? "busy" : "block", r.idle,
                 r.loss * 100, "-", "-", "-", r.mbps, r.msgps, result.c_str());
  std::fflush(f);
}

void print_table(const std::vector<Result> &rs, const std::vector<Ratio> &ratios) {
  print_header(stdout);
  for (const Result &r : rs) print_row(stdout, r);
  for (const Result &r : rs) {
    if (r.via != "zelvo" || !r.ok || r.memconn < 0) continue;
    std::printf("\n%s: library memory %.0f B per open connection (both sides), %.0f B per "
                "posted receive; client memory %zu B per connection handle, %zu B per request\n",
                r.name.c_str(), r.memconn, r.memrcv, zelvosz(ZELVO_OBJ_CNH, nullptr, nullptr),
                zelvosz(ZELVO_OBJ_RQH, nullptr, nullptr));
  }
  // The label column is as wide as the longest label, so that every value
  // stays in its column.
  int w = 52;
  for (const Ratio &q : ratios) w = std::max(w, static_cast<int>(q.what.size()));
  if (!ratios.empty()) std::printf("\n%-*s %8s %9s %s\n", w, "ratio", "value", "goal", "");
  for (const Ratio &q : ratios) {
    if (!q.have) {
      std::printf("%-*s %8s %s%7.2f %s\n", w, q.what.c_str(), "n/a", q.upper ? "<=" : ">=",
                  q.goal, "(a case it needs did not run or failed)");
      continue;
    }
    if (q.info) {
      std::printf("%-*s %8.2f %9s\n", w, q.what.c_str(), q.value, "-");
      continue;
    }
    const bool met = q.upper ? q.value <= q.goal : q.value >= q.goal;
    std::printf("%-*s %8.2f %s%7.2f %s\n", w, q.what.c_str(), q.value, q.upper ? "<=" : ">=",
                q.goal, met ? "met" : "MISSED");
  }
}

void print_json(const std::vector<Result> &rs, const std::vector<Ratio> &ratios) {
  std::printf("{\n  \"cases\": [\n");
  for (size_t i = 0; i < rs.size(); i++) {
    const Result &r = rs[i];
    std::printf(
        "    {\"case\": \"%s\", \"via\": \"%s\", \"mode\": \"%s\", \"size\": %u, \"wait\": "
        "\"%s\", \"idle\": %u, \"loss\": %.4f, \"ok\": %s, \"why\": \"%s\", \"sent\": %llu, "
        "\"got\": %llu, \"bad\": %llu, \"p50_us\": %.3f, \"p99_us\": %.3f, \"p999_us\": %.3f, "
        "\"mean_us\": %.3f, \"mb_per_s\": %.3f, \"msg_per_s\": %.1f}%s\n",
        r.name.c_str(), r.via.c_str(),
        r.mode == Mode::PingPong                    ? "pingpong"
        : is_mcpy(static_cast<uint32_t>(r.mode)) ? "mcpy"
                                                    : "stream",
        r.size,
        r.busy ? "busy" : "block", r.idle, r.loss, r.ok ? "true" : "false", r.why.c_str(),
        static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.got),
        static_cast<unsigned long long>(r.bad), r.p50, r.p99, r.p999, r.mean, r.mbps, r.msgps,
        i + 1 < rs.size() ? "," : "");
  }
  std::printf("  ],\n  \"ratios\": [\n");
  for (size_t i = 0; i < ratios.size(); i++) {
    const Ratio &q = ratios[i];
    char value[32] = "null";  // a case it needs failed
    if (q.have) std::snprintf(value, sizeof value, "%.4f", q.value);
    std::printf("    {\"ratio\": \"%s\", \"value\": %s, \"goal\": %.3f, \"bound\": \"%s\"}%s\n",
                q.what.c_str(), value, q.goal, q.info ? "none" : q.upper ? "max" : "min",
                i + 1 < ratios.size() ? "," : "");
  }
  std::printf("  ]\n}\n");
}

const Result *find(const std::vector<Result> &rs, const std::string &name, const char *via) {
  for (const Result &r : rs)
    if (r.name == name && r.via == via && r.ok) return &r;
  return nullptr;
}

std::vector<Ratio> ratios_of(const std::vector<Result> &rs) {
  std::vector<Ratio> out;
  auto lat = [&](const char *what, const char *name, double goal) {
    Ratio q{what, 0, goal, true, false};
    const Result *a = find(rs, name, "zelvo"), *b = find(rs, name, "udp");
    if (a != nullptr && b != nullptr && b->p50 > 0) q = {what, a->p50 / b->p50, goal, true, true};
    out.push_back(q);
  };
  auto thr = [&](const char *what, const char *name, double goal) {
    Ratio q{what, 0, goal, false, false};
    const Result *a = find(rs, name, "zelvo"), *b = find(rs, name, "udp");
    if (a != nullptr && b != nullptr && b->mbps > 0) q = {what, a->mbps / b->mbps, goal, false, true};
    out.push_back(q);
  };
  lat("ping-pong 64 B busy p50, zelvo/udp", "pingpong-64-busy", 1.6);
  lat("ping-pong 8 KB busy p50, zelvo/udp", "pingpong-8k-busy", 1.6);
  lat("ping-pong 64 B blocking p50, zelvo/udp", "pingpong-64-block", 1.3);
  lat("ping-pong 8 KB blocking p50, zelvo/udp", "pingpong-8k-block", 1.3);
  // The acknowledgement cases against raw UDP's ping-pong of the same wait.
  for (const char *w : {"busy", "block"}) {
    const std::string lib = std::string("pingpong-64-") + w + "-ackfree";
    const std::string raw = std::string("pingpong-64-") + w;
    Ratio q{"ping-pong 64 B " + std::string(w) + " p50, no ack waited for, zelvo/udp", 0, 1.3, true,
            false};
    const Result *a = find(rs, lib, "zelvo"), *b = find(rs, raw, "udp");
    if (a != nullptr && b != nullptr && b->p50 > 0) q.value = a->p50 / b->p50, q.have = true;
    if (a != nullptr) out.push_back(q);
  }
  // The library against raw UDP making the same system calls: its own share.
  auto own = [&](const char *what, const char *name) {
    Ratio q{what, 0, 0, true, false, true};
    const Result *a = find(rs, name, "zelvo"), *b = find(rs, name, "udp+a");
    if (a != nullptr && b != nullptr && b->p50 > 0) q.value = a->p50 / b->p50, q.have = true;
    if (q.have) out.push_back(q);
  };
  own("ping-pong 64 B busy p50, zelvo/udp+a", "pingpong-64-busy");
  own("ping-pong 8 KB busy p50, zelvo/udp+a", "pingpong-8k-busy");
  own("ping-pong 64 B blocking p50, zelvo/udp+a", "pingpong-64-block");
  own("ping-pong 8 KB blocking p50, zelvo/udp+a", "pingpong-8k-block");
  thr("streaming 8 KB, zelvo/udp", "stream-8k", 0.9);
  thr("streaming 63384 B, zelvo/udp", "stream-63384", 0.9);
  {
    Ratio q{"ping-pong 64 B p50, 500 idle / 1 idle connection", 0, 1.1, true, false};
    const Result *a = find(rs, "pingpong-64-idle500", "zelvo"), *b = find(rs, "pingpong-64-idle1", "zelvo");
    if (a != nullptr && b != nullptr && b->p50 > 0) q.value = a->p50 / b->p50, q.have = true;
    out.push_back(q);
  }
  for (const char *l : {"1", "10"}) {
    const std::string pp = std::string("pingpong-64-loss") + l, st = std::string("stream-8k-loss") + l;
    const Result *base = find(rs, "pingpong-64-busy", "zelvo"), *lp = find(rs, pp, "zelvo");
    Ratio q{"ping-pong 64 B p99 at " + std::string(l) + " % loss, ms (<= 16 + 2 rtt)", 0, 0, true,
            false};
    if (base != nullptr) q.goal = 16.0 + 2 * base->p50 / 1e3;
    if (base != nullptr && lp != nullptr) q.value = lp->p99 / 1e3, q.have = true;
    if (std::string(l) == "1") out.push_back(q);
    const Result *sb = find(rs, "stream-8k", "zelvo"), *sl = find(rs, st, "zelvo");
    Ratio s{"streaming 8 KB at " + std::string(l) + " % loss / loss-free", 0, 0.5, false, false};
    if (sb != nullptr && sl != nullptr && sb->mbps > 0) s.value = sl->mbps / sb->mbps, s.have = true;
    if (std::string(l) == "1") out.push_back(s);
  }
  // Memory copies against the raw moves of their bytes; only 1 MB over UDP has a goal.
  auto copy = [&](const char *what, const char *name, const char *raw, double goal) {
    Ratio q{what, 0, goal, false, false, goal == 0};
    const Result *a = find(rs, name, "zelvo"), *b = find(rs, name, raw);
    if (a != nullptr && b != nullptr && b->mbps > 0) q.value = a->mbps / b->mbps, q.have = true;
    if (q.have || !q.info) out.push_back(q);
  };
  copy("memory copy 64 KB, zelvo/udp stream", "mcpy-64k", "udp", 0);
  copy("memory copy 1 MB, zelvo/udp stream", "mcpy-1m", "udp", 0.5);
  copy("memory copy 64 KB over RDS, zelvo/vm_writev", "mcpy-64k-rds", "vmw", 0);
  copy("memory copy 1 MB over RDS, zelvo/vm_writev", "mcpy-1m-rds", "vmw", 0);
  return out;
}

// ---------------------------------------------------------------------------
// Local mode: a private network namespace with lo up at MTU 65535.

bool write_file(const char *path, const char *text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  ::close(fd);
  return ok;
}

void enter_private_net() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without the rights, a user namespace gives them.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      die("cannot make a private network namespace: %s", std::strerror(errno));
    char map[64];
    write_file("/proc/self/setgroups", "deny");
    std::snprintf(map, sizeof map, "0 %u 1", uid);
    write_file("/proc/self/uid_map", map);
    std::snprintf(map, sizeof map, "0 %u 1", gid);
    write_file("/proc/self/gid_map", map);
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  ifr.ifr_mtu = 65535;
  if (::ioctl(s, SIOCSIFMTU, &ifr) != 0) die("lo mtu: %s", std::strerror(errno));
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("lo flags: %s", std::strerror(errno));
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("lo up: %s", std::strerror(errno));
  ::close(s);
}

std::string default_faultlib(const char *argv0) {
  // Built beside the tests in the same build tree.
  std::string self = argv0;
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) self.assign(buf, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  const std::string cand = dir + "/../tests/libzelvofault.so";
  return ::access(cand.c_str(), R_OK) == 0 ? cand : std::string();
}

struct Spec {
  const char *name;
  Mode mode;
  uint32_t size;
  int busy;  // 1 busy, 0 blocking
  uint32_t idle;
  double loss;
  bool raw;  // also over raw UDP
};
constexpr Spec kSpecs[] = {
    {"pingpong-64-busy", Mode::PingPong, 64, 1, 0, 0, true},
    {"pingpong-8k-busy", Mode::PingPong, 8192, 1, 0, 0, true},
    {"pingpong-64-block", Mode::PingPong, 64, 0, 0, 0, true},
    {"pingpong-8k-block", Mode::PingPong, 8192, 0, 0, 0, true},
    {"stream-8k", Mode::Stream, 8192, 1, 0, 0, true},
    {"stream-63384", Mode::Stream, kMaxMsg, 1, 0, 0, true},
    {"pingpong-64-idle1", Mode::PingPong, 64, 1, 1, 0, false},
    {"pingpong-64-idle500", Mode::PingPong, 64, 1, 500, 0, false},
    {"pingpong-64-loss1", Mode::PingPong, 64, 1, 0, 0.01, false},
    {"stream-8k-loss1", Mode::Stream, 8192, 1, 0, 0.01, false},
    {"pingpong-64-loss10", Mode::PingPong, 64, 1, 0, 0.10, false},
    {"stream-8k-loss10", Mode::Stream, 8192, 1, 0, 0.10, false},
    {"pingpong-64-busy-ackfree", Mode::PingPong, 64, 1, 0, 0, false},
    {"pingpong-64-block-ackfree", Mode::PingPong, 64, 0, 0, 0, false},
    {"mcpy-64k", Mode::Mcpy, 65536, 1, 0, 0, true},
    {"mcpy-1m", Mode::Mcpy, 1u << 20, 1, 0, 0, true},
    {"mcpy-64k-rds", Mode::McpyRds, 65536, 1, 0, 0, true},
    {"mcpy-1m-rds", Mode::McpyRds, 1u << 20, 1, 0, 0, true},
};

// Bounds of the numeric options. The latency of every ping-pong iteration
// is kept, 8 bytes each.
constexpr uint32_t kMaxIters = 10000000;
constexpr uint32_t kMaxStream = 100000000;
constexpr uint32_t kMaxConnectSecs = 3600;

void print_usage(FILE *f) {
  std::fprintf(f,
               "usage: zelvo_perf -s [-p PORT] [--bind IP]   server role\n"
               "       zelvo_perf -c HOST [options]          client role\n"
               "       zelvo_perf --local [options]          both roles in a private network "
               "namespace\n"
               "options: -p PORT control port (%u); -n N ping-pong iterations (10000);\n"
               "         -w N warm-up iterations (1000); --stream N streamed messages (20000);\n"
               "         --busy | --block (default both); --lib-only | --raw-only;\n"
               "         --faultlib PATH (loss cases; default: the one in the build tree);\n"
               "         --seed N; --case NAME (repeatable: only these cases);\n"
               "         --credits N (window credits, a power of two 2..64; default 8);\n"
               "         --connect-timeout S (seconds to reach the server's control port, %d);\n"
               "         --json (the results as JSON on standard output); -h, --help\n"
               "Each case's row goes to standard error as it finishes; the table or the JSON\n"
               "to standard output at the end. Quick run: --local -n 200 -w 20 --stream 200\n",
               kDefaultCtlPort, kDefaultConnectSecs);
}

// A wrong command line: what is wrong, a pointer to the usage, exit 2.
[[noreturn]] void refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void refuse(const char *fmt, ...) {
  std::fputs("zelvo_perf: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputs("\n(zelvo_perf -h shows the usage)\n", stderr);
  std::exit(2);
}

// The value of a numeric option: a whole decimal number from lo to hi.
uint32_t number(const char *opt, const char *text, uint32_t lo, uint32_t hi) {
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE || v < lo || v > hi)
    refuse("%s %s: want a whole number from %u to %u", opt, text, lo, hi);
  return static_cast<uint32_t>(v);
}

const char *ipv4(const char *opt, const char *text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text, &a) != 1) refuse("%s %s: not an IPv4 address", opt, text);
  return text;
}

bool known_case(const std::string &name) {
  for (const Spec &s : kSpecs)
    if (name == s.name) return true;
  return false;
}

std::string case_names() {
  std::string out;
  for (const Spec &s : kSpecs) out += std::string(out.empty() ? "" : ", ") + s.name;
  return out;
}

// Whether the options let case s run (over the library or raw UDP).
bool selected(const Spec &s, const Opts &o, const std::vector<std::string> &only) {
  if (o.busy >= 0 && s.busy != o.busy) return false;
  if (!only.empty() && std::find(only.begin(), only.end(), s.name) == only.end()) return false;
  if (s.loss > 0 && o.faultlib.empty()) return false;
  if (s.mode == Mode::McpyRds && !perfmcpy::have_rdslib()) return false;
  return o.lib || (o.raw && s.raw);
}

}  // namespace

int main(int argc, char **argv) {
  Opts o;
  std::string bind_ip = "0.0.0.0";
  std::vector<std::string> only;  // --case: run just these cases
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto val = [&]() -> const char * {
      if (i + 1 >= argc) refuse("%s needs a value", a.c_str());
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      print_usage(stdout);
      return 0;
    }
    if (a == "-s") o.server = true;
    else if (a == "-c") o.host = ipv4("-c", val());
    else if (a == "--local") o.local = true;
    else if (a == "--json") o.json = true;
    else if (a == "-p") o.ctlport = static_cast<uint16_t>(number("-p", val(), 1, 65535));
    else if (a == "--bind") bind_ip = ipv4("--bind", val());
    else if (a == "-n") o.iters = number("-n", val(), 1, kMaxIters);
    else if (a == "-w") o.warmup = number("-w", val(), 0, kMaxIters);
    else if (a == "--stream") o.stream_msgs = number("--stream", val(), 2, kMaxStream);
    else if (a == "--busy") o.busy = 1;
    else if (a == "--block") o.busy = 0;
    else if (a == "--lib-only") o.raw = false;
    else if (a == "--raw-only") o.lib = false;
    else if (a == "--faultlib") o.faultlib = val();
    else if (a == "--seed") o.seed = number("--seed", val(), 0, UINT32_MAX);
    else if (a == "--connect-timeout")
      o.connect_secs = static_cast<int>(number("--connect-timeout", val(), 1, kMaxConnectSecs));
    else if (a == "--case") {
      only.emplace_back(val());
      if (!known_case(only.back()))
        refuse("--case %s: no such case; the cases: %s", only.back().c_str(),
               case_names().c_str());
    } else if (a == "--credits") {
      const char *v = val();
      o.credits = number("--credits", v, 0, UINT32_MAX);
      if (o.credits < 2 || o.credits > 64 || (o.credits & (o.credits - 1)) != 0)
        refuse("--credits %s: want a power of two from 2 to 64", v);
    } else {
      refuse("unknown option %s", a.c_str());
    }
  }
  if (static_cast<int>(o.server) + static_cast<int>(o.local) + static_cast<int>(!o.host.empty()) != 1)
    refuse("give one of -s, -c HOST and --local");
  if (!o.lib && !o.raw) refuse("--lib-only and --raw-only leave nothing to run");
  if (o.faultlib.empty()) o.faultlib = default_faultlib(argv[0]);
  ::signal(SIGPIPE, SIG_IGN);  // a closed control connection is an error result, not a signal
  if (o.server) run_server(o, bind_ip.c_str());
  size_t ncases = 0;
  for (const Spec &s : kSpecs) ncases += selected(s, o, only) ? 1 : 0;
  if (ncases == 0) {
    refuse("the options leave no case to run%s",
           o.faultlib.empty() ? " (the loss cases need --faultlib PATH)" : "");
  }

  pid_t server = -1;
  std::string host = o.host;
  if (o.local) {
    enter_private_net();
    host = "127.0.0.1";
    std::fflush(stdout);
    server = ::fork();
    if (server < 0) die("fork: %s", std::strerror(errno));
    if (server == 0) {
      Opts so = o;
      run_server(so, "127.0.0.1");
    }
  }

  std::vector<Result> results;
  // Each case's row goes to standard error as soon as it is known; standard
  // output keeps the table (or the JSON) alone.
  auto record = [&](const Result &r) {
    if (results.empty()) print_header(stderr);
    print_row(stderr, r);
    results.push_back(r);
  };
  for (const Spec &s : kSpecs) {
    if (!selected(s, o, only)) continue;
    if (o.raw && s.raw)
      record(run_case(o, host.c_str(), s.name, Via::Raw, s.mode, s.size, s.busy != 0, s.idle,
                      s.loss));
    if (o.raw && s.raw && s.mode == Mode::PingPong)
      record(run_case(o, host.c_str(), s.name, Via::Proto, s.mode, s.size, s.busy != 0, s.idle,
                      s.loss));
    if (o.lib) {
      // A failing library case is reported and the run goes on; the
      // library's own exit (die) would end the tool, so each runs in a
      // child that reports its result through a pipe.
      int fds[2];
      if (::pipe(fds) != 0) die("pipe: %s", std::strerror(errno));
      std::fflush(stdout);
      const pid_t kid = ::fork();
      if (kid == 0) {
        ::close(fds[0]);
        Result r = run_case(o, host.c_str(), s.name, Via::Lib, s.mode, s.size, s.busy != 0,
                            s.idle, s.loss);
        double nums[8] = {r.p50, r.p99, r.p999, r.mean, r.mbps, r.msgps, r.memconn, r.memrcv};
        uint64_t cnt[4] = {r.sent, r.got, r.bad, r.ok ? 1u : 0u};
        put_all(fds[1], nums, sizeof nums);
        put_all(fds[1], cnt, sizeof cnt);
        char why[128] = {};
        std::snprintf(why, sizeof why, "%s", r.why.c_str());
        put_all(fds[1], why, sizeof why);
        _exit(0);
      }
      ::close(fds[1]);
      Result r;
      r.name = s.name;
      r.via = "zelvo";
      r.size = s.size;
      r.busy = s.busy != 0;
      r.mode = s.mode;
      r.idle = s.idle;
      r.loss = s.loss;
      double nums[8];
      uint64_t cnt[4];
      char why[128];
      // A pipe is read like the control connection (same bounded read).
      if (get_all(fds[0], nums, sizeof nums, 200000) && get_all(fds[0], cnt, sizeof cnt) &&
          get_all(fds[0], why, sizeof why)) {
        r.p50 = nums[0], r.p99 = nums[1], r.p999 = nums[2], r.mean = nums[3];
        r.mbps = nums[4], r.msgps = nums[5];
        r.memconn = nums[6], r.memrcv = nums[7];
        r.sent = cnt[0], r.got = cnt[1], r.bad = cnt[2], r.ok = cnt[3] != 0;
        why[sizeof why - 1] = '\0';
        r.why = why;
      } else {
        r.why = "the library run ended early (see its message above)";
      }
      ::close(fds[0]);
      // The child ends by itself once it has reported (a profiler run on it
      // then writes its data); one that hangs is killed.
      const double kid_end = now_ns() + 5e9;
      while (::waitpid(kid, nullptr, WNOHANG) == 0) {
        if (now_ns() > kid_end) {
          ::kill(kid, SIGKILL);
          ::waitpid(kid, nullptr, 0);
          break;
        }
        ::usleep(1000);
      }
      record(r);
      if (server > 0 && !r.ok) {
        // The server may be stuck in the failed case: start a fresh one.
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        server = ::fork();
        if (server == 0) run_server(o, "127.0.0.1");
      }
    }
  }
  const std::vector<Ratio> ratios = ratios_of(results);
  if (o.json) print_json(results, ratios);
  else print_table(results, ratios);
  if (server > 0) {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
  }
  bool all_ok = true;
  for (const Result &r : results) all_ok = all_ok && r.ok;
  return all_ok ? 0 : 1;
}
