// The network of a prepare on RDS: in turn over the affinity members of an
// all-addresses port, over all members per size bucket otherwise (large
// zero copies too), the bucket's shared-port rover advanced after the last
// network, zero copies ending with their network; the update-source
// selection only once the connection's update routes were adjusted with a
// clearing, and never past the port's or the admin port's members. Across
// two processes on the RDS stand-in: the address each zero-copy buffer
// names, the socket its key is registered on and the address the copier's
// write reaches, with the used addresses on one subnet and on two; and
// RPCs whose zero-copy reply and read buffers of 64 KiB and more rotate
// onto the subnet's extra address, their bids naming only listed
// positions and every reply checked byte for byte.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <poll.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "updkit.h"
#include "zelvords.h"
#include "core/connection.h"
#include "core/rpc.h"
#include "region/entry.h"
#include "region/map.h"
#include "core/stats_ctx.h"
#include "region/rdma.h"

namespace {

using namespace updkit;

uint32_t ip(const char *s) { return inet_addr(s); }

// A region port of four members on four addresses, its bid list in the
// same order.
void four_members(zelvorgnport &rp, bool affinity) {
  std::memset(&rp, 0, sizeof rp);
  zelvoaggpt &pt = rp.pt_zelvorgnport;
  pt.ptcnt_zelvoaggpt = 4;
  const char *a[4] = {"10.0.0.1", "10.0.0.2", "10.0.1.1", "10.0.1.2"};
  for (uint32_t i = 0; i < 4; i++) {
    zelvo_aggpt_os(&pt, i)->ip_szelvot = ip(a[i]);
    rp.bidaggpid_zelvorgnport.ip_zelvoaggpid[i] = ip(a[i]);
    rp.bidmap_zelvorgnport[i] = static_cast<uint8_t>(i);
  }
  rp.bidaggpid_zelvorgnport.ptcnt_zelvoaggpid = 4;
  if (affinity) {
    pt.flags_zelvoaggpt = ZELVO_APT_ALLIPS;
    pt.affipcnt_zelvoaggpt = 2;
    pt.affips_zelvoaggpt[0] = 1;
    pt.affips_zelvoaggpt[1] = 3;
  }
}

TEST(RgnNet, AffinityMembersAlternateLargeZeroCopiesRotateOverAll) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1) << k.err.oi_zelvooserr;
    zelvorgnport rp;
    four_members(rp, true);
    zelvorbd bd{};
    struct Case {
      uint8_t zpick;
      uint64_t len;
      bool affinity;  // taken from the affinity list
    } const cases[] = {{ZELVO_RBD_DGRAM, 100, true}, {ZELVO_RBD_DGRAM, 1 << 20, true},
                       {ZELVO_RBD_ZCOPY, 65535, true}, {ZELVO_RBD_ZCOPY, 65536, false}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.len);
      uint8_t seen[2];
      for (int i = 0; i < 2; i++) {
        bd = {};
        bd.zpick_zelvorbd = c.zpick;
        const uint32_t rover = k.st().netrovers_zelvorgnstate[3];
        zelvo_rgnport_choose_net(k.ctx, &bd, &rp, 3, c.len, false);
        seen[i] = bd.rnet_zelvorbd;
        if (c.affinity) {
          EXPECT_TRUE(bd.rnet_zelvorbd == 1 || bd.rnet_zelvorbd == 3);
          EXPECT_EQ(k.st().netrovers_zelvorgnstate[3], rover);
        } else {
          EXPECT_EQ(bd.rnet_zelvorbd, rover % 4);
          EXPECT_EQ(k.st().netrovers_zelvorgnstate[3], rover + 1);
        }
        // A zero copy ends with its network, never "not chosen".
        if (c.zpick == ZELVO_RBD_ZCOPY) EXPECT_EQ(bd.zpick_zelvorbd, bd.rnet_zelvorbd);
        else EXPECT_EQ(bd.zpick_zelvorbd, ZELVO_RBD_DGRAM);
      }
      EXPECT_NE(seen[0], seen[1]);
    }
  });
}

