// Monitor set-up on the master and with the monitor off, in private
// namespaces: the monitor block, the maps built from the used interface
// records (checked byte for byte against golden maps), the own station
// ids, the trace lines, and the release of everything that was allocated.
#include <gtest/gtest.h>
#include <unistd.h>

#include "antcfg_kit.h"

using antkit::AntCtx;
using antkit::hip;

namespace {

// Runs the monitor loader on real loopback addresses, each test in its own namespace, and checks
// what it leaves in the context. A test sets up a context with the addresses to use, passes a role
// word and a client buffer to the loader, then compares the buffer's two maps and the working map
// with a hand-made golden map. Own station ids, trace lines and allocation counts are checked on
// the same context. Set-up has to come before the load, and the release runs at the latest in the
// context's destructor.
zt_netns_opts two24() {
  zt_netns_opts o;
  o.lo_addrs = {{"10.1.0.1", 24, ""}, {"10.2.0.1", 24, ""}};
  return o;
}

// An empty queue's head points to itself, so that is what a fresh block must show. Faults in the
// two large arrays are counted and compared once, which gives one failure for an array instead of
// one for each element. The ASSERT leaves only this helper; the calling test goes on.
void expect_mcb_fresh(const zelvomcb *mcb) {
  ASSERT_NE(mcb, nullptr);
  EXPECT_EQ(mcb->up_zelvomcb.next_szelvoq, &mcb->up_zelvomcb);
  EXPECT_EQ(mcb->up_zelvomcb.prev_szelvoq, &mcb->up_zelvomcb);
  EXPECT_EQ(mcb->down_zelvomcb.next_szelvoq, &mcb->down_zelvomcb);
  size_t bad_heads = 0, used_entries = 0;
  for (const szelvoq &q : mcb->meidx_zelvomcb)
    if (q.next_szelvoq != &q || q.prev_szelvoq != &q) bad_heads++;
  static const zelvomcbe zero{};
  for (const zelvomcbe &e : mcb->ent_zelvomcb)
    if (std::memcmp(&e, &zero, sizeof e) != 0) used_entries++;
  EXPECT_EQ(bad_heads, 0u);
  EXPECT_EQ(used_entries, 0u);
  EXPECT_EQ(mcb->curidx_zelvomcb, 0u);
  EXPECT_EQ(mcb->hbseq_zelvomcb, 0x7ffb);
}

TEST(AntMaster, BuildsNormalAntMapsAndMonitorBlock) {
  ZT_NETNS(two24(), [] {
    AntCtx t;
    // The addresses are given in the opposite order to the network numbers expected below, so the
    // caller's order must not carry over into the map or the own ids.
    ASSERT_EQ(t.setup(t.v4({"10.2.0.1", "10.1.0.1"})), 1) << t.err.oi_zelvooserr;
    // The 0xAB fill makes a byte the loader fails to write show up in the comparison with the
    // golden map, whose unused parts are zero.
    auto buf = antkit::new_netmap(0xAB);
    ASSERT_EQ(t.load(0x1, buf.get()), 1) << t.err.oi_zelvooserr;

    zelvoctxant &a = t.ant();
    EXPECT_EQ(a.aflags_zelvoctx, ZELVO_ANT_MASTER);
    expect_mcb_fresh(static_cast<zelvomcb *>(a.mcb_zelvoctx));
    EXPECT_NE(a.anthst_zelvoctx, nullptr);
    EXPECT_EQ(a.anthst_rows_zelvoctx, 1024u);
    EXPECT_EQ(t.net().maptype_zelvoctxnet, ZELVO_NSM_NORMALANT);
    const uint32_t cfg[3] = {0, 0, 0};
    EXPECT_EQ(std::memcmp(t.net().mapcfg_zelvoctxnet, cfg, sizeof cfg), 0);

    // The client's buffer holds the map twice, current A and work B.
    ASSERT_EQ(t.netmap(), buf.get());
    EXPECT_EQ(buf->cur_zelvonetmap, &buf->a_zelvonetmap);
    EXPECT_EQ(buf->work_zelvonetmap, &buf->b_zelvonetmap);
    const nsm golden = antkit::normal_map({{"10.1.0.0", 24}, {"10.2.0.0", 24}});
    EXPECT_TRUE(antkit::same(buf->a_zelvonetmap, golden));
    EXPECT_TRUE(antkit::same(buf->b_zelvonetmap, golden));
    ASSERT_NE(t.wmap(), nullptr);
    EXPECT_TRUE(antkit::same(*t.wmap(), golden));

    EXPECT_EQ(t.net().ownid_zelvoctxnet[0], 0x14000001u);
    EXPECT_EQ(t.net().ownid_zelvoctxnet[1], 0x14010001u);
    EXPECT_EQ(t.ctx->iflags_zelvoctx & ZELVO_IFLG_ANTIPB, 0u);

    EXPECT_EQ(t.client.tags["zelvomem:mcb:9315"].allocs, 1u);
    EXPECT_EQ(t.client.tags["zelvomem:mcb:9315"].bytes, sizeof(zelvomcb));
    EXPECT_EQ(t.client.tags["zelvomem:wmap:9411"].bytes, sizeof(nsm));
    EXPECT_EQ(t.client.tags["zelvomem:anthst:9419"].bytes, 1024 * sizeof(zelvoanthstrow));
    // The map buffer came from the client, so the loader must not have allocated one of its own.
    EXPECT_EQ(t.client.tag_prefix("zelvomem:netmap").allocs, 0u);

    char self[96];
    std::snprintf(self, sizeof self, "ctx %p configured as ANT master\n",
                  static_cast<void *>(t.ctx));
    EXPECT_EQ(t.lines(self, ZELVO_LBL_VAR), 1u);
    EXPECT_EQ(t.lines("ZELVOCINI: aflag=0x1 wmap=", ZELVO_LBL_VAR), 1u);
    EXPECT_EQ(t.lines("aopts=0x0(0x0) aoff=0 mskovr=0 type=3/NORMALANT\n", ZELVO_LBL_VAR), 1u);
    EXPECT_EQ(t.lines("ZELVOCINI: map type NORMALANT\n", ZELVO_LBL_VAR), 1u);
    EXPECT_EQ(t.lines("ZELVOCINI: ctx: ", ZELVO_LBL_VAR), 1u);

    // Released for creation's unwinding: each block once, the client's
    // buffer left alone.
    zelvocini_free_ant(t.ctx);
    EXPECT_EQ(a.mcb_zelvoctx, nullptr);
    EXPECT_EQ(a.anthst_zelvoctx, nullptr);
    EXPECT_EQ(a.anthst_rows_zelvoctx, 0u);
    EXPECT_EQ(t.net().wmap_zelvoctxnet, nullptr);
    EXPECT_EQ(t.net().netmap_zelvoctxnet, buf.get());
    EXPECT_EQ(t.client.live.size(), 0u);
    EXPECT_EQ(t.client.bad_frees, 0u);
    // A second release must find nothing left to free. The kit's destructor calls it once more, so
    // the pointers have to be cleared by the first release.
    zelvocini_free_ant(t.ctx);
    EXPECT_EQ(t.client.bad_frees, 0u);
  });
}

TEST(AntMaster, Cidr16aAndIpbasedMaps) {
  // The loopback also carries two /24 addresses, but the first context uses only the /16 ones.
  // Were the unused records counted, the longest mask would be 24 and the choice NORMALANT instead
  // of CIDR16A.
  ZT_NETNS({.lo_addrs = {{"10.9.0.1", 16, ""}, {"10.9.3.2", 16, ""}, {"10.1.0.1", 24, ""},
                         {"10.3.0.7", 24, ""}}},
           [] {
             {
               AntCtx t;
               ASSERT_EQ(t.setup(t.v4({"10.9.3.2", "10.9.0.1"})), 1) << t.err.oi_zelvooserr;
               auto buf = antkit::new_netmap();
               ASSERT_EQ(t.load(0x1, buf.get()), 1) << t.err.oi_zelvooserr;
               EXPECT_EQ(t.net().maptype_zelvoctxnet, ZELVO_NSM_CIDR16A);
               const nsm &built = buf->a_zelvonetmap;
               const nsm golden = antkit::cidr16a_map("10.9.0.1", "10.9.3.2", built);
               EXPECT_TRUE(antkit::same(built, golden));
               EXPECT_TRUE(antkit::same(buf->b_zelvonetmap, golden));
               EXPECT_TRUE(antkit::same(*t.wmap(), golden));
               // The golden map took its identity words from the built one, so the comparison
               // above says nothing about them; they need these checks of their own.
               EXPECT_EQ(built.n16a_nsm.uid_nsm16a[2], static_cast<uint64_t>(getpid()));
               EXPECT_EQ(built.n16a_nsm.uid_nsm16a[3], 1u);
               EXPECT_NE(built.n16a_nsm.uid_nsm16a[0], 0u);
               EXPECT_EQ(t.net().ownid_zelvoctxnet[0], 0x14000001u);
               EXPECT_EQ(t.net().ownid_zelvoctxnet[1], 0x14000302u);
               EXPECT_EQ(t.ctx->iflags_zelvoctx & ZELVO_IFLG_ANTIPB, 0u);
             }
             {
               AntCtx t({antkit::kAllNames, {"_zelvo_ant_options", 0x1}});
               ASSERT_EQ(t.setup(t.v4({"10.3.0.7", "10.1.0.1"})), 1) << t.err.oi_zelvooserr;
               auto buf = antkit::new_netmap();
               // Role 0x9 is the master bit 0x1 with 0x8 added; the 0x8 shows up as the
               // early-notify flag.
               ASSERT_EQ(t.load(0x9, buf.get()), 1) << t.err.oi_zelvooserr;
               EXPECT_EQ(t.ant().aflags_zelvoctx, ZELVO_ANT_MASTER | ZELVO_ANT_EARLYNFY);
               EXPECT_EQ(t.net().maptype_zelvoctxnet, ZELVO_NSM_IPBASED);
               const nsm golden = antkit::ipbased_map({"10.1.0.1", "10.3.0.7"});
               EXPECT_TRUE(antkit::same(buf->a_zelvonetmap, golden));
               EXPECT_TRUE(antkit::same(buf->b_zelvonetmap, golden));
               EXPECT_TRUE(antkit::same(*t.wmap(), golden));
               EXPECT_EQ(t.net().ownid_zelvoctxnet[0], 0x14000000u);
               EXPECT_EQ(t.net().ownid_zelvoctxnet[1], 0x14000001u);
               EXPECT_NE(t.ctx->iflags_zelvoctx & ZELVO_IFLG_ANTIPB, 0u);
               EXPECT_EQ(t.lines("aopts=0x1(0x1) aoff=0 mskovr=0 type=4/IPBASED\n", ZELVO_LBL_VAR),
                         1u);
             }
           });
}

TEST(AntMaster, RoleWordChoosesTheFirstRole) {
  ZT_NETNS(two24(), [] {
    struct Case {
      uint32_t role;
      uint32_t aflags;
      bool mcb, wmap, hist;
    };
    // The lowest of the bits 0x1, 0x2 and 0x4 decides: 0x3 is a master and 0xe a slave. Bit 0x8
    // counts only beside the master bit; it adds nothing to 0xe or 0xc, and alone it leaves the
    // monitor off.
    const Case cases[] = {
        {0x1, ZELVO_ANT_MASTER, true, true, true},
        {0x3, ZELVO_ANT_MASTER, true, true, true},
        {0x9, ZELVO_ANT_MASTER | ZELVO_ANT_EARLYNFY, true, true, true},
        {0x2, ZELVO_ANT_SLAVE, false, true, true},
        {0xe, ZELVO_ANT_SLAVE, false, true, true},
        {0x4, ZELVO_ANT_CLIENT, false, false, false},
        {0xc, ZELVO_ANT_CLIENT, false, false, false},
        {0x8, ANT_OFF, false, false, false},
    };
    // A slave or client checks what a master left in the buffer.
    auto master = antkit::new_netmap();
    AntCtx m;
    ASSERT_EQ(m.setup(m.v4({"10.1.0.1", "10.2.0.1"})), 1);
    ASSERT_EQ(m.load(0x1, master.get()), 1) << m.err.oi_zelvooserr;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.role);
      AntCtx t;
      ASSERT_EQ(t.setup(t.v4({"10.1.0.1", "10.2.0.1"})), 1);
      auto buf = antkit::new_netmap();
      // Mask 0x6 picks the slave and client bits. Role 0x3 matches as well, but it loads as a
      // master, which builds its maps anew.
      if (c.role & 0x6) {
        *buf = *master;
        // The structure copy also brought the master's pointers, which still lead into the
        // master's buffer; they must point at this buffer's own maps.
        buf->cur_zelvonetmap = &buf->a_zelvonetmap;
        buf->work_zelvonetmap = &buf->b_zelvonetmap;
      }
      ASSERT_EQ(t.load(c.role, buf.get()), 1) << t.err.oi_zelvooserr;
      EXPECT_EQ(t.ant().aflags_zelvoctx, c.aflags);
      EXPECT_EQ(t.ant().mcb_zelvoctx != nullptr, c.mcb);
      EXPECT_EQ(t.wmap() != nullptr, c.wmap);
      EXPECT_EQ(t.ant().anthst_zelvoctx != nullptr, c.hist);
      EXPECT_EQ(t.ant().anthst_rows_zelvoctx, c.hist ? 1024u : 0u);
    }
  });
}

