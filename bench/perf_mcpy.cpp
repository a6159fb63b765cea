// Memory-copy cases of the performance tool: the client sends RPCs whose
// reply buffers lie in its region, a few in flight, and the server answers
// each with an RPC memory copy of the case's size (zelvorpc_mcpy). The
// client is where the bytes land: it measures each RPC's round trip and
// the bytes per second that arrive. The raw baselines move the same bytes
// the same way, server to client: over UDP a stream of the copy's
// fragment payloads (32768 bytes each) between two sockets with 4 MiB
// buffers, the client counting what arrives; over the RDS stand-in (whose
// RDMA is process_vm_writev) the server writing each copy into the
// client's memory with process_vm_writev.
//
// The library is used only through its public header.
#include "perf_mcpy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zelvo.h"
#include "zelvo_wire.h"

namespace perfmcpy {
namespace {

// The helpers the tool lends its cases (perf_mcpy.h).
using namespace perfio;

constexpr uint32_t kFrag = ZELVO_FRAGSZ_RPC;  // payload of one reply fragment on UDP
constexpr int kRawBuf = 4 << 20;              // the raw sockets' buffers
constexpr uint32_t kSlotPad = 4096;           // between two reply buffers of the region

// What the client asks in each RPC's request message.
struct Ask {
  uint32_t size;
  uint32_t seed;   // the reply's pattern; 0: the server's buffer as it is
};

// What the server reports at the end of a case.
struct Report {
  uint64_t served = 0;  // copies (or writes) that completed
  uint64_t bad = 0;     // refused or failed ones
  double ns = 0;        // process_vm_writev: time of the measured writes
  uint64_t frags = 0;   // the library: copy fragments sent, and sent again
  uint64_t retrans = 0;
};

uint8_t pattern(uint32_t seed, size_t i) {
  return static_cast<uint8_t>(seed * 53u + i * 11u + (i >> 10));
}
void fill(uint8_t *p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; i++) p[i] = pattern(seed, i);
}
bool intact(const uint8_t *p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != pattern(seed, i)) return false;
  return true;
}

// The RDS stand-in beside the tests in the same build tree.
std::string rdslib_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string self(buf, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  const std::string cand =
      (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) +
      "/../tests/libzelvords.so";
  return ::access(cand.c_str(), R_OK) == 0 ? cand : std::string();
}

std::string errtext(const zelvooserr &e) {
  char b[400];
  std::snprintf(b, sizeof b, "code %u op [%s] loc [%s] info [%s] errno %u", e.code_zelvooserr,
                e.op_zelvooserr, e.loc_zelvooserr, e.oi_zelvooserr, e.oserrno_zelvooserr);
  return b;
}

// A context of the case's transport and the request handles it uses.
struct Ctx {
  zelvoctx *ctx = nullptr;
  zelvoclientcb cb{};
  std::vector<void *> owned;
  std::vector<uint64_t> mstat = std::vector<uint64_t>(ZELVO_CTXSTAT_SIZE / 8, 0);
  explicit Ctx(const Case &c) {
    const Net net = c.net;
    cb.trace_zelvoclientcb = no_trace;
    cb.getparam_zelvoclientcb = get_param;
    g_proto = net == Net::Rds ? ZELVO_PROTO_RDS : ZELVO_PROTO_UDP;
    g_credits = c.credits;
    if (net == Net::Rds) {
      const std::string lib = rdslib_path();
      if (lib.empty()) die("no RDS stand-in beside the tests (tests/libzelvords.so)");
      ::setenv("ZELVO_SOCKLIB", lib.c_str(), 1);
    }
    ctx = static_cast<zelvoctx *>(client_mem(ZELVO_OBJ_CTX, nullptr));
    zelvooserr err{};
    zelvocid cid{};
    const int rc = zelvocini_with_stats(&err, ctx, &cid, nullptr, &cb, nullptr, 0, nullptr,
                                        mstat.data(), nullptr, nullptr, nullptr, 0, nullptr);
    ::unsetenv("ZELVO_SOCKLIB");
    if (rc != ZELVO_SUCC) die("zelvocini: %s", errtext(err).c_str());
  }
  ~Ctx() {
    zelvooserr err{};
    zelvocdel(&err, ctx, nullptr, nullptr);
    for (void *p : owned) std::free(p);
    std::free(ctx);
  }
  Ctx(const Ctx &) = delete;
  Ctx &operator=(const Ctx &) = delete;
  template <typename T>
  T *mem(uint32_t kind, size_t *sizep = nullptr) {
    void *p = client_mem(kind, ctx, sizep);
    owned.push_back(p);
    return static_cast<T *>(p);
  }
  // A counter of the context's statistics record, by its column's name.
  uint64_t stat(const char *name) {
    zelvooserr err{};
    const zelvotbldef *cols = nullptr;
    uint64_t rows = 0;
    if (zelvogettabledef(&err, ctx, ZELVO_TBL_CTXSTAT, &cols, &rows) != ZELVO_SUCC) return 0;
    for (uint64_t i = 0; i < rows; i++) {
      if (std::strncmp(cols[i].name_zelvotbldef, name, ZELVO_COL_NAMELEN) != 0 ||
          cols[i].size_zelvotbldef != 8)
        continue;
      uint64_t v = 0;
      std::memcpy(&v, reinterpret_cast<const uint8_t *>(mstat.data()) + cols[i].offset_zelvotbldef,
                  8);
      return v;
    }
    return 0;
  }
  // One wait; the request handed back or null.
  zelvorqh *next(bool busy) {
    zelvooserr err{};
    zelvorqh *r = nullptr;
    const int rc = zelvowait(&err, ctx, nullptr, &r, busy ? 0 : 100, nullptr, 0);
    if (rc == ZELVO_FAIL) die("zelvowait: %s", errtext(err).c_str());
    return rc == ZELVO_SUCC || rc == ZELVO_MOREDATA ? r : nullptr;
  }
};

