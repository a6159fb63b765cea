// Datagram receive: the errno-to-result table, the sender's address, the
// batched read and its stage, and the port's READ and READPENDING
// bookkeeping.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "osd/oserr.h"
#include "osd/port.h"
#include "osd/recv.h"
#include "osd/recv_stage.h"
#include "osd/trace.h"
#include "zelvo_pal.h"

namespace {

// The batched call of the table when it belongs with the table's recvmsg:
// a table whose recvmsg was replaced on its own keeps one call a datagram.
auto batched_recv(const szelvoctx *osctx) {
  const sszelvoctx *lx = &osctx->lx_szelvoctx;
  const sszelvosockfuncs &sf = lx->cursf_sszelvoctx;
  const sszelvosockfuncs &loaded = lx->proto_sszelvoctx[SZELVO_PROTO_NONE].funcs_sszelvosockproto;
  return sf.recvmmsg_f != nullptr && sf.recvmmsg_f == loaded.recvmmsg_f &&
                 sf.recvmsg_f == loaded.recvmsg_f
             ? sf.recvmmsg_f
             : nullptr;
}

// One read that also takes up to `room` further datagrams into the empty
// stage; the first datagram's header is the vector's entry 0, set up by
// the caller. Returns what recvmsg would for the first datagram. The
// stage's slots keep their full address length between reads: only the
// slots a read used are restored (all of them after a failed read).
[[gnu::always_inline]] inline ssize_t read_batch(szelvoctx *osctx, szelvot *port, int flags, szelvostage *st, uint32_t room,
                   int (*rmm)(int, struct mmsghdr *, unsigned, int, struct timespec *)) {
  constexpr socklen_t kFull = sizeof st->slot_szelvostage[0].sa_szelvostaged;
  struct mmsghdr *v = st->vec_szelvostage;
  const int r = rmm(port->sock_szelvot.fd_sszelvosock, v, 1 + room, flags | MSG_DONTWAIT, nullptr);
  if (r <= 0) [[unlikely]] {
    for (uint32_t i = 1; i <= room; i++) v[i].msg_hdr.msg_namelen = kFull;
    return r < 0 ? -1 : 0;
  }
  for (int j = 1; j < r; j++) {
    szelvostaged &s = st->slot_szelvostage[j - 1];
    s.fd_szelvostaged = port->sock_szelvot.fd_sszelvosock;
    s.seq_szelvostaged = ++st->seq_szelvostage;
    s.len_szelvostaged = v[j].msg_len;
    s.namelen_szelvostaged = v[j].msg_hdr.msg_namelen;
    s.empty_szelvostaged = 0;
    v[j].msg_hdr.msg_namelen = kFull;
  }
  st->n_szelvostage = static_cast<uint32_t>(r - 1);
  // Fewer than asked for: the socket is empty behind the last one.
  if (static_cast<uint32_t>(r) < 1 + room) {
    if (r == 1)
      osctx->lx_szelvoctx.rcvempty_sszelvoctx = 1;
    else
      st->slot_szelvostage[r - 2].empty_szelvostaged = 1;
  }
  return static_cast<ssize_t>(v[0].msg_len);
}

// A sender's address that names no key of the inet context.
[[gnu::noinline, gnu::cold]] int no_key(zelvooserr *err) {
  szelvoFillErr(err, 1, 0, "recvmsg", "inet_lookup", nullptr);
  return SRETRY;
}

// The sender's address of a received datagram into src.
[[gnu::always_inline]] inline int fill_src(zelvooserr *err, szelvoctx *osctx, szelvot *port,
                                           const uint8_t *sa, szelvoptid *src) {
  uint32_t ip = 0;
  if (sszelvo_getip_from_sockaddr(osctx, &port->sock_szelvot, sa, &ip) == -1) [[unlikely]]
    return no_key(err);
  uint16_t p;
  std::memcpy(&p, sa + offsetof(sockaddr_in, sin_port), sizeof p);
  src->ip_szelvoptid = ip;
  src->port_szelvoptid = p;
  return SZELVO_SUCC;
}

// The receive of both entry points.
[[gnu::always_inline]] inline int receive(zelvooserr *err, szelvoctx *osctx, szelvot *port,
                                          szelvoptid *src, const struct iovec *iov, uint32_t n,
                                          uint32_t sflags, int64_t *len) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  lx->rcvempty_sszelvoctx = 0;
  const bool peek = (sflags & (SZELVO_RCV_PEEK | SZELVO_RCV_PEEKCMSG)) != 0;
  const bool rds = port->sock_szelvot.proto_sszelvosock == SZELVO_PROTO_RDS;

