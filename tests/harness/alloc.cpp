// Test client allocation slots: count per tag, keep outstanding bytes and
// fail chosen allocations.
#include <cstdlib>
#include <cstring>

#include "zelvo_test.h"

void *zt_client_alloc(void *handle, size_t size, int zero, const char *tag, int, int) {
  auto *c = static_cast<zt_client *>(handle);
  const std::string t = tag != nullptr ? tag : "";
  c->allocs++;
  // A size past the user address space of x86-64 fails as malloc would, without
  // asking it: the sanitizers' allocator stops the process on such a request.
  constexpr size_t kAddressSpace = size_t{1} << 47;
  const bool fail_this = (c->fail_nth != 0 && c->allocs == c->fail_nth) ||
                         (!c->fail_tag.empty() && t.compare(0, c->fail_tag.size(), c->fail_tag) == 0) ||
                         size >= kAddressSpace;
  if (fail_this) {
    c->failed_allocs++;
    return nullptr;
  }
  void *p = zero ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
  if (p == nullptr) {
    c->failed_allocs++;
    return nullptr;
  }
  zt_tagcount &tc = c->tags[t];
  tc.allocs++;
  tc.bytes += size;
  c->outstanding_bytes += size;
  c->live[p] = {size, t};
  return p;
}

void zt_client_free(void *handle, void *ptr, int) {
  auto *c = static_cast<zt_client *>(handle);
  if (ptr == nullptr) return;
  const auto it = c->live.find(ptr);
  if (it == c->live.end()) {
    c->bad_frees++;  // not ours: leave it alone rather than corrupt the heap
    return;
  }
  zt_tagcount &tc = c->tags[it->second.second];
  tc.frees++;
  tc.bytes -= it->second.first;
  c->outstanding_bytes -= it->second.first;
  c->frees++;
  c->live.erase(it);
  std::free(ptr);
}

zt_tagcount zt_client::tag_prefix(const char *prefix) const {
  zt_tagcount sum;
  const size_t n = std::strlen(prefix);
  for (const auto &[tag, tc] : tags) {
    if (tag.compare(0, n, prefix) != 0) continue;
    sum.allocs += tc.allocs;
    sum.frees += tc.frees;
    sum.bytes += tc.bytes;
  }
  return sum;
}
