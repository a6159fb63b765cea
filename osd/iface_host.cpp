// This host's interconnect address when none is configured: the first IPv4
// address of the host name that a local interface carries.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "osd/oserr.h"
#include "osd/iface.h"
#include "zelvo_pal.h"

namespace {
// Resolves the host name with getaddrinfo and offers each nonzero IPv4 result, in the resolver's
// order, to szelvo_ifinfoex. The first address with an interface record wins and is stored in *ip,
// which stays untouched on failure. The result list is freed on both outcomes.
constexpr size_t kHostNameLen = 65;
}

int szelvo_iphost(zelvooserr *err, szelvoctx *osctx, uint32_t *ip) {
  char host[kHostNameLen];
  std::memset(host, 0, sizeof host);
  // Passing one byte less than the buffer keeps the zeroed last byte as terminator, even for a
  // name of 64 characters.
  if (gethostname(host, sizeof host - 1) != 0) {
    oserrFillErr(err, ZELVO_PAL_OSERR_OS, static_cast<uint32_t>(errno), "gethostname",
                 "zelvoiphost1");
    return SFAIL;
  }
  addrinfo *res = nullptr;
  const int g = getaddrinfo(host, nullptr, nullptr, &res);
  if (g != 0) {
    oserrFillErr(err, ZELVO_PAL_OSERR_OS, static_cast<uint32_t>(g), "getaddrinfo", "zelvoiphost2");
    if (res != nullptr) freeaddrinfo(res);
    return SFAIL;
  }

  bool any_v4 = false;
  int rc = SFAIL;
  for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr ||
        ai->ai_addrlen < sizeof(sockaddr_in) || ai->ai_addr->sa_family != AF_INET)
      continue;
    sockaddr_in sin;
    std::memcpy(&sin, ai->ai_addr, sizeof sin);
    if (sin.sin_addr.s_addr == 0) continue;
    any_v4 = true;
    iattr rec;
    // The null protocol pointer makes szelvo_ifinfoex look under UDP, without the RDS fall-back.
    if (szelvo_ifinfoex(err, osctx, nullptr, sin.sin_addr.s_addr, &rec, SZELVO_IF_FILL) ==
        SZELVO_SUCC) {
      *ip = sin.sin_addr.s_addr;
      rc = SZELVO_SUCC;
      break;
    }
  }
  if (res != nullptr) freeaddrinfo(res);
  // With no candidate szelvo_ifinfoex never ran, so err has to be filled here.
  if (!any_v4) oserrFillErr(err, ZELVO_PAL_OSERR_OS, 0, "gethostbyname", "zelvoiphost4");
  return rc;
}
