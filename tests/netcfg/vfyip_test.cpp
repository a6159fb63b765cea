// IP verification in private namespaces: against the context's current
// station map (NORMALANT, CIDR16A) and through the local interfaces, with
// or without a context; the caller's list is never changed and no more
// entries are written than were given.
#include <gtest/gtest.h>

#include "antcfg_kit.h"
#include "api/create.h"
#include "zelvo_pal.h"

using antkit::AntCtx;
using antkit::hip;

namespace {

constexpr uint32_t kCanary = 0xC0FFEE11;

std::vector<uint32_t> v4(std::initializer_list<const char *> addrs) {
  std::vector<uint32_t> v;
  for (const char *a : addrs) v.push_back(inet_addr(a));
  return v;
}

// Runs a verification with an output array of exactly the input's size,
// followed by a canary.
struct Vfy {
  std::vector<uint32_t> in, out;
  uint32_t count = 0;
  zelvooserr err{};
  int rc = 0;
  Vfy(zelvoctx *ctx, std::initializer_list<const char *> addrs, uint32_t flags = 0,
      bool with_err = true)
      : in(v4(addrs)), out(in.size() + 1, kCanary) {
    const std::vector<uint32_t> copy = in;
    count = static_cast<uint32_t>(in.size());
    rc = zelvoivfyip(with_err ? &err : nullptr, ctx, in.data(), out.data(), &count, nullptr,
                     flags);
    EXPECT_EQ(in, copy);                // never converted in place
    EXPECT_EQ(out.back(), kCanary);     // never written past the input's count
    EXPECT_LE(count, in.size());
  }
  std::vector<uint32_t> verified() const { return {out.begin(), out.begin() + count}; }
};

// A monitored context whose current map is made by hand.
struct MapCtx : AntCtx {
  std::unique_ptr<zelvonetmap> buf = antkit::new_netmap();
  explicit MapCtx(uint32_t type) {
    net().maptype_zelvoctxnet = type;
    ant().aflags_zelvoctx = ZELVO_ANT_CLIENT;
    net().netmap_zelvoctxnet = buf.get();
    buf->cur_zelvonetmap = &buf->b_zelvonetmap;
    buf->work_zelvonetmap = &buf->a_zelvonetmap;
  }
  nsm &map() { return buf->b_zelvonetmap; }
  void activate(std::initializer_list<const char *> addrs) {
    for (const char *a : addrs) {
      const uint32_t h = hip(a);
      if (net().maptype_zelvoctxnet == ZELVO_NSM_CIDR16A) {
        map().n16a_nsm.stations_nsm16a[(h & 0xFFFF) / 8] |= uint8_t(1u << (h % 8));
        continue;
      }
      nsm1 &m = map().n1_nsm;
      const uint32_t j = zelvonsm1_netidx(&m, h);
      ASSERT_LT(j, m.netcnt_nsm1) << a;
      const uint32_t s = h & ~m.mask_nsm1[j];
      m.stations_nsm1[j][s / 8] |= uint8_t(1u << (s % 8));
    }
  }
  void nets(std::initializer_list<std::pair<const char *, uint32_t>> ranges) {
    map() = antkit::normal_map(ranges);
    for (auto &v : map().n1_nsm.stations_nsm1) std::memset(v, 0, sizeof v);
  }
};

TEST(VerifyIp, AgainstNormalAntMap) {
  ZT_NETNS({}, [] {
    MapCtx t(ZELVO_NSM_NORMALANT);
    t.nets({{"10.1.0.0", 20}, {"10.2.0.0", 20}});
    t.activate({"10.1.0.3", "10.1.0.4", "10.2.0.5", "10.2.0.6", "10.2.0.7"});
    Vfy r(t.ctx, {"10.2.0.5", "10.1.0.3", "10.2.0.6", "10.1.0.4", "10.2.0.7"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.verified(), v4({"10.1.0.3", "10.1.0.4", "10.2.0.5", "10.2.0.6"}));

    struct Case {
      std::initializer_list<const char *> in;
      std::vector<uint32_t> want;
    };
    const Case cases[] = {
        {{"10.1.0.9", "10.3.0.3", "10.2.0.7"}, v4({"10.2.0.7"})},  // inactive, off the map
        {{"10.1.0.3", "10.1.0.3"}, v4({"10.1.0.3"})},              // each address once
        {{"10.1.0.4"}, v4({"10.1.0.4"})},
        {{"0.0.0.0", "10.2.0.6"}, v4({"10.2.0.6"})},
    };
    for (const Case &c : cases) {
      Vfy x(t.ctx, c.in);
      EXPECT_EQ(x.rc, 1);
      EXPECT_EQ(x.verified(), c.want);
    }

    // A client's map may hold the same network twice or one wider than its
    // vectors: still each address once, and nothing read outside the map.
    t.nets({{"10.1.0.0", 20}, {"10.1.0.0", 20}, {"10.4.0.0", 16}});
    t.activate({"10.1.0.3"});
    std::memset(t.map().n1_nsm.stations_nsm1[2], 0xFF, ZELVO_NSM1_VECBYTES);
    Vfy w(t.ctx, {"10.1.0.3", "10.4.200.1", "10.4.0.9"});
    EXPECT_EQ(w.rc, 1);
    EXPECT_EQ(w.verified(), v4({"10.1.0.3", "10.4.0.9"}));
  });
}

TEST(VerifyIp, EmptyMapsFail) {
  ZT_NETNS({}, [] {
    for (const uint32_t type : {ZELVO_NSM_NORMALANT, ZELVO_NSM_CIDR16A}) {
      MapCtx t(type);
      Vfy r(t.ctx, {"10.1.0.3"});
      EXPECT_EQ(r.rc, 2);
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(r.err.code_zelvooserr, 1u);
      EXPECT_STREQ(r.err.op_zelvooserr, "verify");
      EXPECT_STREQ(r.err.loc_zelvooserr, "zelvovfyip");
      char want[200];
      std::snprintf(want, sizeof want,
                    "IP verification could not be done (reason [%s] lno=%u ctx=%p type=%u "
                    "farg=0.0.0.0)",
                    type == ZELVO_NSM_CIDR16A ? "empty_network_map16a" : "empty_network_map",
                    type == ZELVO_NSM_CIDR16A ? 50971u : 50924u, static_cast<void *>(t.ctx), type);
      EXPECT_STREQ(r.err.oi_zelvooserr, want);
    }
    // A current pointer that no longer designates the buffer's maps counts
    // as no map.
    MapCtx t(ZELVO_NSM_NORMALANT);
    t.nets({{"10.1.0.0", 20}});
    t.activate({"10.1.0.3"});
    t.buf->cur_zelvonetmap = nullptr;
    Vfy r(t.ctx, {"10.1.0.3"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(std::string(r.err.oi_zelvooserr).find("[empty_network_map]"), std::string::npos);
  });
}

TEST(VerifyIp, AgainstCidr16aMap) {
  ZT_NETNS({}, [] {
    MapCtx t(ZELVO_NSM_CIDR16A);
    t.map().n16a_nsm.net_nsm16a = hip("10.9.0.0");
    t.activate({"10.9.0.1", "10.9.3.2", "10.9.7.7", "10.9.8.8", "10.9.9.9"});
    Vfy r(t.ctx, {"10.8.0.1", "10.9.3.2", "10.9.0.1", "10.9.0.5", "10.9.9.9", "10.9.8.8",
                  "10.9.7.7"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.verified(), v4({"10.9.3.2", "10.9.0.1", "10.9.9.9", "10.9.8.8"}));
  });
}

zt_netns_opts local_nets() {
  zt_netns_opts o;
  o.lo_addrs = {{"10.1.0.1", 24, ""}, {"10.1.0.3", 24, ""}, {"10.3.0.1", 24, ""}};
  o.veths = {{"zv1", "zv1p", "10.1.0.2", 24, "", 24, 0}};
  return o;
}

TEST(VerifyIp, ThroughInterfacesWithoutContext) {
  ZT_NETNS(local_nets(), [] {
    szelvo_seam_set_sleep(iftest::count_sleep);
    ASSERT_EQ(zt_if_set_up("zv1", false), 0);
    const int fds = zt_count_fds();
    {
      Vfy r(nullptr, {"10.1.0.1", "10.1.0.2", "10.1.0.3"});
      EXPECT_EQ(r.rc, 1) << r.err.oi_zelvooserr;
      EXPECT_EQ(r.verified(), v4({"10.1.0.1", "10.1.0.3"}));
    }
    {
      Vfy r(nullptr, {"10.1.0.1", "10.1.0.2", "10.3.0.1"}, 0x1);
      EXPECT_EQ(r.rc, 2);
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(r.err.code_zelvooserr, 1u);
      EXPECT_STREQ(r.err.op_zelvooserr, "subnet0");
      EXPECT_STREQ(r.err.loc_zelvooserr, "zelvovfyip");
      EXPECT_STREQ(r.err.oi_zelvooserr,
                   "subnet 10.3.0.0 for ip 10.3.0.1 doesn't match 10.1.0.0 for ip 10.1.0.1");
    }
    {
      // The exported form: no error record, flags 0.
      std::vector<uint32_t> in = v4({"10.3.0.1", "10.1.0.3"}), out(2, 0);
      uint32_t n = 2;
      EXPECT_EQ(zelvovfyip(nullptr, in.data(), out.data(), &n), 1);
      EXPECT_EQ(n, 2u);
      EXPECT_EQ(out, in);
      n = 0;
      EXPECT_EQ(zelvovfyip(nullptr, in.data(), out.data(), &n), 1);
      EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(zt_count_fds(), fds);
    EXPECT_EQ(iftest::g_sleeps, 0u);
    szelvo_seam_reset_all();
  });
}

TEST(VerifyIp, MissingInterfacesAndTheNoWaitFlag) {
  ZT_NETNS(local_nets(), [] {
    szelvo_seam_set_sleep(iftest::count_sleep);
    iftest::g_sleeps = 0;
    {
      Vfy r(nullptr, {"10.77.0.1", "10.1.0.1", "10.78.0.2"}, 0x2);
      EXPECT_EQ(r.rc, 1);
      EXPECT_EQ(r.verified(), v4({"10.1.0.1"}));
      EXPECT_EQ(iftest::g_sleeps, 0u);
    }
    {
      // Without it every missing address is waited for; the caller's record
      // keeps the first failure.
      Vfy r(nullptr, {"10.77.0.1", "10.1.0.1", "10.78.0.2"});
      EXPECT_EQ(r.rc, 1);
      EXPECT_EQ(r.verified(), v4({"10.1.0.1"}));
      EXPECT_EQ(iftest::g_sleeps, 20u);
      EXPECT_STREQ(r.err.op_zelvooserr, "if_not_found");
      EXPECT_NE(std::string(r.err.oi_zelvooserr).find("10.77.0.1"), std::string::npos)
          << r.err.oi_zelvooserr;
    }
    szelvo_seam_reset_all();
  });
}

TEST(VerifyIp, ContextsWithoutAMapPathUseTheirInterfaces) {
  ZT_NETNS(local_nets(), [] {
    // Monitor off.
    AntCtx off;
    ASSERT_EQ(off.setup(off.v4({"10.1.0.1"})), 1);
    ASSERT_EQ(off.load(0, nullptr), 1);
    Vfy a(off.ctx, {"10.3.0.1", "10.1.0.3"}, 0x2);
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.verified(), v4({"10.3.0.1", "10.1.0.3"}));

    // A monitored IPBASED context: its map knows stations, not interfaces.
    AntCtx ipb({antkit::kAllNames, {"_zelvo_ant_options", 0x1}});
    ASSERT_EQ(ipb.setup(ipb.v4({"10.1.0.1"})), 1);
    auto buf = antkit::new_netmap();
    ASSERT_EQ(ipb.load(0x1, buf.get()), 1);
    Vfy b(ipb.ctx, {"10.1.0.3", "10.9.9.9"}, 0x2);
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.verified(), v4({"10.1.0.3"}));

    // A master's own map after creation verifies its address.
    AntCtx m;
    ASSERT_EQ(m.setup(m.v4({"10.1.0.1"})), 1);
    auto mbuf = antkit::new_netmap();
    ASSERT_EQ(m.load(0x1, mbuf.get()), 1);
    Vfy c(m.ctx, {"10.1.0.1", "10.2.0.1"}, 0, false);
    EXPECT_EQ(c.rc, 1);
    EXPECT_EQ(c.verified(), v4({"10.1.0.1"}));
  });
}

}  // namespace