// Without affinity: all members in turn from the bucket's rover; a SHARED
// region's bucket moves to the next shared port after the last network.
TEST(RgnNet, WithoutAffinityMembersRotateAndTheLastNetworkMovesTheBucket) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1);
    zelvorgnport rp;
    four_members(rp, false);
    const uint32_t last = k.ctx->net_zelvoctx.nusedif_zelvoctxnet;
    ASSERT_GE(last, 1u);
    k.st().netrovers_zelvorgnstate[2] = 0;
    for (bool shared : {true, false}) {
      SCOPED_TRACE(shared);
      k.st().netrovers_zelvorgnstate[2] = 0;
      const uint32_t r0 = k.st().rovers_zelvorgnstate[2];
      uint32_t moved = 0;
      for (uint32_t i = 0; i < 8; i++) {
        zelvorbd bd{};
        bd.zpick_zelvorbd = ZELVO_RBD_DGRAM;
        zelvo_rgnport_choose_net(k.ctx, &bd, &rp, 2, 100, shared);
        EXPECT_EQ(bd.rnet_zelvorbd, i % 4);
        if (bd.rnet_zelvorbd == last - 1) moved++;
      }
      EXPECT_EQ(k.st().rovers_zelvorgnstate[2] - r0, shared ? moved : 0u);
    }
  });
}

// The selection: a connection whose update routes were adjusted with a
// clearing, without source sets, whose first path with an update mask
// allows only the admin port's member 1: a reply buffer on member 0's
// address moves to the bid position of member 1's address. Each missing
// condition leaves the rotation's choice; a mask bit past the admin port's
// members matches nothing.
TEST(RgnNet, UpdateSourceSelectionFollowsTheUpdateRoutes) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1);
    zelvorgnport rp;
    four_members(rp, false);
    // The admin port as two members on the first two addresses.
    zelvoaggpt &adm = k.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
    const zelvoaggpt saved = adm;
    adm.ptcnt_zelvoaggpt = 2;
    zelvo_aggpt_os(&adm, 0)->ip_szelvot = ip("10.0.0.1");
    zelvo_aggpt_os(&adm, 1)->ip_szelvot = ip("10.0.0.2");

    std::unique_ptr<zelvocnh> cnh(new zelvocnh{});
    std::unique_ptr<zelvorpc> rpc(new zelvorpc{});
    Rqh q;
    rpc->cnh_zelvorpc = cnh.get();
    q->rpc_zelvorqh = rpc.get();
    struct Case {
      const char *name;
      uint32_t iflags;
      uint16_t apt;
      uint8_t peers;
      uint8_t mask;
      uint8_t rpcrcv;
      int want;  // -1: unchanged
    } const cases[] = {
        {"steered", 0x180, ZELVO_APT_ROUTES, 2, 0x2, 0, 1},
        {"not adjusted", 0x100, ZELVO_APT_ROUTES, 2, 0x2, 0, -1},
        {"nothing cleared", 0x80, ZELVO_APT_ROUTES, 2, 0x2, 0, -1},
        {"no route info", 0x180, 0, 2, 0x2, 0, -1},
        {"three peer addresses", 0x180, ZELVO_APT_ROUTES, 3, 0x2, 0, -1},
        {"read buffer", 0x180, ZELVO_APT_ROUTES, 2, 0x2, 1, -1},
        {"bit past the admin members", 0x180, ZELVO_APT_ROUTES, 2, 0x80, 0, -1},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      cnh->iflags_zelvocnh = c.iflags;
      cnh->admpaths_zelvocnh.flags_zelvoaggpt = c.apt;
      cnh->admpaths_zelvocnh.ptcnt_zelvoaggpt = 2;
      cnh->admpaths_zelvocnh.pt_zelvoaggpt[0].route_upd_zelvoaggmem = 0;
      cnh->admpaths_zelvocnh.pt_zelvoaggpt[1].route_upd_zelvoaggmem = c.mask;
      cnh->peer_zelvocnh.aggpid_zelvoid.ptcnt_zelvoaggpid = c.peers;
      k.st().netrovers_zelvorgnstate[0] = 0;  // the rotation picks member 0
      zelvorbd bd{};
      bd.zpick_zelvorbd = ZELVO_RBD_DGRAM;
      bd.rqh_zelvorbd = q.get();
      bd.rpcrcv_zelvorbd = c.rpcrcv;
      zelvo_rgnport_choose_net(k.ctx, &bd, &rp, 0, 100, false);
      if (c.want < 0) {
        EXPECT_EQ(bd.rnet_zelvorbd, 0);
        EXPECT_EQ(bd.flags_zelvorbd & ZELVO_RBD_SRCSEL, 0u);
      } else {
        EXPECT_EQ(bd.rnet_zelvorbd, c.want);
        EXPECT_EQ(bd.flags_zelvorbd & ZELVO_RBD_SRCSEL, ZELVO_RBD_SRCSEL);
      }
    }
    adm = saved;
  });
}

