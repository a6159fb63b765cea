// RDMA: one-sided reads and writes of a peer's registered buffer, checked
// against the peer's registry and carried out with process_vm_readv and
// process_vm_writev; completions; safe access to the caller's memory.
#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "rds_state.h"

namespace zrds {
namespace {

constexpr uint64_t kPage = 4096;
constexpr size_t kProbeBatch = 256;

// One copy between this process and pid; true when every byte moved.
bool vm_copy(pid_t pid, bool to_remote, const iovec *local, size_t nlocal, uint64_t remote,
             uint64_t total) {
  std::vector<iovec> l(local, local + nlocal);
  size_t first = 0;
  uint64_t done = 0;
  while (done < total) {
    iovec r{reinterpret_cast<void *>(remote + done), static_cast<size_t>(total - done)};
    const size_t cnt = std::min<size_t>(l.size() - first, 1024);
    const ssize_t n = to_remote ? process_vm_writev(pid, &l[first], cnt, &r, 1, 0)
                                : process_vm_readv(pid, &l[first], cnt, &r, 1, 0);
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
    // Skip what moved in the local list.
    uint64_t left = static_cast<uint64_t>(n);
    while (left > 0 && first < l.size()) {
      if (l[first].iov_len <= left) {
        left -= l[first].iov_len;
        first++;
      } else {
        l[first].iov_base = static_cast<char *>(l[first].iov_base) + left;
        l[first].iov_len -= static_cast<size_t>(left);
        left = 0;
      }
    }
  }
  return true;
}

bool consume_force(int32_t *status) {
  State &s = state();
  Config &c = s.cfg;
  if (c.force_left == 0) return false;
  if (c.force_left != ZELVORDS_ALWAYS) c.force_left--;
  *status = c.force_status;
  s.counts.forced++;
  return true;
}

// The peer's buffer that the key and offset name: its owning socket must
// still be bound to the destination address, the range inside the buffer,
// and the access allowed. A use-once key is consumed here.
bool take_range(const Dest &d, uint32_t ip, const zelvords_rdma_args &a, uint64_t total, bool write,
                uint64_t *start) {
  const uint32_t rkey = static_cast<uint32_t>(a.cookie);
  const uint32_t slot = (rkey & ((1u << kMrSlotBits) - 1)) - 1;
  if (slot >= kMaxMrs) return false;
  RegMr &m = d.reg->mrs[slot];
  const uint64_t c1 = at(m.cookie).load(std::memory_order_acquire);
  if (c1 == 0 || static_cast<uint32_t>(c1) != rkey) return false;
  const uint64_t va = m.va, len = m.len;
  const uint32_t flags = m.flags, sock = m.sock, sockgen = m.sockgen;
  if (at(m.cookie).load(std::memory_order_acquire) != c1) return false;  // changed under us
  if (sock >= kMaxSocks) return false;
  RegSock &owner = d.reg->socks[sock];
  if (at(owner.state).load(std::memory_order_acquire) != kSlotBound ||
      at(owner.gen).load(std::memory_order_acquire) != sockgen || owner.ip != ip)
    return false;
  if (write && (flags & ZELVORDS_RDMA_READWRITE) == 0) return false;
  // As the kernel: the page of the buffer, plus the key's offset, plus the
  // offset asked for.
  const uint64_t base = (va & ~(kPage - 1)) + (a.cookie >> 32);
  if (base + a.remote_vec.addr < base) return false;
  const uint64_t s = base + a.remote_vec.addr;
  if (s < va || s + total < s || s + total > va + len) return false;
  if ((flags & ZELVORDS_RDMA_USE_ONCE) != 0) {
    uint64_t expect = c1;
    if (!at(m.cookie).compare_exchange_strong(expect, 0)) return false;
  }
  *start = s;
  return true;
}

}  // namespace

bool copy_in(void *dst, uint64_t src, size_t n) {
  if (n == 0) return true;
  iovec l{dst, n};
  iovec r{reinterpret_cast<void *>(src), n};
  return process_vm_readv(getpid(), &l, 1, &r, 1, 0) == static_cast<ssize_t>(n);
}

bool copy_out(uint64_t dst, const void *src, size_t n) {
  if (n == 0) return true;
  iovec l{const_cast<void *>(src), n};
  iovec r{reinterpret_cast<void *>(dst), n};
  return process_vm_writev(getpid(), &l, 1, &r, 1, 0) == static_cast<ssize_t>(n);
}

bool probe_range(uint64_t addr, uint64_t len, bool writable) {
  if (len == 0) return true;
  if (addr + len < addr) return false;
  // One byte of every page is read and, for writable memory, written back
  // unchanged.
  uint8_t bytes[kProbeBatch];
  iovec local[kProbeBatch];
  iovec remote[kProbeBatch];
  uint64_t page = addr & ~(kPage - 1);
  const uint64_t end = addr + len;
  while (page < end) {
    size_t n = 0;
    for (; n < kProbeBatch && page < end; n++, page += kPage) {
      local[n] = {&bytes[n], 1};
      remote[n] = {reinterpret_cast<void *>(std::max(page, addr)), 1};
    }
    const pid_t me = getpid();
    if (process_vm_readv(me, local, n, remote, n, 0) != static_cast<ssize_t>(n)) return false;
    if (writable && process_vm_writev(me, local, n, remote, n, 0) != static_cast<ssize_t>(n))
      return false;
  }
  return true;
}

int32_t rdma_exec(uint32_t ip, uint16_t port, const zelvords_rdma_args &a,
                  const std::vector<zelvords_iovec> &local, uint64_t total) {
  State &st = state();
  st.counts.rdma_ops++;
  int32_t status = ZELVORDS_RDMA_SUCCESS;
  if (consume_force(&status)) return status;
  Dest d;
  const bool write = (a.flags & ZELVORDS_RDMA_READWRITE) != 0;
  uint64_t start = 0;
  if (find_dest(ip, port, &d) != 1 || !take_range(d, ip, a, total, write, &start))
    return ZELVORDS_RDMA_REMOTE_ERROR;
  std::vector<iovec> l(local.size());
  for (size_t i = 0; i < local.size(); i++)
    l[i] = {reinterpret_cast<void *>(local[i].addr), static_cast<size_t>(local[i].bytes)};
  errno = 0;
  if (!vm_copy(d.pid, write, l.data(), l.size(), start, total))
    return errno == ESRCH ? ZELVORDS_RDMA_DROPPED : ZELVORDS_RDMA_REMOTE_ERROR;
  st.counts.rdma_bytes += total;
  return ZELVORDS_RDMA_SUCCESS;
}

void rdma_note(Sock &s, const zelvords_rdma_args &a, int32_t status) {
  State &st = state();
  if (status != ZELVORDS_RDMA_SUCCESS) st.counts.rdma_failed++;
  if ((a.flags & ZELVORDS_RDMA_NOTIFY_ME) == 0 && !(s.recverr && status != ZELVORDS_RDMA_SUCCESS))
    return;
  s.notes.push_back(Note{a.user_token, status});
  st.counts.notifications++;
  if (s.bells == 0) ring(s);
}

}  // namespace zrds
