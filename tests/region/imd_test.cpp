// Reading the immediate data of a region update: only a successful
// update has any, the length must lie between 32 and 64 bytes, and asking
// fewer bytes than arrived says so. RPCs between two processes, on UDP and
// on the RDS stand-in, with replies that bring no, 32 or 64 bytes of
// immediate data: both sides count the reply's bytes alone, the immediate
// data lands in the caller's buffer and is what zelvogetimd reads, and
// zelvocncl leaves the RPC to complete.
#include <gtest/gtest.h>

#include "updkit.h"
#include "rdsrpckit.h"

using namespace updkit;

namespace {

TEST(Imd, OnlyASuccessfulUpdateInRangeIsRead) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Rqh q, other;
    zelvobid bid{};
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    ASSERT_EQ(prepare(k, r, &bid, q, m.base(), 128), ZELVO_SUCC);
    uint8_t buf[80];
    std::memset(buf, 0xee, sizeof buf);
    // Armed, not landed; and a request of another kind.
    EXPECT_EQ(zelvogetimd(q.get(), buf, 32), ZELVO_GETIMD_NONE);
    other->ctx_zelvorqh = k.ctx;
    other->rqs_zelvorqh.type_zelvorqs = zelvorqtypMCPY;
    other->rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
    EXPECT_EQ(zelvogetimd(other.get(), buf, 32), ZELVO_GETIMD_NONE);
    EXPECT_EQ(zelvogetimd(nullptr, buf, 32), ZELVO_FAIL);

    zt_udp_sock s;
    Upd u(bid, 40, 100, 7, 1);
    u.send(s, bid);
    ASSERT_EQ(pump(k, nullptr), q.get());
    struct Case {
      uint32_t len;
      int result;
    } cases[] = {{31, ZELVO_GETIMD_BADLEN}, {65, ZELVO_GETIMD_BADLEN}, {0, ZELVO_GETIMD_BADLEN},
                 {32, ZELVO_GETIMD_LONGER}, {39, ZELVO_GETIMD_LONGER}, {40, ZELVO_GETIMD_OK},
                 {64, ZELVO_GETIMD_OK}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.len);
      std::memset(buf, 0xee, sizeof buf);
      EXPECT_EQ(zelvogetimd(q.get(), buf, c.len), c.result);
      const size_t copied = c.result == ZELVO_GETIMD_BADLEN ? 0 : c.len;
      const size_t real = copied < 40 ? copied : 40;
      EXPECT_EQ(std::memcmp(buf, u.imd.data(), real), 0);
      for (size_t i = copied; i < sizeof buf; i++) ASSERT_EQ(buf[i], 0xee) << i;
    }
    EXPECT_EQ(zelvogetimd(q.get(), nullptr, 32), ZELVO_GETIMD_BADLEN);
  });
}

// ---- RPC replies with immediate data, two processes ----

constexpr uint32_t kImdCap = 64;   // the caller's immediate-data buffer

// The request asks for a reply of size bytes with imdlen bytes of
// immediate data.
uint32_t ask(uint32_t size, uint32_t imdlen) { return size | imdlen << 24; }
uint8_t reply_pat(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }
uint8_t imd_pat(size_t i) { return static_cast<uint8_t>(0xa0 ^ i); }

connkit::CtxOpts opts(bool rds) {
  connkit::CtxOpts o;
  o.rds = rds;
  return o;
}

// The server: answers each request with the reply and immediate data it
// asks for, and checks its copy's length is the reply's.
int imd_server(bool rds, int out, int in) {
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::unique_ptr<zelvorqh> rcv(new zelvorqh{}), cp(new zelvorqh{});
  zelvobid bid{};
  uint32_t a = 0;
  zelvosegv v{&a, sizeof a};
  connkit::Ctx c(opts(rds));
  if (!c.made) return 40;
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
  if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v, rcv.get(), &bid, nullptr, 0, 0) != 1) return 42;
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 43;
  std::vector<uint8_t> reply;
  uint8_t imd[kImdCap];
  for (size_t i = 0; i < sizeof imd; i++) imd[i] = imd_pat(i);
  const uint32_t flags = rds ? 0 : ZELVOUNRM;
  for (int i = 0; i < 20 * rdsrpc::kRounds && !zt_readable(in); i++) {
    if (rdsrpc::step(c) != rcv.get()) continue;
    if (rcv->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 44;
    const uint32_t size = a & 0xffffff, imdlen = a >> 24;
    reply.resize(size);
    for (size_t k = 0; k < size; k++) reply[k] = reply_pat(k);
    if (zelvorpc_mcpy(c.ctx, &bid, cp.get(), reply.data(), size, imdlen != 0 ? imd : nullptr,
                      imdlen, flags) != 1)
      return 45;
    bool done = false;
    for (int k = 0; k < rdsrpc::kRounds && !done; k++) done = rdsrpc::step(c) == cp.get();
    const zelvorqs &st = cp->rqs_zelvorqh;
    if (!done || st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs != size) {
      std::fprintf(stderr, "copy of %u (imd %u): done %d status %u len %llu\n", size, imdlen,
                   done, st.zelvorqsstatus, static_cast<unsigned long long>(st.len_zelvorqs));
      return 46;
    }
    if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v, rcv.get(), &bid, nullptr, 0, 0) != 1) return 47;
  }
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return 0;
}

struct ImdCase {
  uint32_t size;
  uint32_t imdlen;
};

