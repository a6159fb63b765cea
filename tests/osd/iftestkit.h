// Helpers of the interface-discovery tests: an OS context wired to a test
// client, a sleep seam that counts instead of sleeping, and socket-table
// hooks that fail chosen ioctls or binds or stand in for RDS sockets.
#pragma once

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "osdkit.h"
#include "osd/proto.h"
#include "osd/iface.h"
#include "osd/trace.h"
#include "zelvo_pal.h"
#include "osd/seams.h"

namespace iftest {

inline unsigned g_sleeps = 0;
inline unsigned count_sleep(unsigned) {
  g_sleeps++;
  return 0;
}

// ioctl hook: request g_fail_req fails with g_fail_errno (0: none).
inline unsigned long g_fail_req = 0;
inline int g_fail_errno = 0;
inline unsigned g_ifconf_calls = 0;
inline int hook_ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (req == SIOCGIFCONF) g_ifconf_calls++;
  if (g_fail_errno != 0 && req == g_fail_req) {
    errno = g_fail_errno;
    return -1;
  }
  return ::ioctl(fd, req, arg);
}

// bind hook: fails with g_bind_errno (0: the real bind).
inline int g_bind_errno = 0;
inline unsigned g_binds = 0;
inline int hook_bind(int fd, const sockaddr *sa, socklen_t len) {
  g_binds++;
  if (g_bind_errno != 0) {
    errno = g_bind_errno;
    return -1;
  }
  return ::bind(fd, sa, len);
}

// socket hook: the RDS family gets a UDP socket (the kernel has no RDS),
// unless g_rds_fails.
inline bool g_rds_fails = false;
inline int hook_socket(int domain, int type, int proto) {
  if (domain == SSZELVO_PF_RDS_DEFAULT) {
    if (g_rds_fails) {
      errno = EAFNOSUPPORT;
      return -1;
    }
    return ::socket(AF_INET, SOCK_DGRAM, 0);
  }
  return palOswSocket(domain, type, proto);
}

// An OS context for one test body, inside its namespace.
struct Env {
  zt_client client;
  uint32_t inlib = 1;
  szelvoctx *os = nullptr;
  zelvooserr err{};
  std::string dir;
  sszelvo_rdsfiles saved = sszelvo_rds_paths;

  Env() {
    os = static_cast<szelvoctx *>(std::calloc(1, sizeof(szelvoctx)));
    const szelvociniblk blk = osdkit::block_for(client, &inlib, SZELVO_TRC_ERR, 1);
    if (szelvo_cini(&err, os, &blk) != SZELVO_SUCC) std::abort();
    szelvo_seam_set_sleep(count_sleep);
    g_sleeps = 0;
    g_fail_req = 0;
    g_fail_errno = 0;
    g_bind_errno = 0;
    g_binds = 0;
    g_rds_fails = false;
    g_ifconf_calls = 0;
    sszelvosockfuncs &t = os->lx_szelvoctx.cursf_sszelvoctx;
    t.ioctl_f = hook_ioctl;
    t.bind_f = hook_bind;
    t.socket_f = hook_socket;
  }
  ~Env() {
    szelvo_crst(os);
    std::free(os);
    szelvo_seam_reset_all();
    sszelvo_rds_paths = saved;
    if (!dir.empty()) {
      const std::string cmd = "rm -rf '" + dir + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
  }
  // Lets the RDS slot load: its family and level files with the usual values.
  void rds_loadable() {
    char tmpl[] = "/tmp/zelvoif.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    static std::string pf, sol;
    pf = dir + "/pf_rds";
    sol = dir + "/sol_rds";
    for (const auto &[path, text] : {std::pair{pf, "21\n"}, std::pair{sol, "276\n"}}) {
      FILE *f = std::fopen(path.c_str(), "w");
      std::fputs(text, f);
      std::fclose(f);
    }
    sszelvo_rds_paths = {pf.c_str(), sol.c_str()};
  }
  int lookup(const char *ip, iattr *rec, uint32_t flags, uint8_t *proto = nullptr) {
    return szelvo_ifinfoex(&err, os, proto, inet_addr(ip), rec, flags);
  }
};

inline std::string dotted(uint32_t ip) {
  char b[SZELVO_IPSTR_LEN];
  return szelvo_ipstr(ip, b, sizeof b);
}

}  // namespace iftest
