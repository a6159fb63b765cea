// Sockets of the interface lookups: the query socket and the bind test,
// made through the socket-function table like every other socket. Socket
// creation waits out short resource shortages and bind waits for an
// address that is still coming up, each once a second at most ten times.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "osd/oserr.h"
#include "osd/iface.h"
#include "osd/seams.h"

namespace {

// Opens, closes and bind-tests sockets for one protocol, whose domain, type and family come from
// the slot that loaded_slot returns. szelvo_if_bindtest joins the pieces: it translates the
// address through the inet context if asked to, opens a socket with szelvo_if_socket, binds it and
// closes it again. Its errors come back as errno values, while szelvo_if_socket reports through
// err.
constexpr int kRetries = 10;

// The protocol test comes first because proto is used as an array index; it also keeps out slot 0.
const sszelvosockproto *loaded_slot(const szelvoctx *osctx, uint8_t proto) {
  if (proto != SZELVO_PROTO_UDP && proto != SZELVO_PROTO_RDS) return nullptr;
  const sszelvosockproto *slot = &osctx->lx_szelvoctx.proto_sszelvoctx[proto];
  return (slot->flags_sszelvosockproto & SSZELVOSOCKPROTO_LOADED) != 0 ? slot : nullptr;
}

}  // namespace

// Both pointers must be set for the context to count, though only the second is returned and used.
void *szelvo_if_inet(const szelvoctx *osctx) {
  if (osctx->inet_szelvoctx[0] == nullptr || osctx->inet_szelvoctx[1] == nullptr) return nullptr;
  return osctx->inet_szelvoctx[1];
}

// Returns 1 with *out filled by the callback, or 0 without a context, without the operation or
// when the callback returns -1. Only the last of these failures has cleared *out.
int szelvo_if_inet_lookup(const szelvoctx *osctx, uint32_t key, szelvoinetaddr *out) {
  void *inet = szelvo_if_inet(osctx);
  if (inet == nullptr) return 0;
  // The context's second word points to its table of operations.
  const auto *ictx = static_cast<const szelvoinetctx *>(inet);
  const szelvoinet_op *ops = ictx->ops_szelvoinetctx;
  if (ops == nullptr || ops[SZELVOINET_OP_ADDR] == nullptr) return 0;
  const auto fn = reinterpret_cast<szelvoinet_addr_fn>(ops[SZELVOINET_OP_ADDR]);
  std::memset(out, 0, sizeof(*out));
  return fn(inet, key, out) == -1 ? 0 : 1;
}

// A domain of 0 selects the slot's own domain. On failure rec holds descriptor -1, which
// szelvo_if_close ignores, so a caller may close it either way.
int szelvo_if_socket(zelvooserr *err, szelvoctx *osctx, uint8_t proto, int domain,
                     sszelvosock *rec) {
  std::memset(rec, 0, sizeof(*rec));
  rec->fd_sszelvosock = -1;
  const sszelvosockproto *slot = loaded_slot(osctx, proto);
  if (slot == nullptr) {
    szelvoFillErr(err, 1, 0, "get protocol", "szelvosock",
                  "Requested protocol (%d) not loaded for IPC communication.", proto);
    return SFAIL;
  }
  const sszelvosockfuncs &sf = szelvo_sockf(osctx);
  if (domain == 0) domain = slot->domain_sszelvosockproto;
  int fd = -1;
  for (int retries = 0;; retries++) {
    // Clearing errno keeps a stale value from deciding on a retry if the table's function fails
    // without setting it.
    errno = 0;
    fd = sf.socket_f(domain, slot->type_sszelvosockproto, 0);
    if (fd >= 0) break;
    const int e = errno;
    // retries counts from 0, so a lasting shortage costs eleven calls with ten sleeps between them
    // before the error is reported.
    if ((e != EAGAIN && e != ENOBUFS) || retries == kRetries) {
      szelvoFillErr(err, 1, static_cast<uint32_t>(e), "socket", "szelvosock0", nullptr);
      return SFAIL;
    }
    szelvo_seam_sleep(1);
  }
  if (sf.fcntl_f(fd, F_SETFD, FD_CLOEXEC) == -1) {
    // errno is saved before close_f runs, because closing may overwrite it.
    const int e = errno;
    szelvoFillErr(err, 1, static_cast<uint32_t>(e), "fcntl", "szelvosock2", nullptr);
    sf.close_f(fd);
    return SFAIL;
  }
  rec->fd_sszelvosock = fd;
  rec->proto_sszelvosock = proto;
  return SZELVO_SUCC;
}

