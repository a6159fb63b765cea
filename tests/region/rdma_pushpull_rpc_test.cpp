// An RPC over the RDS stand-in: the client's reply buffer is prepared for
// zero copy (its bid carries a registration key), the server's RPC memory
// copy writes the reply by RDMA, and the reply lands in the client's region
// byte-exact and completes its RPC once. A bid without the zero-copy mark
// is copied in fragments instead: the copy ends once, when its last
// fragment was sent, without an acknowledgement.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/region_ops.h"
#include "core/request_rec.h"
#include "core/stats_ctx.h"
#include "region/zcpy.h"

namespace {

using namespace connkit;

constexpr int kRounds = 3000;
constexpr uint32_t kSize = 20000;

zelvorqh *step(Ctx &c) {
  zelvorqh *r = nullptr;
  zelvowait(&c.err, c.ctx, nullptr, &r, 10, nullptr, 0);
  if (r == nullptr) poll(nullptr, 0, 2);
  return r;
}
bool readable(int fd) {
  pollfd pf{fd, POLLIN, 0};
  return poll(&pf, 1, 0) == 1;
}
uint8_t pat(size_t i) { return static_cast<uint8_t>(i * 29 + 5 + (i >> 9)); }

int server(int out, int in, bool push) {
  CtxOpts o;
  o.rds = true;
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::unique_ptr<zelvorqh> rcv(new zelvorqh{});
  std::unique_ptr<zelvorqh> cp(new zelvorqh{});
  zelvobid bid{};
  uint32_t ask = 0;
  zelvosegv v{&ask, sizeof ask};
  std::vector<uint8_t> reply(kSize);
  for (size_t i = 0; i < reply.size(); i++) reply[i] = pat(i);
  Ctx c(o);
  if (!c.made) return 40;
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
  if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v, rcv.get(), &bid, nullptr, 0, 0) != 1) return 42;
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 43;
  bool got = false;
  for (int i = 0; i < kRounds && !got && !readable(in); i++) got = step(c) == rcv.get();
  if (!got || rcv->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 44;
  // The client's reply buffer takes zero copy.
  if (!(bid.flags_zelvobid & ZELVO_RDS_ZCOPY_BID) || bid.zkey_zelvobid == 0) return 45;
  if (!push) {
    bid.flags_zelvobid = static_cast<uint8_t>(bid.flags_zelvobid & ~ZELVO_RDS_ZCOPY_BID);
    bid.zkey_zelvobid = 0;
  }
  if (zelvorpc_mcpy(c.ctx, &bid, cp.get(), reply.data(), reply.size(), nullptr, 0, 0) != 1) return 46;
  int ends = 0;
  for (int i = 0; i < kRounds && !readable(in); i++)
    if (step(c) == cp.get()) ends++;
  // The copy ended once, whole: in fragments, or by RDMA write whose
  // completion the zero-copy pass took.
  if (ends != 1 || cp->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 48;
  if (cp->rqs_zelvorqh.len_zelvorqs != kSize) return 49;
  // It went by RDMA write, or by fragments.
  const bool rdma = (cp->mcpy_flags_zelvorqh & ZELVO_ZF_DONE) != 0;
  if (rdma != push) return 47;
  if (push && cp->zb_zelvorqh.nsnd_zelvozblk != 1) return 50;
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

int client(int out, int in) {
  CtxOpts o;
  o.rds = true;
  Conn k;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  std::unique_ptr<zelvorqh> r(new zelvorqh{});
  Ctx c(o);
  int rc = 0;
  [&] {
    if (!c.made) return void(rc = 60);
    // The handle ends where an RDS handle does.
    k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
    uint64_t base = 0;
    if (zelvommap(&c.err, c.ctx, rgn.get(), &base, 1 << 20, 0) != 1) return void(rc = 61);
    // The library's region memory comes uncleared: zero it, so that the
    // bytes around the reply show any write past its buffer.
    std::memset(reinterpret_cast<void *>(base), 0, 1 << 20);
    zelvoid peer{};
    for (int i = 0; i < 500 && !readable(in); i++) poll(nullptr, 0, 10);
    if (read(in, &peer, sizeof peer) != static_cast<ssize_t>(sizeof peer)) return void(rc = 62);
    if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) {
      std::fprintf(stderr, "connect: %s %s %s\n", k.rqh.err_zelvorqh.op_zelvooserr, k.rqh.err_zelvorqh.loc_zelvooserr, k.rqh.err_zelvorqh.oi_zelvooserr);
      return void(rc = 63);
    }
    bool open = false;
    for (int i = 0; i < kRounds && !open; i++) open = step(c) == &k.rqh;
    if (!open || k.status() != ZELVO_SUCC) return void(rc = 64);
    auto *mem = reinterpret_cast<uint8_t *>(base);
    const size_t off = 4096;
    uint32_t a = 1;
    zelvosegv v{&a, sizeof a};
    if (zelvovrpc(c.ctx, k.cnh, 1, &v, nullptr, nullptr, 0, rgn.get(), mem + off, kSize, nullptr, 0,
                  r.get(), 0) != 1)
      return void(rc = 65);
    c.trace(2, ZELVO_TRC_ERR);
    bool done = false;
    for (int i = 0; i < kRounds && !done; i++) done = step(c) == r.get();
    if (!done) return void(rc = 66);
    if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || r->rqs_zelvorqh.len_zelvorqs != kSize) {
      std::fprintf(stderr, "rpc: status %u sub %u len %llu\n", r->rqs_zelvorqh.zelvorqsstatus,
                   r->rqs_zelvorqh.subcode_zelvorqs,
                   static_cast<unsigned long long>(r->rqs_zelvorqh.len_zelvorqs));
      for (const zt_line &l : c.client.lines)
        if (l.text.find("discard") != std::string::npos || l.text.find("zcpy") != std::string::npos ||
            l.text.find("ZCPY") != std::string::npos || l.text.find("invalid") != std::string::npos)
          std::fprintf(stderr, "%s", l.text.c_str());
      return void(rc = 67);
    }
    for (size_t i = 0; i < kSize; i++)
      if (mem[off + i] != pat(i)) return void(rc = 68);
    if (mem[off - 1] != 0 || mem[off + kSize] != 0) return void(rc = 69);
    for (int i = 0; i < 20; i++)
      if (step(c) == r.get()) return void(rc = 70);
    zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
    zelvounmap(&c.err, c.ctx, rgn.get(), 0);
    if (zelvomstat *m = c.ctx->mstat_zelvoctx; m != nullptr && m->rdma_keys_alloced_zelvomstat != 0)
      rc = 71;
  }();
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) rc = 72;
  return rc;
}

void run(bool push) {
  ZT_NETNS({}, [&] {
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair([&](int out, int in) { return server(out, in, push); },
                                         [&](int out, int in) { return client(out, in); }, 60000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

TEST(RdmaPushPull, RpcReplyPushedByRdmaLandsByteExact) { run(true); }

TEST(RdmaPushPull, RpcReplyWithoutPushEndsOnItsLastFragmentsSend) { run(false); }

}  // namespace
