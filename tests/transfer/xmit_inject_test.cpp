// Failure injection of the transmit pass for RPC memory copies that go by
// zero copy (test mode of the zero-copy flags), two processes on the RDS
// stand-in: a server answering a caller's RPCs into reply buffers
// prepared for zero copy.
// - Without ZELVO_ZCPY_INJPENDING the copy about to be pushed is marked:
//   its write goes with key 0 and fails, the completion pass retries it
//   through a key query, and the copy ends SUCC.
// - With it, the injection looks at the first copy of the handle whose
//   write is in flight: one not sent says "not pending", one already
//   waiting for a retry says "in retry" (both change nothing), and one in
//   flight has its write cancelled and is marked to go again; it ends
//   SUCC, written twice.
// Every reply lands byte-exact and comes back once; the injection lines
// are checked word for word and in order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../rdsstub/zelvords.h"
#include "../region/zinjkit.h"
#include "core/request_rec.h"
#include "osd/ipstr.h"

namespace {

using namespace zinjkit;

constexpr uint32_t kBig = 20000;  // a reply the library sends by zero copy
constexpr uint32_t kRpcs = 6;
constexpr size_t kSlot = 32768;   // the caller's reply buffers, one per slot of its region

uint8_t reply_byte(size_t i, uint32_t k) { return pat(i, 10 + k); }

// The injection lines of the trace, without their prefix.
std::vector<std::string> inject_lines(connkit::Ctx &c, size_t from) {
  std::vector<std::string> v;
  for (size_t i = from; i < c.client.lines.size(); i++) {
    const std::string t = body(c.client.lines[i].text);
    if (t.rfind("ZELVORPC_MCPY: inject failure", 0) == 0) v.push_back(t);
  }
  return v;
}

// The address and key of a copy's target as the injection lines print
// them: the bid's address for its network.
struct Target {
  uint32_t ip;
  unsigned long long hidden, key;
};
Target target(const zelvobid &b) {
  const uint32_t ip = b.aggpid_zelvobid.ip_zelvoaggpid[(b.flags_zelvobid >> 4) & 3];
  return {ip, static_cast<unsigned long long>(szelvo_rawip_redact(ip)),
          static_cast<unsigned long long>(b.zkey_zelvobid)};
}
std::vector<std::string> on_lines(const zelvorqh *r, const zelvobid &b) {
  const Target t = target(b);
  return {fmt("ZELVORPC_MCPY: inject failure on rqh=%p ip=%x key=%llx\n", static_cast<const void *>(r),
              t.ip, t.key),
          fmt("ZELVORPC_MCPY: inject failure on rqh=%p ip(redacted)=%llX key=%llx\n",
              static_cast<const void *>(r), t.hidden, t.key)};
}

void *zslot(zelvorqh *r) { return &r->zb_zelvorqh.zreq_zelvozblk; }

// The server's side of the test: the caller's RPCs received, their bids
// kept; `run` answers them and checks its own way (0, else the process's
// exit code).
struct Server {
  connkit::Ctx &c;
  int in;
  std::vector<std::unique_ptr<zelvorqh>> cp;
  std::vector<std::vector<uint8_t>> reply;
  zelvobid bid[kRpcs]{};

  int copy(uint32_t k) {
    return zelvorpc_mcpy(c.ctx, &bid[k], cp[k].get(), reply[k].data(), reply[k].size(), nullptr, 0,
                         0) == 1
               ? 0
               : 51;
  }
  // Steps until the copies [from, to) came back SUCC, once each.
  int finish(uint32_t from, uint32_t to) {
    uint32_t done = 0;
    for (int i = 0; i < kRounds && done < to - from && !readable(in); i++) {
      zelvorqh *x = step(c);
      for (uint32_t k = from; k < to; k++)
        if (x == cp[k].get()) {
          if (cp[k]->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 52;
          done++;
        }
    }
    return done == to - from ? 0 : 53;
  }
};

using ServerRun = std::function<int(Server &s)>;

int serve(int out, int in, uint32_t flags, const ServerRun &run) {
  connkit::CtxOpts o;
  o.rds = true;
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::vector<std::unique_ptr<zelvorqh>> rcv;
  uint32_t ask[kRpcs] = {};
  connkit::Ctx c(o);
  if (!c.made) return 40;
  c.ctx->zcpyflg_zelvoctx = flags;
  c.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_MCPY);
  Server s{c, in, {}, {}};
  // The context's clock starts at its creation; the first injection comes
  // once an interval (2048 ms with these flags) has passed.
  poll(nullptr, 0, 2100);
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
  for (uint32_t k = 0; k < kRpcs; k++) {
    rcv.push_back(std::make_unique<zelvorqh>());
    s.cp.push_back(std::make_unique<zelvorqh>());
    s.reply.emplace_back(kBig);
    for (size_t i = 0; i < kBig; i++) s.reply[k][i] = reply_byte(i, k);
    zelvosegv v{&ask[k], sizeof ask[k]};
    if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v, rcv[k].get(), &s.bid[k], nullptr, 0, 0) != 1) return 42;
  }
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 43;
  // The requests carry their number; bid[k] is the bid of request k.
  zelvobid got[kRpcs]{};
  uint32_t n = 0;
  for (int i = 0; i < kRounds && n < kRpcs && !readable(in); i++) {
    zelvorqh *x = step(c);
    for (uint32_t k = 0; k < kRpcs; k++)
      if (x == rcv[k].get()) {
        if (x->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || ask[k] >= kRpcs) return 44;
        got[ask[k]] = s.bid[k];
        n++;
      }
  }
  if (n != kRpcs) return 45;
  for (uint32_t k = 0; k < kRpcs; k++) {
    s.bid[k] = got[k];
    if (!(s.bid[k].flags_zelvobid & ZELVO_RDS_ZCOPY_BID)) return 46;
  }
  if (const int rc = run(s); rc != 0) return rc;
  std::vector<const zelvorqh *> ours;
  for (auto &p : s.cp) ours.push_back(p.get());
  if (!none_again(c, in, 300, ours)) return 54;
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

