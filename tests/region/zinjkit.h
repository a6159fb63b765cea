// Test kit of the zero-copy failure-injection RPC tests on the RDS
// stand-in: a server and a caller in two processes, the caller's RPC
// pulling its read buffer by zero copy. Steps, a buffer pattern, trace
// line helpers, the port's accept handle, and for the single-RPC tests the
// whole server frame and the caller.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/accept_handle.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/region.h"
#include "region/rdma.h"
#include "core/request_rec.h"
#include "region/zcpy.h"

namespace zinjkit {

inline constexpr int kRounds = 3000;
inline constexpr uint32_t kRead = 20000;  // the caller's read buffer, pulled by zero copy
inline constexpr uint32_t kReply = 2000;
inline constexpr uint32_t kDefault = 0x3005824;

inline constexpr auto step = connkit::wait_step;
inline bool readable(int fd) {
  pollfd pf{fd, POLLIN, 0};
  return poll(&pf, 1, 0) == 1;
}

// Steps until the peer says it is done (at most `rounds` steps), then 20
// steps more; false when one of those 20 hands back a request of `ours`
// (each was handed back once already).
inline bool none_again(connkit::Ctx &c, int in, int rounds, const std::vector<const zelvorqh *> &ours) {
  for (int i = 0; i < rounds && !readable(in); i++) step(c);
  for (int i = 0; i < 20; i++) {
    const zelvorqh *x = step(c);
    for (const zelvorqh *q : ours)
      if (x == q) return false;
  }
  return true;
}

inline uint8_t pat(size_t i, uint32_t seed) {
  return static_cast<uint8_t>(i * 37 + seed + (i >> 7));
}

__attribute__((format(printf, 1, 2))) inline std::string fmt(const char *f, ...) {
  char b[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}
// A trace line without its prefix.
inline std::string body(const std::string &line) {
  const size_t p = line.find("}: ");
  return p == std::string::npos ? line : line.substr(p + 3);
}

// The accept handle of port pt in the context's table, or null.
inline zelvoach *port_ach(connkit::Ctx &c, const zelvot *pt) {
  zelvoach *a = nullptr;
  if (auto *t = static_cast<szelvoq *>(c.ctx->conn_zelvoctx.achtbl_zelvoctx); t != nullptr)
    for (unsigned i = 0; i < ZELVO_ACHTBL_BUCKETS; i++)
      for (szelvoq *q = t[i].next_szelvoq; q != &t[i]; q = q->next_szelvoq)
        if (zelvo_ach_of_links(q)->port_zelvoach == pt) a = zelvo_ach_of_links(q);
  return a;
}

// The server of a single RPC: zero-copy flags `flags`, one RPC receive that
// must complete byte-exact after `nsnd` pulls with `retries` retries; then
// `check` reads the trace lines [from, upto) of the receive's way (0 when
// they are right, else the process's exit code), the reply goes back and
// nothing is handed out again.
using OneCheck = std::function<int(connkit::Ctx &c, zelvorqh *rcv, zelvoach *a, size_t from,
                                   size_t upto)>;
inline int one_server(int out, int in, uint32_t flags, uint32_t nsnd, uint32_t retries,
                      const OneCheck &check) {
  connkit::CtxOpts o;
  o.rds = true;
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::unique_ptr<zelvorqh> rcv(new zelvorqh{});
  std::unique_ptr<zelvorqh> cp(new zelvorqh{});
  zelvobid bid{};
  uint32_t ask = 0;
  zelvosegv v{&ask, sizeof ask};
  std::vector<uint8_t> ddp(32768, 0), reply(kReply, 0x6e);
  connkit::Ctx c(o);
  if (!c.made) return 40;
  c.ctx->zcpyflg_zelvoctx = flags;
  c.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_RCV | ZELVO_TRC_MCPY);
  // The context's clock starts at its creation; the first injection comes
  // once an interval (2048 ms with these flags) has passed.
  poll(nullptr, 0, 2100);
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
  if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v, rcv.get(), &bid, ddp.data(),
                    static_cast<uint32_t>(ddp.size()), 0) != 1)
    return 42;
  const size_t from = c.client.lines.size();
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 43;
  bool got = false;
  for (int i = 0; i < kRounds && !got && !readable(in); i++) got = step(c) == rcv.get();
  if (!got) return 44;
  const size_t upto = c.client.lines.size();
  const zelvorqs &s = rcv->rqs_zelvorqh;
  if (s.zelvorqsstatus != ZELVO_SUCC || s.len_zelvorqs != sizeof ask + kRead) return 45;
  for (size_t i = 0; i < kRead; i++)
    if (ddp[i] != pat(i, 3)) return 46;
  if (rcv->zb_zelvorqh.nsnd_zelvozblk != nsnd || rcv->zb_zelvorqh.retries_zelvozblk != retries)
    return 47;
  // The port's accept handle (the receive no longer names it once handed
  // out).
  zelvoach *a = port_ach(c, pt.get());
  if (a == nullptr) return 54;
  if (const int rc = check(c, rcv.get(), a, from, upto); rc != 0) return rc;

  if (zelvorpc_mcpy(c.ctx, &bid, cp.get(), reply.data(), reply.size(), nullptr, 0, 0) != 1) return 51;
  got = false;
  for (int i = 0; i < kRounds && !got && !readable(in); i++) got = step(c) == cp.get();
  if (!got || cp->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 52;
  if (!none_again(c, in, 500, {cp.get(), rcv.get()})) return 53;
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

// The lines of [from, upto) on the receive's way (injection, zero-copy
// completion, injected completion and retry lines), without their prefix;
// 0 when they are `want`, else 49 with both printed.
inline int expect_way(connkit::Ctx &c, size_t from, size_t upto,
                      const std::vector<std::string> &want) {
  const char *const starts[] = {"ZELVORCVFRAG: inject failure", "ZELVOZCPYCOMP: ", "INJECT: ",
                                "zelvo_do_rdma: retry "};
  std::vector<std::string> seen;
  for (size_t i = from; i < upto; i++) {
    const std::string t = body(c.client.lines[i].text);
    for (const char *p : starts)
      if (t.rfind(p, 0) == 0) {
        seen.push_back(t);
        break;
      }
  }
  if (seen != want) {
    for (const std::string &t : seen) std::fprintf(stderr, "seen: %s", t.c_str());
    for (const std::string &t : want) std::fprintf(stderr, "want: %s", t.c_str());
    return 49;
  }
  return 0;
}

// The caller's side: the connect handle's window end set, a cleared 1 MiB
// region mapped; its memory, or null.
inline uint8_t *map_region(connkit::Ctx &c, connkit::Conn &k, zelvorgn *rgn) {
  k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
  uint64_t base = 0;
  if (zelvommap(&c.err, c.ctx, rgn, &base, 1 << 20, 0) != 1) return nullptr;
  std::memset(reinterpret_cast<void *>(base), 0, 1 << 20);
  return reinterpret_cast<uint8_t *>(base);
}

// The caller reads the server's port id from `in`, connects to it and waits
// for the connect to complete: 0, else the process's exit code.
inline int connect_server(connkit::Ctx &c, connkit::Conn &k, int in) {
  zelvoid peer{};
  for (int i = 0; i < 500 && !readable(in); i++) poll(nullptr, 0, 10);
  if (read(in, &peer, sizeof peer) != static_cast<ssize_t>(sizeof peer)) return 62;
  if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) return 63;
  bool open = false;
  for (int i = 0; i < kRounds && !open; i++) open = step(c) == &k.rqh;
  if (!open || k.status() != ZELVO_SUCC) return 64;
  return 0;
}

