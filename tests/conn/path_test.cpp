// Path sets between two contexts in a private namespace, their addresses on
// networks of their own: how many paths, which local member and which peer
// address each takes, and that a datagram sent on every path arrives at the
// peer address from the chosen local member. Also the route bytes and mask,
// the single path on RDS, the monitor's check and the refusal of peer ids
// that claim impossible counts or masks.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "aggptkit.h"
#include "conn/path.h"
#include "osd/poll.h"
#include "osd/recv.h"
#include "osd/send.h"

using aggptkit::Ctx;
using aggptkit::dotted;
using aggptkit::nip;

namespace {

// Local context on 10.x.0.1, peer on 10.x.0.2, x = 1..4, each a /24.
zt_netns_opts nets() {
  zt_netns_opts o;
  for (int x = 1; x <= 4; x++)
    for (int h = 1; h <= 2; h++)
      o.lo_addrs.push_back({"10." + std::to_string(x) + ".0." + std::to_string(h), 24, ""});
  return o;
}

std::vector<std::string> addrs(uint32_t n, int host) {
  std::vector<std::string> v;
  for (uint32_t x = 1; x <= n; x++) v.push_back("10." + std::to_string(x) + ".0." + std::to_string(host));
  return v;
}

int setup_n(Ctx &t, const std::vector<std::string> &ips, uint32_t aflags = ANT_OFF,
            uint32_t type = ZELVO_NSM_NORMALANT) {
  const char *p[4] = {};
  for (size_t i = 0; i < ips.size(); i++) p[i] = ips[i].c_str();
  switch (ips.size()) {
    case 1: return t.setup({p[0]}, type, aflags);
    case 2: return t.setup({p[0], p[1]}, type, aflags);
    case 3: return t.setup({p[0], p[1], p[2]}, type, aflags);
    default: return t.setup({p[0], p[1], p[2], p[3]}, type, aflags);
  }
}

// Two nodes a (host 1) and b (host 2) on the first la and lb networks, each
// with its own port: 1 when both are made.
int two_nodes(Ctx &a, Ctx &b, uint32_t la, uint32_t lb, uint32_t aflags = ANT_OFF,
              uint32_t type = ZELVO_NSM_NORMALANT) {
  if (setup_n(a, addrs(la, 1), aflags, type) != 1) return 2;
  if (setup_n(b, addrs(lb, 2), aflags, type) != 1) return 2;
  if (a.make_admin() != 1 || b.make_admin() != 1) return 2;
  return 1;
}

// Sends one datagram on path k and receives it at the peer: it must come
// from the path's local member.
void exchange(Ctx &a, Ctx &b, const zelvoaggpt &paths, uint32_t k) {
  const szelvot *d = &paths.pt_zelvoaggpt[k].pt_zelvoaggmem;
  const szelvot *src = d->local_szelvot;
  char out[16] = {};
  std::snprintf(out, sizeof out, "path %u", k);
  iovec iov{out, sizeof out};
  ASSERT_EQ(szelvo_sndmsg(&a.err, zelvo_osctx(a.ctx), const_cast<szelvot *>(src), d, &iov, 1),
            SZELVO_SUCC);
  szelvot *rcv = nullptr;
  for (uint32_t i = 0; i < zelvo_aggpt_count(b.admin()); i++)
    if (zelvo_aggpt_os(b.admin(), i)->ip_szelvot == d->ip_szelvot) rcv = zelvo_aggpt_os(b.admin(), i);
  ASSERT_NE(rcv, nullptr);
  rcv->flags_szelvot |= SZELVOT_READPENDING;
  szelvot *ports[1] = {rcv};
  ASSERT_EQ(szelvo_selectex(&b.err, zelvo_osctx(b.ctx), ports, 1, 2000, nullptr, 0), SZELVO_SUCC);
  char in[16] = {};
  iovec riov{in, sizeof in};
  szelvoptid from{};
  int64_t len = 0;
  ASSERT_EQ(szelvo_rcvmsg(&b.err, zelvo_osctx(b.ctx), rcv, &from, &riov, 1, 0, &len), SZELVO_SUCC);
  EXPECT_EQ(len, 16);
  EXPECT_STREQ(in, out);
  EXPECT_EQ(dotted(from.ip_szelvoptid), dotted(src->ip_szelvot));
  EXPECT_EQ(from.port_szelvoptid, src->port_szelvot);
}

struct shape {
  uint32_t p, l, target;
  bool rr;                       // local members from the round-robin counter
  std::vector<uint32_t> member;  // without rr: local member of each path
  bool fits;                     // flag 0x4
};

TEST(Paths, CountsMembersAndPeerAddresses) {
  const shape cases[] = {
      {2, 2, 2, false, {0, 1}, true},  {4, 4, 4, false, {0, 1, 2, 3}, true},
      {1, 2, 2, false, {0, 1}, false}, {2, 1, 2, true, {}, false},
      {3, 2, 2, false, {0, 1}, false}, {4, 2, 4, true, {}, false},
      {2, 4, 4, false, {0, 1, 2, 3}, false}, {3, 4, 3, true, {}, false},
  };
  ZT_NETNS(nets(), [&] {
    const int fds0 = zt_count_fds();
    for (const shape &c : cases) {
      SCOPED_TRACE("peer " + std::to_string(c.p) + " local " + std::to_string(c.l));
      Ctx a, b;
      ASSERT_EQ(two_nodes(a, b, c.l, c.p), 1)
          << a.err.oi_zelvooserr << " / " << b.err.oi_zelvooserr;
      a.trace(3, ZELVO_TRC_CON);
      const uint32_t rr0 = a.admin()->rtrover_zelvoaggpt;
      zelvoaggpt paths;
      std::memset(&paths, 0x77, sizeof paths);
      ASSERT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), a.admin(), &paths, &a.err, 0, 0, nullptr, 0,
                                nullptr, "connect:adm"),
                1);
      ASSERT_EQ(paths.ptcnt_zelvoaggpt, c.target);
      EXPECT_EQ(paths.flags_zelvoaggpt, c.fits ? ZELVO_APT_ORDINARY : 0);
      EXPECT_EQ(a.admin()->rtrover_zelvoaggpt, rr0 + (c.rr ? c.target : 0));
      for (uint32_t k = 0; k < c.target; k++) {
        const zelvoaggmem &m = paths.pt_zelvoaggpt[k];
        const uint32_t member = c.rr ? (rr0 + k) % c.l : c.member[k];
        EXPECT_EQ(m.pt_zelvoaggmem.local_szelvot, zelvo_aggpt_os(a.admin(), member)) << k;
        EXPECT_EQ(m.pt_zelvoaggmem.ip_szelvot, b.admin_id()->ip_zelvoaggpid[k % c.p]) << k;
        EXPECT_EQ(m.pt_zelvoaggmem.port_szelvot, b.admin_id()->port_zelvoaggpid[k % c.p]) << k;
        EXPECT_EQ(m.idx_zelvoaggmem, k);
        EXPECT_EQ(m.lidx_zelvoaggmem, member);
        // With the monitor off the id names the peer address's network,
        // or the map's last network when the map has none for it.
        const uint32_t j = k % c.p;
        EXPECT_EQ(m.nsmid_zelvoaggmem, zelvo_nsmid(j < c.l ? j : c.l - 1, 0)) << k;
        exchange(a, b, paths, k);
      }
      if (c.p != c.l || c.l > 1) {
        const std::string want = "id2pt: bqcnt: " + std::to_string(c.l) + " source: " +
                                 std::to_string(c.p) + " min: " +
                                 std::to_string(std::min(c.p, c.l)) +
                                 " target: " + std::to_string(c.target) + "\n";
        EXPECT_EQ(a.lines(want.c_str()), 1u);
      }
      // Destination records own no socket: deleting the set closes nothing.
      const int before = zt_count_fds();
      EXPECT_EQ(zelvo_deleteport(&a.err, a.ctx, &paths), 1);
      EXPECT_EQ(zt_count_fds(), before);
    }
    EXPECT_EQ(zt_count_fds(), fds0);
  });
}