  // A datagram an earlier read took ahead of its turn comes first.
  szelvostage *st = lx->stage_sszelvoctx;
  if (st != nullptr && st->n_szelvostage != 0) {
    const int k = sszelvo_stage_oldest(st, port->sock_szelvot.fd_sszelvosock);
    if (k >= 0) {
      const int64_t got = sszelvo_stage_copy(st, k, iov, n);
      if (len != nullptr) *len = got;
      const int r = src != nullptr
                        ? fill_src(err, osctx, port, st->slot_szelvostage[k].sa_szelvostaged, src)
                        : SZELVO_SUCC;
      if (!peek) {
        lx->rcvempty_sszelvoctx = st->slot_szelvostage[k].empty_szelvostaged;
        sszelvo_stage_release(st, k);
      }
      return r;
    }
  }

  // The sender's address is cleared as far as it is read: the plain
  // address up to its IPv4 address, a key's up to where an IPv6 address
  // reaches; the RDS control handling may look at the whole buffer.
  alignas(struct sockaddr_in6) uint8_t sa[SZELVO_SOCKADDR_LEN];
  constexpr size_t kSaPlain = offsetof(sockaddr_in, sin_addr) + sizeof(in_addr);
  constexpr size_t kSaRead = 32;
  static_assert(sizeof(struct sockaddr_in6) <= kSaRead && kSaRead <= sizeof sa);
  if (rds)
    std::memset(sa, 0, sizeof sa);
  else if ((port->sock_szelvot.flags_sszelvosock & SSZELVOSOCK_INETLKUP) != 0)
    std::memset(sa, 0, kSaRead);
  else if (src != nullptr)
    std::memset(sa, 0, kSaPlain);
  // MSG_TRUNC makes the result the datagram's real size even when the
  // buffers hold less of it, so that a caller can tell a short datagram
  // from stale bytes in its buffers.
  const int flags = (peek ? MSG_PEEK : 0) | MSG_TRUNC;
  ssize_t got;
  const uint32_t want = lx->rcvbatch_sszelvoctx;
  auto rmm = !rds && !peek && want > 1 ? batched_recv(osctx) : nullptr;
  // The batch takes the stage only while it is empty, which it is unless
  // a pass ran out of budget with datagrams of another socket left in it.
  szelvostage *room = nullptr;
  if (rmm != nullptr) [[likely]] {
    room = lx->stage_sszelvoctx != nullptr ? lx->stage_sszelvoctx : sszelvo_stage_get(osctx);
    if (room != nullptr && room->n_szelvostage != 0) room = nullptr;
  }
  // The header goes straight into the batch's vector when it reads.
  struct msghdr own;
  struct msghdr &m = room != nullptr ? room->vec_szelvostage[0].msg_hdr : own;
  m.msg_name = sa;
  m.msg_namelen = sizeof sa;
  m.msg_iov = const_cast<struct iovec *>(iov);
  m.msg_iovlen = n;
  m.msg_control = nullptr;
  m.msg_controllen = 0;
  m.msg_flags = 0;
  if (rds) {
    // A cleared first header tells afterwards whether the kernel wrote any.
    std::memset(lx->cmsgbuf_sszelvoctx, 0, 8);
    m.msg_control = lx->cmsgbuf_sszelvoctx;
    m.msg_controllen = sizeof lx->cmsgbuf_sszelvoctx;
  }
  if (room != nullptr) {
    const uint32_t more = want - 1 < SZELVO_STAGE_SLOTS ? want - 1 : SZELVO_STAGE_SLOTS;
    got = read_batch(osctx, port, flags, room, more, rmm);
  } else {
    got = szelvo_sockf(osctx).recvmsg_f(port->sock_szelvot.fd_sszelvosock, &m, flags);
  }
  if (len != nullptr) *len = got;

