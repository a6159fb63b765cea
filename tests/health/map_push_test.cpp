// Push through the exported call on real slaves: images of each type
// become the working map and are published at once; an image of another
// type is refused with both maps unchanged; IPBASED images are merged by
// address (other order, a missing address, crossing index 64, exactly 256,
// one more refused); push on another role is refused. A master and a
// slave in two processes move a station change by pull, pipe and push.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "antctx.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "health/netmap.h"
#include "mapkit.h"

using antctx::Mon;
using namespace mapkit;

namespace {

zt_netns_opts ns() {
  zt_netns_opts o;
  o.lo_addrs = {{"127.1.0.2", 20, ""}, {"127.2.0.2", 16, ""}};
  return o;
}

// The slave's maps, for "nothing changed" checks.
struct snapshot {
  std::unique_ptr<nsm> w{new nsm};
  std::unique_ptr<zelvonetmap> nm{new zelvonetmap};
  explicit snapshot(Mon &s) {
    std::memcpy(static_cast<void *>(w.get()), s.wmap(), sizeof(nsm));
    std::memcpy(static_cast<void *>(nm.get()), s.nm(), sizeof(zelvonetmap));
  }
  bool same(Mon &s) const {
    return std::memcmp(w.get(), s.wmap(), sizeof(nsm)) == 0 &&
           std::memcmp(nm.get(), s.nm(), sizeof(zelvonetmap)) == 0;
  }
};

// After a push: the former spare is current and both blocks hold the
// working map.
void expect_published(Mon &s, const nsm *cur_before) {
  EXPECT_NE(s.nm()->cur_zelvonetmap, cur_before);
  EXPECT_TRUE(s.nm()->cur_zelvonetmap == &s.nm()->a_zelvonetmap ||
              s.nm()->cur_zelvonetmap == &s.nm()->b_zelvonetmap);
  EXPECT_TRUE(s.published());
}

TEST(MapPush, ImagesOfEachTypeReplaceTheWorkingMap) {
  struct type_case {
    const char *name;
    uint32_t opts;
    const char *ip;
    void (*make)(nsm *);
  };
  const type_case table[] = {
      {"NORMALANT", 0, "127.1.0.2",
       [](nsm *m) {
         normal(m, {{"127.1.0.0", 20}});
         put(nvec(m, 0), 2, false);
         put(nvec(m, 0), 4095, false);
       }},
      {"CIDR16A", antctx::kCidr16a, "127.2.0.2",
       [](nsm *m) {
         cidr16a(m, "127.2.0.0");
         put(m->n16a_nsm.stations_nsm16a, 0xFFFF, false);
       }},
  };
  for (const type_case &t : table) {
    SCOPED_TRACE(t.name);
    ZT_NETNS(ns(), [&] {
      Mon s(antctx::kSlave, t.opts, {t.ip});
      ASSERT_EQ(s.create(), 1) << s.m.err.oi_zelvooserr;
      Buf b;
      t.make(b.map());
      std::memset(b.b->hdr_zelvonetmapbuf, 0x77, 16);   // ignored
      const uint32_t len = zelvo_netmap_image_len(s.ctx()->net_zelvoctx.maptype_zelvoctxnet);
      std::vector<uint8_t> tail(s.wmap()->raw_nsm + len, s.wmap()->raw_nsm + ZELVO_NSM_SIZE);
      const uint32_t af = s.aflags();
      const nsm *cur = s.nm()->cur_zelvonetmap;
      zelvooserr err{};
      ASSERT_EQ(zelvonetmappush(&err, s.ctx(), b.get()), 1) << err.oi_zelvooserr;
      EXPECT_EQ(err.code_zelvooserr, 0u);
      EXPECT_EQ(std::memcmp(s.wmap(), b.map(), len), 0);
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), s.wmap()->raw_nsm + len));
      expect_published(s, cur);
      EXPECT_EQ(s.aflags(), af) << "push leaves the map-changed bit as it was";
      // A second push moves the current map back to the first block.
      ASSERT_EQ(zelvonetmappush(&err, s.ctx(), b.get()), 1);
      EXPECT_EQ(s.nm()->cur_zelvonetmap, cur);
      EXPECT_TRUE(s.published());
    });
  }
}

TEST(MapPush, ImageOfAnotherTypeRefused) {
  ZT_NETNS(ns(), [&] {
    Mon s(antctx::kSlave, 0, {"127.1.0.2"});
    ASSERT_EQ(s.create(), 1) << s.m.err.oi_zelvooserr;
    Buf b;
    cidr16a(b.map(), "127.2.0.0");
    const snapshot before(s);
    zelvooserr err{};
    EXPECT_EQ(zelvonetmappush(&err, s.ctx(), b.get()), 2);
    EXPECT_STREQ(err.op_zelvooserr, "check type");
    EXPECT_STREQ(err.loc_zelvooserr, "zelvonmpush");
    EXPECT_EQ(std::string(err.oi_zelvooserr).rfind("expected NORMAL network map, but got CIDR16A (5)", 0),
              0u)
        << err.oi_zelvooserr;
    EXPECT_TRUE(before.same(s));
  });
}

