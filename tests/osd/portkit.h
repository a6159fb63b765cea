// Helpers of the OS port, send, receive, poll, alarm and socket-buffer
// tests: an OS context traced into a test client, optionally over the fault
// library, a counting sleep seam, and a socket table that lets ordinary UDP
// sockets stand in for RDS sockets.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "osdkit.h"
#include "osd/proto.h"
#include "osd/osctx.h"
#include "osd/port.h"
#include "osd/seams.h"
#include "platform/seams.h"
#include "zelvo_test.h"
#include "zelvofault.h"

namespace portkit {

// A non-blocking pipe, closed when it goes out of scope.
struct pipefd {
  int r = -1, w = -1;
  pipefd() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    r = p[0];
    w = p[1];
  }
  ~pipefd() {
    close(r);
    close(w);
  }
  pipefd(const pipefd &) = delete;
  pipefd &operator=(const pipefd &) = delete;
};


inline uint32_t ip4(const char *s) { return inet_addr(s); }

// Sleep seam that only counts; an optional hook runs at every sleep.
inline int g_sleeps = 0;
inline std::function<void(int)> g_on_sleep;
inline unsigned fake_sleep(unsigned) {
  ++g_sleeps;
  if (g_on_sleep) g_on_sleep(g_sleeps);
  return 0;
}
inline void count_sleeps() {
  g_sleeps = 0;
  g_on_sleep = nullptr;
  szelvo_seam_set_sleep(fake_sleep);
}

// A namespace with lo at MTU 65535 and the given extra 127.x addresses.
inline zt_netns_opts netns(std::vector<const char *> ips) {
  zt_netns_opts o;
  for (const char *ip : ips) {
    zt_addr a;
    a.ip = ip;
    a.prefix = 8;
    o.lo_addrs.push_back(a);
  }
  return o;
}

// True while descriptor 0 is open (the tests must never close it).
inline bool fd0_open() { return fcntl(0, F_GETFD) != -1; }

struct osenv_opts {
  uint32_t flags = 0xffffffffu;  // OS trace flags
  uint32_t level = 9;            // OS trace level
  bool faults = false;           // install the fault library
  const char *spec = nullptr;    // its first configuration
  void *inet[2] = {nullptr, nullptr};
  bool console = false;          // give the console pair (operator alerts)
};

// An OS context whose trace lines reach a test client (labelled slot while
// inlib is non-zero, buffered pair otherwise).
struct osenv {
  zt_client c;
  uint32_t inlib = 1;
  szelvoctx *os = nullptr;
  zelvooserr err{};
  void *lib = nullptr;

  explicit osenv(const osenv_opts &o = {}) {
    osdkit::g_buffered.clear();
    unsetenv(SSZELVO_ENV_SOCKLIB);
    unsetenv(ZELVOFAULT_ENV);
    if (o.faults) {
      setenv(SSZELVO_ENV_SOCKLIB, ZELVO_FAULTLIB, 1);
    }
    os = static_cast<szelvoctx *>(std::calloc(1, sizeof(szelvoctx)));
    szelvociniblk b = osdkit::block_for(c, &inlib, o.flags, o.level);
    b.inet_szelvociniblk[0] = o.inet[0];
    b.inet_szelvociniblk[1] = o.inet[1];
    if (o.console) b.console_szelvociniblk = {c.cb.alert_zelvoclientcb, &c};
    EXPECT_EQ(szelvo_cini(&err, os, &b), SZELVO_SUCC);
    os->trcid_szelvoctx = 0x51;
    unsetenv(SSZELVO_ENV_SOCKLIB);
    unsetenv(ZELVOFAULT_ENV);
    lib = os->lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_UDP].lib_sszelvosockproto;
    if (o.faults) {
      EXPECT_NE(lib, nullptr);
      if (o.spec != nullptr) faults(o.spec);
    }
  }
  ~osenv() {
    szelvo_crst(os);
    std::free(os);
    szelvo_seam_reset_all();
    palSeamResetAll();
  }
  osenv(const osenv &) = delete;
  osenv &operator=(const osenv &) = delete;

  // Fault library controls.
  void faults(const char *spec) {
    auto fn = reinterpret_cast<zelvofault_configure_fn>(dlsym(lib, "zelvofault_configure"));
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(fn(spec), 0) << spec;
  }
  zelvofault_counts counts() {
    zelvofault_counts k{};
    auto fn = reinterpret_cast<zelvofault_counters_fn>(dlsym(lib, "zelvofault_counters"));
    if (fn != nullptr) fn(&k);
    return k;
  }

  // Lines of the client containing needle, with the given label (0: any).
  size_t lines(const char *needle, uint32_t label = 0) const {
    return c.count_label(needle, label);
  }
  void clear() {
    c.lines.clear();
    osdkit::g_buffered.clear();
    std::memset(&err, 0, sizeof err);
  }

  // A UDP port on ip (kernel's port); fails the test when it cannot.
  void port(szelvot *pt, const char *ip, szelvoptid *id = nullptr) {
    szelvoptid scratch;
    ASSERT_EQ(szelvo_createport(&err, os, SZELVO_PROTO_UDP, ip4(ip), pt, id ? id : &scratch),
              SZELVO_SUCC)
        << err.op_zelvooserr << " " << err.oserrno_zelvooserr;
  }
};

