// Live objects for the object-dump tests: two processes in the test's
// private namespace, each with a context and a user port, each connected
// to the other's port. The parent side holds an open connection handle
// (with its connect request) and the accept handle of the child's
// connection, and dumps them inside a library call; the child serves its
// side of both connections until the parent is done.
#pragma once

#include "../conn/acceptkit.h"
#include "dumpkit.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/accept_handle.h"
#include "core/connection.h"
#include "core/port_rec.h"
#include "core/request_rec.h"

namespace livekit {

using namespace dumpkit;

inline constexpr int kRounds = 1000;
inline constexpr char kDone = 'D';

inline bool read_byte(int fd, char want, int ms) {
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, ms) != 1) return false;
  char ch = 0;
  return read(fd, &ch, 1) == 1 && ch == want;
}

// One side: context, user port, its connection to the other side's port,
// and the accept handle of the other side's connection. Handles come
// before the context, whose deletion walks their lists.
struct Side {
  connkit::Conn k;
  std::unique_ptr<Ctx> c;
  std::unique_ptr<acptkit::UserPort> up;
  zelvoach *ach = nullptr;
  int step = 0;  // the step that failed, 0 when the side is up

  explicit Side(const CtxOpts &o = {}) : c(new Ctx(o)) {}
  Side(const Side &) = delete;
  Side &operator=(const Side &) = delete;
  ~Side() {
    up.reset();
    c.reset();
  }

  zelvoctx *ctx() { return c->ctx; }
  zelvot *pt() { return up->pt; }

  // Exchanges port ids with the other side, connects and serves until the
  // connection is open and the other side's connection has its handle.
  bool start(int out, int in) {
    if (!c->made) return fail(10);
    up.reset(new acptkit::UserPort(c->ctx));
    if (!up->made) return fail(11);
    if (write(out, &up->id, sizeof up->id) != static_cast<ssize_t>(sizeof up->id)) return fail(12);
    zelvoid peer{};
    pollfd pf{in, POLLIN, 0};
    if (poll(&pf, 1, 5000) != 1 ||
        read(in, &peer, sizeof peer) != static_cast<ssize_t>(sizeof peer))
      return fail(13);
    if (k.connect(c->ctx, &peer) != 1) return fail(14);
    bool open = false;
    for (int i = 0; i < kRounds && !(open && up->handles().size() == 1); i++) {
      zelvorqh *r = nullptr;
      c->wait(10, &r);
      if (r == &k.rqh && k.status() == ZELVO_SUCC) open = true;
      poll(nullptr, 0, 1);
    }
    if (!open) return fail(15);
    const std::vector<zelvoach *> hs = up->handles();
    if (hs.size() != 1) return fail(16);
    ach = hs[0];
    return true;
  }
  bool fail(int s) {
    step = s;
    return false;
  }
  // Tells the other side it may stop, and serves until it says the same.
  int finish(int out, int in) {
    if (write(out, &kDone, 1) != 1) return 20;
    for (int i = 0; i < kRounds; i++) {
      c->wait(5);
      if (read_byte(in, kDone, 5)) return 0;
    }
    return 21;
  }
};

// A copy of a live accept handle with its window's slots and empty lists,
// for states a test sets; on port pt when one is given.
struct AchCopy {
  std::vector<uint64_t> mem;
  zelvoach *a;
  explicit AchCopy(const zelvoach *src, zelvot *pt = nullptr) {
    const size_t bytes = zelvo_ach_size(ZELVO_SWIN_SLOTS_UDP);
    mem.assign(bytes / 8 + 1, 0);
    a = reinterpret_cast<zelvoach *>(mem.data());
    std::memcpy(static_cast<void *>(a), src, bytes);
    a->win_zelvoach.slots_zelvoswin = zelvo_ach_slots(a);
    if (pt != nullptr) a->port_zelvoach = pt;
    for (szelvoq *q : {&a->pzcpylink_zelvoach, &a->zcpyq_zelvoach, &a->winrq_zelvoach,
                       &a->ackl_zelvoach})
      szelvoq_init(q);
  }
};

// The child: serves until the parent is done. 0 when all went well.
inline int serve(int out, int in) {
  Side s;
  if (!s.start(out, in)) return s.step;
  return s.finish(out, in);
}

// Runs body(parent side) against a serving child in the test's namespace.
inline void run(const std::function<void(Side &)> &body, const CtxOpts &o = {}) {
  ZT_NETNS({}, [&] {
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair(serve, [&](int out, int in) {
      Side s(o);
      if (!s.start(out, in)) return s.step;
      body(s);
      return s.finish(out, in);
    });
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace livekit
