// A peer's zero-copy read bid that names an address position past the
// addresses it lists, across two processes on the RDS stand-in. The
// client's send hook spoils the read bid of its first RPC on the way out;
// the server's pull of it is refused as a bad bid, and its posted RPC
// receive ends once, failed with sub-code 1, on the completion list (the
// common completion takes RPC-port receives only as cancelled). The
// client is not told: its RPC ends once, at its timeout. Both contexts
// stay usable: a following RPC over a new connection has its read buffer
// pulled and its reply written byte-exact.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/connection.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/rpc.h"
#include "rdsrpckit.h"

namespace {

using connkit::Ctx;
using rdsrpc::kRounds;
using rdsrpc::step;

constexpr uint32_t kLen = 65536;       // the read buffer and the reply
constexpr size_t kReadOff = 4096;      // in the client's region
constexpr size_t kReplyOff = 512 * 1024;

uint8_t qbyte(int n, size_t i) { return static_cast<uint8_t>(i * 13 + 7 * n + (i >> 10) + 1); }
uint8_t rbyte(int n, size_t i) { return static_cast<uint8_t>(i * 5 + 19 * n + (i >> 12) + 3); }

// ---- the client's send hook ----

ssize_t (*g_sendmsg)(int, const msghdr *, int) = nullptr;
zelvocnh *g_cnh = nullptr;      // the connection whose RPCs are looked at
const zelvorqh *g_target = nullptr;  // the RPC whose read bid is spoiled, once
int g_spoiled = 0;

// The read bid of the target RPC, when the record holds a prepared one.
const zelvobid *target_rbid(const void *base) {
  if (g_cnh == nullptr || g_target == nullptr) return nullptr;
  szelvoq *h = &g_cnh->rpcq_zelvocnh;
  if (h->next_szelvoq == nullptr || szelvoq_isempty(h)) return nullptr;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq) {
    const zelvorpc *rpc = zelvo_rpc_of(q);
    if (rpc->rqh_zelvorpc != g_target) continue;
    if (base == &rpc->rbid_zelvorpc) return &rpc->rbid_zelvorpc;
    if (base == &rpc->rbidx_zelvorpc) return &rpc->rbidx_zelvorpc;
  }
  return nullptr;
}

// The bid's network position becomes its address count: one past the
// addresses it lists (a count of four is cut to three first).
void spoil(zelvobid &b) {
  uint8_t &cnt = b.aggpid_zelvobid.ptcnt_zelvoaggpid;
  uint8_t n = cnt & 0x7u;
  if (n > 3) {
    cnt = static_cast<uint8_t>((cnt & ~0x7u) | 3u);
    n = 3;
  }
  b.flags_zelvobid =
      static_cast<uint8_t>((b.flags_zelvobid & ~ZELVO_BID_NETBITS) | (n << ZELVO_BID_NETSHIFT));
}

ssize_t spoil_sendmsg(int fd, const msghdr *m, int flags) {
  constexpr size_t kMaxIov = 32;
  if (g_target == nullptr || m->msg_iovlen > kMaxIov) return g_sendmsg(fd, m, flags);
  iovec v[kMaxIov];
  zelvobid bad{};
  bool hit = false;
  for (size_t i = 0; i < m->msg_iovlen; i++) {
    v[i] = m->msg_iov[i];
    if (hit || v[i].iov_len != sizeof(zelvobid)) continue;
    if (const zelvobid *rb = target_rbid(v[i].iov_base)) {
      std::memcpy(&bad, rb, sizeof bad);
      spoil(bad);
      v[i].iov_base = &bad;
      hit = true;
    }
  }
  if (!hit) return g_sendmsg(fd, m, flags);
  msghdr c = *m;
  c.msg_iov = v;
  g_target = nullptr;
  g_spoiled++;
  return g_sendmsg(fd, &c, flags);
}

void hook_sends(zelvoctx *ctx) {
  sszelvosockfuncs &sf = ctx->osctx_zelvoctx.lx_szelvoctx.cursf_sszelvoctx;
  g_sendmsg = sf.sendmsg_f;
  sf.sendmsg_f = spoil_sendmsg;
  sf.sendmmsg_f = nullptr;  // one call per datagram, all through the hook
}

// ---- the server ----

// How one posted receive ended.
struct Ended {
  int times = 0;
  uint32_t status = 0, subcode = 0;
  uint64_t len = 0;
};