TEST(RgnNet, AffinityListOfTwoAlternatesFromAnyStart) {
  ZT_NETNS({}, [&] {
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1);
    zelvoaggpt pt{};
    pt.affipcnt_zelvoaggpt = 2;
    pt.affips_zelvoaggpt[0] = 2;
    pt.affips_zelvoaggpt[1] = 0;
    pt.affiprover_zelvoaggpt = 0xffffffffu;
    EXPECT_EQ(zelvo_get_next_affinity_ip(k.ctx, &pt), 0);
    EXPECT_EQ(zelvo_get_next_affinity_ip(k.ctx, &pt), 2);
    EXPECT_EQ(zelvo_get_next_affinity_ip(k.ctx, &pt), 0);
    EXPECT_EQ(pt.affiprover_zelvoaggpt, 2u);
  });
}

// ---- two processes, the configured addresses on lo ----

// A client's device record of an address: the address in word 1, word 6
// set when the address is configured but not used by this process.
struct DevRec {
  uint32_t w[8];
};

struct NetCase {
  const char *name;
  std::vector<const char *> addrs;
  std::vector<bool> used;
  bool allips;                     // every address on the used one's subnet
  uint32_t members;                // sockets of the region port
  std::vector<const char *> named;  // the addresses the bids list and take in turn
};

// The stand-in's entry points, from the copy the test program loaded.
struct Stub {
  void *h = dlopen(ZELVO_RDSLIB, RTLD_NOW);
  template <class F>
  F fn(const char *name) const {
    return reinterpret_cast<F>(dlsym(h, name));
  }
  zelvords_counts counts() const {
    zelvords_counts c{};
    fn<zelvords_counters_fn>("zelvords_counters")(&c);
    return c;
  }
  void hold(uint32_t a, uint16_t port) const { fn<zelvords_hold_fn>("zelvords_hold")(a, port); }
  int release(uint32_t a, uint16_t port) const {
    return fn<zelvords_release_fn>("zelvords_release")(a, port, ZELVORDS_DELIVER);
  }
};

constexpr int kBufs = 4;
constexpr uint64_t kLen = 4096;

