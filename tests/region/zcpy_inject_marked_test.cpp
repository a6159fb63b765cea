// Failure injection of the zero-copy test mode (flag 0x80000) on RPC
// receives with flag 0x40000 as well, two processes on the RDS stand-in.
// The server holds what it sends to the caller, so the first receive's
// pull stays in flight; the second receive's arrival injects a failure
// into the first: its pull is cancelled and the receive is marked to pull
// again. Once the hold ends both receives and both RPCs complete
// byte-exact, once. The injection's trace lines are checked word for word.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../rdsstub/zelvords.h"
#include "zinjkit.h"

namespace {

using namespace zinjkit;

int server(int out, int in) {
  connkit::CtxOpts o;
  o.rds = true;
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::unique_ptr<zelvorqh> rcv[2] = {std::unique_ptr<zelvorqh>(new zelvorqh{}),
                                      std::unique_ptr<zelvorqh>(new zelvorqh{})};
  std::unique_ptr<zelvorqh> cp[2] = {std::unique_ptr<zelvorqh>(new zelvorqh{}),
                                     std::unique_ptr<zelvorqh>(new zelvorqh{})};
  zelvobid bid[2]{};
  uint32_t ask[2] = {0, 0};
  zelvosegv v[2] = {{&ask[0], sizeof ask[0]}, {&ask[1], sizeof ask[1]}};
  std::vector<uint8_t> ddp[2] = {std::vector<uint8_t>(32768, 0), std::vector<uint8_t>(32768, 0)};
  std::vector<uint8_t> reply(kReply, 0x6e);
  connkit::Ctx c(o);
  if (!c.made) return 40;
  void *lib = dlopen(ZELVO_RDSLIB, RTLD_NOW | RTLD_NOLOAD);
  auto hold = reinterpret_cast<zelvords_hold_fn>(lib ? dlsym(lib, "zelvords_hold") : nullptr);
  auto release = reinterpret_cast<zelvords_release_fn>(lib ? dlsym(lib, "zelvords_release") : nullptr);
  if (hold == nullptr || release == nullptr) return 55;
  c.ctx->zcpyflg_zelvoctx = kDefault | ZELVO_ZCPY_INJECT | ZELVO_ZCPY_INJPENDING;
  c.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_RCV | ZELVO_TRC_MCPY);
  // The context's clock starts at its creation; the first injection comes
  // once an interval (2048 ms with these flags) has passed.
  poll(nullptr, 0, 2100);
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
  for (int k = 0; k < 2; k++)
    if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v[k], rcv[k].get(), &bid[k], ddp[k].data(),
                      static_cast<uint32_t>(ddp[k].size()), 0) != 1)
      return 42;
  const size_t from = c.client.lines.size();
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 43;
  // Once the caller's connect is accepted, what the server sends it is held.
  zelvoach *a = nullptr;
  for (int i = 0; i < kRounds && a == nullptr && !readable(in); i++) {
    step(c);
    a = port_ach(c, pt.get());
  }
  if (a == nullptr) return 54;
  const uint32_t cip = htonl(INADDR_LOOPBACK);
  if (hold(cip, 0) != 0) return 56;
  const char go = 'H';
  if (write(out, &go, 1) != 1) return 57;
  int done = 0;
  bool released = false;
  for (int i = 0; i < kRounds && done < 2 && !readable(in); i++) {
    zelvorqh *x = step(c);
    if (x == rcv[0].get() || x == rcv[1].get()) done++;
    if (!released && c.lines("inject failure marked") != 0) {
      // Both pulls are on their way; the hold ends.
      for (int k = 0; k < 5; k++) step(c);
      release(cip, 0, ZELVORDS_DELIVER);
      released = true;
    }
  }
  if (!released) return 58;
  if (done != 2) return 44;
  const size_t upto = c.client.lines.size();
  for (int k = 0; k < 2; k++) {
    const zelvorqs &s = rcv[k]->rqs_zelvorqh;
    if (s.zelvorqsstatus != ZELVO_SUCC || s.len_zelvorqs != sizeof ask[k] + kRead) return 45;
    for (size_t i = 0; i < kRead; i++)
      if (ddp[k][i] != pat(i, 3 + static_cast<uint32_t>(ask[k] & 1))) return 46;
  }
  // The receive that arrived first is the one whose pull was cancelled.
  // The receive that arrived first is the one whose pull was cancelled and
  // issued again; the second pulled once.
  const int first = rcv[0]->zb_zelvorqh.nsnd_zelvozblk == 2 ? 0 : 1;
  zelvorqh *r1 = rcv[first].get(), *r2 = rcv[1 - first].get();
  if (r1->zb_zelvorqh.nsnd_zelvozblk != 2 || r2->zb_zelvorqh.nsnd_zelvozblk != 1) return 47;
  void *z1 = &r1->zb_zelvorqh.zreq_zelvozblk;
  void *z2 = &r2->zb_zelvorqh.zreq_zelvozblk;
  const zelvobid &b1 = r1->mcpbid_zelvorqh, &b2 = r2->mcpbid_zelvorqh;
  const uint32_t ip1 = b1.aggpid_zelvobid.ip_zelvoaggpid[0], ip2 = b2.aggpid_zelvobid.ip_zelvoaggpid[0];
  const auto k1 = static_cast<unsigned long long>(b1.zkey_zelvobid);
  const auto k2 = static_cast<unsigned long long>(b2.zkey_zelvobid);
  std::vector<std::string> inj, comp;
  for (size_t i = from; i < upto; i++) {
    const std::string t = body(c.client.lines[i].text);
    if (t.rfind("ZELVORCVFRAG: inject failure", 0) == 0) inj.push_back(t);
    if (t.rfind("ZELVOZCPYCOMP: ", 0) == 0) comp.push_back(t);
  }
  // The redacted twin of the marked line carries a redacted address.
  const std::string twin =
      fmt("ZELVORCVFRAG: inject failure marked rqh=%p zreq=%p ip(redacted)=", static_cast<void *>(r2), z1);
  const std::string twin_end = fmt(" key=%llx\n", k2);
  if (inj.size() == 5 && inj[4].rfind(twin, 0) == 0 && inj[4].size() > twin.size() + twin_end.size() &&
      inj[4].compare(inj[4].size() - twin_end.size(), twin_end.size(), twin_end) == 0)
    inj[4] = "twin\n";
  const std::vector<std::string> want_inj = {
      fmt("ZELVORCVFRAG: inject failure on rqh=%p ip=%x key=%llx\n", static_cast<void *>(r1), ip1, k1),
      fmt("ZELVORCVFRAG: inject failure rqh %p zreq %p not pending\n", static_cast<void *>(r1),
          static_cast<void *>(nullptr)),
      fmt("ZELVORCVFRAG: inject failure on rqh=%p ip=%x key=%llx\n", static_cast<void *>(r2), ip2, k2),
      fmt("ZELVORCVFRAG: inject failure marked rqh=%p zreq=%p ip=%x key=%llx\n",
          static_cast<void *>(r2), z1, ip2, k2),
      "twin\n",
  };
  // The completion pass: the marked receive issued again, then both handed
  // out (their order is the transport's).
  std::vector<std::string> want_comp = {
      fmt("ZELVOZCPYCOMP: submitted(retry) rcv rqh(%p) zreq(%p)\n", static_cast<void *>(r1), z1),
      fmt("ZELVOZCPYCOMP: completed rcv ach(%p) rqh(%p) zreq(%p)\n", static_cast<void *>(a),
          static_cast<void *>(r1), z1),
      fmt("ZELVOZCPYCOMP: completed rcv ach(%p) rqh(%p) zreq(%p)\n", static_cast<void *>(a),
          static_cast<void *>(r2), z2),
  };
  const bool comp_first = !comp.empty() && comp[0] == want_comp[0];
  std::sort(comp.begin(), comp.end());
  std::sort(want_comp.begin(), want_comp.end());
  if (inj != want_inj || comp != want_comp || !comp_first) {
    for (const std::string &t : inj) std::fprintf(stderr, "seen: %s", t.c_str());
    for (const std::string &t : want_inj) std::fprintf(stderr, "want: %s", t.c_str());
    for (const std::string &t : comp) std::fprintf(stderr, "seen: %s", t.c_str());
    for (const std::string &t : want_comp) std::fprintf(stderr, "want: %s", t.c_str());
    return 49;
  }
  if (c.lines("zelvosndrdmaqry") != 0) return 50;

  for (int k = 0; k < 2; k++)
    if (zelvorpc_mcpy(c.ctx, &bid[k], cp[k].get(), reply.data(), reply.size(), nullptr, 0, 0) != 1)
      return 51;
  done = 0;
  for (int i = 0; i < kRounds && done < 2 && !readable(in); i++) {
    zelvorqh *x = step(c);
    if (x == cp[0].get() || x == cp[1].get()) done++;
  }
  if (done != 2) return 52;
  for (int k = 0; k < 2; k++)
    if (cp[k]->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 52;
  if (!none_again(c, in, 500, {cp[0].get(), cp[1].get(), rcv[0].get(), rcv[1].get()})) return 53;
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

int client(int out, int in) {
  connkit::CtxOpts o;
  o.rds = true;
  connkit::Conn k;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  std::unique_ptr<zelvorqh> r[2] = {std::unique_ptr<zelvorqh>(new zelvorqh{}),
                                    std::unique_ptr<zelvorqh>(new zelvorqh{})};
  connkit::Ctx c(o);
  int rc = 0;
  [&] {
    if (!c.made) return void(rc = 60);
    uint8_t *mem = map_region(c, k, rgn.get());
    if (mem == nullptr) return void(rc = 61);
    const size_t roff[2] = {65536, 131072}, woff[2] = {4096, 32768};
    for (int j = 0; j < 2; j++)
      for (size_t i = 0; i < kRead; i++) mem[roff[j] + i] = pat(i, 3 + static_cast<uint32_t>(j));
    if (const int e = connect_server(c, k, in); e != 0) return void(rc = e);
    // The server holds what it sends from now on.
    for (int i = 0; i < kRounds && !readable(in); i++) step(c);
    char go = 0;
    if (read(in, &go, 1) != 1 || go != 'H') return void(rc = 65);
    uint32_t a[2] = {2, 3};
    for (int j = 0; j < 2; j++) {
      zelvosegv v{&a[j], sizeof a[j]};
      if (zelvovrpc(c.ctx, k.cnh, 1, &v, rgn.get(), mem + roff[j], kRead, rgn.get(), mem + woff[j],
                    kReply, nullptr, 0, r[j].get(), 0) != 1)
        return void(rc = 66);
    }
    int done = 0;
    for (int i = 0; i < kRounds && done < 2 && !readable(in); i++) {
      zelvorqh *x = step(c);
      if (x == r[0].get() || x == r[1].get()) done++;
    }
    if (done != 2) return void(rc = 67);
    for (int j = 0; j < 2; j++) {
      if (r[j]->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || r[j]->rqs_zelvorqh.len_zelvorqs != kReply)
        return void(rc = 68);
      for (size_t i = 0; i < kReply; i++)
        if (mem[woff[j] + i] != 0x6e) return void(rc = 69);
    }
    for (int i = 0; i < 20; i++) {
      zelvorqh *x = step(c);
      if (x == r[0].get() || x == r[1].get()) return void(rc = 70);
    }
    zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
    zelvounmap(&c.err, c.ctx, rgn.get(), 0);
  }();
  if (rc != 0)
    std::fprintf(stderr, "client %d: status %u sub %u\n", rc, r[0]->rqs_zelvorqh.zelvorqsstatus,
                 r[0]->rqs_zelvorqh.subcode_zelvorqs);
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) rc = 75;
  return rc;
}

TEST(ZcpyInjectMarked, ASecondReceiveCancelsThePullInFlightOfTheFirstWhichPullsAgain) {
  run_pair(server, client);
}

}  // namespace