TEST(Paths, PathTracesAtTheirLevel) {
  ZT_NETNS(nets(), [] {
    Ctx a, b;
    ASSERT_EQ(two_nodes(a, b, 1, 1), 1) << a.err.oi_zelvooserr << " / " << b.err.oi_zelvooserr;
    zelvoaggpt paths;
    const szelvot *lp = zelvo_aggpt_os(a.admin(), 0);
    const std::string line = "id2pt: aggpt[0] 10.1.0.2:" +
                             std::to_string(ntohs(b.admin_id()->port_zelvoaggpid[0])) +
                             " -> 10.1.0.1:" + std::to_string(ntohs(lp->port_szelvot)) +
                             " (r:0,nsm:0x14000000)\n";
    // One address on each side: level 4; single lowers it to 2.
    for (uint32_t single : {0u, 1u}) {
      for (uint32_t level : {2u, 3u, 4u}) {
        a.client.lines.clear();
        a.trace(level, ZELVO_TRC_CON);
        ASSERT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), a.admin(), &paths, &a.err, single, 0,
                                  nullptr, 0, nullptr, "t"),
                  1);
        const bool shown = level >= (single ? 2u : 4u);
        EXPECT_EQ(a.lines(line.c_str(), ZELVO_LBL_CLEAR), shown ? 1u : 0u) << single << level;
        EXPECT_EQ(a.lines("(redacted):", ZELVO_LBL_VAR), shown ? 1u : 0u);
        EXPECT_EQ(a.lines("bqcnt"), 0u);
      }
    }
  });
}

