// Region ports and their balancing: the limits from _zelvo_rgn_ports, the
// ports a first map opens, charges and size buckets, the rotation over the
// shared ports, receive buffers read back from the sockets, nothing
// changed outside an exported call, creation failures through the fault
// library, the last unmap closing every port, a shared port polled by the
// wait for a peer process's datagrams, EXCLUSIVE regions, the affinity
// order of a buffer id's addresses and a prepare on the RDS stand-in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "rgnkit.h"
#include "api/params.h"
#include "engine/wait.h"
#include "zt_udppeer.h"
#include "region/entry.h"
#include "region/map.h"

using namespace rgnkit;

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

int first_fd(const zelvorgnport *rp) {
  return rp->pt_zelvorgnport.pt_zelvoaggpt[0].pt_zelvoaggmem.sock_szelvot.fd_sszelvosock;
}

TEST(RgnPort, LimitsAndThePortsTheFirstMapOpens) {
  struct Case {
    const char *name;
    std::optional<uint32_t> param;
    uint32_t dis;
    uint32_t min, max, nports, flags;
  } cases[] = {
      // Creation sets bit 0x1 of the diagnostics word (path pings off).
      {"unset", std::nullopt, 0, 1, 16, 1, 0},
      {"unset, diagnostics word without bit 0x1", std::nullopt, 0x2, 1, 1, 1, 0},
      {"min 3 max 4", 0x0304, 0, 3, 4, 3, 0},
      {"exclusive", 0x10102, 0, 1, 2, 0, ZELVO_RGNSTF_EXCLUSIVE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZT_NETNS({}, [&] {
      Rgn r;
      Mem m(4096);
      Ctx k;
      if (c.param) k.client.params["_zelvo_rgn_ports"] = *c.param;
      ASSERT_EQ(k.create(), 1);
      if (c.dis != 0) {
        // The default maximum follows bit 0x1 of the diagnostics word only.
        k.ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag = c.dis;
        zelvocini_load_rgn_ports(k.ctx, 0);
        EXPECT_EQ(k.ctx->prm_zelvoctx.rgnpmax_zelvoprmst, 1u);
        k.st().maxports_zelvorgnstate = k.ctx->prm_zelvoctx.rgnpmax_zelvoprmst;
      }
      EXPECT_EQ(k.st().minports_zelvorgnstate, c.min);
      EXPECT_EQ(k.st().maxports_zelvorgnstate, c.max);
      EXPECT_EQ(k.st().flags_zelvorgnstate, c.flags);
      for (unsigned i = 0; i < ZELVO_RGN_BUCKETS; i++)
        EXPECT_EQ(k.st().bktlimits_zelvorgnstate[i], KiB << (2 * i));
      EXPECT_EQ(k.st().maxbds_zelvorgnstate, 65000u);
      ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
      EXPECT_EQ(k.st().nports_zelvorgnstate, c.nports);
      if (c.nports != 0) {
        EXPECT_EQ(k.st().maxspace_zelvorgnstate, c.nports * 4 * MiB);
        EXPECT_EQ(k.st().socklimit_zelvorgnstate, 512 * KiB);
        EXPECT_EQ(k.st().nshrgns_zelvorgnstate, 1u);
        for (uint32_t i = 0; i < c.nports; i++)
          EXPECT_GE(first_fd(k.st().rgnpts_zelvorgnstate[i]), 0);
      } else {
        EXPECT_EQ(r->flags_zelvorgn, ZELVO_RGN_OWNPORT);
        EXPECT_EQ(k.st().nshrgns_zelvorgnstate, 0u);
        EXPECT_GE(first_fd(&r->port_zelvorgn), 0);
        // An EXCLUSIVE region's bids name its own port.
        Rqh q;
        zelvobid bid;
        ASSERT_EQ(prepare(k, r, &bid, q, m.base(), 100), ZELVO_SUCC);
        EXPECT_EQ(std::memcmp(&bid.aggpid_zelvobid, &r->port_zelvorgn.bidaggpid_zelvorgnport, 32),
                  0);
        EXPECT_EQ(r->port_zelvorgn.used_zelvorgnport, 100u);
        const int fds = zt_count_fds();
        ASSERT_EQ(zelvounmap(&k.err, k.ctx, r.get(), 0), ZELVO_SUCC);
        EXPECT_EQ(zt_count_fds(), fds - 1);
      }
    });
  }
}

// Charges and buckets of op 2, plain and RPC regions, on descriptors
// taken from the pool.
TEST(RgnPort, ChargesAndBuckets) {
  ZT_NETNS({}, [&] {
    Rgn plain, rpc;
    Mem m(4096);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, plain, m), ZELVO_SUCC);
    ASSERT_EQ(map(k, rpc, m), ZELVO_SUCC);
    plain->flags_zelvorgn |= ZELVO_RGN_PLAIN;
    rpc->flags_zelvorgn |= ZELVO_RGN_RPC;
    struct Case {
      zelvorgn *rgn;
      uint64_t len, charge;
      uint32_t bkt;
    } cases[] = {
        {plain.get(), 1000, 1000, 0},          {plain.get(), 1024, 1024, 1},
        {plain.get(), 100 * KiB, 64 * KiB, 4}, {plain.get(), 0, 0, 0},
        {rpc.get(), 5 * MiB, 256 * KiB, 6},    {rpc.get(), 200 * KiB, 200 * KiB, 4},
        {rpc.get(), 300 * KiB, 256 * KiB, 5},
    };
    k.in_call(true);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.len);
      zelvorbd *bd = zelvo_take_bd(k.ctx, c.rgn);
      ASSERT_NE(bd, nullptr);
      zelvorgnport *rp = k.st().rgnpts_zelvorgnstate[0];
      const uint64_t used = rp->used_zelvorgnport, total = k.st().used_zelvorgnstate;
      const uint32_t rover = k.st().rovers_zelvorgnstate[c.bkt];
      EXPECT_EQ(zelvorgn_port_normalize(&k.err, k.ctx, ZELVO_RGNPT_PREPARE, c.rgn, bd, c.len), 1);
      EXPECT_EQ(bd->bsiz_zelvorbd, c.charge);
      EXPECT_EQ(bd->used_zelvorbd, 1);
      EXPECT_EQ(bd->port_zelvorbd, 0u);
      EXPECT_EQ(rp->used_zelvorgnport, used + c.charge);
      EXPECT_EQ(k.st().used_zelvorgnstate, total + c.charge);
      EXPECT_EQ(k.st().rovers_zelvorgnstate[c.bkt], rover + 1);
      EXPECT_EQ(zelvorgn_port_normalize(&k.err, k.ctx, ZELVO_RGNPT_UNPREPARE, c.rgn, bd, 0), 1);
      EXPECT_EQ(rp->used_zelvorgnport, used);
      EXPECT_EQ(bd->port_zelvorbd, ZELVO_RBD_NOPORT);
      EXPECT_EQ(bd->bsiz_zelvorbd, 0u);
      zelvo_clear_bd(bd);
      zelvo_release_usedbd(k.ctx, c.rgn, bd);
    }
    EXPECT_EQ(k.st().nbids_zelvorgnstate, 0u);
    EXPECT_EQ(k.st().hiwat_zelvorgnstate, 1u);
    k.in_call(false);
  });
}

