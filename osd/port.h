// OS ports and their sockets: creation and binding with their retries,
// deletion, destination records, port-id comparison, the port dump and the
// address mapping of inet-lookup sockets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "osd/osctx.h"
#include "osd/ipstr.h"
#include "osd/osport.h"
#include "zelvo.h"

// Address argument of the OS layer's twin trace lines (see szelvotrc.h).
#ifndef ZELVO_IPTXT
#define ZELVO_IPTXT(ip) (szelvo_iptxt(zelvo_redact_, (ip)).txt_szelvoiptxt)
#endif

// At most this many OS ports per OS context. From the 65th on, polls of 100
// descriptors or more go through a large array of 547 entries.
inline constexpr uint32_t SZELVO_MAXPORTS = 512;
inline constexpr uint32_t SZELVO_DEFPORTS = 64;
inline constexpr uint32_t SZELVO_STACKPOLL = 99;
inline constexpr uint32_t SZELVO_BIGPOLL = 547;

// Sleeps between retries, and how many: socket creation retries EAGAIN and
// ENOBUFS, bind retries EADDRNOTAVAIL.
inline constexpr unsigned SZELVO_SOCK_RETRIES = 10;
inline constexpr unsigned SZELVO_SOCK_RETRY_SECS = 1;

// Room for any socket address the OS layer builds.
inline constexpr unsigned SZELVO_SOCKADDR_LEN = 128;

// Creates an OS port bound to ip with the default extension (inet lookup
// when the OS context holds an inet context), port 0 and socket flags 0.
int szelvo_createport(zelvooserr *err, szelvoctx *osctx, uint8_t proto, uint32_t ip, szelvot *ospt,
                      szelvoptid *ptid);
// Creates an OS port bound to ip and port (network order). 1, or 2 with err
// filled; a failed creation leaves the port without a socket (descriptor -1).
int szelvo_createportex(zelvooserr *err, szelvoctx *osctx, uint8_t proto, uint32_t ip,
                        uint16_t port, szelvot *ospt, szelvoptid *ptid, szelvocptext *ext,
                        uint32_t sflags);
// Counts the port out and closes its socket once. A record that holds no
// socket of its own (never created, deleted already, a destination record)
// is left alone: result 1, nothing closed, nothing counted.
int szelvo_deleteport(zelvooserr *err, szelvoctx *osctx, szelvot *ospt);
// Destination record for a peer's OS port id, reached through local.
int szelvo_id2pt(szelvoctx *osctx, const szelvoptid *ptid, szelvot *local, szelvot *dest);
// 1 when both address and port are equal, else 0.
int szelvo_idptcmp(const szelvoptid *a, const szelvoptid *b);
// One dump line of an OS port, traced through trc's trace settings.
void szelvo_dmpsspt(const szelvoctx *osctx, const szelvot *ospt, szelvoctx *trc,
                    const szelvotrcspec *spec);
// The names the dump gives to flags 0x2 to 0x80: "" or "{ WRITE ... }".
const char *szelvo_ptflags_str(uint8_t flags, char *buf, uint32_t len);

// Linux half.
// A bare socket (interface queries): with a non-zero address and an inet
// context an inet-lookup socket, else a plain one; port in/out may be null.
int sszelvo_socket(zelvooserr *err, szelvoctx *osctx, uint8_t proto, sszelvosock *rec,
                   uint32_t ip, uint16_t *port);
int sszelvo_socketex(zelvooserr *err, szelvoctx *osctx, uint8_t proto, sszelvosock *rec,
                     uint32_t ip, uint16_t *port, szelvocptext *ext, uint32_t sflags);
// The socket of a slot, non-blocking and close-on-exec: its descriptor, or
// -1 with err filled.
int sszelvo_socket_int(zelvooserr *err, szelvoctx *osctx, const sszelvosockproto *slot,
                       uint32_t ip, sszelvosock *rec);
// Closes the record's socket once and marks it closed (descriptor -1); a
// record without a socket is left alone. 1, or 2 with err filled when the
// close failed (the descriptor is gone all the same).
int sszelvo_close(zelvooserr *err, szelvoctx *osctx, sszelvosock *rec);
// The IPv4 socket address of family, port and ip into out; its length.
inline socklen_t sszelvo_put_v4(void *out, uint16_t family, uint16_t port, uint32_t ip) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = family;
  sin.sin_port = port;
  sin.sin_addr.s_addr = ip;
  std::memcpy(out, &sin, sizeof sin);
  return sizeof sin;
}
// The socket address of an address key of an inet-lookup record (ip not 0).
int sszelvo_setup_sockaddr_inet(szelvoctx *osctx, const sszelvosock *rec,
                                const sszelvosockproto *slot, uint32_t ip, uint16_t port,
                                void *out, socklen_t *outlen);
// Socket address of ip and port for a record of the slot into out (room for
// SZELVO_SOCKADDR_LEN bytes) and its length: 1, or 2 when an inet lookup
// fails. Inline: every datagram send builds one, nearly always a plain one.
inline int sszelvo_setup_sockaddr(szelvoctx *osctx, const sszelvosock *rec,
                                  const sszelvosockproto *slot, uint32_t ip, uint16_t port,
                                  void *out, socklen_t *outlen = nullptr) {
  if ((rec->flags_sszelvosock & SSZELVOSOCK_INETLKUP) != 0 && ip != 0) [[unlikely]]
    return sszelvo_setup_sockaddr_inet(osctx, rec, slot, ip, port, out, outlen);
  const socklen_t len = sszelvo_put_v4(out, slot->family_sszelvosockproto, port, ip);
  if (outlen != nullptr) *outlen = len;
  return SZELVO_SUCC;
}
// The key of a socket address of an inet-lookup record, as below.
int sszelvo_getip_inet(const sszelvosock *rec, const void *sa, uint32_t *out);
// The 32-bit address of a socket address: 0 for a plain record; for an
// inet-lookup record the key lookup's result (-1 on failure, *out untouched).
// Inline: every received datagram whose sender is wanted asks it.
inline int sszelvo_getip_from_sockaddr(szelvoctx *, const sszelvosock *rec, const void *sa,
                                       uint32_t *out) {
  if ((rec->flags_sszelvosock & SSZELVOSOCK_INETLKUP) != 0) [[unlikely]]
    return sszelvo_getip_inet(rec, sa, out);
  std::memcpy(out, static_cast<const uint8_t *>(sa) + offsetof(sockaddr_in, sin_addr),
              sizeof *out);
  return 0;
}

// The client's inet context used by socket creation (the second pointer of
// the pair), or null.
void *sszelvo_inetctx(const szelvoctx *osctx);
// Entries 5 and 9 of an inet context: -1 on failure.
int sszelvo_inet_addr(void *ictx, uint32_t key, szelvoinetaddr *out);
int sszelvo_inet_key(void *ictx, const szelvoinetaddr *in, uint32_t *key);

// The protocol slot of a socket record's protocol, or null when that slot
// is not loaded. Inline: every datagram send asks it.
inline const sszelvosockproto *sszelvo_slot_of(const szelvoctx *osctx, uint8_t proto) {
  if (proto != SZELVO_PROTO_UDP && proto != SZELVO_PROTO_RDS) return nullptr;
  const sszelvosockproto *s = &osctx->lx_szelvoctx.proto_sszelvoctx[proto];
  return (s->flags_sszelvosockproto & SSZELVOSOCKPROTO_LOADED) != 0 ? s : nullptr;
}
