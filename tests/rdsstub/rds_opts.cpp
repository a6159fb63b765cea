// Socket options of an RDS socket: the socket level (on A, with the RDS
// type and family), the transport option, error and congestion reports,
// cancel, and memory registration and release.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "rds_state.h"

namespace zrds {
namespace {

bool get_int(const void *val, socklen_t len, int *out) {
  return len >= sizeof(int) && copy_in(out, reinterpret_cast<uintptr_t>(val), sizeof(int));
}

int put_int(int v, void *val, socklen_t *len) {
  if (len == nullptr) return EFAULT;
  // *len is the room on entry and the size written on return; it stays unchanged on failure.
  if (*len < sizeof(int)) return EINVAL;
  if (!copy_out(reinterpret_cast<uintptr_t>(val), &v, sizeof(v))) return EFAULT;
  *len = sizeof(int);
  return 0;
}

int set_transport(Sock &s, const void *val, socklen_t len) {
  if (state().cfg.oldkernel) return ENOPROTOOPT;
  // Tested before the value, so a socket that has its transport gets EOPNOTSUPP even for a
  // malformed argument.
  if (s.trans_set || s.bound) return EOPNOTSUPP;  // attached to a transport already
  if (len != sizeof(int)) return EINVAL;
  int v;
  if (!get_int(val, len, &v)) return EFAULT;
  // Outside the range from 0 to TCP is EINVAL; inside it, a value that is neither IB nor TCP gets
  // the other error below.
  if (v < 0 || v > static_cast<int>(ZELVORDS_TRANS_TCP)) return EINVAL;
  if (v != static_cast<int>(ZELVORDS_TRANS_IB) && v != static_cast<int>(ZELVORDS_TRANS_TCP))
    return ENOPROTOOPT;  // a transport the kernel knows but has not loaded
  s.trans = static_cast<uint32_t>(v);
  s.trans_set = true;
  return 0;
}

int cancel_sent_to(Sock &s, const void *val, socklen_t len) {
  State &st = state();
  if (!s.bound) return ENOTCONN;
  if (len < sizeof(sockaddr_in)) return EINVAL;
  uint32_t ip = 0;
  uint16_t port = 0;
  // Without strictcancel a longer address is still read as a sockaddr_in from its first bytes,
  // whatever family it carries.
  if (st.cfg.strictcancel && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 a6{};
    if (!copy_in(&a6, reinterpret_cast<uintptr_t>(val), sizeof(a6))) return EFAULT;
    if (!IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) return 0;  // no IPv4 message matches
    std::memcpy(&ip, &a6.sin6_addr.s6_addr[12], 4);
    port = a6.sin6_port;
  } else {
    sockaddr_in a{};
    if (!copy_in(&a, reinterpret_cast<uintptr_t>(val), sizeof(a))) return EFAULT;
    ip = a.sin_addr.s_addr;
    port = a.sin_port;
  }
  // With swallowcancel the messages are still removed and counted, but with kNoNote in place of
  // the canceled status.
  st.counts.canceled += remove_pending(
      s, ip, port, false, st.cfg.swallowcancel ? kNoNote : ZELVORDS_RDMA_CANCELED, false);
  return 0;
}

int get_mr(Sock &s, const void *val, socklen_t len) {
  Config &c = state().cfg;
  zelvords_get_mr_args a;
  if (len != sizeof(a)) return EINVAL;
  if (!copy_in(&a, reinterpret_cast<uintptr_t>(val), sizeof(a))) return EFAULT;
  if (!s.bound) return ENOTCONN;
  if (s.trans != ZELVORDS_TRANS_IB) return EOPNOTSUPP;
  if (c.getmr_left > 0 && c.getmr_err != 0) {
    // A count of 2 fails two calls and lets the third through; ZELVORDS_ALWAYS is not counted
    // down. Calls refused by the checks above use up nothing.
    if (c.getmr_left != ZELVORDS_ALWAYS) c.getmr_left--;
    return c.getmr_err;
  }
  const uint64_t va = a.vec.addr, n = a.vec.bytes;
  // The sum wraps for a range that runs past the end of the address space, and is then not above
  // va.
  if (n == 0 || va + n <= va || n > UINT32_MAX) return EINVAL;
  // Counts the pages touched, not the bytes: va 0x1ff0 with 0x20 bytes ends at 0x200f, so pages 1
  // and 2 make 2.
  const uint64_t pages = ((va + n - 1) >> 12) - (va >> 12) + 1;
  // One page is taken off because a buffer of the largest size that starts inside a page touches
  // one page more.
  if (pages - 1 > (ZELVORDS_MAX_MSG >> 12)) return EMSGSIZE;
  // The kernel pins the pages for writing, whatever the access.
  if (!probe_range(va, n, true)) return EFAULT;
  uint64_t cookie = 0;
  const int e = mr_register(s, va, n, static_cast<uint32_t>(a.flags), &cookie);
  if (e != 0) return e;
  // A zero cookie_addr is accepted and the key is kept. If the cookie cannot be written, the key
  // is freed again, because the caller would have no way to name it.
  if (a.cookie_addr != 0 && !copy_out(a.cookie_addr, &cookie, sizeof(cookie))) {
    mr_free(s, cookie);
    return EFAULT;
  }
  state().counts.registered++;
  return 0;
}

int free_mr(Sock &s, const void *val, socklen_t len) {
  State &st = state();
  zelvords_free_mr_args a;
  if (len != sizeof(a)) return EINVAL;
  if (!copy_in(&a, reinterpret_cast<uintptr_t>(val), sizeof(a))) return EFAULT;
  if (a.cookie == 0) {
    // The kernel flushes its transport's unused registrations here; with
    // RDS_RDMA_INVALIDATE the stand-in also releases every key of the socket.
    if (!s.bound || s.trans != ZELVORDS_TRANS_IB) return EINVAL;
    if ((a.flags & ZELVORDS_RDMA_INVALIDATE) != 0) st.counts.freed += mr_free_all(s);
    return 0;
  }
  // Freeing a cookie that mr_free does not accept is an error, and the counter stays as it is.
  if (!mr_free(s, a.cookie)) return EINVAL;
  st.counts.freed++;
  return 0;
}

}  // namespace

int rds_setsockopt(Sock &s, int level, int name, const void *val, socklen_t len) {
  State &st = state();
  if (level == SOL_SOCKET) {
    if (setsockopt(s.fd, level, name, val, len) != 0) return errno;
    // These options change the buffer sizes of the descriptor, so the copies kept with the socket
    // are read again.
    if (name == SO_SNDBUF || name == SO_SNDBUFFORCE || name == SO_RCVBUF || name == SO_RCVBUFFORCE)
      refresh_bufs(s);
    return 0;
  }
  // The level is part of the setting, so an option sent with another number is unknown here.
  if (level != st.cfg.level) return ENOPROTOOPT;
  int v = 0;
  switch (name) {
    case ZELVORDS_CANCEL_SENT_TO:
      return cancel_sent_to(s, val, len);
    case ZELVORDS_GET_MR: {
      const int e = get_mr(s, val, len);
      // Counts forced failures and ordinary refusals alike.
      if (e != 0) st.counts.get_mr_failed++;
      return e;
    }
    case ZELVORDS_FREE_MR:
      return free_mr(s, val, len);
    case ZELVORDS_RECVERR:
      if (len < sizeof(int)) return EINVAL;
      if (!get_int(val, len, &v)) return EFAULT;
      s.recverr = v != 0;
      return 0;
    case ZELVORDS_CONG_MONITOR:
      if (len < sizeof(int)) return EINVAL;
      if (!get_int(val, len, &v)) return EFAULT;
      s.congmon = v != 0;
      // Switching the monitor off also discards congestion news not yet reported.
      if (!s.congmon) s.cong_mask = s.cong_notify = 0;
      return 0;
    case ZELVORDS_TRANSPORT:
    case ZELVORDS_TRANSPORT_UAPI:
      return set_transport(s, val, len);
    default:
      return ENOPROTOOPT;
  }
}

int rds_getsockopt(Sock &s, int level, int name, void *val, socklen_t *len) {
  State &st = state();
  if (level == SOL_SOCKET) {
    // Type, domain and protocol are made up here and not asked of s.fd, so the caller sees a
    // seqpacket socket of the configured family.
    switch (name) {
      case SO_TYPE:
        return put_int(SOCK_SEQPACKET, val, len);
      case SO_DOMAIN:
        return put_int(st.cfg.family, val, len);
      case SO_PROTOCOL:
        return put_int(0, val, len);
      default:
        return getsockopt(s.fd, level, name, val, len) == 0 ? 0 : errno;
    }
  }
  if (level != st.cfg.level) return ENOPROTOOPT;
  switch (name) {
    case ZELVORDS_TRANSPORT:
    case ZELVORDS_TRANSPORT_UAPI:
      if (st.cfg.oldkernel) return ENOPROTOOPT;
      // Before a transport is chosen or the socket is bound, the answer is ZELVORDS_TRANS_NONE.
      return put_int(static_cast<int>(s.trans_set || s.bound ? s.trans : ZELVORDS_TRANS_NONE), val, len);
    case ZELVORDS_RECVERR:
      return put_int(s.recverr ? 1 : 0, val, len);
    default:
      return ENOPROTOOPT;
  }
}

}  // namespace zrds