TEST(RgnPort, PreparesRotateOverTheSharedPortsPerBucket) {
  ZT_NETNS({}, [&] {
    Rgn r;
    std::vector<Rqh> q(8);
    zelvobid bid[8];
    Mem m(65536);
    Ctx k;
    k.client.params["_zelvo_rgn_ports"] = 0x0202;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    ASSERT_EQ(k.st().nports_zelvorgnstate, 2u);
    const uint32_t r0 = k.st().rovers_zelvorgnstate[0], r3 = k.st().rovers_zelvorgnstate[3];
    for (int i = 0; i < 4; i++) ASSERT_EQ(prepare(k, r, &bid[i], q[i], m.base(), 100), 1);
    for (int i = 4; i < 8; i++) ASSERT_EQ(prepare(k, r, &bid[i], q[i], m.base(), 20000), 1);
    for (int i = 0; i < 8; i++) {
      SCOPED_TRACE(i);
      const uint32_t start = i < 4 ? r0 : r3;
      const uint32_t want = (start + static_cast<uint32_t>(i % 4)) % 2;
      const zelvorbd *bd = zelvo_findbd_by_locator(k.ctx, bid[i].locator_zelvobid, 0);
      EXPECT_EQ(bd->port_zelvorbd, want);
      const zelvorgnport *rp = k.st().rgnpts_zelvorgnstate[want];
      EXPECT_EQ(std::memcmp(&bid[i].aggpid_zelvobid, &rp->bidaggpid_zelvorgnport, 32), 0);
    }
    EXPECT_NE(k.st().rgnpts_zelvorgnstate[0]->aggpid_zelvorgnport.port_zelvoaggpid[0],
              k.st().rgnpts_zelvorgnstate[1]->aggpid_zelvorgnport.port_zelvoaggpid[0]);
    EXPECT_EQ(k.st().rgnpts_zelvorgnstate[0]->nbids_zelvorgnport +
                  k.st().rgnpts_zelvorgnstate[1]->nbids_zelvorgnport,
              8u);
  });
}

