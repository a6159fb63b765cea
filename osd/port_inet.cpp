// Socket addresses of OS ports: plain IPv4 addresses, or address keys that
// the client's inet context maps to IPv4 or IPv6 socket addresses and back.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "osd/port.h"

// Translates between 32-bit address keys and socket addresses through two callbacks held in a
// table of the inet context. One direction turns a key into an IPv4 or IPv6 socket address for the
// socket calls, the other turns a socket address back into a key. A missing context, table or
// callback yields -1, the same value the callers test for as a failed lookup.
void *sszelvo_inetctx(const szelvoctx *osctx) { return osctx->lx_szelvoctx.inet_sszelvoctx[1]; }

int sszelvo_inet_addr(void *ictx, uint32_t key, szelvoinetaddr *out) {
  if (ictx == nullptr) return -1;
  const szelvoinetctx *ic = static_cast<const szelvoinetctx *>(ictx);
  if (ic->ops_szelvoinetctx == nullptr || ic->ops_szelvoinetctx[SZELVOINET_OP_ADDR] == nullptr)
    return -1;
  // Cleared first, so that a field the callback leaves alone reads as zero.
  std::memset(out, 0, sizeof(*out));
  const auto fn = reinterpret_cast<szelvoinet_addr_fn>(ic->ops_szelvoinetctx[SZELVOINET_OP_ADDR]);
  return fn(ictx, key, out);
}

int sszelvo_inet_key(void *ictx, const szelvoinetaddr *in, uint32_t *key) {
  if (ictx == nullptr) return -1;
  const szelvoinetctx *ic = static_cast<const szelvoinetctx *>(ictx);
  if (ic->ops_szelvoinetctx == nullptr || ic->ops_szelvoinetctx[SZELVOINET_OP_KEY] == nullptr)
    return -1;
  const auto fn = reinterpret_cast<szelvoinet_key_fn>(ic->ops_szelvoinetctx[SZELVOINET_OP_KEY]);
  return fn(ictx, in, key);
}

// The port is stored as given, so it must already be in network byte order. out needs room for a
// sockaddr_in6, since the key alone decides the family; outlen may be null.
int sszelvo_setup_sockaddr_inet(szelvoctx *osctx, const sszelvosock *rec,
                                const sszelvosockproto *slot, uint32_t ip, uint16_t port,
                                void *out, socklen_t *outlen) {
  socklen_t len;
  szelvoinetaddr a;
  // Only -1 counts as failure; out and outlen are then untouched.
  if (sszelvo_inet_addr(rec->inet_sszelvosock, ip, &a) == -1) return SFAIL;
  if (a.family_szelvoinetaddr == AF_INET) {
    uint32_t v4;
    std::memcpy(&v4, a.addr_szelvoinetaddr, sizeof v4);
    len = sszelvo_put_v4(out, slot->family_sszelvosockproto, port, v4);
  } else {
    SZELVO_ASSERT(osctx, "szelvo_sockaddr: family", a.family_szelvoinetaddr == AF_INET6);
    sockaddr_in6 s6;
    std::memset(&s6, 0, sizeof s6);
    s6.sin6_family = AF_INET6;
    s6.sin6_port = port;
    std::memcpy(&s6.sin6_addr, a.addr_szelvoinetaddr, sizeof s6.sin6_addr);
    // A bind address keeps the scope of a link-local address.
    if (port == 0) s6.sin6_scope_id = a.scope_szelvoinetaddr;
    // Built in a local and copied as bytes, so out needs no particular alignment.
    std::memcpy(out, &s6, sizeof s6);
    len = sizeof s6;
  }
  if (outlen != nullptr) *outlen = len;
  return SZELVO_SUCC;
}

int sszelvo_getip_inet(const sszelvosock *rec, const void *sa, uint32_t *out) {
  sa_family_t fam;
  std::memcpy(&fam, sa, sizeof fam);
  szelvoinetaddr a;
  // An IPv4 address fills only the first four address bytes; the callback sees zeros in the
  // others.
  std::memset(&a, 0, sizeof a);
  if (fam == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    a.family_szelvoinetaddr = AF_INET;
    std::memcpy(a.addr_szelvoinetaddr, &sin.sin_addr, sizeof sin.sin_addr);
  } else if (fam == AF_INET6) {
    sockaddr_in6 s6;
    std::memcpy(&s6, sa, sizeof s6);
    a.family_szelvoinetaddr = AF_INET6;
    std::memcpy(a.addr_szelvoinetaddr, &s6.sin6_addr, sizeof s6.sin6_addr);
  } else {
    return -1;  // no key can name an address of another family
  }
  uint32_t key = 0;
  const int r = sszelvo_inet_key(rec->inet_sszelvosock, &a, &key);
  // On failure the caller's key keeps its old value.
  if (r != -1) *out = key;
  return r;
}