zelvorqs status_of(zelvorqh *r) {
  zelvorqs s{};
  zelvorqhi(r, &s, nullptr, 0);
  return s;
}

// ---------------------------------------------------------------------------
// The library: RPC copies.

// One receive of the server with the copy that answers it.
struct Slot {
  zelvorqh *rcv = nullptr, *cp = nullptr;
  zelvobid bid{};
  Ask ask{};
  zelvosegv v{&ask, sizeof ask};
  std::vector<uint8_t> reply;
};

void serve_lib(int ctl, const Case &c) {
  Ctx k(c);
  zelvot *port = k.mem<zelvot>(ZELVO_OBJ_PORT);
  zelvoid pid{};
  zelvooserr err{};
  if (zelvopini(&err, k.ctx, port, &pid, nullptr, nullptr, ZELVORPC) != ZELVO_SUCC)
    die("zelvopini: %s", errtext(err).c_str());
  // The client's RPC completes when its reply has landed, the server's copy
  // only when the client's acknowledgement came back: meanwhile the client
  // may send its next RPC. Receives for twice the RPCs in flight keep one
  // posted for every request that comes.
  std::vector<Slot> slots(2 * c.depth + 2);
  auto post = [&](Slot &s) {
    if (zelvorpc_vrcv(k.ctx, port, 1, &s.v, s.rcv, &s.bid, nullptr, 0, 0) != ZELVO_SUCC)
      die("zelvorpc_vrcv refused");
  };
  for (Slot &s : slots) {
    s.rcv = k.mem<zelvorqh>(ZELVO_OBJ_RQH);
    s.cp = k.mem<zelvorqh>(ZELVO_OBJ_RQH);
    s.reply.assign(c.size, 0);
    post(s);
  }
  put_all(ctl, &pid, sizeof pid);
  const uint32_t flags = c.net == Net::Udp ? ZELVOUNRM : 0;
  const uint64_t total = static_cast<uint64_t>(c.copies) + c.warmup;
  Report rep;
  double idle_end = now_ns() + kStepMs * 1e6;
  while (rep.served < total && now_ns() < idle_end) {
    zelvorqh *r = k.next(c.busy);
    if (r == nullptr) continue;
    for (Slot &s : slots) {
      if (r == s.rcv) {
        const zelvorqs st = status_of(r);
        if (st.zelvorqsstatus != ZELVO_SUCC || s.ask.size != c.size) {
          rep.bad++;
          rep.served++;
          post(s);
          break;
        }
        if (s.ask.seed != 0) fill(s.reply.data(), c.size, s.ask.seed);
        if (zelvorpc_mcpy(k.ctx, &s.bid, s.cp, s.reply.data(), c.size, nullptr, 0, flags) !=
            ZELVO_SUCC) {
          rep.bad++;
          rep.served++;
          post(s);
        }
        break;
      }
      if (r == s.cp) {
        // The receive's bid stays the copy's until it is done.
        const zelvorqs st = status_of(r);
        if (st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs != c.size) rep.bad++;
        rep.served++;
        post(s);
        break;
      }
    }
    idle_end = now_ns() + kStepMs * 1e6;
  }
  // The last acknowledgements.
  const double drain_end = now_ns() + 200e6;
  while (now_ns() < drain_end) k.next(false);
  rep.frags = k.stat("rpc_mcpy_tfrags");
  rep.retrans = k.stat("rpc_mcpy_tf_retrans");
  put_all(ctl, &rep, sizeof rep);
  uint8_t done = 0;
  get_all(ctl, &done, 1);
  zelvopdel(&err, k.ctx, port, nullptr, 0);
}