// Receive buffers start at 512 KiB, double when the charge plus 128 KiB
// passes them, stop at 4 MiB and never shrink; outside an exported call
// nothing changes but the charge.
TEST(RgnPort, ReceiveBuffersGrowOnlyInsideExportedCalls) {
  ZT_NETNS({}, [&] {
    Rgn r;
    std::vector<Rqh> q(129);
    std::vector<zelvobid> bid(129);
    Mem m(1 << 20);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    zelvorgnport *rp = k.st().rgnpts_zelvorgnstate[0];
    const int fd = first_fd(rp);
    const int before = rcvbuf(fd);
    // Outside a call: charged, nothing else.
    k.in_call(false);
    ASSERT_EQ(zelvoimprp(&k.err, k.ctx, r.get(), &bid[0], q[0].get(), m.base(), 32768, nullptr,
                         nullptr, 0, nullptr, 0, 0),
              ZELVO_SUCC);
    EXPECT_EQ(rp->used_zelvorgnport, 32768u);
    EXPECT_EQ(rp->space_zelvorgnport, 0u);
    EXPECT_EQ(rcvbuf(fd), before);
    // Inside: 512 KiB at once.
    ASSERT_EQ(prepare(k, r, &bid[1], q[1], m.base(), 32768), ZELVO_SUCC);
    EXPECT_EQ(rp->space_zelvorgnport, 512 * KiB);
    EXPECT_GE(rcvbuf(fd), static_cast<int>(512 * KiB));
    // 400 KiB charged: 1 MiB.
    int i = 2;
    for (; rp->used_zelvorgnport < 400 * KiB; i++)
      ASSERT_EQ(prepare(k, r, &bid[i], q[i], m.base(), 32768), ZELVO_SUCC);
    EXPECT_EQ(rp->space_zelvorgnport, 1 * MiB);
    EXPECT_GE(rcvbuf(fd), static_cast<int>(1 * MiB));
    // The budget of one port passed: the socket target jumps to 4 MiB.
    for (; i < 128; i++) ASSERT_EQ(prepare(k, r, &bid[i], q[i], m.base(), 32768), ZELVO_SUCC);
    EXPECT_EQ(rp->space_zelvorgnport, 4 * MiB);
    EXPECT_EQ(k.st().socklimit_zelvorgnstate, 4 * MiB);
    EXPECT_EQ(k.st().nports_zelvorgnstate, 1u);  // one SHARED region: no second port
    EXPECT_GE(rcvbuf(fd), static_cast<int>(4 * MiB));
    for (int j = 0; j < 128; j++) ASSERT_EQ(zelvomunpr(&k.err, k.ctx, &bid[j], nullptr, 0), 1);
    EXPECT_EQ(rp->used_zelvorgnport, 0u);
    EXPECT_EQ(rp->space_zelvorgnport, 4 * MiB);
  });
}

