// Destinations: which process owns (address, port), its registry and a
// descriptor to write its messages to.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "rds_state.h"

namespace zrds {

// The abstract name of a binding (also used by bind).
socklen_t bind_name(uint32_t ip, uint16_t port, sockaddr_un *out) {
  // The zeroing leaves the first byte of sun_path at 0, which is what makes the name abstract; the
  // text starts behind it.
  std::memset(out, 0, sizeof(*out));
  out->sun_family = AF_UNIX;
  const int n = std::snprintf(out->sun_path + 1, sizeof(out->sun_path) - 1, "zelvords:%08x:%u",
                              ntohl(ip), ntohs(port));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

namespace {

// The process that bound (ip, port): 1, 0 when nobody did, -1 with errno.
int owner_pid(uint32_t ip, uint16_t port, pid_t *pid) {
  // A nonblocking connect does not wait when the owner's backlog is full; it fails with EAGAIN,
  // which is reported as -1.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un name;
  const socklen_t len = bind_name(ip, port, &name);
  if (connect(fd, reinterpret_cast<sockaddr *>(&name), len) != 0) {
    // Saved because close may change errno.
    const int e = errno;
    close(fd);
    if (e == ECONNREFUSED || e == ENOENT) return 0;
    errno = e;
    return -1;
  }
  ucred cred{};
  socklen_t clen = sizeof(cred);
  // The kernel reports the process that called listen on the name, so no message has to be
  // exchanged to learn the owner.
  const int r = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen);
  close(fd);
  if (r != 0 || cred.pid <= 0) return 0;
  *pid = cred.pid;
  return 1;
}

bool proc_gone(const Proc &p) {
  // A pidfd stays tied to one process, whereas the bare number may be given to a new one. The
  // timeout of 0 only looks and does not wait.
  pollfd q{p.pidfd, POLLIN, 0};
  return poll(&q, 1, 0) > 0;  // a pidfd reads ready once the process ended
}

void unmap_proc(Proc &p) {
  if (p.reg != nullptr) munmap(p.reg, sizeof(Registry));
  if (p.pidfd >= 0) close(p.pidfd);
  p.reg = nullptr;
  p.pidfd = -1;
}

// Maps the registry of another process, found among its descriptors.
Proc *map_proc(pid_t pid) {
  // A mapping is kept per process and reused while its pidfd shows the process alive. The returned
  // pointer leads into s.procs and is valid until that entry is erased.
  State &s = state();
  auto it = s.procs.find(pid);
  if (it != s.procs.end()) {
    if (!proc_gone(it->second)) return &it->second;
    unmap_proc(it->second);
    s.procs.erase(it);
  }
  Proc p;
  p.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (p.pidfd < 0) return nullptr;
  char dir[64];
  std::snprintf(dir, sizeof(dir), "/proc/%d/fd", static_cast<int>(pid));
  DIR *d = opendir(dir);
  if (d == nullptr) {
    unmap_proc(p);
    return nullptr;
  }
  char want[64];
  // Linux shows a memfd under this link text in /proc, with the "(deleted)" suffix even while it
  // is open.
  std::snprintf(want, sizeof(want), "/memfd:%s (deleted)", kRegName);
  const size_t wlen = std::strlen(want);
  while (dirent *e = readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char link[96];
    const ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof(link));
    // readlinkat adds no terminator, so length and bytes are compared. The buffer is larger than
    // the wanted text, so a longer link differs in length.
    if (n != static_cast<ssize_t>(wlen) || std::memcmp(link, want, wlen) != 0) continue;
    const int fd = openat(dirfd(d), e->d_name, O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    void *m = MAP_FAILED;
    // Checked before mapping, since touching pages behind the end of a file raises SIGBUS.
    if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(Registry))
      m = mmap(nullptr, sizeof(Registry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (m == MAP_FAILED) continue;
    auto *reg = static_cast<Registry *>(m);
    // A child that has not called the stand-in yet still holds its
    // parent's file; the header tells whose it is.
    if (at(reg->hdr.magic).load(std::memory_order_acquire) == kRegMagic && reg->hdr.pid == pid &&
        reg->hdr.version == kRegVersion) {
      p.reg = reg;
      break;
    }
    // Not the registry of this process: release the mapping and go on with the next descriptor.
    munmap(m, sizeof(Registry));
  }
  closedir(d);
  if (p.reg == nullptr) {
    unmap_proc(p);
    return nullptr;
  }
  // The table takes over the mapping and the pidfd; the local copy must not release them.
  return &(s.procs[pid] = p);
}

bool slot_is(const RegSock &rs, uint32_t gen, uint32_t ip, uint16_t port) {
  auto &r = const_cast<RegSock &>(rs);
  // State and generation are read with acquire order before the plain address fields. The
  // generation tells a slot that was given up and bound again from the one remembered.
  return at(r.state).load(std::memory_order_acquire) == kSlotBound &&
         at(r.gen).load(std::memory_order_acquire) == gen && r.ip == ip && r.port == port;
}

}  // namespace

void forget_dest(uint32_t ip, uint16_t port) {
  State &s = state();
  auto it = s.dests.find(addr_key(ip, port));
  if (it == s.dests.end()) return;
  // Closes this process's duplicate; the owner's descriptor stays open.
  if (it->second.dupfd >= 0) close(it->second.dupfd);
  s.dests.erase(it);
}

void forget_peers() {
  State &s = state();
  for (auto &[key, d] : s.dests)
    if (d.dupfd >= 0) close(d.dupfd);
  s.dests.clear();
  for (auto &[pid, p] : s.procs) unmap_proc(p);
  s.procs.clear();
}

// Returns 1 when found, 0 when no usable owner was found and -1 with errno. It tries the sockets
// of this process, then the cache, then a full search. The descriptor in *out belongs to the
// socket or the cache, so the caller must not close it.
int find_dest(uint32_t ip, uint16_t port, Dest *out) {
  State &s = state();
  *out = Dest();
  const uint64_t key = addr_key(ip, port);
  if (auto b = s.bound.find(key); b != s.bound.end()) {
    Sock *l = b->second;
    out->pid = s.pid;
    out->reg = s.reg;
    out->rs = &s.reg->socks[l->slot];
    out->bfd = l->bfd;
    return 1;
  }
  if (auto c = s.dests.find(key); c != s.dests.end()) {
    auto p = s.procs.find(c->second.pid);
    if (p != s.procs.end()) {
      RegSock &rs = p->second.reg->socks[c->second.slot];
      // The cached slot must still have its old generation and address; otherwise the entry is
      // dropped and the search starts afresh.
      if (slot_is(rs, c->second.gen, ip, port)) {
        out->pid = c->second.pid;
        out->reg = p->second.reg;
        out->rs = &rs;
        out->bfd = c->second.dupfd;
        return 1;
      }
    }
    forget_dest(ip, port);
  }
  pid_t pid = 0;
  const int r = owner_pid(ip, port, &pid);
  if (r <= 0) return r;
  Proc *p = map_proc(pid);
  if (p == nullptr) return 0;
  for (uint32_t i = 0; i < kMaxSocks; i++) {
    RegSock &rs = p->reg->socks[i];
    if (at(rs.state).load(std::memory_order_acquire) != kSlotBound || rs.ip != ip || rs.port != port)
      continue;
    // Read before the descriptor is copied and compared afterwards: if the slot goes from
    // generation 4 to 5 in between, the copy may be another file and is closed.
    const uint32_t gen = at(rs.gen).load(std::memory_order_acquire);
    // Copies the owner's descriptor into this process; the number in the slot has meaning only in
    // the owner.
    const int dup = static_cast<int>(syscall(SYS_pidfd_getfd, p->pidfd, rs.bfd, 0));
    if (dup < 0) return -1;
    struct stat st {};
    // The number may have been reused between the reads: the slot says.
    if (!slot_is(rs, gen, ip, port) || fstat(dup, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      close(dup);
      return 0;
    }
    // No entry for this key is left at this point, so the assignment loses no older descriptor.
    // The cache owns dup from here on.
    s.dests[key] = CachedDest{pid, i, gen, dup};
    out->pid = pid;
    out->reg = p->reg;
    out->rs = &rs;
    out->bfd = dup;
    return 1;
  }
  // The name has an owner but its registry shows no bound slot for it, which counts as nobody.
  return 0;
}

}  // namespace zrds