// The IPBASED merge, step by step on one slave: its own station first.
TEST(MapPush, IpbasedMergeByAddress) {
  ZT_NETNS(ns(), [&] {
    Mon s(antctx::kSlave, antctx::kIpbased, {"127.1.0.2"});
    ASSERT_EQ(s.create(), 1) << s.m.err.oi_zelvooserr;
    s.m.trace(2, ZELVO_TRC_CON);
    const uint32_t own = hip("127.1.0.2");
    nsm2b &w = s.wmap()->n2b_nsm;
    ASSERT_EQ(zelvonsm2b_numip(&w), 1u);
    ASSERT_EQ(w.ip_nsm2b[0], own);
    zelvooserr err{};
    auto push = [&](const std::vector<std::pair<uint32_t, bool>> &sta) {
      Buf b;
      ipbased(b.map(), sta);
      return zelvonetmappush(&err, s.ctx(), b.get());
    };
    const uint32_t p1 = hip("127.1.0.9"), p2 = hip("127.1.0.10");

    // New stations are appended in the image's order.
    ASSERT_EQ(push({{p1, true}, {own, true}, {p2, false}}), 1) << err.oi_zelvooserr;
    ASSERT_EQ(zelvonsm2b_numip(&w), 3u);
    EXPECT_EQ(w.ip_nsm2b[1], p1);
    EXPECT_EQ(w.ip_nsm2b[2], p2);
    EXPECT_EQ(w.maskbits_nsm2b[2], 20);
    EXPECT_EQ(w.mask_nsm2b[2], 0xFFFFF000u);
    EXPECT_TRUE(get(w.stations_nsm2b, 1));
    EXPECT_FALSE(get(w.stations_nsm2b, 2));
    EXPECT_TRUE(s.published());

    // Another order: indexes stay, bits move by address.
    ASSERT_EQ(push({{p2, true}, {p1, false}, {own, true}}), 1);
    EXPECT_EQ(w.ip_nsm2b[1], p1);
    EXPECT_EQ(w.ip_nsm2b[2], p2);
    EXPECT_FALSE(get(w.stations_nsm2b, 1));
    EXPECT_TRUE(get(w.stations_nsm2b, 2));

    // A missing address: one line, the station keeps its bit.
    s.m.client.lines.clear();
    ASSERT_EQ(push({{own, true}, {p2, true}}), 1);
    EXPECT_EQ(s.m.client.count("zelvoinetmappush_ipbased: new map missing ip 127.1.0.9 (idx 1)"),
              1u);
    EXPECT_EQ(s.m.client.count("new map missing ip R:"), 1u);
    EXPECT_EQ(zelvonsm2b_numip(&w), 3u);
    EXPECT_FALSE(get(w.stations_nsm2b, 1));

    // Crossing index 64: the first array fills, then the second.
    std::vector<std::pair<uint32_t, bool>> many;
    for (uint32_t i = 0; i < 70; ++i) many.push_back({0x7F030000u + i, (i % 3) != 0});
    ASSERT_EQ(push(many), 1) << err.oi_zelvooserr;
    EXPECT_EQ(w.nip_nsm2b, 64u);
    EXPECT_EQ(w.nipx_nsm2b, 9u);
    for (uint32_t k = 3; k < 64; ++k) {
      EXPECT_EQ(w.ip_nsm2b[k], 0x7F030000u + (k - 3));
      EXPECT_EQ(w.maskbits_nsm2b[k], 20);
      EXPECT_EQ(w.mask_nsm2b[k], 0xFFFFF000u);
    }
    for (uint32_t k = 64; k < 73; ++k) {
      EXPECT_EQ(w.ipx_nsm2b[k - 64], 0x7F030000u + (k - 3));
      EXPECT_EQ(get(w.stations_nsm2b, k), ((k - 3) % 3) != 0) << k;
    }
    EXPECT_TRUE(s.published());

    // Exactly 256 stations: the image names the 73 held ones and 183 more.
    std::vector<std::pair<uint32_t, bool>> full;
    for (uint32_t i = 0; i < 73; ++i) full.push_back({zelvonsm2b_ip(&w, i), true});
    for (uint32_t i = 0; i < 183; ++i) full.push_back({0x7F040000u + i, true});
    ASSERT_EQ(push(full), 1) << err.oi_zelvooserr;
    EXPECT_EQ(zelvonsm2b_numip(&w), 256u);
    EXPECT_EQ(w.ipx_nsm2b[191], 0x7F040000u + 182);

    // One more is refused and nothing changes.
    const snapshot before(s);
    EXPECT_EQ(push({{own, false}, {0x7F050001u, true}}), 2);
    EXPECT_STREQ(err.op_zelvooserr, "maxed out");
    EXPECT_STREQ(err.loc_zelvooserr, "zelvopsh");
    EXPECT_STREQ(err.oi_zelvooserr, "Pushed map would exceed 256 stations (have 256, new 1)");
    EXPECT_TRUE(before.same(s));
  });
}