// Bound port of a descriptor, network order.
inline uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
  return a.sin_port;
}

// ---------------------------------------------------------------------------
// RDS stand-in at the socket-function table: RDS sockets are UDP sockets,
// options of the RDS level answer from the script below, and received
// messages can carry scripted control messages.

struct rdsscript {
  int settrans_errno = 0;     // setsockopt(level, 9)
  int gettrans_errno = 0;     // getsockopt(level, 9)
  int32_t gettrans_value = 0; // its value on success
  int freemr_errno = 0;       // setsockopt(level, 3)
  int cancel_errno = 0;       // setsockopt(level, 1)
  int ioctl_errno = 0;        // ioctls 0x89e0 / 0x89e1 (0: success)
  uint8_t tos = 0;            // value the get ioctl answers
  std::vector<int> opts_set;  // RDS-level options set, in order
  std::vector<int> opts_got;
  std::vector<uint8_t> cancel_addr;  // last cancel's address bytes
  std::vector<uint8_t> tos_set;      // values of set ioctls
  std::vector<uint8_t> cmsgs;        // control bytes the next receives deliver
  int rds_sockets = 0;
};
inline rdsscript g_rds;

// RDMA completions handed to an OS context's completion pair (install
// on_done in its rdmadone pair), in arrival order.
struct done {
  szelvot *port;
  uint64_t token;
  uint32_t status;
};
inline std::vector<done> g_done;
inline void on_done(void *, szelvot *port, uint64_t token, uint32_t status, uint32_t) {
  g_done.push_back({port, token, status});
}
inline constexpr int kSolRds = 276;
inline constexpr int kPfRds = 21;

inline int rds_socket(int domain, int type, int protocol) {
  if (domain == kPfRds) {
    g_rds.rds_sockets++;
    return palOswSocket(AF_INET, SOCK_DGRAM, protocol);
  }
  return palOswSocket(domain, type, protocol);
}
inline int rds_setsockopt(int fd, int level, int name, const void *v, socklen_t len) {
  if (level != kSolRds) return setsockopt(fd, level, name, v, len);
  g_rds.opts_set.push_back(name);
  int e = 0;
  if (name == 9) e = g_rds.settrans_errno;
  if (name == 3) e = g_rds.freemr_errno;
  if (name == 1) {
    g_rds.cancel_addr.assign(static_cast<const uint8_t *>(v), static_cast<const uint8_t *>(v) + len);
    e = g_rds.cancel_errno;
  }
  if (e != 0) {
    errno = e;
    return -1;
  }
  return 0;
}
inline int rds_getsockopt(int fd, int level, int name, void *v, socklen_t *len) {
  if (level != kSolRds) return getsockopt(fd, level, name, v, len);
  g_rds.opts_got.push_back(name);
  if (g_rds.gettrans_errno != 0) {
    errno = g_rds.gettrans_errno;
    return -1;
  }
  std::memcpy(v, &g_rds.gettrans_value, sizeof g_rds.gettrans_value);
  *len = sizeof g_rds.gettrans_value;
  return 0;
}
inline ssize_t rds_recvmsg(int fd, struct msghdr *m, int flags) {
  const size_t room = m->msg_controllen;
  const ssize_t n = recvmsg(fd, m, flags);
  if (n >= 0 && m->msg_control != nullptr && !g_rds.cmsgs.empty()) {
    const size_t k = std::min(g_rds.cmsgs.size(), room);
    std::memcpy(m->msg_control, g_rds.cmsgs.data(), k);
    m->msg_controllen = k;
  }
  return n;
}
inline int rds_ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (req != 0x89e0 && req != 0x89e1) return ioctl(fd, req, arg);
  if (g_rds.ioctl_errno != 0) {
    errno = g_rds.ioctl_errno;
    return -1;
  }
  if (req == 0x89e0) g_rds.tos_set.push_back(*static_cast<uint8_t *>(arg));
  if (req == 0x89e1) *static_cast<uint8_t *>(arg) = g_rds.tos;
  return 0;
}