TEST(Paths, RouteBytesAndRouteMask) {
  ZT_NETNS(nets(), [] {
    Ctx a, b;
    ASSERT_EQ(two_nodes(a, b, 2, 2), 1) << a.err.oi_zelvooserr << " / " << b.err.oi_zelvooserr;
    struct rcase {
      std::vector<uint8_t> routes;
      std::vector<int> member;  // -1: the round-robin choice
    };
    const rcase cases[] = {
        {{0x2, 0x2}, {1, 1}},  // member 1 for both whatever the counter says
        {{0x1, 0x0}, {0, 1}},  // a zero byte keeps member k
        {{0x3}, {-1, 1}},      // both allowed: the first from the counter
        {{0x8, 0x1}, {-1, 0}}, // no member named: the counter's
    };
    for (const rcase &c : cases) {
      zelvoaggpt paths;
      const uint32_t rr0 = a.admin()->rtrover_zelvoaggpt;
      ASSERT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), a.admin(), &paths, &a.err, 0, 0,
                                c.routes.data(), static_cast<uint32_t>(c.routes.size()), nullptr,
                                "t"),
                1);
      ASSERT_EQ(paths.ptcnt_zelvoaggpt, 2u);
      EXPECT_NE(paths.flags_zelvoaggpt & ZELVO_APT_ROUTES, 0);
      uint32_t steps = 0;
      for (uint32_t k = 0; k < 2; k++) {
        const uint8_t rb = k < c.routes.size() ? c.routes[k] : 0;
        const zelvoaggmem &m = paths.pt_zelvoaggpt[k];
        uint32_t want = static_cast<uint32_t>(c.member[k]);
        if (rb != 0) {
          const uint32_t start = (rr0 + steps++) % 2;
          if (c.member[k] < 0) want = (rb & (1u << start)) || !(rb & 3) ? start : 1 - start;
        }
        EXPECT_EQ(m.pt_zelvoaggmem.local_szelvot, zelvo_aggpt_os(a.admin(), want)) << k;
        EXPECT_EQ(m.route_zelvoaggmem, rb);
        EXPECT_EQ(m.route_upd_zelvoaggmem, rb);
        exchange(a, b, paths, k);
      }
      EXPECT_EQ(a.admin()->rtrover_zelvoaggpt, rr0 + steps);
    }

    // A route mask is kept twice; an empty one is not.
    const uint64_t mask[2] = {0x5, 0x8000000000000000ull};
    const uint64_t none[2] = {0, 0};
    zelvoaggpt paths;
    ASSERT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), a.admin(), &paths, &a.err, 0, 0, nullptr, 0,
                              mask, "t"),
              1);
    EXPECT_EQ(paths.flags_zelvoaggpt & (ZELVO_APT_RTMASK | ZELVO_APT_ROUTES), ZELVO_APT_RTMASK);
    for (unsigned h = 0; h < 2; h++) {
      EXPECT_EQ(paths.ipsroutes_zelvoaggpt[h], mask[h]);
      EXPECT_EQ(paths.ipsroutes_upd_zelvoaggpt[h], mask[h]);
    }
    ASSERT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), a.admin(), &paths, &a.err, 0, 0, nullptr, 0,
                              none, "t"),
              1);
    EXPECT_EQ(paths.flags_zelvoaggpt & ZELVO_APT_RTMASK, 0);
    EXPECT_EQ(paths.ipsroutes_zelvoaggpt[0], 0u);
  });
}

