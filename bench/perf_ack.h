// zelvo_perf: the acknowledgement cases and the library's memory figures.
//
// Acknowledgements as a request/response user can set them. The library
// sends an acknowledgement in the round that received the data, before the
// message is handed out, and its connection handles ask their peers for no
// delay; "_zelvo_udp_ack_delay" is stored and read by nothing. What a user
// can set is the window (64 credits through
// "_zelvo_udp_enable_dynamic_credit_mgmt") and not waiting for a send's
// completion before the next request: the "-ackfree" cases send each
// message with a request of a pool and take the completions back as they
// come, on both sides, so that no acknowledgement is waited for; the
// acknowledgements still go on the wire in the round the data came.
//
// Memory: the library's allocations go through the client's allocation
// callbacks, which count the bytes outstanding in this process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zelvo.h"

namespace perf_ack {

// --- Library memory -------------------------------------------------------

inline uint64_t g_out = 0;  // bytes the library holds through the callbacks

inline void *mem_alloc(void *, size_t size, int zero, const char *, int, int) {
  auto *p = static_cast<uint64_t *>(std::malloc(size + 16));
  if (p == nullptr) return nullptr;
  p[0] = size;
  if (zero != 0) std::memset(p + 2, 0, size);
  g_out += size;
  return p + 2;
}
inline void mem_free(void *, void *ptr, int) {
  if (ptr == nullptr) return;
  auto *p = static_cast<uint64_t *>(ptr) - 2;
  g_out -= p[0];
  std::free(p);
}

// The creation extension that gives the library the counting callbacks.
struct MemExt {
  zelvoclientsvc svc{};
  zelvociniargs args{};
  zelvoextcini ext{};
  MemExt() {
    svc.version_zelvoclientsvc = 8;
    svc.alloc_zelvoclientsvc = mem_alloc;
    svc.free_zelvoclientsvc = mem_free;
    args.version_zelvociniargs = 1;
    args.minversion_zelvociniargs = 1;
    args.revision_zelvociniargs = 7;
    args.svc_zelvociniargs = &svc;
    args.name_zelvociniargs = "zelvo_perf";
    ext.kind_zelvoextcini = ZELVO_EXT_CINIARGS;
    ext.args_zelvoextcini = &args;
  }
};

// --- The acknowledgement cases --------------------------------------------

inline constexpr const char *kCases[] = {"pingpong-64-busy-ackfree", "pingpong-64-block-ackfree"};
inline constexpr uint32_t kCredits = 64;  // the largest window a user can ask for

inline bool is_case(const char *name) {
  for (const char *c : kCases)
    if (std::strcmp(c, name) == 0) return true;
  return false;
}

// Sends with requests of a pool; a completion hands its request back. L is
// the tool's library session (newrq, send, next, status, pending).
template <class L>
struct Pool {
  L &lib;
  std::vector<zelvorqh *> all, free;
  uint64_t failed = 0;
  Pool(L &l, uint32_t n) : lib(l) {
    for (uint32_t i = 0; i < n; i++) all.push_back(lib.newrq());
    free = all;
  }
  bool owns(zelvorqh *r) const {
    for (zelvorqh *a : all)
      if (a == r) return true;
    return false;
  }
  // A completion of the pool: its request is free again.
  bool take_back(zelvorqh *r) {
    if (r == nullptr || !owns(r)) return false;
    if (L::status(r) != ZELVO_SUCC) failed++;
    free.push_back(r);
    return true;
  }
  // Sends buf; with every request in flight it first waits (bounded by
  // the deadline, ns) for one to come back, keeping other completions.
  bool send(zelvocnh *cnh, void *buf, uint32_t len, bool busy, double deadline) {
    while (free.empty() && now() < deadline) {
      zelvorqh *r = lib.next(busy);
      if (r != nullptr && !take_back(r)) lib.pending.push_back(r);
    }
    if (free.empty()) return false;
    zelvorqh *r = free.back();
    free.pop_back();
    lib.send(cnh, r, buf, len);
    return true;
  }
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  }
};

}  // namespace perf_ack