// Bytes per second between the first and the last of n arrivals of size
// bytes each (the first one's bytes are not counted).
void rate(Figures &f, uint64_t n, double size, double first_ns, double last_ns) {
  const double secs = (last_ns - first_ns) / 1e9;
  if (n < 2 || secs <= 0) return;
  f.msgps = static_cast<double>(n - 1) / secs;
  f.mbps = f.msgps * size / 1e6;
}

Figures run_lib(int ctl, const Case &c) {
  Figures f;
  zelvoid peer{};
  if (!get_all(ctl, &peer, sizeof peer)) die("client: no port id from the server");
  Ctx k(c);
  // The reply buffers, one per RPC in flight, in one region the library
  // allocates.
  const uint64_t slot = (static_cast<uint64_t>(c.size) + kSlotPad + 4095) / 4096 * 4096;
  zelvorgn *rgn = k.mem<zelvorgn>(ZELVO_OBJ_RGN);
  uint64_t base = 0;
  zelvooserr err{};
  if (zelvommap(&err, k.ctx, rgn, &base, slot * c.depth, 0) != ZELVO_SUCC)
    die("zelvommap: %s", errtext(err).c_str());
  auto *mem = reinterpret_cast<uint8_t *>(base);
  size_t cnhsize = 0;
  zelvocnh *cnh = k.mem<zelvocnh>(ZELVO_OBJ_CNH, &cnhsize);
  zelvorqh *con = k.mem<zelvorqh>(ZELVO_OBJ_RQH);
  start_connect(k.ctx, cnh, cnhsize, peer, con, sizeof(Ask), ZELVORPC);
  {
    const double end = now_ns() + kStepMs * 1e6;
    zelvorqh *r = nullptr;
    while (r != con && now_ns() < end) r = k.next(false);
    if (r != con || status_of(con).zelvorqsstatus != ZELVO_SUCC)
      die("the RPC connect did not complete");
  }
  struct Rpc {
    zelvorqh *rq;
    Ask ask{};
    zelvosegv v{&ask, sizeof ask};
    double t0 = 0;
    uint64_t n = 0;  // which copy
  };
  std::vector<Rpc> rpcs(c.depth);
  for (Rpc &p : rpcs) p.rq = k.mem<zelvorqh>(ZELVO_OBJ_RQH);
  const uint64_t total = static_cast<uint64_t>(c.copies) + c.warmup;
  uint64_t issued = 0, done = 0;
  auto issue = [&](size_t j) {
    Rpc &p = rpcs[j];
    uint8_t *buf = mem + j * slot;
    p.n = issued++;
    p.ask.size = c.size;
    // The warm-up copies carry a pattern of their own into a cleared
    // buffer and are checked byte for byte; the measured ones pay for no
    // check.
    p.ask.seed = p.n < c.warmup ? static_cast<uint32_t>(p.n % 250 + 1) : 0;
    if (p.ask.seed != 0) std::memset(buf, 0, c.size);
    p.t0 = now_ns();
    if (zelvovrpc(k.ctx, cnh, 1, &p.v, nullptr, nullptr, 0, rgn, buf, c.size, nullptr, 0, p.rq,
                  0) != ZELVO_SUCC)
    {
      const zelvorqs st = status_of(p.rq);
      die("zelvovrpc refused: %s", st.err_zelvorqs != nullptr ? errtext(*st.err_zelvorqs).c_str()
                                                              : "no error record");
    }
  };
  for (size_t j = 0; j < rpcs.size() && issued < total; j++) issue(j);
  std::vector<double> lat;
  lat.reserve(c.copies);
  double first = 0, last = 0;
  double idle_end = now_ns() + kStepMs * 1e6;
  while (done < total && now_ns() < idle_end) {
    zelvorqh *r = k.next(c.busy);
    if (r == nullptr) continue;
    const auto it = std::find_if(rpcs.begin(), rpcs.end(), [&](const Rpc &p) { return p.rq == r; });
    if (it == rpcs.end()) continue;
    const double t = now_ns();
    idle_end = t + kStepMs * 1e6;
    const zelvorqs st = status_of(r);
    const size_t j = static_cast<size_t>(it - rpcs.begin());
    if (st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs != c.size) f.bad++;
    else if (it->ask.seed != 0 && !intact(mem + j * slot, c.size, it->ask.seed)) f.bad++;
    if (it->n >= c.warmup) {
      lat.push_back((t - it->t0) / 1e3);
      if (first == 0) first = t;
      last = t;
    }
    done++;
    if (issued < total) issue(j);
  }
  f.sent = issued;
  f.got = done;
  fill_latency(f, lat);
  rate(f, lat.size(), c.size, first, last);
  Report rep;
  if (!get_all(ctl, &rep, sizeof rep, 2 * kStepMs)) die("client: no report from the server");
  f.bad += rep.bad;
  f.frags = rep.frags;
  f.retrans = rep.retrans;
  f.ok = done == total && f.bad == 0 && rep.served == total;
  if (done != total) f.why = "copies did not complete within the bound";
  else if (!f.ok) f.why = "copies failed or landed wrong";
  zelvodis(&err, k.ctx, cnh, nullptr, 0);
  zelvounmap(&err, k.ctx, rgn, 0);
  return f;
}