// One RPC of the client: 0, or the check that failed.
int imd_rpc(connkit::Ctx &c, connkit::Conn &k, zelvorgn *rgn, uint8_t *mem, zelvorqh *r,
            const ImdCase &t) {
  const size_t off = 4096;
  std::memset(mem, 0, 1 << 20);
  uint8_t imdbuf[kImdCap];
  std::memset(imdbuf, 0xee, sizeof imdbuf);
  // A reused request may hold an earlier plain update's immediate data.
  std::memset(r->imd_zelvorqh, 0xab, sizeof r->imd_zelvorqh);
  uint32_t a = ask(t.size, t.imdlen);
  zelvosegv v{&a, sizeof a};
  if (zelvovrpc(c.ctx, k.cnh, 1, &v, nullptr, nullptr, 0, rgn, mem + off, t.size, imdbuf,
                kImdCap, r, 0) != 1)
    return 1;
  // An RPC is not withdrawn: it goes on.
  if (zelvocncl(&c.err, c.ctx, r, nullptr, 0) != ZELVO_NOTFOUND) return 2;
  bool done = false;
  for (int i = 0; i < rdsrpc::kRounds && !done; i++) done = rdsrpc::step(c) == r;
  const zelvorqs &st = r->rqs_zelvorqh;
  if (!done || st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs != t.size) {
    std::fprintf(stderr, "rpc of %u (imd %u): done %d status %u sub %u len %llu\n", t.size,
                 t.imdlen, done, st.zelvorqsstatus, st.subcode_zelvorqs,
                 static_cast<unsigned long long>(st.len_zelvorqs));
    return 3;
  }
  for (size_t i = 0; i < t.size; i++)
    if (mem[off + i] != reply_pat(i)) return 4;
  if (mem[off - 1] != 0 || mem[off + t.size] != 0) return 5;
  // The immediate data landed in the caller's buffer, nothing beyond it.
  for (size_t i = 0; i < kImdCap; i++)
    if (imdbuf[i] != (i < t.imdlen ? imd_pat(i) : 0xee)) return 6;
  // zelvogetimd reads what landed there, zeros after it; nothing when
  // nothing came.
  uint8_t buf[kImdCap];
  if (t.imdlen == 0) {
    for (uint32_t len : {32u, 64u})
      if (zelvogetimd(r, buf, len) != ZELVO_GETIMD_NONE) return 7;
  } else {
    std::memset(buf, 0x55, sizeof buf);
    if (zelvogetimd(r, buf, 64) != ZELVO_GETIMD_OK) return 8;
    for (size_t i = 0; i < 64; i++)
      if (buf[i] != (i < t.imdlen ? imd_pat(i) : 0)) return 9;
    std::memset(buf, 0x55, sizeof buf);
    const int want = t.imdlen > 32 ? ZELVO_GETIMD_LONGER : ZELVO_GETIMD_OK;
    if (zelvogetimd(r, buf, 32) != want) return 10;
    for (size_t i = 0; i < 32; i++)
      if (buf[i] != imd_pat(i)) return 11;
    if (buf[32] != 0x55) return 12;
  }
  // Handed back once.
  for (int i = 0; i < 20; i++)
    if (rdsrpc::step(c) == r) return 13;
  return 0;
}

int imd_client(bool rds, int out, int in, const std::vector<ImdCase> &cases) {
  int rc = 0;
  {
    connkit::Conn k;
    if (rds)
      k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
    std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
    std::unique_ptr<zelvorqh> r(new zelvorqh{});
    connkit::Ctx c(opts(rds));
    uint64_t base = 0;
    zelvoid peer{};
    if (!c.made) {
      rc = 60;
    } else if (zelvommap(&c.err, c.ctx, rgn.get(), &base, 1 << 20, 0) != 1) {
      rc = 61;
    } else if (!zt_read_full(in, &peer, sizeof peer, 5000)) {
      rc = 62;
    } else if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) {
      rc = 63;
    } else {
      bool open = false;
      for (int i = 0; i < rdsrpc::kRounds && !open; i++) open = rdsrpc::step(c) == &k.rqh;
      rc = open && k.status() == ZELVO_SUCC ? 0 : 64;
    }
    auto *mem = reinterpret_cast<uint8_t *>(base);
    for (size_t n = 0; rc == 0 && n < cases.size(); n++) {
      if (const int e = imd_rpc(c, k, rgn.get(), mem, r.get(), cases[n]); e != 0) {
        std::fprintf(stderr, "case %zu (%u, %u): check %d\n", n, cases[n].size, cases[n].imdlen, e);
        rc = 70 + static_cast<int>(n);
      }
    }
    if (c.made) {
      zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
      zelvounmap(&c.err, c.ctx, rgn.get(), 0);
    }
  }
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) rc = 99;
  return rc;
}

void run_imd(bool rds) {
  // Replies of one fragment and of several, each with no, 32 and 64 bytes
  // of immediate data.
  const std::vector<ImdCase> cases{{100, 32}, {100, 64}, {100, 0},
                                   {40000, 64}, {40000, 32}, {40000, 0}};
  rdsrpc::run_pair([&](int out, int in) { return imd_server(rds, out, in); },
                   [&](int out, int in) { return imd_client(rds, out, in, cases); });
}

TEST(Imd, RpcRepliesCountTheirBytesAloneAndTheImmediateDataReadsBackOnUdp) { run_imd(false); }

TEST(Imd, RpcRepliesCountTheirBytesAloneAndTheImmediateDataReadsBackOnRds) { run_imd(true); }

}  // namespace