// The copier: every message to the bid's addresses is held, so that the
// release that delivers it names the address the copy went to; the
// write's completion then comes back with success. Writes the addresses
// used, one per bid.
int copier(int out, int in) {
  zelvobid got[kBufs];
  if (!zt_read_full(in, got, sizeof got, 20000)) return 1;
  Rqh cq[kBufs];  // declared before the context, which still holds them at its deletion
  Ctx k;
  if (k.create(Sock::rds) != 1) return 2;
  Stub stub;
  uint32_t used[kBufs] = {};
  for (int i = 0; i < kBufs; i++) {
    const zelvoaggpid &a = got[i].aggpid_zelvobid;
    const uint32_t n = a.ptcnt_zelvoaggpid & 0x7u;
    if (n == 0 || n > 4) return 3;
    for (uint32_t p = 0; p < n; p++) stub.hold(a.ip_zelvoaggpid[p], a.port_zelvoaggpid[p]);
    const std::vector<uint8_t> d = pattern(static_cast<uint32_t>(40 + i), kLen);
    const zelvosegv v{const_cast<uint8_t *>(d.data()), kLen};
    Rqh &c = cq[i];
    if (zelvomcpy(&k.err, k.ctx, nullptr, &got[i], 1, &v, c.get(), 0) != ZELVO_SUCC) {
      std::fprintf(stderr, "copy %d: %s %s\n", i, k.err.op_zelvooserr, k.err.loc_zelvooserr);
      return 4;
    }
    if (!(c->mcpy_flags_zelvorqh & ZELVO_ZF_DUE)) return 5;
    int delivered = 0;
    for (uint32_t p = 0; p < n; p++) {
      const int r = stub.release(a.ip_zelvoaggpid[p], a.port_zelvoaggpid[p]);
      if (r > 0) used[i] = a.ip_zelvoaggpid[p];
      delivered += r;
    }
    if (delivered != 1) return 6;
    pump(k, [&] { return c->zb_zelvorqh.zreq_zelvozblk.state_zelvozreq == ZELVO_ZREQ_SUCCESS; });
    if (c->zb_zelvorqh.zreq_zelvozblk.state_zelvozreq != ZELVO_ZREQ_SUCCESS) return 7;
  }
  if (write(out, used, sizeof used) != static_cast<ssize_t>(sizeof used)) return 8;
  char bye = 0;
  return zt_read_full(in, &bye, 1, 20000) ? 0 : 9;
}

