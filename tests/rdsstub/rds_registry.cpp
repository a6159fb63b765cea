// The process's shared registry: bound sockets and memory keys.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "rds_state.h"

namespace zrds {

Registry *own_registry() {
  State &s = state();
  if (s.reg != nullptr) return s.reg;
  // Other processes find the file by this name among our descriptors.
  const int fd = memfd_create(kRegName, MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, sizeof(Registry)) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  void *p = mmap(nullptr, sizeof(Registry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  auto *reg = static_cast<Registry *>(p);
  reg->hdr.version = kRegVersion;
  reg->hdr.pid = getpid();
  at(reg->hdr.magic).store(kRegMagic, std::memory_order_release);
  s.regfd = fd;
  s.reg = reg;
  return reg;
}

int reg_sock_alloc() {
  Registry *reg = state().reg;
  for (uint32_t i = 0; i < kMaxSocks; i++)
    if (at(reg->socks[i].state).load(std::memory_order_relaxed) == kSlotFree) return static_cast<int>(i);
  return -1;
}

// The key of a slot's registration: slot and generation in the low word
// (never 0), the buffer's offset in its first page in the high word, as the
// kernel builds its cookies.
static uint64_t make_cookie(uint32_t slot, uint32_t gen, uint64_t va) {
  const uint32_t rkey = (slot + 1) | (gen << kMrSlotBits);
  return (static_cast<uint64_t>(va & 4095) << 32) | rkey;
}

int mr_register(Sock &s, uint64_t va, uint64_t len, uint32_t flags, uint64_t *cookie) {
  State &st = state();
  Registry *reg = st.reg;
  // Slots freed by a peer that consumed a use-once key are found free here;
  // their references are pruned on the way.
  if (s.mrs.size() >= 64 && (s.mrs.size() & (s.mrs.size() - 1)) == 0) {
    std::vector<MrRef> live;
    for (const MrRef &r : s.mrs)
      if (at(reg->mrs[r.slot].cookie).load(std::memory_order_relaxed) == r.cookie) live.push_back(r);
    s.mrs.swap(live);
  }
  for (uint32_t n = 0; n < kMaxMrs; n++) {
    const uint32_t i = (st.mr_cursor + n) % kMaxMrs;
    RegMr &m = reg->mrs[i];
    if (at(m.cookie).load(std::memory_order_acquire) != 0) continue;
    m.va = va;
    m.len = len;
    m.flags = flags & (ZELVORDS_RDMA_READWRITE | ZELVORDS_RDMA_USE_ONCE);
    m.sock = static_cast<uint32_t>(s.slot);
    m.sockgen = at(reg->socks[s.slot].gen).load(std::memory_order_relaxed);
    m.gen = (m.gen + 1) & ((1u << (32 - kMrSlotBits)) - 1);
    const uint64_t c = make_cookie(i, m.gen, va);
    at(m.cookie).store(c, std::memory_order_release);
    s.mrs.push_back(MrRef{i, c});
    st.mr_cursor = (i + 1) % kMaxMrs;
    *cookie = c;
    return 0;
  }
  return ENOMEM;
}

bool mr_free(Sock &s, uint64_t cookie) {
  Registry *reg = state().reg;
  const uint32_t rkey = static_cast<uint32_t>(cookie);
  for (auto it = s.mrs.begin(); it != s.mrs.end(); ++it) {
    if (static_cast<uint32_t>(it->cookie) != rkey) continue;
    uint64_t expect = it->cookie;
    const bool ok = at(reg->mrs[it->slot].cookie).compare_exchange_strong(expect, 0);
    s.mrs.erase(it);
    return ok;  // false: a use-once key that a peer consumed
  }
  return false;
}

uint32_t mr_free_all(Sock &s) {
  Registry *reg = state().reg;
  uint32_t n = 0;
  for (const MrRef &r : s.mrs) {
    uint64_t expect = r.cookie;
    if (at(reg->mrs[r.slot].cookie).compare_exchange_strong(expect, 0)) n++;
  }
  s.mrs.clear();
  return n;
}

}  // namespace zrds