// Waits for rcv while counting how often each of the watched requests is
// handed out; true when rcv came.
bool await(Ctx &c, int in, zelvorqh *rcv, const std::vector<std::pair<zelvorqh *, Ended *>> &w) {
  bool got = false;
  for (int i = 0; i < kRounds && !got && !zt_readable(in); i++) {
    zelvorqh *r = step(c);
    for (const auto &[q, e] : w)
      if (r != nullptr && r == q) {
        e->times++;
        e->status = q->rqs_zelvorqh.zelvorqsstatus;
        e->subcode = q->rqs_zelvorqh.subcode_zelvorqs;
        e->len = q->rqs_zelvorqh.len_zelvorqs;
      }
    got = r == rcv;
  }
  return got;
}

int server(int out, int in) {
  // The context is declared last so that it goes first, while the port
  // and the requests it may still hold are alive.
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::unique_ptr<zelvorqh> bad(new zelvorqh{}), good(new zelvorqh{}), cp(new zelvorqh{});
  Ctx c{rdsrpc::rds_opts()};
  if (!c.made) return 40;
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 42;
  std::vector<uint8_t> lbuf(ZELVORPC_BUFMAX), reply(kLen);
  for (size_t b = 0; b < kLen; b++) reply[b] = rbyte(2, b);
  uint32_t ask1 = 0, ask2 = 0;
  zelvosegv v1{&ask1, sizeof ask1}, v2{&ask2, sizeof ask2};
  zelvobid bid1{}, bid2{};
  Ended e1, e2, ecp;
  const std::vector<std::pair<zelvorqh *, Ended *>> watch{
      {bad.get(), &e1}, {good.get(), &e2}, {cp.get(), &ecp}};
  const uint32_t badbids = c.ctx->rgn_zelvoctx.badbid_zelvoctx;

  // The spoiled request: its pull is refused, and the receive ends failed.
  if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v1, bad.get(), &bid1, lbuf.data(),
                    static_cast<uint32_t>(lbuf.size()), 0) != 1)
    return 43;
  if (!await(c, in, bad.get(), watch)) return 44;
  if (e1.status != ZELVO_FAIL || e1.subcode != 1 || e1.len != 0) {
    std::fprintf(stderr, "bad: status %u sub %u len %llu\n", e1.status, e1.subcode,
                 static_cast<unsigned long long>(e1.len));
    return 45;
  }
  if (c.ctx->rgn_zelvoctx.badbid_zelvoctx != badbids + 1) return 46;

  // The good request: pulled whole, answered by a copy into its reply bid.
  std::memset(lbuf.data(), 0, lbuf.size());
  if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v2, good.get(), &bid2, lbuf.data(),
                    static_cast<uint32_t>(lbuf.size()), 0) != 1)
    return 47;
  if (!await(c, in, good.get(), watch)) return 48;
  if (e2.status != ZELVO_SUCC || ask2 != 2 || e2.len != sizeof ask2 + kLen) {
    std::fprintf(stderr, "good: status %u sub %u len %llu ask %u\n", e2.status, e2.subcode,
                 static_cast<unsigned long long>(e2.len), ask2);
    return 49;
  }
  for (size_t b = 0; b < kLen; b++)
    if (lbuf[b] != qbyte(2, b)) return 50;
  if (zelvorpc_mcpy(c.ctx, &bid2, cp.get(), reply.data(), kLen, nullptr, 0, 0) != 1) return 51;
  if (!await(c, in, cp.get(), watch)) return 52;
  if (ecp.status != ZELVO_SUCC || ecp.len != kLen) return 53;

  // Until the client is done: nothing is handed out a second time.
  for (int i = 0; i < kRounds && !zt_readable(in); i++) await(c, in, nullptr, watch);
  if (e1.times != 1 || e2.times != 1 || ecp.times != 1) {
    std::fprintf(stderr, "ends: bad %d good %d copy %d\n", e1.times, e2.times, ecp.times);
    return 54;
  }
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

// ---- the client ----

// Connects k to peer and waits for the connect's end: true when open.
bool open_conn(Ctx &c, connkit::Conn &k, const zelvoid &peer) {
  k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
  if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) return false;
  bool open = false;
  for (int i = 0; i < kRounds && !open; i++) open = step(c) == &k.rqh;
  return open && k.status() == ZELVO_SUCC;
}