// Loads the RDS slot from files of the test and installs the stand-in
// calls in the current table.
struct rdsenv {
  std::string dir;
  sszelvo_rdsfiles saved = sszelvo_rds_paths;
  std::string pf, sol;
  explicit rdsenv(szelvoctx *os) {
    g_rds = rdsscript{};
    char tmpl[] = "/tmp/zelvordsstand.XXXXXX";
    dir = mkdtemp(tmpl);
    pf = dir + "/pf_rds";
    sol = dir + "/sol_rds";
    for (auto [p, v] : {std::pair{&pf, "21\n"}, std::pair{&sol, "276\n"}}) {
      FILE *f = std::fopen(p->c_str(), "w");
      std::fputs(v, f);
      std::fclose(f);
    }
    sszelvo_rds_paths = {pf.c_str(), sol.c_str()};
    zelvooserr e{};
    EXPECT_EQ(szelvo_load_rds_interface(&e, os), SZELVO_SUCC);
    sszelvosockfuncs &t = os->lx_szelvoctx.cursf_sszelvoctx;
    t.socket_f = rds_socket;
    t.setsockopt_f = rds_setsockopt;
    t.getsockopt_f = rds_getsockopt;
    t.recvmsg_f = rds_recvmsg;
    t.ioctl_f = rds_ioctl;
  }
  ~rdsenv() {
    sszelvo_rds_paths = saved;
    std::remove(pf.c_str());
    std::remove(sol.c_str());
    rmdir(dir.c_str());
  }
  rdsenv(const rdsenv &) = delete;
  rdsenv &operator=(const rdsenv &) = delete;
};

// ---------------------------------------------------------------------------
// A small inet context: keys 1..n name the addresses of a table.

struct fakeinet {
  void *priv = nullptr;
  const szelvoinet_op *ops = nullptr;
  std::vector<szelvoinetaddr> addrs;  // key k is addrs[k - 1]
  int addr_calls = 0, key_calls = 0;
};
inline int fakeinet_addr(void *ictx, uint32_t key, szelvoinetaddr *out) {
  fakeinet *f = static_cast<fakeinet *>(ictx);
  f->addr_calls++;
  if (key == 0 || key > f->addrs.size()) return -1;
  *out = f->addrs[key - 1];
  return 0;
}
inline int fakeinet_key(void *ictx, const szelvoinetaddr *in, uint32_t *key) {
  fakeinet *f = static_cast<fakeinet *>(ictx);
  f->key_calls++;
  for (size_t i = 0; i < f->addrs.size(); i++) {
    const szelvoinetaddr &a = f->addrs[i];
    const size_t n = a.family_szelvoinetaddr == AF_INET ? 4 : 16;
    if (a.family_szelvoinetaddr == in->family_szelvoinetaddr &&
        std::memcmp(a.addr_szelvoinetaddr, in->addr_szelvoinetaddr, n) == 0) {
      *key = static_cast<uint32_t>(i + 1);
      return 1;
    }
  }
  return -1;
}
inline const szelvoinet_op g_fakeinet_ops[10] = {
    nullptr, nullptr, nullptr, nullptr, nullptr,
    reinterpret_cast<szelvoinet_op>(fakeinet_addr), nullptr, nullptr, nullptr,
    reinterpret_cast<szelvoinet_op>(fakeinet_key)};

inline szelvoinetaddr v4addr(const char *ip) {
  szelvoinetaddr a{};
  a.family_szelvoinetaddr = AF_INET;
  const uint32_t v = inet_addr(ip);
  std::memcpy(a.addr_szelvoinetaddr, &v, 4);
  return a;
}
inline szelvoinetaddr v6addr(const char *ip) {
  szelvoinetaddr a{};
  a.family_szelvoinetaddr = AF_INET6;
  inet_pton(AF_INET6, ip, a.addr_szelvoinetaddr);
  return a;
}

}  // namespace portkit
