// The RDMA key exchange of an RPC on the RDS stand-in, two processes with
// the default zero-copy flags. The server pulls the caller's read buffer
// into its receive and pushes the reply into the caller's reply buffer;
// the stand-in fails one of the two transfers (a dropped pull, or a push
// that meets a remote error). The failed side asks the caller for a fresh
// key once, the caller registers the buffer again and answers, the server
// transfers again with the new key, and both the receive and the RPC
// complete byte-exact, once.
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
#include "core/admin_kinds.h"
#include "core/copy_handles.h"
#include "region/rdma.h"
#include "zelvords.h"

namespace {

constexpr int kRounds = 3000;
constexpr uint32_t kRead = 20000;    // the caller's read buffer, pulled by zero copy
constexpr uint32_t kReply = 9000;    // the reply, pushed by zero copy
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

// Which transfer the stand-in fails, and with which status.
struct Fault {
  const char *name;
  bool pull;       // the pull fails, else the push
  int32_t status;  // the stand-in's completion status
  bool nokey;      // the push's query is answered "refreshed" without a key first
};

int force(int32_t status) {
  void *stub = dlopen(ZELVO_RDSLIB, RTLD_NOW);
  auto f = reinterpret_cast<zelvords_force_status_fn>(dlsym(stub, "zelvords_force_status"));
  return f != nullptr ? f(status, 1) : -1;
}

int server(int out, int in, const Fault &t) {
  connkit::CtxOpts o;
  o.rds = true;
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::unique_ptr<zelvorqh> rcv(new zelvorqh{});
  std::unique_ptr<zelvorqh> cp(new zelvorqh{});
  zelvobid bid{};
  uint32_t ask = 0;
  zelvosegv v{&ask, sizeof ask};
  std::vector<uint8_t> ddp(32768, 0), reply(kReply);
  for (size_t i = 0; i < reply.size(); i++) reply[i] = pat(i, 7);
  connkit::Ctx c(o);
  if (!c.made) return 40;
  c.ctx->zcpyflg_zelvoctx = kDefault;
  c.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_RCV | ZELVO_TRC_MCPY);
  if (t.pull && force(t.status) != 0) return 39;
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
  if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v, rcv.get(), &bid, ddp.data(),
                    static_cast<uint32_t>(ddp.size()), 0) != 1)
    return 42;
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 44;
  bool got = false;
  for (int i = 0; i < kRounds && !got && !readable(in); i++) got = step(c) == rcv.get();
  if (!got) return 45;
  const zelvorqs &s = rcv->rqs_zelvorqh;
  if (s.zelvorqsstatus != ZELVO_SUCC || s.len_zelvorqs != sizeof ask + kRead) return 46;
  for (size_t i = 0; i < kRead; i++)
    if (ddp[i] != pat(i, 3)) return 47;
  if (ddp[kRead] != 0 || ask != 0x5151) return 48;
  // A failed pull went again once, after one key query and its answer.
  const uint32_t pulls = rcv->zb_zelvorqh.nsnd_zelvozblk;
  if (pulls != (t.pull ? 2u : 1u)) return 49;
  if (!t.pull && force(t.status) != 0) return 50;
  if (zelvorpc_mcpy(c.ctx, &bid, cp.get(), reply.data(), reply.size(), nullptr, 0, 0) != 1) return 51;
  got = false;
  if (t.nokey) {
    // Passes of no time until the query is out; before the next pass reads
    // the owner's answer, a refresh without a key is handed to the handler.
    for (int i = 0; i < kRounds && c.lines("zelvosndrdmaqry retry") == 0; i++) {
      zelvorqh *r = nullptr;
      zelvowait(&c.err, c.ctx, nullptr, &r, 0, nullptr, 0);
      if (r != nullptr) return 59;
    }
    auto *m = static_cast<zelvomcph *>(cp->mcph_zelvorqh);
    if (m == nullptr || cp->mcpy_flags_zelvorqh != (0x1u | 0x8u)) return 60;
    const zelvobid &b = cp->mcpbid_zelvorqh;
    struct {
      zelvomadm_hdr h;
      zelvordmaresp b;
    } msg{};
    static_assert(sizeof msg == 64);
    msg.h.estr_zelvomadm = ZELVO_ESTR;
    msg.h.kind_zelvomadm = ZELVOMADM_RDMARESP;
    msg.h.admno_zelvomadm = c.ctx->admno_zelvoctx;
    msg.b.admno0_zelvordmaresp = b.admno_zelvobid;
    msg.b.admno4_zelvordmaresp = c.ctx->admno_zelvoctx;
    msg.b.rgnno_zelvordmaresp = b.rgnno_zelvobid;
    msg.b.w10_zelvordmaresp[0] = b.locator_zelvobid;
    msg.b.w10_zelvordmaresp[1] = b.seqno_zelvobid;
    msg.b.w16_zelvordmaresp = m->swin_zelvomcph.sconno_zelvoswin;
    msg.b.w20_zelvordmaresp = m->swin_zelvomcph.aconno_zelvoswin;
    msg.b.b24_zelvordmaresp = 2;
    msg.b.b25_zelvordmaresp = 5;
    msg.b.okey_zelvordmaresp = b.zkey_zelvobid;
    zelvoctxconn &cc = c.ctx->conn_zelvoctx;
    std::memcpy(cc.admmsg_zelvoctx, &msg, sizeof msg);
    cc.admlen_zelvoctx = sizeof msg;
    cc.swapped_zelvoctx = 0;
    zelvodordmaresp(&c.err, c.ctx, nullptr);
    // The copy left the zero-copy queue for the handle's send queue.
    if (cp->mcpy_flags_zelvorqh != 0 || (b.flags_zelvobid & ZELVO_RDS_ZCOPY_BID)) return 61;
    if (zelvo_rdma_mstat(c.ctx)->rdma_failed_to_bcopy_zelvomstat != 1) return 62;
  }
  for (int i = 0; i < kRounds && !got && !readable(in); i++) got = step(c) == cp.get();
  if (!got) return 52;
  if (cp->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || cp->rqs_zelvorqh.len_zelvorqs != kReply) {
    std::fprintf(stderr, "copy: status %u sub %u\n", cp->rqs_zelvorqh.zelvorqsstatus,
                 cp->rqs_zelvorqh.subcode_zelvorqs);
    return 53;
  }
  // A push goes again with the new key, or not at all when the copy went
  // as datagrams.
  if (cp->zb_zelvorqh.nsnd_zelvozblk != (t.pull || t.nokey ? 1u : 2u)) return 54;
  // One query, one answer with a new key, for the failed transfer alone.
  if (c.lines("zelvosndrdmaqry retry") != 1) return 55;
  if (c.lines(t.pull ? "ZELVODORDMARESP: enter type=1" : "ZELVODORDMARESP: enter type=2") !=
      (t.nokey ? 2u : 1u))
    return 56;
  // The owner's own answer came too; after a datagram fall-back it finds
  // the copy gone from the handle's zero-copy queue and is ignored.
  if (c.lines("result=5 okey=") != (t.nokey ? 2u : 1u)) return 57;
  if (t.nokey && c.lines("ZELVODORDMARESP: rqh not valid") != 1) return 63;
  for (int i = 0; i < 500 && !readable(in); i++) step(c);
  for (int i = 0; i < 20; i++) {
    zelvorqh *r = step(c);
    if (r == cp.get() || r == rcv.get()) return 58;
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
    c.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_CON);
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
    for (int i = 0; i < kRounds && !done; i++) done = step(c) == r.get();
    if (!done) return void(rc = 67);
    if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || r->rqs_zelvorqh.len_zelvorqs != kReply) {
      std::fprintf(stderr, "rpc: status %u sub %u len %llu\n", r->rqs_zelvorqh.zelvorqsstatus,
                   r->rqs_zelvorqh.subcode_zelvorqs,
                   static_cast<unsigned long long>(r->rqs_zelvorqh.len_zelvorqs));
      return void(rc = 68);
    }
    for (size_t i = 0; i < kReply; i++)
      if (mem[woff + i] != pat(i, 7)) return void(rc = 69);
    if (mem[woff - 1] != 0 || mem[woff + kReply] != 0) return void(rc = 70);
    // The owner answered one query with a refreshed key (the line and its
    // redacted twin), for the buffer the failed transfer named.
    if (c.lines("ZELVODORDMAQRY: refresh key (rpc") != 2) return void(rc = 71);
    if (zelvo_rdma_mstat(c.ctx)->rdma_flushed_ops_zelvomstat != 1) return void(rc = 73);
    for (int i = 0; i < 20; i++)
      if (step(c) == r.get()) return void(rc = 74);
    zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
    zelvounmap(&c.err, c.ctx, rgn.get(), 0);
  }();
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) rc = 75;
  return rc;
}

TEST(RdmaQueryRpc, AFailedPullOrPushRecoversThroughOneKeyQuery) {
  constexpr int32_t kDropped = 3, kRemote = 1;
  const Fault cases[] = {
      {"dropped pull", true, kDropped, false},
      {"remote-error push", false, kRemote, false},
      {"remote-error push, sent as datagrams", false, kRemote, true},
  };
  for (const Fault &t : cases) {
    SCOPED_TRACE(t.name);
    ZT_NETNS({.timeout_ms = 90000}, [&] {
      signal(SIGPIPE, SIG_IGN);
      const zt_pair_result r = zt_run_pair([&](int out, int in) { return server(out, in, t); },
                                           [&](int out, int in) { return client(out, in); },
                                           60000);
      EXPECT_EQ(r.parent, 0);
      EXPECT_EQ(r.child, 0);
    });
  }
}

}  // namespace
