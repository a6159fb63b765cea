// Network set-up at context creation in private namespaces: lists and used
// records, the netmask override, the transport choice, extra configured
// addresses and the peer-network block, the default address.
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include "setup_kit.h"

using setupkit::Ctx;

namespace {

// Runs context set-up inside a private network namespace and compares what it leaves behind with
// the addresses that the test put on the interfaces. A test first prepares the interfaces, then a
// Ctx with its client parameters and address specification, and calls setup(), which gives 1 for
// success and 2 for refusal. Results are read from the network part of the context, from the error
// record and from the lines the client received. Parameters, context fields and address arrays
// have to be in place before setup(), since it reads them during that one call.
constexpr const char *kDyn = "_zelvo_dynamic_protocol";

TEST(SetupNetwork, UsedRecordsInHostOrder) {
  ZT_NETNS({.lo_addrs = {{"127.0.0.2", 8, ""}, {"127.0.1.0", 8, ""}}}, [] {
    Ctx t;
    ASSERT_EQ(t.setup(t.v4({"127.0.1.0", "127.0.0.2", "127.0.1.0"})), 1) << t.err.oi_zelvooserr;
    zelvoctxnet &n = t.net();
    EXPECT_EQ(n.nips_zelvoctxnet, 2u);
    EXPECT_EQ(n.nusedif_zelvoctxnet, 2u);
    EXPECT_EQ(t.used_ip(0), "127.0.0.2");
    EXPECT_EQ(t.used_ip(1), "127.0.1.0");
    EXPECT_EQ(iftest::dotted(n.ips_zelvoctxnet[0]), "127.0.0.2");
    // The usual MTU of lo on Linux is 65536, one more than both fields are expected to hold.
    EXPECT_EQ(n.usedif_zelvoctxnet[0].mtu_iattr, 65535u);
    EXPECT_EQ(n.mtu_zelvoctxnet, 65535u);
    // Forced UDP although RDS is linked.
    EXPECT_EQ(n.ssproto_zelvoctx, SZELVO_PROTO_UDP);
    EXPECT_EQ(n.proto_zelvoctxnet, ZELVO_PROTO_UDP);
    EXPECT_EQ(n.rdson_zelvoctxnet, 0u);
    EXPECT_FALSE(zelvo_rds_on(t.ctx));
    // These two flags go with UDP: RdsChosenAndLoaded expects both of them clear.
    EXPECT_NE(t.ctx->flags_zelvoctx & ZELVO_FLG_CHKHDL, 0u);
    EXPECT_NE(t.ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS, 0u);
    EXPECT_EQ(t.ctx->iflags_zelvoctx & ZELVO_IFLG_IFDOWN, 0u);
    // The list holds the used records; their failure times are built in.
    EXPECT_EQ(n.nifrec_zelvoctxnet, 2u);
    // The addresses are compared, not the contents: zelvo_ifrec hands out the used records
    // themselves, and null from the first index past the list.
    EXPECT_EQ(zelvo_ifrec(t.ctx, 0), &n.usedif_zelvoctxnet[0]);
    EXPECT_EQ(zelvo_ifrec(t.ctx, 1), &n.usedif_zelvoctxnet[1]);
    EXPECT_EQ(zelvo_ifrec(t.ctx, 2), nullptr);
    EXPECT_EQ(n.iffail_zelvoctxnet, n.iffail4_zelvoctxnet);
    EXPECT_EQ(n.rprocnets_zelvoctxnet, nullptr);
    // What the RDS parameters read next.
    EXPECT_EQ(t.ctx->prm_zelvoctx.nusedif_zelvoprmst, 2u);
    // Address and mask are kept in network byte order, as inet_addr returns them; the mask is that
    // of the /8 on lo.
    EXPECT_EQ(t.ctx->prm_zelvoctx.usedip0_zelvoprmst, inet_addr("127.0.0.2"));
    EXPECT_EQ(t.ctx->prm_zelvoctx.usedmask0_zelvoprmst, inet_addr("255.0.0.0"));
    // The last progress mark stays in the record.
    EXPECT_EQ(t.err.code_zelvooserr, 1u);
    EXPECT_STREQ(t.err.op_zelvooserr, "zelvocini");
    EXPECT_STREQ(t.err.loc_zelvooserr, "past_proto");
    // The choice of UDP is silent for a plain set-up; the next test has the calls that do trace
    // it.
    EXPECT_EQ(t.client.count("UDP forced"), 0u);
    EXPECT_EQ(iftest::g_sleeps, 0u);
  });
}

TEST(SetupNetwork, UdpForcedTracedForMonitorRolesAndExtras) {
  ZT_NETNS({}, [] {
    // The pairs are set-up flags and role. Either a role of 1 or 2 or the BIGSND flag is enough by
    // itself to bring out the line, once per set-up.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {0, 2}, {ZELVO_INIT_BIGSND, 0}};
    for (const auto &[sflags, role] : cases) {
      Ctx t;
      ASSERT_EQ(t.setup(t.v4({"127.0.0.1"}), sflags, role), 1);
      EXPECT_EQ(t.lines("ZELVOCINI: UDP forced as protocol (ipc_rds is linked)\n", 10), 1u);
    }
  });
}

TEST(SetupNetwork, NetmaskOverride) {
  ZT_NETNS({.lo_addrs = {{"127.0.0.2", 8, ""}, {"10.9.0.1", 16, ""}}}, [] {
    {
      Ctx t({{"_zelvo_inets", 24}});
      ASSERT_EQ(t.setup(t.v4({"127.0.0.2", "10.9.0.1"}), ZELVO_INIT_PORTOPT), 1);
      for (unsigned i = 0; i < 2; i++)
        EXPECT_EQ(iftest::dotted(t.net().usedif_zelvoctxnet[i].mask_iattr), "255.255.255.0") << i;
      EXPECT_EQ(t.client.count("zelvocini: override netmask to 255.255.255.0!\n", ZELVO_CB_ALERT),
                1u);
      EXPECT_EQ(t.ctx->prm_zelvoctx.usedmask0_zelvoprmst, inet_addr("255.255.255.0"));
    }
    for (uint32_t bad : {8u, 32u}) {
      Ctx t({{"_zelvo_inets", bad}});
      ASSERT_EQ(t.setup(t.v4({"127.0.0.2", "10.9.0.1"}), ZELVO_INIT_PORTOPT), 1);
      EXPECT_EQ(iftest::dotted(t.net().usedif_zelvoctxnet[0].mask_iattr), "255.255.0.0");
      EXPECT_EQ(iftest::dotted(t.net().usedif_zelvoctxnet[1].mask_iattr), "255.0.0.0");
      const std::string line =
          "ZELVOCINI: bad value " + std::to_string(bad) + " for _zelvo_inets\n";
      EXPECT_EQ(t.lines(line.c_str(), 9), 1u);
      EXPECT_EQ(t.client.count("override netmask"), 0u);
    }
  });
}

// One refused set-up: params and rdstrans are put into the context beforehand, addrs becomes the
// IPv4 list, and the last four members are the expected error record.
struct FailCase {
  const char *desc;
  std::vector<std::pair<const char *, uint32_t>> params;
  uint16_t rdstrans;
  std::vector<const char *> addrs;
  uint32_t code;
  const char *op;
  const char *loc;
  const char *text;
};

TEST(SetupNetwork, RefusedConfigurations) {
  const FailCase cases[] = {
      {"five used addresses",
       {},
       0,
       {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       1,
       "ip_list",
       "zelvocini",
       "Too many IPs specified to ZELVO.  Max supported is 4, given 5."},
      {"bad dynamic protocol",
       {{kDyn, 7}},
       0,
       {"127.0.0.1"},
       1,
       "dynamic_protocol",
       "zelvocini",
       "Invalid value for _zelvo_dynamic_protocol"},
      {"RDS transport with UDP",
       {},
       1,
       {"127.0.0.1"},
       ZELVO_PAL_OSERR_INTERNAL,
       "internal",
       "zelvocini",
       "Can't specify RDS transport in this configuration as UDP was selected as the IPC "
       "transport."},
      {"0.0.0.0 listed",
       {},
       0,
       {"127.0.0.1", "127.0.0.2", "0.0.0.0"},
       1,
       "ip_list:0",
       "zelvocini",
       "Invalid IP 0.0.0.0 provided at index 2 of 3."},
  };
  ZT_NETNS({}, [&] {
    for (const FailCase &c : cases) {
      SCOPED_TRACE(c.desc);
      // A new context per row keeps parameters and error texts of one row out of the next.
      Ctx t;
      for (const auto &[name, v] : c.params) t.client.params[name] = v;
      t.ctx->rdstrans_zelvoctx = c.rdstrans;
      t.list.clear();
      for (const char *a : c.addrs) t.list.push_back(inet_addr(a));
      // The specification points into t.list, so it is filled in after the last push_back, which
      // may move the elements, and the list must stay untouched until setup() returns.
      t.spec = {ZELVO_IPSPEC_IPV4LIST, t.list.data(), static_cast<uint32_t>(t.list.size())};
      EXPECT_EQ(t.setup(&t.spec), 2);
      EXPECT_EQ(t.err.code_zelvooserr, c.code);
      EXPECT_STREQ(t.err.op_zelvooserr, c.op);
      EXPECT_STREQ(t.err.loc_zelvooserr, c.loc);
      EXPECT_STREQ(t.err.oi_zelvooserr, c.text);
      // A refusal leaves no used interface behind, whichever check raised it.
      EXPECT_EQ(t.net().nusedif_zelvoctxnet, 0u);
    }
  });
}

TEST(SetupNetwork, RdsChosenAndLoaded) {
  ZT_NETNS({}, [] {
    {
      // RDS wanted, but this kernel has none: the loader's report.
      Ctx t({{kDyn, 3}});
      // This switch is a global, not a member of Ctx, so it is not tied to the lifetime of this
      // context.
      iftest::g_rds_fails = true;
      EXPECT_EQ(t.setup(t.v4({"127.0.0.1"})), 2);
      EXPECT_STREQ(t.err.loc_zelvooserr, "szelvolp");
      EXPECT_EQ(t.net().nusedif_zelvoctxnet, 0u);
    }
    // Once RDS can be loaded, the values 3, 4096 and 0 all end in RDS, whereas 7 is refused in
    // RefusedConfigurations.
    for (uint32_t v : {3u, 4096u, 0u}) {
      SCOPED_TRACE(v);
      Ctx t({{kDyn, v}});
      t.rds_loadable();
      // A non-zero transport goes together with RDS: 2 is accepted here, while 1 is refused above
      // where UDP was selected.
      t.ctx->rdstrans_zelvoctx = v == 3 ? 2 : 0;
      ASSERT_EQ(t.setup(t.v4({"127.0.0.1"})), 1) << t.err.oi_zelvooserr;
      EXPECT_EQ(t.net().ssproto_zelvoctx, SZELVO_PROTO_RDS);
      EXPECT_EQ(t.net().proto_zelvoctxnet, ZELVO_PROTO_RDS);
      EXPECT_EQ(t.net().rdson_zelvoctxnet, 1u);
      EXPECT_TRUE(zelvo_rds_on(t.ctx));
      EXPECT_EQ(t.ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS, 0u);
      EXPECT_EQ(t.ctx->flags_zelvoctx & ZELVO_FLG_CHKHDL, 0u);
    }
  });
}

TEST(SetupNetwork, UsedAddressWithoutInterface) {
  ZT_NETNS({}, [] {
    Ctx t;
    EXPECT_EQ(t.setup(t.v4({"127.0.0.1", "10.66.0.1"})), 2);
    EXPECT_STREQ(t.err.op_zelvooserr, "if_not_found");
    // The search sleeps between tries and not after the last one, which makes one sleep fewer than
    // tries.
    EXPECT_EQ(iftest::g_sleeps, SZELVO_IF_TRIES - 1);
    // The redacted form is computed with the same helper instead of being written out, so the
    // expected line does not depend on how the address is disguised.
    const std::string red =
        "Invalid IP address(redacted) [" +
        std::string(szelvo_iptxt(true, inet_addr("10.66.0.1")).txt_szelvoiptxt) + "] provided\n";
    EXPECT_EQ(t.lines("zelvocini: Invalid IP address [10.66.0.1] provided\n", 7), 1u);
    EXPECT_EQ(t.lines(red.c_str(), 9), 1u);
  });
}

// Six configured addresses on lo as client device records, two of them
// marked as not for this process.
struct devrec {
  // Two words matter to these tests: w[1] is the IPv4 address in network order, and a non-zero
  // w[6] marks the address as not used by this process. The others stay zero.
  uint32_t w[8];
};

TEST(SetupNetwork, ExtraConfiguredAddresses) {
  zt_netns_opts o;
  for (int i = 2; i <= 7; i++) o.lo_addrs.push_back({"127.0.0." + std::to_string(i), 8, ""});
  ZT_NETNS(o, [] {
    for (uint32_t sflags : {0u, ZELVO_INIT_BIGSND}) {
      SCOPED_TRACE(sflags);
      devrec recs[6] = {};
      const void *ptrs[6];
      for (int i = 0; i < 6; i++) {
        recs[i].w[1] = inet_addr(("127.0.0." + std::to_string(7 - i)).c_str());
        recs[i].w[6] = (i == 0 || i == 3) ? 1 : 0;  // 127.0.0.7 and 127.0.0.4 not used
        ptrs[i] = &recs[i];
      }
      Ctx t;
      // The device list is an array of pointers to records, unlike the IPv4 list with its plain
      // addresses; ptrs and recs both have to outlive setup().
      t.spec = {ZELVO_IPSPEC_DEVLIST, ptrs, 6};
      ASSERT_EQ(t.setup(&t.spec, sflags), 1) << t.err.oi_zelvooserr;
      zelvoctxnet &n = t.net();
      EXPECT_EQ(n.nips_zelvoctxnet, 6u);
      // Six addresses are configured, which is more than the limit of four, but the limit applies
      // to used ones and two are marked as extra.
      EXPECT_EQ(n.nusedif_zelvoctxnet, 4u);
      EXPECT_EQ(t.used_ip(0), "127.0.0.2");
      EXPECT_EQ(t.used_ip(3), "127.0.0.6");
      EXPECT_EQ(t.ctx->iflags_zelvoctx & ZELVO_IFLG_IFDOWN, 0u);
      // Without BIGSND the extra addresses are counted in nips and go no further: the list ends
      // after the four used records and no block is allocated.
      if (sflags == 0) {
        EXPECT_EQ(n.nifrec_zelvoctxnet, 4u);
        EXPECT_EQ(n.rprocnets_zelvoctxnet, nullptr);
        EXPECT_EQ(n.iffail_zelvoctxnet, n.iffail4_zelvoctxnet);
        EXPECT_EQ(t.client.tag_prefix("zelvomem:rprocnets").allocs, 0u);
        continue;
      }
      ASSERT_EQ(n.nifrec_zelvoctxnet, 6u);
      ASSERT_NE(n.rprocnets_zelvoctxnet, nullptr);
      EXPECT_EQ(t.client.tags["zelvomem:rprocnets:8542"].allocs, 1u);
      // The block has room for six entries of 8 bytes of failure time plus one iattr, that is for
      // the used addresses as well, although their records stay outside it.
      EXPECT_EQ(t.client.tags["zelvomem:rprocnets:8542"].bytes, 6 * (8 + sizeof(iattr)));
      // The failure times are the block's first part, one per list entry.
      EXPECT_EQ(static_cast<void *>(n.iffail_zelvoctxnet), n.rprocnets_zelvoctxnet);
      const char *want[6] = {"127.0.0.2", "127.0.0.3", "127.0.0.5",
                             "127.0.0.6", "127.0.0.4", "127.0.0.7"};
      for (uint32_t i = 0; i < 6; i++) {
        iattr *r = zelvo_ifrec(t.ctx, i);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(iftest::dotted(r->ip_iattr), want[i]) << i;
        EXPECT_EQ(r->up_iattr, 1u);
        const auto *b = static_cast<const uint8_t *>(n.rprocnets_zelvoctxnet);
        const auto *p = reinterpret_cast<const uint8_t *>(r);
        // Tests whether the record lies within the block's bytes: entries 0 to 3 point at the used
        // records elsewhere, entries 4 and 5 into the block.
        const bool in_block = p >= b && p < b + 6 * (8 + sizeof(iattr));
        EXPECT_EQ(in_block, i >= 4) << i;
      }
      EXPECT_EQ(zelvo_ifrec(t.ctx, 6), nullptr);
    }
  });
}

TEST(SetupNetwork, UnusableExtraAddressesAreNotedNotFatal) {
  ZT_NETNS({.veths = {{"zx1", "zx1p", "10.1.0.1", 24, "", 24, 0}}}, [] {
    // Taking the peer end down removes the carrier of zx1 while zx1 itself stays up. The kernel
    // may report this with a delay, hence the wait before set-up looks at the interface.
    ASSERT_EQ(zt_if_set_up("zx1p", false), 0);  // zx1: up, not running
    ASSERT_EQ(zt_if_wait_running("zx1", false), 0);
    devrec recs[3] = {};
    const void *ptrs[3];
    const char *addrs[3] = {"127.0.0.1", "10.1.0.1", "10.77.0.1"};
    for (int i = 0; i < 3; i++) {
      recs[i].w[1] = inet_addr(addrs[i]);
      recs[i].w[6] = i == 0 ? 0 : 1;
      ptrs[i] = &recs[i];
    }
    Ctx t;
    t.spec = {ZELVO_IPSPEC_DEVLIST, ptrs, 3};
    ASSERT_EQ(t.setup(&t.spec, ZELVO_INIT_BIGSND), 1) << t.err.oi_zelvooserr;
    EXPECT_NE(t.ctx->iflags_zelvoctx & ZELVO_IFLG_IFDOWN, 0u);
    // The two numbers are the up and running states, here up without carrier. An address with no
    // interface at all has no such state, and its line ends after the address.
    EXPECT_EQ(t.lines("zelvocini: skipping extra IP [10.1.0.1] 1 0\n", 7), 1u);
    // Only the start of the redacted line is compared, so the count covers both skipped addresses.
    EXPECT_EQ(t.lines("zelvocini: skipping extra IP(redacted) [R:", 9), 2u);
    EXPECT_EQ(t.lines("zelvocini: skipping extra IP [10.77.0.1]\n", 7), 1u);
    // The absent one was looked for in full; its record keeps its address.
    EXPECT_EQ(iftest::g_sleeps, SZELVO_IF_TRIES - 1);
    // Skipped addresses keep their place in the list, so its indexes still match the three
    // configured addresses.
    ASSERT_EQ(t.net().nifrec_zelvoctxnet, 3u);
    EXPECT_EQ(iftest::dotted(zelvo_ifrec(t.ctx, 2)->ip_iattr), "10.77.0.1");
    EXPECT_EQ(zelvo_ifrec(t.ctx, 1)->running_iattr, 0u);
  });
}

TEST(SetupNetwork, PeerNetworkBlockNotAllocated) {
  ZT_NETNS({.lo_addrs = {{"127.0.0.2", 8, ""}}}, [] {
    devrec recs[2] = {};
    const void *ptrs[2] = {&recs[0], &recs[1]};
    recs[0].w[1] = inet_addr("127.0.0.1");
    recs[1].w[1] = inet_addr("127.0.0.2");
    recs[1].w[6] = 1;
    Ctx t;
    // The tag is given without its trailing number and still matches the allocation. Both
    // addresses exist on lo, so the allocation is the one thing that can fail.
    t.client.fail_tag = "zelvomem:rprocnets";
    t.spec = {ZELVO_IPSPEC_DEVLIST, ptrs, 2};
    EXPECT_EQ(t.setup(&t.spec, ZELVO_INIT_BIGSND), 2);
    EXPECT_STREQ(t.err.loc_zelvooserr, "zelvoalo");
    EXPECT_STREQ(t.err.oi_zelvooserr,
                 ("Failed to allocate " + std::to_string(2 * (8 + sizeof(iattr))) +
                  " bytes (zelvomem:rprocnets:8542)")
                     .c_str());
    // The pointer stays null after the failure, so nothing can take it for a block.
    EXPECT_EQ(t.net().rprocnets_zelvoctxnet, nullptr);
  });
}

TEST(SetupNetwork, DefaultAddressOfTheHost) {
  char host[65] = {};
  addrinfo *res = nullptr;
  // The lookup runs before the private namespace is entered. Passing one byte less than the zeroed
  // buffer keeps the name terminated even if it is cut short.
  if (gethostname(host, sizeof host - 1) != 0 || getaddrinfo(host, nullptr, nullptr, &res) != 0)
    GTEST_SKIP() << "the host name cannot be looked up";
  uint32_t first = 0;
  // Takes the first IPv4 entry in resolver order; the loop stops once first is non-zero.
  for (const addrinfo *ai = res; ai != nullptr && first == 0; ai = ai->ai_next)
    if (ai->ai_family == AF_INET)
      first = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  if (first == 0) GTEST_SKIP() << "the host name has no IPv4 address";
  ZT_NETNS({}, [&] {
    if (first != inet_addr("127.0.0.1")) {
      ASSERT_EQ(zt_if_add_addr("lo", iftest::dotted(first).c_str(), 32), 0);
    }
    // No specification, or one of type 0.
    const zelvoipspec none{};
    // The cast gives both elements the same type; a bare nullptr next to &none would leave the
    // list's type undeducible.
    for (const zelvoipspec *s : {static_cast<const zelvoipspec *>(nullptr), &none}) {
      Ctx t;
      ASSERT_EQ(t.setup(s), 1) << t.err.oi_zelvooserr;
      EXPECT_EQ(t.net().nusedif_zelvoctxnet, 1u);
      EXPECT_EQ(t.net().usedif_zelvoctxnet[0].ip_iattr, first);
      // The default address becomes a used record but is not counted as configured, so the list
      // stays empty and there are no failure times.
      EXPECT_EQ(t.net().nips_zelvoctxnet, 0u);
      EXPECT_EQ(t.net().nifrec_zelvoctxnet, 0u);
      EXPECT_EQ(t.net().iffail_zelvoctxnet, nullptr);
      EXPECT_EQ(t.net().ssproto_zelvoctx, SZELVO_PROTO_UDP);
    }
    // Nothing local: the set-up says it found no default.
    ASSERT_EQ(zt_if_del_addr("lo", "127.0.0.1", 8), 0);
    if (first != inet_addr("127.0.0.1")) {
      ASSERT_EQ(zt_if_del_addr("lo", iftest::dotted(first).c_str(), 32), 0);
    }
    Ctx t;
    EXPECT_EQ(t.setup(nullptr), 2);
    EXPECT_EQ(t.lines("zelvocini: No IP addresses specified and could not find a valid default "
                      "one.\n",
                      10),
              1u);
  });
}

}  // namespace