// ---------------------------------------------------------------------------
// Raw UDP: the fragment payloads of the copies, server to client.

int raw_socket(const char *ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("raw socket: %s", std::strerror(errno));
  // As root beyond the system's limit, so that both really hold 4 MiB.
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    const int forced = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd, SOL_SOCKET, forced, &kRawBuf, sizeof kRawBuf) != 0)
      ::setsockopt(fd, SOL_SOCKET, opt, &kRawBuf, sizeof kRawBuf);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    die("raw socket: %s", std::strerror(errno));
  return fd;
}

uint64_t frags_of(uint32_t size) { return (size + kFrag - 1) / kFrag; }

void serve_udp(int ctl, const Case &c, const char *ip) {
  const int fd = raw_socket(ip);
  uint16_t port = 0;
  if (!get_all(ctl, &port, sizeof port)) die("server: no UDP port from the client");
  sockaddr_in to{};
  socklen_t l = sizeof to;
  ::getpeername(ctl, reinterpret_cast<sockaddr *>(&to), &l);
  to.sin_port = port;
  std::vector<uint8_t> buf(kFrag);
  fill(buf.data(), buf.size(), 1);
  Report rep;
  const uint64_t total = static_cast<uint64_t>(c.copies) + c.warmup;
  for (uint64_t n = 0; n < total; n++) {
    uint32_t left = c.size;
    while (left > 0) {
      const uint32_t k = std::min(left, kFrag);
      while (::sendto(fd, buf.data(), k, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
          die("raw send: %s", std::strerror(errno));
      }
      left -= k;
    }
    rep.served++;
  }
  put_all(ctl, &rep, sizeof rep);
  uint8_t done = 0;
  get_all(ctl, &done, 1);
  ::close(fd);
}

Figures run_udp(int ctl, const Case &c) {
  Figures f;
  sockaddr_in me{};
  socklen_t l = sizeof me;
  ::getsockname(ctl, reinterpret_cast<sockaddr *>(&me), &l);
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &me.sin_addr, ip, sizeof ip);
  const int fd = raw_socket(ip);
  l = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&me), &l);
  put_all(ctl, &me.sin_port, sizeof me.sin_port);
  const uint64_t total = static_cast<uint64_t>(c.copies) + c.warmup;
  const uint64_t want = total * frags_of(c.size);
  std::vector<uint8_t> buf(kFrag + 1);
  uint64_t got = 0, bytes = 0, counted = 0;
  double first = 0, last = 0;
  // The stream ends when all came or the sender has stopped for a second:
  // datagrams the kernel dropped are only not counted. The rate runs from
  // the first datagram that came to the last (the warm-up copies' ones
  // too: which of them were dropped is not known).
  while (got < want) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, got == 0 ? kStepMs : 1000) <= 0) break;
    const ssize_t k = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (k < 0) continue;
    const double t = now_ns();
    got++;
    if (k > static_cast<ssize_t>(kFrag)) f.bad++;
    if (first == 0) first = t;
    else bytes += static_cast<uint64_t>(k);
    last = t;
    counted++;
  }
  ::close(fd);
  f.sent = want;
  f.got = got;
  const double secs = (last - first) / 1e9;
  if (counted > 1 && secs > 0) {
    f.mbps = static_cast<double>(bytes) / secs / 1e6;
    f.msgps = f.mbps * 1e6 / c.size;
  }
  Report rep;
  if (!get_all(ctl, &rep, sizeof rep, 2 * kStepMs)) die("client: no report from the server");
  f.ok = f.bad == 0 && counted > 1;
  if (!f.ok) f.why = counted > 1 ? "datagrams of a wrong size" : "nothing arrived";
  return f;
}