// With more SHARED regions than ports, a prepare that outgrows the budget
// adds a port; after a creation failure none is tried again until the
// last SHARED unmap, which closes every port even when a close fails.
TEST(RgnPort, CreationFailuresAndTheLastUnmap) {
  ZT_NETNS({}, [&] {
    std::vector<Rgn> r(3);
    std::vector<Rqh> q(400);
    std::vector<zelvobid> bid(400);
    Mem m(1 << 20);
    Ctx k;
    k.client.params["_zelvo_rgn_ports"] = 0x0104;
    ASSERT_EQ(k.create(Sock::faults), 1) << k.err.oi_zelvooserr;
    ASSERT_NE(k.faultlib, nullptr);
    // The first map cannot make its port: nothing is counted.
    ASSERT_EQ(k.faults("fail:call=socket,errno=EMFILE,count=0"), 0);
    EXPECT_EQ(map(k, r[0], m), ZELVO_FAIL);
    EXPECT_NE(k.err.code_zelvooserr, 0u);
    EXPECT_EQ(k.st().nshrgns_zelvorgnstate, 0u);
    EXPECT_EQ(k.st().nrgns_zelvorgnstate, 0u);
    EXPECT_EQ(k.ctx->rgn_zelvoctx.nrgns_zelvoctx, 0u);
    ASSERT_EQ(k.faults(""), 0);
    // The failure stops port growth at prepares until the last SHARED
    // unmap; a map with a port open tries no further one.
    EXPECT_TRUE(k.st().flags_zelvorgnstate & ZELVO_RGNSTF_NOPORT);
    ASSERT_EQ(map(k, r[0], m), ZELVO_SUCC);
    ASSERT_EQ(zelvounmap(&k.err, k.ctx, r[0].get(), 0), ZELVO_SUCC);
    EXPECT_EQ(k.st().flags_zelvorgnstate & ZELVO_RGNSTF_NOPORT, 0u);
    const int fds0 = zt_count_fds();
    ASSERT_EQ(map(k, r[0], m), ZELVO_SUCC);
    ASSERT_EQ(map(k, r[1], m), ZELVO_SUCC);
    ASSERT_EQ(map(k, r[2], m), ZELVO_SUCC);
    EXPECT_EQ(k.st().nports_zelvorgnstate, 1u);
    EXPECT_EQ(zt_count_fds(), fds0 + 1);
    // Past the first 4 MiB a prepare adds the second port.
    int n = 0;
    for (; k.st().nports_zelvorgnstate < 2 && n < 200; n++)
      ASSERT_EQ(prepare(k, r[n % 2], &bid[n], q[n], m.base(), 32768), ZELVO_SUCC);
    EXPECT_EQ(k.st().nports_zelvorgnstate, 2u);
    EXPECT_EQ(k.st().maxspace_zelvorgnstate, 8 * MiB);
    EXPECT_EQ(zt_count_fds(), fds0 + 2);
    // The third cannot be made: flag 0x1, and no further attempt.
    ASSERT_EQ(k.faults("fail:call=socket,errno=EMFILE,count=0"), 0);
    for (; !(k.st().flags_zelvorgnstate & ZELVO_RGNSTF_NOPORT) && n < 380; n++)
      ASSERT_EQ(prepare(k, r[n % 3], &bid[n], q[n], m.base(), 32768), ZELVO_SUCC);
    EXPECT_TRUE(k.st().flags_zelvorgnstate & ZELVO_RGNSTF_NOPORT);
    EXPECT_EQ(k.st().nports_zelvorgnstate, 2u);
    EXPECT_EQ(k.st().maxspace_zelvorgnstate, 12 * MiB);
    ASSERT_EQ(k.faults(""), 0);
    const int start = n;
    for (; n < start + 20; n++)
      ASSERT_EQ(prepare(k, r[n % 3], &bid[n], q[n], m.base(), 32768), ZELVO_SUCC);
    EXPECT_EQ(k.st().nports_zelvorgnstate, 2u);
    // Unmapping two of three closes nothing; the last closes both, even
    // when the first close fails.
    ASSERT_EQ(zelvounmap(&k.err, k.ctx, r[0].get(), 0), ZELVO_SUCC);
    ASSERT_EQ(zelvounmap(&k.err, k.ctx, r[1].get(), 0), ZELVO_SUCC);
    EXPECT_EQ(k.st().nports_zelvorgnstate, 2u);
    EXPECT_EQ(zt_count_fds(), fds0 + 2);
    ASSERT_EQ(k.faults("fail:call=close,errno=EIO,nth=1"), 0);
    k.trace(0, 0);
    ASSERT_EQ(zelvounmap(&k.err, k.ctx, r[2].get(), 0), ZELVO_SUCC);
    EXPECT_EQ(k.lines("zelvorgn_normalize: unmap - delete port"), 1u);
    ASSERT_EQ(k.faults(""), 0);
    EXPECT_EQ(k.st().nports_zelvorgnstate, 0u);
    EXPECT_EQ(k.st().max_rgns_mapped_zelvorgnstate, 0u);
    EXPECT_EQ(k.st().maxspace_zelvorgnstate, 0u);
    EXPECT_EQ(k.st().socklimit_zelvorgnstate, 0u);
    EXPECT_EQ(k.st().flags_zelvorgnstate & ZELVO_RGNSTF_NOPORT, 0u);
    EXPECT_EQ(k.st().nusedbd_zelvorgnstate, 0u);
    // The records stay for the next cycle.
    const uint64_t records = k.tag("zelvomem:rgnport").allocs;
    EXPECT_EQ(records, 3u);  // the third, whose sockets failed, included
    ASSERT_EQ(map(k, r[0], m), ZELVO_SUCC);
    EXPECT_EQ(k.tag("zelvomem:rgnport").allocs, records);
    EXPECT_EQ(r[0]->idx_zelvorgn, 0);
  });
}