// The caller of a single RPC: connects to the server's port, sends one
// RPC whose read buffer the server pulls, and checks its reply came back
// byte-exact, once.
inline int one_client(int out, int in) {
  connkit::CtxOpts o;
  o.rds = true;
  connkit::Conn k;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  std::unique_ptr<zelvorqh> r(new zelvorqh{});
  connkit::Ctx c(o);
  int rc = 0;
  [&] {
    if (!c.made) return void(rc = 60);
    uint8_t *mem = map_region(c, k, rgn.get());
    if (mem == nullptr) return void(rc = 61);
    const size_t roff = 65536, woff = 4096;
    for (size_t i = 0; i < kRead; i++) mem[roff + i] = pat(i, 3);
    if (const int e = connect_server(c, k, in); e != 0) return void(rc = e);
    uint32_t a = 0x5151;
    zelvosegv v{&a, sizeof a};
    if (zelvovrpc(c.ctx, k.cnh, 1, &v, rgn.get(), mem + roff, kRead, rgn.get(), mem + woff, kReply,
                  nullptr, 0, r.get(), 0) != 1)
      return void(rc = 66);
    bool done = false;
    for (int i = 0; i < kRounds && !done && !readable(in); i++) done = step(c) == r.get();
    if (!done) return void(rc = 67);
    if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || r->rqs_zelvorqh.len_zelvorqs != kReply)
      return void(rc = 68);
    for (size_t i = 0; i < kReply; i++)
      if (mem[woff + i] != 0x6e) return void(rc = 69);
    for (int i = 0; i < 20; i++)
      if (step(c) == r.get()) return void(rc = 70);
    zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
    zelvounmap(&c.err, c.ctx, rgn.get(), 0);
  }();
  if (rc != 0)
    std::fprintf(stderr, "client %d: status %u sub %u\n", rc, r->rqs_zelvorqh.zelvorqsstatus,
                 r->rqs_zelvorqh.subcode_zelvorqs);
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) rc = 75;
  return rc;
}

// Runs server and client as a pair of processes in a private namespace;
// both must end with 0.
inline void run_pair(const std::function<int(int, int)> &server,
                     const std::function<int(int, int)> &client) {
  ZT_NETNS({.timeout_ms = 90000}, [&] {
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair([&](int out, int in) { return server(out, in); },
                                         [&](int out, int in) { return client(out, in); }, 60000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace zinjkit