// ---------------------------------------------------------------------------
// Raw RDMA of the stand-in: process_vm_writev into the client.

struct Target {
  int32_t pid;
  uint32_t pad;
  uint64_t addr;  // depth buffers of size bytes
};

void serve_vmw(int ctl, const Case &c) {
  Target t{};
  if (!get_all(ctl, &t, sizeof t)) die("server: no target from the client");
  std::vector<uint8_t> src(c.size);
  fill(src.data(), src.size(), 3);
  Report rep;
  const uint64_t total = static_cast<uint64_t>(c.copies) + c.warmup;
  double start = 0;
  for (uint64_t n = 0; n < total; n++) {
    if (n == c.warmup) start = now_ns();
    size_t off = 0;
    const uint64_t dst = t.addr + (n % c.depth) * c.size;
    while (off < c.size) {
      iovec l{src.data() + off, c.size - off};
      iovec r{reinterpret_cast<void *>(dst + off), c.size - off};
      const ssize_t k = ::process_vm_writev(t.pid, &l, 1, &r, 1, 0);
      if (k <= 0) {
        if (k < 0 && errno == EINTR) continue;
        rep.bad++;
        break;
      }
      off += static_cast<size_t>(k);
    }
    rep.served++;
  }
  rep.ns = c.copies != 0 ? now_ns() - start : 0;
  put_all(ctl, &rep, sizeof rep);
  uint8_t done = 0;
  get_all(ctl, &done, 1);
}

Figures run_vmw(int ctl, const Case &c) {
  Figures f;
  std::vector<uint8_t> dst(static_cast<size_t>(c.size) * c.depth, 0);
  Target t{static_cast<int32_t>(::getpid()), 0, reinterpret_cast<uintptr_t>(dst.data())};
  put_all(ctl, &t, sizeof t);
  Report rep;
  if (!get_all(ctl, &rep, sizeof rep, 10 * kStepMs)) die("client: no report from the server");
  const uint64_t total = static_cast<uint64_t>(c.copies) + c.warmup;
  const uint64_t written = std::min<uint64_t>(total, c.depth);
  for (uint64_t j = 0; j < written; j++)
    if (!intact(dst.data() + j * c.size, c.size, 3)) f.bad++;
  f.sent = total;
  f.got = rep.served - rep.bad;
  f.bad += rep.bad;
  if (rep.ns > 0) {
    f.msgps = c.copies / (rep.ns / 1e9);
    f.mbps = f.msgps * c.size / 1e6;
  }
  f.ok = f.bad == 0 && rep.served == total;
  if (!f.ok) f.why = rep.bad != 0 ? "process_vm_writev failed (permission to trace?)"
                                  : "bytes landed wrong";
  return f;
}

}  // namespace

const char *via_name(const Case &c) {
  if (c.kind == Kind::Lib) return "zelvo";
  return c.net == Net::Rds ? "vmw" : "udp";
}

uint32_t copies_for(uint32_t size, uint32_t iters) {
  // About the same time per case: a 1 MB copy counts as 16 iterations.
  const uint32_t per = size >= (1u << 20) ? 16 : 1;
  return std::max(2u, iters / per);
}

bool have_rdslib() { return !rdslib_path().empty(); }

void serve(int ctl, const Case &c, const char *ip) {
  if (c.kind == Kind::Lib) serve_lib(ctl, c);
  else if (c.net == Net::Udp) serve_udp(ctl, c, ip);
  else serve_vmw(ctl, c);
}

Figures run(int ctl, const Case &c) {
  if (c.kind == Kind::Lib) return run_lib(ctl, c);
  return c.net == Net::Udp ? run_udp(ctl, c) : run_vmw(ctl, c);
}

}  // namespace perfmcpy