TEST(AntMaster, MonitorOffOwnsItsBufferAndIgnoresTheClients) {
  ZT_NETNS(two24(), [] {
    AntCtx t({antkit::kAllNames, {"_zelvo_ant_options", 0x1}});
    ASSERT_EQ(t.setup(t.v4({"10.1.0.1", "10.2.0.1"})), 1);
    // The same fill in both buffers lets the comparison after the load prove that the client's
    // buffer was not written.
    auto given = antkit::new_netmap(0xAB);
    const auto before = antkit::new_netmap(0xAB);
    ASSERT_EQ(t.load(0, given.get()), 1) << t.err.oi_zelvooserr;
    EXPECT_EQ(std::memcmp(given.get(), before.get(), sizeof *given), 0);

    EXPECT_EQ(t.ant().aflags_zelvoctx, ANT_OFF);
    EXPECT_EQ(t.net().maptype_zelvoctxnet, ZELVO_NSM_NORMALANT);  // whatever the options
    // The option 0x1 is still recorded in the first word; the monitor-off flag in the second keeps
    // it from choosing IPBASED.
    const uint32_t cfg[3] = {1, 1, 0};
    EXPECT_EQ(std::memcmp(t.net().mapcfg_zelvoctxnet, cfg, sizeof cfg), 0);
    zelvonetmap *nm = t.netmap();
    ASSERT_NE(nm, nullptr);
    ASSERT_NE(nm, given.get());
    EXPECT_EQ(t.client.tags["zelvomem:netmap:9356"].bytes, sizeof(zelvonetmap));
    EXPECT_EQ(nm->cur_zelvonetmap, &nm->a_zelvonetmap);
    EXPECT_EQ(nm->work_zelvonetmap, &nm->b_zelvonetmap);
    const nsm golden = antkit::normal_map({{"10.1.0.0", 24}, {"10.2.0.0", 24}});
    EXPECT_TRUE(antkit::same(nm->a_zelvonetmap, golden));
    EXPECT_TRUE(antkit::same(nm->b_zelvonetmap, golden));
    EXPECT_EQ(t.wmap(), nullptr);
    EXPECT_EQ(t.ant().mcb_zelvoctx, nullptr);
    EXPECT_EQ(t.ant().anthst_zelvoctx, nullptr);
    // Without a monitor every address stands for its whole network.
    EXPECT_EQ(t.net().ownid_zelvoctxnet[0], 0x14000000u);
    EXPECT_EQ(t.net().ownid_zelvoctxnet[1], 0x14010000u);
    EXPECT_EQ(t.ctx->iflags_zelvoctx & ZELVO_IFLG_ANTIPB, 0u);
    EXPECT_EQ(t.lines("ANT disabled\n", ZELVO_LBL_VAR), 1u);
    EXPECT_EQ(t.lines("ZELVOCINI: aflag=", ZELVO_LBL_VAR), 0u);
    EXPECT_EQ(t.lines("ZELVOCINI: map type NORMALANT\n", ZELVO_LBL_VAR), 1u);

    zelvocini_free_ant(t.ctx);
    // This buffer was allocated by the loader, so the release frees it and clears the pointer,
    // unlike a buffer handed in by the client.
    EXPECT_EQ(t.net().netmap_zelvoctxnet, nullptr);
    EXPECT_EQ(t.client.live.size(), 0u);
  });
}