// The wait polls the shared port while a region has an armed update, and
// drains what a peer process sends there: an update naming no descriptor
// is dropped with its trace.
TEST(RgnPort, ASharedPortIsPolledForPeerDatagrams) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Rqh q;
    zelvobid bid;
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    zelvorgnport *rp = k.st().rgnpts_zelvorgnstate[0];
    const int fd = first_fd(rp);
    // Without an armed update the port is not in the poll set.
    std::vector<int32_t> fds(64, -1);
    const uint32_t n0 = zelvo_enumerate_ports(k.ctx, 1, nullptr, 0, fds.data(), 64);
    EXPECT_EQ(std::count(fds.begin(), fds.begin() + n0, fd), 0);
    ASSERT_EQ(prepare(k, r, &bid, q, m.base(), 100), ZELVO_SUCC);
    std::fill(fds.begin(), fds.end(), -1);
    const uint32_t n1 = zelvo_enumerate_ports(k.ctx, 1, nullptr, 0, fds.data(), 64);
    EXPECT_EQ(n1, n0 + 1);
    EXPECT_EQ(std::count(fds.begin(), fds.begin() + n1, fd), 1);

    const zt_pair_result pr = zt_run_pair(
        [&](int out, int in) {
          // The peer: a plain socket that sends to the address in the bid.
          zt_udp_sock s;
          zelvobid b{};
          if (!zt_read_full(in, &b, sizeof b, 5000)) return 1;
          std::vector<uint8_t> d(76 + 28 + 40, 0);
          zelvomhdr h{};
          h.estr_zelvomhdr = ZELVO_ESTR;
          h.magic_zelvomhdr = ZELVO_MHDR_MAGIC;
          h.vers_zelvomhdr = 3;
          h.locator_zelvomhdr = 9999;
          h.rgnid_zelvomhdr = b.rgnno_zelvobid;
          h.bseqno_zelvomhdr = b.seqno_zelvobid;
          zelvofhdr f{};
          f.ftype_zelvofhdr = 2;
          f.tot_frags_zelvofhdr = 1;
          f.ulen_zelvofhdr = 40;
          std::memcpy(d.data(), &h, sizeof h);
          std::memcpy(d.data() + 76, &f, sizeof f);
          s.send(d.data(), d.size(), b.aggpid_zelvobid.ip_zelvoaggpid[0],
                 b.aggpid_zelvobid.port_zelvoaggpid[0]);
          const char done = 1;
          return write(out, &done, 1) == 1 ? 0 : 1;
        },
        [&](int out, int in) {
          if (write(out, &bid, sizeof bid) != sizeof bid) return 1;
          char c = 0;
          if (!zt_read_full(in, &c, 1, 5000)) return 1;
          k.trace(2, ZELVO_TRC_ERR);
          // Rounds that do not block, on the kit's clock moved by hand.
          for (int round = 0; round < 50 && k.lines("Invalid locator 9999") == 0; round++) {
            zelvorqh *got = nullptr;
            g_vclock += 10;
            zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0);
            usleep(10000);
          }
          return 0;
        });
    EXPECT_EQ(pr.parent, 0);
    EXPECT_EQ(pr.child, 0);
    EXPECT_EQ(k.lines("Invalid locator 9999 for packet"), 1u);
    uint8_t byte;
    EXPECT_LT(recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "the datagram was read away";
    EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
  });
}