TEST(Paths, RouteMaskIgnoredWithMoreThanTwoAdminAddresses) {
  ZT_NETNS(nets(), [] {
    Ctx a, b;
    ASSERT_EQ(two_nodes(a, b, 3, 3), 1) << a.err.oi_zelvooserr << " / " << b.err.oi_zelvooserr;
    const uint64_t mask[2] = {1, 0};
    zelvoaggpt paths;
    ASSERT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), a.admin(), &paths, &a.err, 0, 0, nullptr, 0,
                              mask, "t"),
              1);
    EXPECT_EQ(paths.flags_zelvoaggpt & ZELVO_APT_RTMASK, 0);
    EXPECT_EQ(paths.ipsroutes_zelvoaggpt[0], 0u);
  });
}

TEST(Paths, SinglePathOnRdsOnly) {
  ZT_NETNS(nets(), [] {
    Ctx a, b;
    ASSERT_EQ(two_nodes(a, b, 2, 2), 1) << a.err.oi_zelvooserr << " / " << b.err.oi_zelvooserr;
    zelvoaggpt paths;
    ASSERT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), a.admin(), &paths, &a.err, 1, 0, nullptr, 0,
                              nullptr, "t"),
              1);
    EXPECT_EQ(paths.ptcnt_zelvoaggpt, 2u);
    // The transport is all the path count looks at; the sockets stay UDP.
    a.ctx->net_zelvoctx.proto_zelvoctxnet = ZELVO_PROTO_RDS;
    ASSERT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), a.admin(), &paths, &a.err, 1, 0, nullptr, 0,
                              nullptr, "t"),
              1);
    EXPECT_EQ(paths.ptcnt_zelvoaggpt, 1u);
    ASSERT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), a.admin(), &paths, &a.err, 0, 0, nullptr, 0,
                              nullptr, "t"),
              1);
    EXPECT_EQ(paths.ptcnt_zelvoaggpt, 2u);
    a.ctx->net_zelvoctx.proto_zelvoctxnet = ZELVO_PROTO_UDP;
  });
}

TEST(Paths, MonitorCheckOfThePeerAddresses) {
  ZT_NETNS(nets(), [] {
    // The monitor on (a client of it): every peer address must lie in a
    // network of the map with the map's mask.
    Ctx a, b;
    ASSERT_EQ(two_nodes(a, b, 2, 2, ZELVO_ANT_CLIENT), 1)
        << a.err.oi_zelvooserr << " / " << b.err.oi_zelvooserr;
    a.trace(2, ZELVO_TRC_ERR);
    zelvoaggpt paths;
    ASSERT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), a.admin(), &paths, &a.err, 0, 1, nullptr, 0,
                              nullptr, "t"),
              1);
    EXPECT_EQ(paths.flags_zelvoaggpt, ZELVO_APT_ORDINARY | ZELVO_APT_MONON);
    for (uint32_t k = 0; k < 2; k++)
      EXPECT_EQ(paths.pt_zelvoaggpt[k].nsmid_zelvoaggmem, zelvo_nsmid(k, 2));

    // Peer address 1 in no network of the map.
    zelvoaggpid peer = *b.admin_id();
    peer.ip_zelvoaggpid[1] = nip("10.9.0.2");
    a.client.lines.clear();
    EXPECT_EQ(zelvo_id2pt_rte(a.ctx, &peer, a.admin(), &paths, &a.err, 0, 1, nullptr, 0, nullptr,
                              "t"),
              2);
    EXPECT_EQ(paths.ptcnt_zelvoaggpt, 0u);
    EXPECT_STREQ(a.err.op_zelvooserr, "check gpid");
    EXPECT_STREQ(a.err.loc_zelvooserr, "zelvochkgpid");
    EXPECT_STREQ(a.err.oi_zelvooserr, "Could not find a matching subnet for peer ip 10.9.0.2 (id2pt)");
    EXPECT_EQ(a.lines("ANT_CHECK_GPID: Could not find a matching subnet for peer ip 10.9.0.2 "
                      "(id2pt)\n",
                      ZELVO_LBL_CLEAR),
              1u);
    // Without the check the same peer gets its paths.
    EXPECT_EQ(zelvo_id2pt_rte(a.ctx, &peer, a.admin(), &paths, &a.err, 0, 0, nullptr, 0, nullptr,
                              "t"),
              1);
    EXPECT_EQ(paths.pt_zelvoaggpt[1].nsmid_zelvoaggmem, ZELVO_NSMID_INVALID);
    // The mask of peer address 0 differs from the map's.
    peer = *b.admin_id();
    peer.mask_zelvoaggpid[0] = 16;
    EXPECT_EQ(zelvo_id2pt_rte(a.ctx, &peer, a.admin(), &paths, &a.err, 0, 1, nullptr, 0, nullptr,
                              "t"),
              2);
    EXPECT_NE(std::string(a.err.oi_zelvooserr).find("(redacted)/"), std::string::npos);
    EXPECT_EQ(std::string(a.err.oi_zelvooserr).find("10.1.0"), std::string::npos);
  });
}