TEST(AntMaster, BuildFailureTracesTheUsedAddresses) {
  ZT_NETNS({.lo_addrs = {{"10.8.0.1", 16, ""}, {"10.9.0.1", 16, ""}}}, [] {
    AntCtx t({antkit::kAllNames, {"_zelvo_ant_options", 0x10}});
    ASSERT_EQ(t.setup(t.v4({"10.9.0.1", "10.8.0.1"})), 1);
    auto buf = antkit::new_netmap();
    EXPECT_EQ(t.load(0x1, buf.get()), 2);
    EXPECT_STREQ(t.err.op_zelvooserr, "single-subnet");
    EXPECT_EQ(t.lines("BUILD_MAP failed, ipcnt=2 ant=0x1\n", ZELVO_LBL_VAR), 1u);
    EXPECT_EQ(t.lines("BUILD_MAP: ip[0]=10.8.0.1\n", ZELVO_LBL_CLEAR), 1u);
    EXPECT_EQ(t.lines("BUILD_MAP: ip[1]=10.9.0.1\n", ZELVO_LBL_CLEAR), 1u);
    // An address is traced in plain form under the clear label and in redacted form under the
    // ordinary one. The redaction takes the address in network order, as inet_addr returns it.
    const std::string red = "BUILD_MAP: ip[1](redacted)=" + antkit::redact(inet_addr("10.9.0.1"));
    EXPECT_EQ(t.lines(red.c_str(), ZELVO_LBL_VAR), 1u);
    // What was made stays for the unwinding.
    EXPECT_NE(t.ant().mcb_zelvoctx, nullptr);
    EXPECT_NE(t.wmap(), nullptr);
  });
}

}  // namespace