  int r;
  if (got < 0) {
    const int e = errno;
    lx->rcverr_sszelvoctx = static_cast<uint32_t>(e);
    if (e == EINTR || e == EAGAIN || e == ECONNREFUSED) {
      r = SRETRY;
    } else {
      oserrFillErr(err, 1, static_cast<uint32_t>(e), "recvmsg", "szelvo_rcvmsg");
      r = SFAIL;
    }
  } else {
    r = src != nullptr ? fill_src(err, osctx, port, sa, src) : SZELVO_SUCC;
  }

  if (rds) {
    uint32_t cnt = 0;
    uint32_t first_len = 0;
    if (m.msg_controllen >= sizeof(struct cmsghdr)) {
      struct cmsghdr h;
      std::memcpy(&h, lx->cmsgbuf_sszelvoctx, sizeof h);
      first_len = static_cast<uint32_t>(h.cmsg_len);
    }
    if (first_len != 0) cnt = sszelvo_docmsg(osctx, port, &m);
    if ((sflags & SZELVO_RCV_PEEKCMSG) != 0 && len != nullptr) *len = cnt;
  }
  return r;
}

}  // namespace

int sszelvo_rcvmsg(zelvooserr *err, szelvoctx *osctx, szelvot *port, szelvoptid *src,
                   const struct iovec *iov, uint32_t n, uint32_t sflags, int64_t *len) {
  return receive(err, osctx, port, src, iov, n, sflags, len);
}

namespace {

// The traces of a read that failed, out of line so that the usual read
// saves and restores less.
[[gnu::noinline, gnu::cold]] void failed(szelvoctx *osctx, const szelvot *port,
                                         const struct iovec *iov, uint32_t n, uint32_t sflags) {
  szelvo_trace_ip(osctx, SZELVO_TRC_ERR, 1u, "E",
                  "ZELVO:[%llx.%llu]{%s}: SZELVO_RCVMSG: recvmsg failed: sflags=0x%x (errno "
                  "%d) - port [%s:%d - fd %d]\n",
                  "ZELVO:[%llx.%llu]{%s}: SZELVO_RCVMSG: recvmsg failed: sflags=0x%x (errno "
                  "%d) - port [%s(redacted):%d - fd %d]\n",
                  sflags, static_cast<int>(osctx->lx_szelvoctx.rcverr_sszelvoctx),
                  ZELVO_IPTXT(port->ip_szelvot), static_cast<int>(ntohs(port->port_szelvot)),
                  static_cast<int>(port->sock_szelvot.fd_sszelvosock));
  szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 10u, "ZELVO:[%llx.%llu]{%s}: SZELVO_RCVMSG: recv buffer\n");
  for (uint32_t i = 0; i < n; i++)
    szelvo_trace(osctx, SZELVO_TRC_ERR, 1u, 9u, "ZELVO:[%llx.%llu]{%s}:    buf[%d] = %p[%d]\n",
                 static_cast<int>(i), iov[i].iov_base, static_cast<int>(iov[i].iov_len));
}

}  // namespace

int szelvo_rcvmsg(zelvooserr *err, szelvoctx *osctx, szelvot *port, szelvoptid *src,
                  const struct iovec *iov, uint32_t n, uint32_t sflags, int64_t *len) {
  const int r = receive(err, osctx, port, src, iov, n, sflags, len);
  if (r == SZELVO_SUCC) [[likely]] {
    port->flags_szelvot |= SZELVOT_READPENDING;
    // The read found the socket empty behind its datagram.
    if (osctx->lx_szelvoctx.rcvempty_sszelvoctx != 0)
      port->flags_szelvot &= static_cast<uint8_t>(~SZELVOT_READ);
  } else if (r == SRETRY) {
    // Nothing there after all: the next poll says when there is.
    port->flags_szelvot &= static_cast<uint8_t>(~SZELVOT_READ);
  } else if (r == SFAIL) {
    failed(osctx, port, iov, n, sflags);
  }
  return r;
}
