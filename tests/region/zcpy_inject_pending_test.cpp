// Failure injection of the zero-copy test mode (flag 0x80000) on an RPC
// receive with flag 0x40000 as well, two processes on the RDS stand-in.
// With 0x40000 the receive path does not mark the arriving receive: it
// picks the first receive pulling on the same accept handle, to cancel its
// pull and have it issued again. When none is pulling, the injection says
// "not pending" and leaves everything alone: the receive's pull goes once,
// with no key query, and the receive and the RPC complete byte-exact, once.
// Each trace line of the receive's way is checked word for word, in order.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/accept_handle.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/region.h"
#include "core/region_ops.h"
#include "core/request_rec.h"
#include "region/zcpy.h"

namespace {

constexpr int kRounds = 3000;
constexpr uint32_t kRead = 20000;   // the caller's read buffer, pulled by zero copy
constexpr uint32_t kReply = 2000;
constexpr uint32_t kDefault = 0x3005824;

zelvorqh *step(connkit::Ctx &c) {
  zelvorqh *r = nullptr;
  zelvowait(&c.err, c.ctx, nullptr, &r, 10, nullptr, 0);
  if (r == nullptr) poll(nullptr, 0, 2);
  return r;
}
bool readable(int fd) {
  pollfd pf{fd, POLLIN, 0};
  return poll(&pf, 1, 0) == 1;
}
uint8_t pat(size_t i, uint32_t seed) { return static_cast<uint8_t>(i * 37 + seed + (i >> 7)); }

__attribute__((format(printf, 1, 2))) std::string fmt(const char *f, ...) {
  char b[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}
std::string body(const std::string &line) {
  const size_t p = line.find("}: ");
  return p == std::string::npos ? line : line.substr(p + 3);
}

int server(int out, int in) {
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
  c.ctx->zcpyflg_zelvoctx = kDefault | ZELVO_ZC_TESTMODE | ZELVO_ZCPY_INJPENDING;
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
  if (rcv->zb_zelvorqh.nsnd_zelvozblk != 1 || rcv->zb_zelvorqh.retries_zelvozblk != 0) return 47;

  // The lines of the receive's way, in order.
  void *r = rcv.get();
  void *z = &rcv->zb_zelvorqh.zreq_zelvozblk;
  // The port's accept handle (the receive no longer names it once handed
  // out).
  void *a = nullptr;
  if (auto *t = static_cast<szelvoq *>(c.ctx->conn_zelvoctx.achtbl_zelvoctx); t != nullptr)
    for (unsigned i = 0; i < ZELVO_ACHTBL_BUCKETS; i++)
      for (szelvoq *q = t[i].next_szelvoq; q != &t[i]; q = q->next_szelvoq)
        if (zelvo_ach_of_links(q)->port_zelvoach == pt.get()) a = zelvo_ach_of_links(q);
  if (a == nullptr) return 54;
  const zelvobid &sb = rcv->mcpbid_zelvorqh;
  const std::vector<std::string> want = {
      fmt("ZELVORCVFRAG: inject failure on rqh=%p ip=%x key=%llx\n", r,
          sb.aggpid_zelvobid.ip_zelvoaggpid[0], static_cast<unsigned long long>(sb.zkey_zelvobid)),
      fmt("ZELVORCVFRAG: inject failure rqh %p zreq %p not pending\n", r,
          static_cast<void *>(nullptr)),
      fmt("ZELVOZCPYCOMP: completed rcv ach(%p) rqh(%p) zreq(%p)\n", a, r, z),
  };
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
  if (c.lines("zelvosndrdmaqry") != 0 || c.lines("inject failure marked") != 0) return 50;

  if (zelvorpc_mcpy(c.ctx, &bid, cp.get(), reply.data(), reply.size(), nullptr, 0, 0) != 1) return 51;
  got = false;
  for (int i = 0; i < kRounds && !got && !readable(in); i++) got = step(c) == cp.get();
  if (!got || cp->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 52;
  for (int i = 0; i < 500 && !readable(in); i++) step(c);
  for (int i = 0; i < 20; i++) {
    zelvorqh *x = step(c);
    if (x == cp.get() || x == rcv.get()) return 53;
  }
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

int client(int out, int in) {
  connkit::CtxOpts o;
  o.rds = true;
  connkit::Conn k;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  std::unique_ptr<zelvorqh> r(new zelvorqh{});
  connkit::Ctx c(o);
  int rc = 0;
  [&] {
    if (!c.made) return void(rc = 60);
    k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
    uint64_t base = 0;
    if (zelvommap(&c.err, c.ctx, rgn.get(), &base, 1 << 20, 0) != 1) return void(rc = 61);
    std::memset(reinterpret_cast<void *>(base), 0, 1 << 20);
    auto *mem = reinterpret_cast<uint8_t *>(base);
    const size_t roff = 65536, woff = 4096;
    for (size_t i = 0; i < kRead; i++) mem[roff + i] = pat(i, 3);
    zelvoid peer{};
    for (int i = 0; i < 500 && !readable(in); i++) poll(nullptr, 0, 10);
    if (read(in, &peer, sizeof peer) != static_cast<ssize_t>(sizeof peer)) return void(rc = 62);
    if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) return void(rc = 63);
    bool open = false;
    for (int i = 0; i < kRounds && !open; i++) open = step(c) == &k.rqh;
    if (!open || k.status() != ZELVO_SUCC) return void(rc = 64);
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

TEST(ZcpyInjectPending, WithNoPullPendingOnTheHandleTheInjectionSaysNotPendingAndTheReceiveGoesOnce) {
  ZT_NETNS({.timeout_ms = 90000}, [&] {
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair([&](int out, int in) { return server(out, in); },
                                         [&](int out, int in) { return client(out, in); }, 60000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace
