// Cancel of the RDS messages still queued for one destination.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "osd/oserr.h"
#include "osd/port.h"
#include "osd/send.h"
#include "osd/trace.h"

namespace {
// Drops the messages queued for one destination with a single setsockopt call and traces the
// attempt. szelvo_cancel_dest logs the request, calls sszelvo_cancel_msgs and logs the result.
// sszelvo_cancel_msgs turns the destination id into a socket address, which is the option value
// the kernel receives. A failure comes back through err, and the closing trace line prints its
// errno.
constexpr int kRdsCancelSentTo = 1;
}  // namespace

int sszelvo_cancel_msgs(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvoptid *dest,
                        uint32_t) {
  alignas(struct sockaddr_in6) uint8_t sa[SZELVO_SOCKADDR_LEN];
  // The whole array is passed as the option value, whatever length the address needs, so bytes the
  // setup leaves unwritten must be zero and not stack contents.
  std::memset(sa, 0, sizeof sa);
  const sszelvosockproto *slot = sszelvo_slot_of(osctx, port->sock_szelvot.proto_sszelvosock);
  // The slot test comes first so that a null slot never reaches the address setup.
  if (slot == nullptr || sszelvo_setup_sockaddr(osctx, &port->sock_szelvot, slot,
                                                dest->ip_szelvoptid, dest->port_szelvoptid,
                                                sa) != SZELVO_SUCC) {
    szelvoFillErr(err, 1, EADDRNOTAVAIL, "setsockopt: inet lookup failed", "szelvorcncl", nullptr);
    return SFAIL;
  }
  if (szelvo_sockf(osctx).setsockopt_f(port->sock_szelvot.fd_sszelvosock,
                                       osctx->lx_szelvoctx.solrds_sszelvoctx, kRdsCancelSentTo, sa,
                                       sizeof sa) != 0) {
    szelvoFillErr(err, 1, static_cast<uint32_t>(errno), "setsockopt", "szelvorcncl", nullptr);
    return SFAIL;
  }
  return SZELVO_SUCC;
}

int szelvo_cancel_dest(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvoptid *dest) {
  const uint32_t ip = dest->ip_szelvoptid;
  const int p = static_cast<int>(ntohs(dest->port_szelvoptid));
  szelvo_trace_ip(osctx, SZELVO_TRC_ERR, 2u, "E",
                  "ZELVO:[%llx.%llu]{%s}: SZELVO_CANCEL_MSGS: cancelling msgs to %s:%d\n",
                  "ZELVO:[%llx.%llu]{%s}: SZELVO_CANCEL_MSGS: cancelling msgs to %s(redacted):%d\n",
                  ZELVO_IPTXT(ip), p);
  const int r = sszelvo_cancel_msgs(err, osctx, port, dest, 0);
  // A failure carries both flags and so passes the filter when either is enabled; a success needs
  // the info flag.
  const uint32_t f = r == SZELVO_SUCC ? SZELVO_TRC_INFO : SZELVO_TRC_ERR | SZELVO_TRC_INFO;
  // Read only on failure: a successful cancel does not fill err, which could still hold an older
  // errno.
  const int e = r == SZELVO_SUCC ? 0 : static_cast<int>(err->oserrno_zelvooserr);
  szelvo_trace_ip(osctx, f, 2u, r == SZELVO_SUCC ? "-" : "E",
                  "ZELVO:[%llx.%llu]{%s}: SZELVO_CANCEL_MSGS: cancelled msgs to %s:%d rval %d "
                  "(errno %d)\n",
                  "ZELVO:[%llx.%llu]{%s}: SZELVO_CANCEL_MSGS: cancelled msgs to %s(redacted):%d "
                  "rval %d (errno %d)\n",
                  ZELVO_IPTXT(ip), p, r, e);
  return r;
}
