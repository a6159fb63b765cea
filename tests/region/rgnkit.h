// Test kit of the region tests: a context made through the exported
// creation call on a virtual clock (UDP, the fault library as its socket
// table, or the RDS stand-in), regions and requests in client memory, and
// the region state and allocation counts the tests read.
#pragma once

#include "zt_madectx.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "osd/proto.h"
#include "zelvo.h"
#include "zelvo_test.h"
#include "zelvofault.h"

namespace rgnkit {

inline uint64_t g_vclock = 5000000;
inline uint64_t vclock() { return g_vclock; }

enum class Sock { udp, faults, rds };

// A context deleted with the kit. Declare regions and requests before it.
struct Ctx : zt_madectx {
  void *faultlib = nullptr;

  Ctx() : zt_madectx("rgntest") { clock(&vclock); }
  ~Ctx() {
    if (made) destroy();
  }
  int create(Sock s = Sock::udp, uint32_t flags = 0) {
    unsetenv(SSZELVO_ENV_SOCKLIB);
    unsetenv(ZELVOFAULT_ENV);
    if (s == Sock::rds) {
      // Kept loaded for the program's life: the stand-in's state lives in it.
      static void *keep = dlopen(ZELVO_RDSLIB, RTLD_NOW);
      (void)keep;
      client.params["_zelvo_dynamic_protocol"] = 3;
      setenv(SSZELVO_ENV_SOCKLIB, ZELVO_RDSLIB, 1);
    } else if (s == Sock::faults) {
      setenv(SSZELVO_ENV_SOCKLIB, ZELVO_FAULTLIB, 1);
    }
    const int rc = zt_madectx::create(flags);
    unsetenv(SSZELVO_ENV_SOCKLIB);
    if (s == Sock::faults) faultlib = dlopen(ZELVO_FAULTLIB, RTLD_NOW | RTLD_NOLOAD);
    return rc;
  }
  // Replaces the fault library's rules.
  int faults(const char *spec) {
    if (faultlib == nullptr) return -1;
    auto fn = reinterpret_cast<zelvofault_configure_fn>(dlsym(faultlib, "zelvofault_configure"));
    return fn != nullptr ? fn(spec) : -1;
  }
  zelvorgnstate &st() { return ctx->rgn_zelvoctx.rgnst_zelvoctx; }
  // Calls made outside the exported frame act as if inside one.
  void in_call(bool on) { zelvo_callflags_set(ctx, on ? ZELVO_CALL_INLIB : 0); }
  zt_tagcount tag(const char *prefix) const { return client.tag_prefix(prefix); }
};

struct Rgn {
  std::unique_ptr<zelvorgn> p{new zelvorgn{}};
  zelvorgn *get() const { return p.get(); }
  zelvorgn *operator->() const { return p.get(); }
};
struct Rqh {
  std::unique_ptr<zelvorqh> p{new zelvorqh{}};
  zelvorqh *get() const { return p.get(); }
  zelvorqh *operator->() const { return p.get(); }
};

// Client memory a region is mapped over.
struct Mem {
  std::vector<uint8_t> b;
  explicit Mem(size_t n = 1 << 20) : b(n, 0) {}
  uint64_t base() const { return reinterpret_cast<uintptr_t>(b.data()); }
};

inline int map(Ctx &k, Rgn &r, uint64_t base, uint64_t size, uint32_t flags = 0) {
  uint64_t b = base;
  return zelvommap(&k.err, k.ctx, r.get(), &b, size, flags);
}
inline int map(Ctx &k, Rgn &r, Mem &m) { return map(k, r, m.base(), m.b.size()); }

inline int prepare(Ctx &k, Rgn &r, zelvobid *bid, Rqh &q, uint64_t addr, uint64_t len,
                   uint32_t flags = 0) {
  return zelvomprp(&k.err, k.ctx, r.get(), bid, q.get(), addr, len, nullptr, nullptr, flags);
}

inline std::string loc(const zelvooserr &e) { return e.loc_zelvooserr; }
inline std::string op(const zelvooserr &e) { return e.op_zelvooserr; }

// True when e is one of the list's links.
inline bool on_list(const szelvoq *head, const szelvoq *e) {
  if (szelvoq_isempty(head)) return false;
  for (const szelvoq *q = head->next_szelvoq; q != head; q = q->next_szelvoq)
    if (q == e) return true;
  return false;
}

// The receive-buffer size of a socket as the kernel reports it.
inline int rcvbuf(int fd) {
  int v = 0;
  socklen_t l = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &l);
  return v;
}

}  // namespace rgnkit