// One RPC of message a with the read buffer's pattern n; the number of
// times it was handed out before bound rounds passed.
int rpc(Ctx &c, connkit::Conn &k, zelvorgn *rgn, uint8_t *mem, zelvorqh *r, uint32_t &a, int n) {
  for (size_t b = 0; b < kLen; b++) mem[kReadOff + b] = qbyte(n, b);
  zelvosegv v{&a, sizeof a};
  if (zelvovrpc(c.ctx, k.cnh, 1, &v, rgn, mem + kReadOff, kLen, rgn, mem + kReplyOff, kLen,
                nullptr, 0, r, 0) != 1)
    return -1;
  int ends = 0;
  for (int i = 0; i < kRounds && ends == 0; i++) ends += step(c) == r ? 1 : 0;
  for (int i = 0; i < 50 && ends != 0; i++) ends += step(c) == r ? 1 : 0;
  return ends;
}

int client_body(int in) {
  connkit::Conn k1, k2;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  std::unique_ptr<zelvorqh> r1(new zelvorqh{}), r2(new zelvorqh{});
  // The peer is not told of the refused pull: the RPC ends at its timeout,
  // the shortest there is, looked for every second.
  connkit::CtxOpts o = rdsrpc::rds_opts();
  o.params["_zelvo_gen_rpc_timeout_in_sec"] = 10;
  o.params["_zelvo_gen_rpc_no_path_check_in_sec"] = 1;
  Ctx c{o};
  if (!c.made) return 60;
  uint64_t base = 0;
  if (zelvommap(&c.err, c.ctx, rgn.get(), &base, 1 << 20, 0) != 1) return 61;
  auto *mem = reinterpret_cast<uint8_t *>(base);
  std::memset(mem, 0, 1 << 20);
  zelvoid peer{};
  if (!zt_read_full(in, &peer, sizeof peer, 5000)) return 62;
  if (!open_conn(c, k1, peer)) return 63;
  hook_sends(c.ctx);
  g_cnh = k1.cnh;
  g_target = r1.get();

  // The spoiled RPC ends once, timed out, and nothing was written into
  // its reply buffer.
  uint32_t a1 = 1;
  const int ends1 = rpc(c, k1, rgn.get(), mem, r1.get(), a1, 1);
  if (g_spoiled != 1) return 64;
  const zelvorqs &s1 = r1->rqs_zelvorqh;
  if (ends1 != 1 || s1.zelvorqsstatus != ZELVO_TIMEDOUT) {
    std::fprintf(stderr, "spoiled rpc: ends %d status %u sub %u\n", ends1, s1.zelvorqsstatus,
                 s1.subcode_zelvorqs);
    return 65;
  }
  for (size_t b = 0; b < kLen; b++)
    if (mem[kReplyOff + b] != 0) return 66;

  // A new connection carries a good RPC: the reply lands byte-exact,
  // nothing on either side of it.
  g_cnh = k2.cnh;
  if (!open_conn(c, k2, peer)) return 67;
  uint32_t a2 = 2;
  const int ends2 = rpc(c, k2, rgn.get(), mem, r2.get(), a2, 2);
  const zelvorqs &s2 = r2->rqs_zelvorqh;
  if (ends2 != 1 || s2.zelvorqsstatus != ZELVO_SUCC || s2.len_zelvorqs != kLen) {
    std::fprintf(stderr, "good rpc: ends %d status %u sub %u len %llu\n", ends2,
                 s2.zelvorqsstatus, s2.subcode_zelvorqs,
                 static_cast<unsigned long long>(s2.len_zelvorqs));
    return 68;
  }
  for (size_t b = 0; b < kLen; b++)
    if (mem[kReplyOff + b] != rbyte(2, b)) return 69;
  if (mem[kReplyOff - 1] != 0 || mem[kReplyOff + kLen] != 0) return 70;
  if (g_spoiled != 1) return 71;
  zelvodis(&c.err, c.ctx, k2.cnh, nullptr, 0);
  zelvodis(&c.err, c.ctx, k1.cnh, nullptr, 0);
  zelvounmap(&c.err, c.ctx, rgn.get(), 0);
  return 0;
}

int client(int out, int in) {
  int rc = client_body(in);
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) rc = 72;
  return rc;
}

// The server's pull of a read bid naming a position past its listed
// addresses is refused; its receive, the client's RPC and the copy of the
// following good RPC each end exactly once.
TEST(RdmaBadBid, RefusedPullEndsTheReceiveOnceAndTheContextStaysUsable) {
  rdsrpc::run_pair(server, client);
}

}  // namespace
