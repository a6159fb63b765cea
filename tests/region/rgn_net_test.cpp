// The network of a prepare on RDS: in turn over the affinity members of an
// all-addresses port, over all members per size bucket otherwise (large
// zero copies too), the bucket's shared-port rover advanced after the last
// network, zero copies ending with their network; the update-source
// selection only once the connection's update routes were adjusted with a
// clearing, and never past the port's or the admin port's members.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>

#include "rgnkit.h"
#include "core/connection.h"
#include "core/rpc.h"

namespace {

using namespace rgnkit;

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

}  // namespace