// Zero-copy buffers prepared in turn name the affinity addresses (the used
// ones, never the extra address of their subnet) when every address is on
// one subnet, and every used address when they are on two; each key is
// registered on the socket of the address its bid names, the copier's
// write reaches that address, the bytes land and the keys balance.
TEST(RgnNet, BuffersNameTheirAddressesInTurnAndCopiesReachThem) {
  const NetCase cases[] = {
      {"one subnet", {"127.1.0.1", "127.1.0.2", "127.1.0.3"}, {true, true, false}, true, 3,
       {"127.1.0.1", "127.1.0.2"}},
      {"one used, one extra", {"127.1.0.1", "127.1.0.3"}, {true, false}, true, 2, {"127.1.0.1"}},
      {"two subnets", {"127.1.0.1", "127.2.0.1"}, {true, true}, false, 2,
       {"127.1.0.1", "127.2.0.1"}},
  };
  zt_netns_opts o;
  for (const char *a : {"127.1.0.1", "127.1.0.2", "127.1.0.3", "127.2.0.1"})
    o.lo_addrs.push_back({a, 16, ""});
  ZT_NETNS(o, [&] {
    signal(SIGPIPE, SIG_IGN);
    for (const NetCase &c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<DevRec> recs(c.addrs.size());
      std::vector<const void *> ptrs(c.addrs.size());
      for (size_t i = 0; i < c.addrs.size(); i++) {
        recs[i] = {};
        recs[i].w[1] = ip(c.addrs[i]);
        recs[i].w[6] = c.used[i] ? 0 : 1;
        ptrs[i] = &recs[i];
      }
      zelvoipspec spec{ZELVO_IPSPEC_DEVLIST, ptrs.data(), static_cast<uint32_t>(ptrs.size())};
      Rgn r;
      Rqh q[kBufs], spare;
      zelvobid bid[kBufs]{}, sparebid{};
      Mem m{1 << 16};
      Ctx k;
      Stub stub;
      k.args.ipspec_zelvociniargs = &spec;
      ASSERT_EQ(k.create(Sock::rds), 1) << k.err.loc_zelvooserr << " " << k.err.oi_zelvooserr;
      EXPECT_EQ((k.ctx->iflags_zelvoctx & 0x8000) != 0, c.allips);
      k.in_call(true);
      ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
      const zelvords_counts before = stub.counts();
      std::vector<uint32_t> named(kBufs);
      for (int i = 0; i < kBufs; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(zelvoimprp(&k.err, k.ctx, r.get(), &bid[i], q[i].get(),
                             m.base() + 8192u * static_cast<uint64_t>(i), kLen, nullptr, nullptr,
                             0, nullptr, 1, 0),
                  ZELVO_SUCC)
            << k.err.oi_zelvooserr;
        const zelvoaggpid &a = bid[i].aggpid_zelvobid;
        // The bid lists the addresses a copier may take: the affinity ones.
        ASSERT_EQ(a.ptcnt_zelvoaggpid & 0x7u, c.named.size());
        ASSERT_NE(bid[i].flags_zelvobid & ZELVO_RDS_ZCOPY_BID, 0);
        const uint32_t pos = (bid[i].flags_zelvobid & ZELVO_BID_NETBITS) >> ZELVO_BID_NETSHIFT;
        named[static_cast<size_t>(i)] = a.ip_zelvoaggpid[pos];
        // The key belongs to the socket of the named address.
        const zelvorbd *bd = zelvo_findbd_by_locator(k.ctx, bid[i].locator_zelvobid, 0);
        ASSERT_NE(bd, nullptr);
        const zelvorgnport *rp = zelvo_rgnport_of(k.ctx, r.get(), bd);
        ASSERT_EQ(zelvo_aggpt_count(&rp->pt_zelvorgnport), c.members);
        ASSERT_LT(bd->zpick_zelvorbd, c.members);
        EXPECT_EQ(zelvo_aggpt_os(&rp->pt_zelvorgnport, bd->zpick_zelvorbd)
                      ->ip_szelvot,
                  named[static_cast<size_t>(i)]);
      }
      // In turn: no address twice running, and exactly the expected ones.
      std::set<uint32_t> seen(named.begin(), named.end()), want;
      for (const char *a : c.named) want.insert(ip(a));
      EXPECT_EQ(seen, want);
      for (size_t i = 1; i < named.size() && want.size() > 1; i++) {
        EXPECT_NE(named[i], named[i - 1]) << i;
      }
      // One more buffer that no copier writes: its key stays until unmap.
      ASSERT_EQ(zelvoimprp(&k.err, k.ctx, r.get(), &sparebid, spare.get(), m.base() + 40960, kLen,
                           nullptr, nullptr, 0, nullptr, 1, 0),
                ZELVO_SUCC);
      EXPECT_EQ(zelvo_rdma_mstat(k.ctx)->rdma_keys_alloced_zelvomstat,
                static_cast<uint64_t>(kBufs + 1));
      k.in_call(false);

      uint32_t used[kBufs] = {};
      const zt_pair_result pr = zt_run_pair(copier, [&](int out, int in) {
        if (write(out, bid, sizeof bid) != static_cast<ssize_t>(sizeof bid)) return 1;
        if (!zt_read_full(in, used, sizeof used, 30000)) return 2;
        std::set<zelvorqh *> done;
        for (int i = 0; i < 200 && done.size() < kBufs; i++)
          if (zelvorqh *g = pump(k, nullptr, 1)) done.insert(g);
        const char bye = 1;
        if (write(out, &bye, 1) != 1) return 3;
        return done.size() == kBufs ? 0 : 4;
      });
      EXPECT_EQ(pr.parent, 0);
      EXPECT_EQ(pr.child, 0);
      for (int i = 0; i < kBufs; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(used[i], named[static_cast<size_t>(i)]);
        const zelvorqh &rq = *q[i].get();
        EXPECT_EQ(rq.rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
        EXPECT_EQ(rq.rqs_zelvorqh.len_zelvorqs, kLen);
        const auto *p =
            reinterpret_cast<const uint8_t *>(m.base() + 8192u * static_cast<uint64_t>(i));
        EXPECT_EQ(std::memcmp(p, pattern(static_cast<uint32_t>(40 + i), kLen).data(), kLen), 0);
        EXPECT_EQ(p[kLen], 0);
      }
      // Every key goes at unmap: the count of held keys is back to 0. The
      // writes consumed their use-once keys; the stand-in released the
      // spare one, so nothing it handed out is left.
      ASSERT_EQ(zelvounmap(&k.err, k.ctx, r.get(), 0), ZELVO_SUCC);
      EXPECT_EQ(zelvo_rdma_mstat(k.ctx)->rdma_keys_alloced_zelvomstat, 0u);
      const zelvords_counts after = stub.counts();
      EXPECT_EQ(after.registered - before.registered, static_cast<uint64_t>(kBufs + 1));
      EXPECT_EQ(after.freed - before.freed, 1u);
    }
  });
}

// ---- RPCs with large zero-copy reply buffers across the rotation ----

// What the server saw of one reply bid and how its copy ended.
struct ReplySeen {
  uint8_t count = 0;   // addresses the bid lists
  uint8_t pos = 0;     // the position its flags name
  uint32_t ip = 0;     // the address at that position
  uint32_t status = 0; // 1 the copy completed, else where it stopped
  uint32_t badbids = 0;
  uint32_t pulled = 0;  // 1 the request's read buffer came whole
};

constexpr uint32_t kBigReplies[] = {65536, 200000, 1048576};
constexpr int kTurn = 3;  // replies of one size: one turn over the port's members
constexpr int kRounds = 3000;
constexpr uint64_t kRpcRgn = 4u << 20;
constexpr size_t kReplyOff = 4096;
constexpr size_t kReadOff = (2u << 20) + 4096;
constexpr const char *kRpcSrv = "127.1.0.9";

uint8_t rbyte(int n, size_t i) { return static_cast<uint8_t>(i * 7 + 31 * n + (i >> 11)); }
uint8_t qbyte(int n, size_t i) { return static_cast<uint8_t>(i * 11 + 17 * n + (i >> 13) + 1); }

zelvorqh *rstep(connkit::Ctx &c) {
  zelvorqh *r = nullptr;
  zelvowait(&c.err, c.ctx, nullptr, &r, 10, nullptr, 0);
  if (r == nullptr) poll(nullptr, 0, 2);
  return r;
}

// The server on one address of the client's subnet: takes each request
// (its number in the message, its read buffer pulled into the receive's
// local buffer), answers with the reply of that number copied into the
// request's write bid, and reports the bid, the pulled bytes and the
// copy's end.
int big_reply_server(int out, int in) {
  uint32_t one = ip(kRpcSrv);
  zelvoipspec spec{ZELVO_IPSPEC_IPV4LIST, &one, 1};
  connkit::CtxOpts o;
  o.rds = true;
  o.ipspec = &spec;
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::unique_ptr<zelvorqh> rcv(new zelvorqh{}), cp(new zelvorqh{});
  connkit::Ctx c(o);
  if (!c.made) return 40;
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, ZELVORPC) != 1) return 41;
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 42;
  std::vector<uint8_t> reply(ZELVO_RPC_MCPY_MAXLEN), lbuf(ZELVORPC_BUFMAX);
  int rc = 0;
  for (int n = 0; rc == 0; n++) {
    uint32_t ask = 0;
    zelvosegv v{&ask, sizeof ask};
    zelvobid bid{};
    *rcv = {};
    if (zelvorpc_vrcv(c.ctx, pt.get(), 1, &v, rcv.get(), &bid, lbuf.data(),
                      static_cast<uint32_t>(lbuf.size()), 0) != 1)
      return 43;
    bool got = false;
    for (int t = 0; t < kRounds && !got && !zt_readable(in); t++) got = rstep(c) == rcv.get();
    if (!got) break;  // the client is done
    if (rcv->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || ask >= std::size(kBigReplies) * kTurn)
      return 44;
    const uint32_t len = kBigReplies[ask / kTurn];
    for (size_t b = 0; b < len; b++) reply[b] = rbyte(static_cast<int>(ask), b);
    ReplySeen s;
    s.pulled = rcv->rqs_zelvorqh.len_zelvorqs == sizeof ask + len ? 1 : 0;
    for (size_t b = 0; b < len && s.pulled == 1; b++)
      if (lbuf[b] != qbyte(static_cast<int>(ask), b)) s.pulled = 0;
    s.count = bid.aggpid_zelvobid.ptcnt_zelvoaggpid & 0x7u;
    s.pos = (bid.flags_zelvobid & ZELVO_BID_NETBITS) >> ZELVO_BID_NETSHIFT;
    s.ip = bid.aggpid_zelvobid.ip_zelvoaggpid[s.pos];
    *cp = {};
    if (!(bid.flags_zelvobid & ZELVO_RDS_ZCOPY_BID)) {
      s.status = 45;
    } else if (zelvorpc_mcpy(c.ctx, &bid, cp.get(), reply.data(), len, nullptr, 0, 0) != 1) {
      s.status = 46;
    } else {
      bool done = false;
      for (int t = 0; t < kRounds && !done; t++) done = rstep(c) == cp.get();
      const zelvorqs &q = cp->rqs_zelvorqh;
      s.status = !done ? 47 : q.zelvorqsstatus != ZELVO_SUCC ? 48 : q.len_zelvorqs != len ? 49 : 1;
      if (s.status != 1 && done)
        std::fprintf(stderr, "reply %u: %s %s\n", ask, cp->err_zelvorqh.op_zelvooserr,
                     cp->err_zelvorqh.loc_zelvooserr);
    }
    s.badbids = c.ctx->rgn_zelvoctx.badbid_zelvoctx;
    if (write(out, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) return 50;
    if (s.status != 1) rc = 51;
  }
  for (int t = 0; t < 200 && !zt_readable(in); t++) rstep(c);
  zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
  return rc;
}

