// OS ports: creation with the port limit and the large poll array, groups
// of ports sharing one port number, deletion, destination records and port
// ids.
#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "osd/oserr.h"
#include "osd/port.h"
#include "osd/trace.h"
#include "zelvo_pal.h"

// Creates, counts and deletes OS ports, and builds and compares the records that name or reach
// them. Creation clears the record, checks the port limit and opens the socket; only then does it
// fill in the port id, point the record at itself and raise the context's port count and fd-set
// generation. Deletion uses that self-pointer and the descriptor to tell an owner from a record
// that merely borrows a socket.
int szelvo_createportex(zelvooserr *err, szelvoctx *osctx, uint8_t proto, uint32_t ip,
                        uint16_t port, szelvot *ospt, szelvoptid *ptid, szelvocptext *ext,
                        uint32_t sflags) {
  if (ext != nullptr && ext->magic_szelvocptext != SZELVOCPTEXT_MAGIC)
    szelvo_assert(osctx, "szelvocpt:ext magic", "((ext)->magic_szelvocptext == (0xaa00c97e))",
                  184);
  std::memset(ospt, 0, sizeof(*ospt));
  // Zero is a valid descriptor, so the cleared record needs -1 before any early return.
  ospt->sock_szelvot.fd_sszelvosock = -1;
  std::memset(ptid, 0, sizeof(*ptid));

  const uint32_t n = osctx->nports_szelvoctx;
  // n counts the ports that already exist: at 64 this call makes the 65th and needs the large
  // array, at 511 it makes the last one allowed, and at 512 it fails.
  if (n >= SZELVO_DEFPORTS) {
    if (n >= SZELVO_MAXPORTS) {
      szelvo_trace_always(
          osctx, 9u, "0",
          "ZELVO:[%llx.%llu]{%s}: szelvo_createport: too many - numpt %d default %d max %d\n",
          static_cast<int>(n), static_cast<int>(SZELVO_DEFPORTS), static_cast<int>(SZELVO_MAXPORTS));
      szelvoFillErr(err, 1, 0, "max", "szelvocre", nullptr);
      return SFAIL;
    }
    // The array belongs to the context and is made once, here or in szelvo_selectex. It stays even
    // if this creation fails further down.
    if (osctx->bigpoll_szelvoctx == nullptr) {
      szelvo_trace_always(
          osctx, 9u, "0",
          "ZELVO:[%llx.%llu]{%s}: szelvo_createport: allocate - numpt %d default %d max %d\n",
          static_cast<int>(n), static_cast<int>(SZELVO_DEFPORTS), static_cast<int>(SZELVO_MAXPORTS));
      void *p = palMemMalloc(SZELVO_BIGPOLL * sizeof(struct pollfd));
      if (p == nullptr) {
        szelvoFillErr(err, 1, static_cast<uint32_t>(errno), "malloc", "szelvocre", nullptr);
        return SFAIL;
      }
      osctx->bigpoll_szelvoctx = static_cast<struct pollfd *>(p);
    }
  }

  uint16_t wanted = port;
  bool group = false;
  if (ext != nullptr && (ext->flags_szelvocptext & SZELVOCPTEXT_REUSE) != 0) {
    if (port != 0) szelvo_assert(osctx, "szelvocpt:group ptno", "portno == __bswap_16 (0)", 238);
    if (proto == SZELVO_PROTO_UDP) {
      wanted = ext->port_szelvocptext;
      group = true;
    } else {
      wanted = 0;  // RDS ports of a group take what the kernel gives
    }
  }

  // wanted goes in as the port asked for and comes back as the port to record, in network order. A
  // failure returns before anything is counted, so there is no count to undo.
  const int rc = sszelvo_socketex(err, osctx, proto, &ospt->sock_szelvot, ip, &wanted, ext, sflags);
  if (rc != SZELVO_SUCC) return rc;

  if (group) {
    if (ext->port_szelvocptext == 0) {
      // For example, the first port of a group asks for 0 and gets 5000; the second then asks for
      // 5000. If it gets another number, that is only traced, and the port is still created under
      // the number it got.
      ext->port_szelvocptext = wanted;  // later ports of the group ask for it
    } else if (wanted != ext->port_szelvocptext) {
      szelvo_trace_ip(osctx, SZELVO_TRC_ERR, 2u, "E",
                      "ZELVO:[%llx.%llu]{%s}: szelvo_createport: attempt to reuse port %d on ip "
                      "%s failed.  Got %d\n",
                      "ZELVO:[%llx.%llu]{%s}: szelvo_createport: attempt to reuse port %d on ip "
                      "%s(redacted) failed.  Got %d\n",
                      static_cast<int>(ntohs(ext->port_szelvocptext)), ZELVO_IPTXT(ip),
                      static_cast<int>(ntohs(wanted)));
    }
  }
  if (ext != nullptr && (ext->flags_szelvocptext & SZELVOCPTEXT_INET) != 0)
    ospt->cinet_szelvot = ext->inet_szelvocptext;

  ptid->ip_szelvoptid = ip;
  ptid->port_szelvoptid = wanted;
  ospt->ip_szelvot = ip;
  ospt->port_szelvot = wanted;
  ospt->local_szelvot = ospt;
  osctx->nports_szelvoctx++;
  // Callers compare the generation read through szelvo_extract_fds, so every change to the set of
  // sockets must raise it.
  osctx->fdgen_szelvoctx++;
  return SZELVO_SUCC;
}

int szelvo_createport(zelvooserr *err, szelvoctx *osctx, uint8_t proto, uint32_t ip, szelvot *ospt,
                      szelvoptid *ptid) {
  szelvocptext ext;
  std::memset(&ext, 0, sizeof ext);
  // The magic must follow the clearing, or the check in szelvo_createportex asserts.
  ext.magic_szelvocptext = SZELVOCPTEXT_MAGIC;
  if (void *ictx = sszelvo_inetctx(osctx); ictx != nullptr) {
    ext.flags_szelvocptext = SZELVOCPTEXT_INET;
    ext.inet_szelvocptext = ictx;
  }
  return szelvo_createportex(err, osctx, proto, ip, 0, ospt, ptid, &ext, 0);
}

int szelvo_deleteport(zelvooserr *err, szelvoctx *osctx, szelvot *ospt) {
  // Only an OS port that points at itself and still holds its socket has
  // anything to give back.
  if (ospt->local_szelvot != ospt || ospt->sock_szelvot.fd_sszelvosock < 0) return SZELVO_SUCC;
  // The port is counted out before the close, so a failing close does not keep its place under the
  // limit. The test keeps the unsigned count from wrapping below zero.
  if (osctx->nports_szelvoctx > 0) osctx->nports_szelvoctx--;
  osctx->fdgen_szelvoctx++;
  return sszelvo_close(err, osctx, &ospt->sock_szelvot);
}

int szelvo_id2pt(szelvoctx *, const szelvoptid *ptid, szelvot *local, szelvot *dest) {
  std::memset(dest, 0, sizeof(*dest));
  // This copies the descriptor, not its ownership. Closing the local port does not reset the copy,
  // so the destination must not be used after that.
  dest->sock_szelvot = local->sock_szelvot;
  dest->ip_szelvot = ptid->ip_szelvoptid;
  dest->port_szelvot = ptid->port_szelvoptid;
  dest->local_szelvot = local;
  return SZELVO_SUCC;
}

int szelvo_idptcmp(const szelvoptid *a, const szelvoptid *b) {
  return a->ip_szelvoptid == b->ip_szelvoptid && a->port_szelvoptid == b->port_szelvoptid ? 1 : 0;
}