TEST(Paths, UnknownStationsMarkTheSet) {
  ZT_NETNS(nets(), [] {
    // An IPBASED map with the monitor off: the check passes, and an address
    // the map does not list has no station.
    Ctx a, b;
    ASSERT_EQ(two_nodes(a, b, 1, 1, ANT_OFF, ZELVO_NSM_IPBASED), 1)
        << a.err.oi_zelvooserr << " / " << b.err.oi_zelvooserr;
    zelvoaggpt paths;
    struct ucase {
      uint32_t iflags, check;
      uint16_t flags;
    };
    for (const ucase &c : {ucase{0, 0, 0}, ucase{0, 1, ZELVO_APT_MONON},
                           ucase{ZELVO_IFLG_ANTIPB, 0, 0},
                           ucase{ZELVO_IFLG_ANTIPB, 1, ZELVO_APT_MONON | ZELVO_APT_BADNSM}}) {
      a.ctx->iflags_zelvoctx = (a.ctx->iflags_zelvoctx & ~ZELVO_IFLG_ANTIPB) | c.iflags;
      ASSERT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), a.admin(), &paths, &a.err, 0, c.check,
                                nullptr, 0, nullptr, "t"),
                1);
      EXPECT_EQ(paths.flags_zelvoaggpt, c.flags);
      EXPECT_EQ(paths.pt_zelvoaggpt[0].nsmid_zelvoaggmem, ZELVO_NSMID_INVALID);
    }
  });
}

TEST(Paths, PeerIdsWithImpossibleCountsOrMasksAreRefused) {
  ZT_NETNS(nets(), [] {
    Ctx a, b;
    ASSERT_EQ(two_nodes(a, b, 2, 2), 1) << a.err.oi_zelvooserr << " / " << b.err.oi_zelvooserr;
    struct bcase {
      uint8_t byte0;
      uint8_t mask1;
      const char *text;
    };
    const bcase cases[] = {
        {0, 24, "Peer port id has 0 addresses (t)"},
        {5, 24, "Peer port id has 5 addresses (t)"},
        {7, 24, "Peer port id has 7 addresses (t)"},
        {0xf8, 24, "Peer port id has 0 addresses (t)"},
        {2, 33, "Peer port id has mask length 33 at idx 1 (t)"},
        {2, 255, "Peer port id has mask length 255 at idx 1 (t)"},
    };
    for (const bcase &c : cases) {
      zelvoaggpid peer = *b.admin_id();
      peer.ptcnt_zelvoaggpid = c.byte0;
      peer.mask_zelvoaggpid[1] = c.mask1;
      zelvoaggpt paths;
      std::memset(&paths, 0x55, sizeof paths);
      zelvooserr e{};
      for (uint32_t check : {0u, 1u}) {
        EXPECT_EQ(zelvo_id2pt_rte(a.ctx, &peer, a.admin(), &paths, &e, 0, check, nullptr, 0,
                                  nullptr, "t"),
                  2)
            << c.text;
        EXPECT_EQ(paths.ptcnt_zelvoaggpt, 0u);
        EXPECT_EQ(paths.flags_zelvoaggpt, 0);
        EXPECT_STREQ(e.loc_zelvooserr, "zelvoid2pt");
        EXPECT_STREQ(e.oi_zelvooserr, c.text);
      }
      // The matcher never indexes past the id either.
      EXPECT_EQ(zelvo_match_portid(a.ctx, &peer, 0, 4), 0);
    }
    // A local port without members makes no paths.
    zelvoaggpt empty{};
    zelvoaggpt paths;
    zelvooserr e{};
    EXPECT_EQ(zelvo_id2pt_rte(a.ctx, b.admin_id(), &empty, &paths, &e, 0, 0, nullptr, 0, nullptr,
                              "t"),
              2);
    EXPECT_EQ(paths.ptcnt_zelvoaggpt, 0u);
  });
}

}  // namespace