void szelvo_if_close(zelvooserr *err, szelvoctx *osctx, sszelvosock *rec) {
  const int fd = rec->fd_sszelvosock;
  if (fd < 0) return;
  // The record is marked closed before the call, so a second szelvo_if_close does nothing, even
  // when the first one reported an error.
  rec->fd_sszelvosock = -1;
  if (szelvo_sockf(osctx).close_f(fd) != 0)
    szelvoFillErr(err, 1, static_cast<uint32_t>(errno), "close", "szelvoclose", nullptr);
}

// Returns 0 when the address can be bound, otherwise an errno value. The port stays 0 from the
// memset, so under UDP the kernel picks a free one and the test cannot collide with a port in use.
uint32_t szelvo_if_bindtest(szelvoctx *osctx, uint8_t proto, uint32_t ip, uint32_t flags) {
  const sszelvosockproto *slot = loaded_slot(osctx, proto);
  if (slot == nullptr) return EPROTONOSUPPORT;
  sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  socklen_t sslen = sizeof(sockaddr_in);
  int domain = 0;
  uint32_t v4 = ip;
  bool v6 = false;
  if ((flags & SZELVO_IF_INET) != 0 && szelvo_if_inet(osctx) != nullptr) {
    szelvoinetaddr a;
    // Under an inet context ip is a lookup key; the address to bind comes from the callback's
    // answer.
    if (!szelvo_if_inet_lookup(osctx, ip, &a)) return EADDRNOTAVAIL;
    // IPv6 is accepted for UDP only; under RDS it ends in EAFNOSUPPORT.
    if (a.family_szelvoinetaddr == AF_INET6 && proto == SZELVO_PROTO_UDP) {
      auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
      s6->sin6_family = AF_INET6;
      std::memcpy(&s6->sin6_addr, a.addr_szelvoinetaddr, sizeof s6->sin6_addr);
      s6->sin6_scope_id = a.scope_szelvoinetaddr;
      sslen = sizeof(sockaddr_in6);
      domain = AF_INET6;
      v6 = true;
    } else if (a.family_szelvoinetaddr == AF_INET) {
      std::memcpy(&v4, a.addr_szelvoinetaddr, sizeof v4);
    } else {
      return EAFNOSUPPORT;
    }
  }
  if (!v6) {
    auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
    s4->sin_family = static_cast<sa_family_t>(slot->family_sszelvosockproto);
    s4->sin_addr.s_addr = v4;
  }

  zelvooserr scratch{};
  sszelvosock rec;
  if (szelvo_if_socket(&scratch, osctx, proto, domain, &rec) != SZELVO_SUCC)
    return scratch.oserrno_zelvooserr != 0 ? scratch.oserrno_zelvooserr : EIO;
  const int fd = rec.fd_sszelvosock;
  const sszelvosockfuncs &sf = szelvo_sockf(osctx);
  uint32_t result = 0;
  for (int retries = 0;; retries++) {
    if (sf.bind_f(fd, reinterpret_cast<const sockaddr *>(&ss), sslen) == 0) break;
    const int e = errno;
    if (e != EADDRNOTAVAIL || retries == kRetries) {
      // EIO replaces a zero errno, since 0 would tell the caller that the bind succeeded.
      result = e != 0 ? static_cast<uint32_t>(e) : EIO;
      break;
    }
    szelvo_seam_sleep(1);
  }
  szelvo_if_close(&scratch, osctx, &rec);
  return result;
}