// The caller: kRpcs RPCs, each asking for a reply of kBig bytes into its
// own buffer; every reply comes back SUCC, byte-exact, once.
int caller(int out, int in) {
  connkit::CtxOpts o;
  o.rds = true;
  connkit::Conn k;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  std::vector<std::unique_ptr<zelvorqh>> r;
  for (uint32_t j = 0; j < kRpcs; j++) r.push_back(std::make_unique<zelvorqh>());
  uint32_t a[kRpcs];
  connkit::Ctx c(o);
  int rc = 0;
  [&] {
    if (!c.made) return void(rc = 60);
    uint8_t *mem = map_region(c, k, rgn.get());
    if (mem == nullptr) return void(rc = 61);
    if (const int e = connect_server(c, k, in); e != 0) return void(rc = e);
    for (uint32_t j = 0; j < kRpcs; j++) {
      a[j] = j;
      zelvosegv v{&a[j], sizeof a[j]};
      if (zelvovrpc(c.ctx, k.cnh, 1, &v, nullptr, nullptr, 0, rgn.get(), mem + j * kSlot, kBig,
                    nullptr, 0, r[j].get(), 0) != 1)
        return void(rc = 66);
    }
    uint32_t done = 0;
    for (int i = 0; i < 3 * kRounds && done < kRpcs && !readable(in); i++) {
      zelvorqh *x = step(c);
      for (uint32_t j = 0; j < kRpcs; j++)
        if (x == r[j].get()) done++;
    }
    if (done != kRpcs) return void(rc = 67);
    for (uint32_t j = 0; j < kRpcs; j++) {
      if (r[j]->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || r[j]->rqs_zelvorqh.len_zelvorqs != kBig)
        return void(rc = 68);
      for (size_t i = 0; i < kBig; i++)
        if (mem[j * kSlot + i] != reply_byte(i, j)) return void(rc = 69);
    }
    for (int i = 0; i < 20; i++) {
      zelvorqh *x = step(c);
      for (auto &p : r)
        if (x == p.get()) return void(rc = 70);
    }
    zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
    zelvounmap(&c.err, c.ctx, rgn.get(), 0);
  }();
  if (rc != 0)
    std::fprintf(stderr, "caller %d: status %u sub %u\n", rc, r[0]->rqs_zelvorqh.zelvorqsstatus,
                 r[0]->rqs_zelvorqh.subcode_zelvorqs);
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) rc = 75;
  return rc;
}

int expect_lines(const std::vector<std::string> &seen, const std::vector<std::string> &want) {
  if (seen == want) return 0;
  for (const std::string &t : seen) std::fprintf(stderr, "seen: %s", t.c_str());
  for (const std::string &t : want) std::fprintf(stderr, "want: %s", t.c_str());
  return 49;
}

TEST(XmitInject, AMarkedCopyFailsItsWriteAndIsRetriedThroughAKeyQuery) {
  run_pair(
      [](int out, int in) {
        return serve(out, in, kDefault | ZELVO_ZCPY_INJECT, [](Server &s) {
          const size_t from = s.c.client.lines.size();
          // The first copy is marked; the next ones come within the
          // interval and go unharmed.
          for (uint32_t k = 0; k < kRpcs; k++)
            if (const int rc = s.copy(k); rc != 0) return rc;
          if (const int rc = s.finish(0, kRpcs); rc != 0) return rc;
          if (const int rc = expect_lines(inject_lines(s.c, from), on_lines(s.cp[0].get(), s.bid[0]));
              rc != 0)
            return rc;
          const zelvozblk &zb = s.cp[0]->zb_zelvorqh;
          if (zb.nsnd_zelvozblk != 2 || zb.retries_zelvozblk != 1) return 47;
          if (s.cp[0]->mcpy_flags_zelvorqh & (ZELVO_ZF_INJECT | ZELVO_ZF_INJECTED)) return 48;
          for (uint32_t k = 1; k < kRpcs; k++)
            if (s.cp[k]->zb_zelvorqh.nsnd_zelvozblk != 1) return 47;
          if (s.c.lines("zelvosndrdmaqry retry") != 1) return 50;
          return 0;
        });
      },
      caller);
}