// An IPBASED image whose counts pass their arrays fails the type check.
TEST(MapPush, IpbasedImageOverItsArraysRefused) {
  ZT_NETNS(ns(), [&] {
    Mon s(antctx::kSlave, antctx::kIpbased, {"127.1.0.2"});
    ASSERT_EQ(s.create(), 1) << s.m.err.oi_zelvooserr;
    for (auto [nip, nipx] : {std::pair{65u, 0u}, std::pair{64u, 193u}, std::pair{3u, 1u}}) {
      SCOPED_TRACE(testing::Message() << nip << "/" << nipx);
      Buf b;
      ipbased(b.map(), ips({"127.1.0.2"}));
      b.map()->n2b_nsm.nip_nsm2b = nip;
      b.map()->n2b_nsm.nipx_nsm2b = nipx;
      const snapshot before(s);
      zelvooserr err{};
      EXPECT_EQ(zelvonetmappush(&err, s.ctx(), b.get()), 2);
      EXPECT_STREQ(err.op_zelvooserr, "check type");
      EXPECT_TRUE(before.same(s));
    }
  });
}

TEST(MapPush, RefusedOutsideASlave) {
  ZT_NETNS(ns(), [&] {
    for (uint32_t role : {antctx::kMaster, antctx::kClient, antctx::kSlave}) {
      SCOPED_TRACE(role);
      Mon c(role, 0, {"127.1.0.2"});
      ASSERT_EQ(c.create(), 1) << c.m.err.oi_zelvooserr;
      Buf b;
      normal(b.map(), {{"127.1.0.0", 20}});
      zelvooserr err{};
      EXPECT_EQ(zelvonetmappush(&err, c.ctx(), role == antctx::kSlave ? nullptr : b.get()), 2);
      EXPECT_EQ(err.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
      EXPECT_STREQ(err.loc_zelvooserr, "zelvomappush");
      EXPECT_EQ(c.ctx()->callflags, 0u);
      EXPECT_EQ(c.wait(nullptr), ZELVO_NOTFOUND);
    }
  });
}

// Two processes: the master applies a station change, a queued
// interface-status request completes, the master pulls and sends the
// buffer over the pipe; the slave pushes it and its current map shows the
// change.
TEST(MapPush, MasterToSlaveAcrossProcesses) {
  ZT_NETNS(ns(), [&] {
    const uint32_t station = hip("127.1.0.7");
    auto slave = [&](int out, int in) -> int {
      Mon s(antctx::kSlave, 0, {"127.1.0.2"}, "slave");
      if (s.create() != 1) return 10;
      if (!get(nvec(s.nm()->cur_zelvonetmap, 0), 7)) return 11;
      auto b = std::make_unique<zelvonetmapbuf>();
      size_t got = 0;
      auto *p = reinterpret_cast<uint8_t *>(b.get());
      while (got < sizeof *b) {
        const ssize_t n = read(in, p + got, sizeof *b - got);
        if (n <= 0) return 12;
        got += static_cast<size_t>(n);
      }
      zelvooserr err{};
      if (zelvonetmappush(&err, s.ctx(), b.get()) != 1) return 13;
      if (get(nvec(s.nm()->cur_zelvonetmap, 0), 7)) return 14;
      if (!s.published()) return 15;
      const char ok = 'k';
      return write(out, &ok, 1) == 1 ? 0 : 16;
    };
    auto master = [&](int out, int in) -> int {
      Mon mst(antctx::kMaster, 0, {"127.1.0.2"}, "master");
      if (mst.create() != 1) return 20;
      zelvorqh rq{};
      zelvooserr err{};
      if (zelvoqueueisc(&err, mst.ctx(), &rq) != 1) return 21;
      zelvonetmapchg chg{station, 0, {}};
      if (zelvonetmapapply(&err, mst.ctx(), &chg) != 1) return 22;
      zelvorqh *done = nullptr;
      if (mst.wait(&done) != 1 || done != &rq) return 23;
      zelvonetmapbuf buf;
      if (zelvonetmappull(&err, mst.ctx(), &buf) != 1) return 24;
      if (write(out, &buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return 25;
      char ok = 0;
      return read(in, &ok, 1) == 1 && ok == 'k' ? 0 : 26;
    };
    const zt_pair_result r = zt_run_pair(slave, master, 30000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}

}  // namespace