// An affinity port lists its affinity members first and counts only them.
TEST(RgnPort, AffinityMembersLeadTheBidAddressList) {
  zelvorgnport rp{};
  zelvoaggpt &pt = rp.pt_zelvorgnport;
  pt.ptcnt_zelvoaggpt = 4;
  pt.flags_zelvoaggpt = ZELVO_APT_ALLIPS;
  pt.affips_zelvoaggpt[0] = 2;
  pt.affips_zelvoaggpt[1] = 3;
  pt.affipcnt_zelvoaggpt = 2;
  zelvoaggpid &a = rp.aggpid_zelvorgnport;
  a.ptcnt_zelvoaggpid = 4;
  a.proto_zelvoaggpid = 3;
  for (int i = 0; i < 4; i++) {
    a.ip_zelvoaggpid[i] = 0x0a000001u + static_cast<uint32_t>(i);
    a.port_zelvoaggpid[i] = static_cast<uint16_t>(7000 + i);
    a.mask_zelvoaggpid[i] = static_cast<uint8_t>(20 + i);
  }
  zelvo_update_rgnport(nullptr, &rp);
  const zelvoaggpid &b = rp.bidaggpid_zelvorgnport;
  EXPECT_EQ(b.ptcnt_zelvoaggpid & 7, 2);
  EXPECT_EQ(b.proto_zelvoaggpid, 3);
  const int order[4] = {2, 3, 0, 1};
  for (int p = 0; p < 4; p++) {
    EXPECT_EQ(b.ip_zelvoaggpid[p], a.ip_zelvoaggpid[order[p]]);
    EXPECT_EQ(b.port_zelvoaggpid[p], a.port_zelvoaggpid[order[p]]);
    EXPECT_EQ(b.mask_zelvoaggpid[p], a.mask_zelvoaggpid[order[p]]);
  }
  const uint8_t positions[4] = {2, 3, 0, 1};
  EXPECT_EQ(std::memcmp(rp.bidmap_zelvorgnport, positions, 4), 0);
  // Without the affinity flag the list is the port's own.
  pt.flags_zelvoaggpt = ZELVO_APT_ORDINARY;
  zelvo_update_rgnport(nullptr, &rp);
  EXPECT_EQ(std::memcmp(&rp.bidaggpid_zelvorgnport, &a, sizeof a), 0);
  const uint8_t ident[4] = {0, 1, 2, 3};
  EXPECT_EQ(std::memcmp(rp.bidmap_zelvorgnport, ident, 4), 0);
}

// On the RDS stand-in a datagram buffer names its network: the position
// bits of the bid and bit 0x40, the networks taken in turn.
TEST(RgnPort, RdsPrepareNamesTheNetwork) {
  ZT_NETNS({}, [&] {
    Rgn r;
    std::vector<Rqh> q(4);
    zelvobid bid[4];
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(Sock::rds), 1) << k.err.oi_zelvooserr;
    ASSERT_TRUE(zelvo_rds_on(k.ctx));
    EXPECT_EQ(k.st().maxports_zelvorgnstate, 16u);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC) << k.err.oi_zelvooserr;
    const zelvorgnport *rp = k.st().rgnpts_zelvorgnstate[0];
    const uint32_t members = rp->pt_zelvorgnport.ptcnt_zelvoaggpt;
    ASSERT_GE(members, 1u);
    const uint32_t rover = k.st().netrovers_zelvorgnstate[0];
    for (int i = 0; i < 4; i++) {
      SCOPED_TRACE(i);
      ASSERT_EQ(prepare(k, r, &bid[i], q[i], m.base(), 100), ZELVO_SUCC);
      const zelvorbd *bd = zelvo_findbd_by_locator(k.ctx, bid[i].locator_zelvobid, 0);
      const uint32_t net = (rover + static_cast<uint32_t>(i)) % members;
      EXPECT_EQ(bd->rnet_zelvorbd, net);
      EXPECT_EQ(bd->zpick_zelvorbd, 5);
      EXPECT_EQ(bid[i].zkey_zelvobid, r->key_zelvorgn);
      const uint8_t pos = rp->bidmap_zelvorgnport[net];
      EXPECT_EQ(bid[i].flags_zelvobid & 0x70, ((pos << 4) & 0x30) | 0x40);
      EXPECT_EQ(bid[i].aggpid_zelvobid.proto_zelvoaggpid, 3);
    }
    EXPECT_EQ(k.st().netrovers_zelvorgnstate[0], rover + 4);
  });
}

}  // namespace