TEST(XmitInject, WithPendingInjectionTheFirstWriteInFlightOfTheHandleIsCancelledAndGoesAgain) {
  run_pair(
      [](int out, int in) {
        return serve(
            out, in, kDefault | ZELVO_ZCPY_INJECT | ZELVO_ZCPY_INJPENDING, [](Server &s) {
              void *lib = dlopen(ZELVO_RDSLIB, RTLD_NOW | RTLD_NOLOAD);
              auto hold = reinterpret_cast<zelvords_hold_fn>(lib ? dlsym(lib, "zelvords_hold") : nullptr);
              auto release =
                  reinterpret_cast<zelvords_release_fn>(lib ? dlsym(lib, "zelvords_release") : nullptr);
              if (hold == nullptr || release == nullptr) return 55;
              const size_t from = s.c.client.lines.size();
              // The first copy opens the handle; nothing of it is in flight.
              if (const int rc = s.copy(0); rc != 0) return rc;
              if (const int rc = s.finish(0, 1); rc != 0) return rc;
              // Copies on the open handle are pushed in the call: the first
              // of the handle's writes is made to look not sent, then
              // waiting for a retry, while the next copy's injection looks.
              zelvorqh *c1 = s.cp[1].get();
              if (const int rc = s.copy(1); rc != 0) return rc;
              if (!(c1->mcpy_flags_zelvorqh & ZELVO_RQH_MCPY_SENT)) return 56;
              c1->mcpy_flags_zelvorqh &= ~ZELVO_RQH_MCPY_SENT;
              const int r2 = s.copy(2);
              c1->mcpy_flags_zelvorqh |= ZELVO_RQH_MCPY_SENT;
              if (r2 != 0) return r2;
              c1->mcpy_flags_zelvorqh |= ZELVO_RQH_MCPY_RETRY;
              const int r3 = s.copy(3);
              c1->mcpy_flags_zelvorqh &= ~ZELVO_RQH_MCPY_RETRY;
              if (r3 != 0) return r3;
              if (const int rc = s.finish(1, 4); rc != 0) return rc;
              // What goes to the caller is held: copy 4's write is in
              // flight when copy 5's injection cancels it.
              const uint32_t cip = htonl(INADDR_LOOPBACK);
              if (hold(cip, 0) != 0) return 57;
              if (const int rc = s.copy(4); rc != 0) return rc;
              if (const int rc = s.copy(5); rc != 0) return rc;
              for (int k = 0; k < 5; k++) step(s.c);
              release(cip, 0, ZELVORDS_DELIVER);
              if (const int rc = s.finish(4, 6); rc != 0) return rc;

              std::vector<std::string> want;
              for (uint32_t k = 0; k < kRpcs; k++) {
                for (const std::string &l : on_lines(s.cp[k].get(), s.bid[k])) want.push_back(l);
                if (k == 2)
                  want.push_back(fmt("ZELVORPC_MCPY: inject failure rqh %p zreq %p not pending\n",
                                     static_cast<void *>(s.cp[2].get()), zslot(c1)));
                if (k == 3)
                  want.push_back(fmt("ZELVORPC_MCPY: inject failure rqh %p zreq %p in retry\n",
                                     static_cast<void *>(s.cp[3].get()), zslot(c1)));
              }
              zelvorqh *c4 = s.cp[4].get(), *c5 = s.cp[5].get();
              const Target t4 = target(s.bid[4]);
              want.push_back(fmt("ZELVORPC_MCPY: inject failure marked rqh=%p zreq=%p ip=%x key=%llx\n",
                                 static_cast<void *>(c5), zslot(c4), t4.ip, t4.key));
              want.push_back(fmt("ZELVORPC_MCPY: inject failure marked rqh=%p zreq=%p "
                                 "ip(redacted)=%llX key=%llx\n",
                                 static_cast<void *>(c5), zslot(c4), t4.hidden, t4.key));
              if (const int rc = expect_lines(inject_lines(s.c, from), want); rc != 0) return rc;
              // The cancelled write went again; no other copy was written twice
              // and none went through a key query.
              for (uint32_t k = 0; k < kRpcs; k++)
                if (s.cp[k]->zb_zelvorqh.nsnd_zelvozblk != (k == 4 ? 2u : 1u)) return 47;
              if (s.c.lines("zelvosndrdmaqry") != 0) return 50;
              return 0;
            });
      },
      caller);
}

}  // namespace