struct BigRun {
  std::vector<ReplySeen> seen;
  std::vector<uint32_t> addrs;  // the client's used addresses and its extra one
  uint64_t keys_at_unmap = ~0ull;
};

// The client on two used addresses of one subnet and an extra one: RPCs
// one after another, kTurn per size, each with a read buffer of the
// reply's size, each reply checked byte for byte inside its untouched
// surroundings.
int big_reply_client(int out, int in, BigRun &run) {
  const char *addrs[3] = {"127.1.0.1", "127.1.0.2", "127.1.0.3"};
  DevRec recs[3] = {};
  const void *ptrs[3];
  for (int i = 0; i < 3; i++) {
    recs[i].w[1] = ip(addrs[i]);
    recs[i].w[6] = i == 2 ? 1 : 0;
    ptrs[i] = &recs[i];
    run.addrs.push_back(ip(addrs[i]));
  }
  zelvoipspec spec{ZELVO_IPSPEC_DEVLIST, ptrs, 3};
  connkit::CtxOpts o;
  o.rds = true;
  o.ipspec = &spec;
  connkit::Conn k;
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  std::unique_ptr<zelvorqh> r(new zelvorqh{});
  connkit::Ctx c(o);
  int rc = 0;
  [&] {
    if (!c.made) return void(rc = 60);
    if (!(c.ctx->iflags_zelvoctx & ZELVO_IFLG_ALLIPS)) return void(rc = 61);
    k.cext.hend_zelvoextcon =
        reinterpret_cast<uint8_t *>(k.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
    uint64_t base = 0;
    if (zelvommap(&c.err, c.ctx, rgn.get(), &base, kRpcRgn, 0) != 1) return void(rc = 62);
    auto *mem = reinterpret_cast<uint8_t *>(base);
    std::memset(mem, 0, kRpcRgn);
    zelvoid peer{};
    if (!zt_read_full(in, &peer, sizeof peer, 20000)) return void(rc = 63);
    if (k.connect(c.ctx, &peer, 8192, ZELVORPC) != 1) return void(rc = 64);
    bool open = false;
    for (int i = 0; i < kRounds && !open; i++) open = rstep(c) == &k.rqh;
    if (!open || k.status() != ZELVO_SUCC) return void(rc = 65);
    for (uint32_t n = 0; n < std::size(kBigReplies) * kTurn; n++) {
      const uint32_t len = kBigReplies[n / kTurn];
      uint32_t a = n;
      zelvosegv v{&a, sizeof a};
      *r = {};
      for (size_t b = 0; b < len; b++) mem[kReadOff + b] = qbyte(static_cast<int>(n), b);
      if (zelvovrpc(c.ctx, k.cnh, 1, &v, rgn.get(), mem + kReadOff, len, rgn.get(),
                    mem + kReplyOff, len, nullptr, 0, r.get(), 0) != 1)
        return void(rc = 66);
      // The reply's end, and the server's report before it or after; a
      // copy the server saw fail ends the run.
      ReplySeen s;
      bool done = false, told = false;
      auto hear = [&] {
        if (!zt_read_full(in, &s, sizeof s, 20000)) return false;
        told = true;
        run.seen.push_back(s);
        return s.status == 1;
      };
      for (int i = 0; i < kRounds && !done; i++) {
        if (!told && zt_readable(in) && !hear()) return void(rc = 67);
        done = rstep(c) == r.get();
      }
      if (!told && !hear()) return void(rc = 68);
      if (!done) return void(rc = 69);
      const zelvorqs &st = r->rqs_zelvorqh;
      if (st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs != len) return void(rc = 70);
      for (size_t b = 0; b < len; b++)
        if (mem[kReplyOff + b] != rbyte(static_cast<int>(n), b)) return void(rc = 71);
      // Nothing before the buffer, nor after this reply past the longest
      // of the earlier ones, was written.
      size_t high = len;
      for (uint32_t e = 0; e < n; e++)
        if (kBigReplies[e / kTurn] > high) high = kBigReplies[e / kTurn];
      if (mem[kReplyOff - 1] != 0 || mem[kReplyOff + high] != 0) return void(rc = 72);
    }
    zelvodis(&c.err, c.ctx, k.cnh, nullptr, 0);
    if (zelvounmap(&c.err, c.ctx, rgn.get(), 0) != 1) return void(rc = 73);
    run.keys_at_unmap = zelvo_rdma_mstat(c.ctx)->rdma_keys_alloced_zelvomstat;
  }();
  const char bye = 'B';
  if (write(out, &bye, 1) != 1 && rc == 0) rc = 74;
  return rc;
}

// Zero-copy reply and read buffers of 64 KiB and more rotate over every
// member of the region port, the extra address of the subnet included,
// although the bid lists only the used ones: each bid names an address it
// lists, the server's pull and copy reach it, the request's read buffer
// and the reply arrive whole, and each size's reply bids name every
// member's address in one turn.
TEST(RgnNet, LargeZeroCopyRepliesReachEveryMemberAndNameOnlyListedPositions) {
  zt_netns_opts o;
  for (const char *a : {"127.1.0.1", "127.1.0.2", "127.1.0.3", kRpcSrv})
    o.lo_addrs.push_back({a, 16, ""});
  ZT_NETNS(o, [&] {
    signal(SIGPIPE, SIG_IGN);
    BigRun run;
    const zt_pair_result pr = zt_run_pair(big_reply_server, [&](int out, int in) {
      return big_reply_client(out, in, run);
    }, 120000);
    EXPECT_EQ(pr.parent, 0);
    EXPECT_EQ(pr.child, 0);
    ASSERT_EQ(run.seen.size(), std::size(kBigReplies) * kTurn);
    for (size_t s = 0; s < std::size(kBigReplies); s++) {
      SCOPED_TRACE(kBigReplies[s]);
      std::set<uint32_t> named;
      for (int t = 0; t < kTurn; t++) {
        const ReplySeen &e = run.seen[s * kTurn + static_cast<size_t>(t)];
        EXPECT_GE(e.count, 1u);
        EXPECT_LT(e.pos, e.count);
        EXPECT_EQ(e.status, 1u);
        EXPECT_EQ(e.pulled, 1u);
        named.insert(e.ip);
      }
      // One turn names each member's address once, the extra one too.
      EXPECT_EQ(named, std::set<uint32_t>(run.addrs.begin(), run.addrs.end()));
    }
    EXPECT_EQ(run.seen.back().badbids, 0u);
    EXPECT_EQ(run.keys_at_unmap, 0u);
  });
}

}  // namespace
