// Context creation and deletion through the exported calls, in private
// network namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/ctx.h"
#include "zelvo.h"
#include "zelvo_pal.h"
#include "osd/seams.h"
#include "zelvo_test.h"
#include "zt_madectx.h"

namespace {

// A client with init arguments that route allocations through it.
struct creator : zt_madectx {
  creator() : zt_madectx("cinitest") {}
};

TEST(Cini, CreateAndDeleteBalanceDescriptorsAndAllocations) {
  ZT_NETNS({}, [] {
    const int fds = zt_count_fds();
    creator c;
    ASSERT_EQ(c.create(), 1) << c.err.op_zelvooserr << " " << c.err.loc_zelvooserr << " "
                             << c.err.oi_zelvooserr;
    EXPECT_EQ(c.err.code_zelvooserr, 0u) << "creation clears its progress marks";
    EXPECT_EQ(c.ctx->magic_zelvoctx, ZELVO_VALID_MAGIC);
    EXPECT_EQ(c.ctx->callflags, 0u);
    EXPECT_EQ(c.cid.pid_zelvocid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(c.cid.admno_zelvocid, c.ctx->admno_zelvoctx);
    EXPECT_STREQ(c.cid.name_zelvocid, "cinites");
    EXPECT_NE(c.cid.pport_zelvocid, 0) << "a post port was opened";
    EXPECT_GT(zt_count_fds(), fds);

    EXPECT_EQ(c.destroy(), 1);
    EXPECT_EQ(c.ctx->magic_zelvoctx, 0u);
    EXPECT_EQ(zt_count_fds(), fds);
    EXPECT_EQ(c.client.outstanding_bytes, 0u);
    EXPECT_TRUE(c.client.live.empty());
    // A second deletion does nothing; other calls now refuse the context.
    EXPECT_EQ(c.destroy(), 1);
    EXPECT_EQ(zelvowait(&c.err, c.ctx, nullptr, nullptr, 0, nullptr, 0), 2);
    EXPECT_STREQ(c.err.loc_zelvooserr, "zelvocksum");
  });
}

TEST(Cini, EarlyRefusals) {
  ZT_NETNS({}, [] {
    {
      creator c;
      c.args.rdstrans_zelvociniargs = 3;
      EXPECT_EQ(c.create(), 2);
      EXPECT_STREQ(c.err.op_zelvooserr, "zelvocini");
      EXPECT_STREQ(c.err.loc_zelvooserr, "ZELVO: bad R");
      EXPECT_EQ(c.ctx->magic_zelvoctx, 0u);
      EXPECT_EQ(c.ctx->callflags, 0u);
      EXPECT_EQ(c.destroy(), 1);
    }
    {
      creator c;
      int dummy;
      c.args.ipcctx_zelvociniargs = &dummy;  // only one of the pair
      EXPECT_EQ(c.create(), 2);
      EXPECT_STREQ(c.err.loc_zelvooserr, "dulok_ctx_in");
    }
  });
}

// No context, or one that is live: refused with the tag before anything is
// read or written; the live context keeps its sockets and blocks and goes
// on working. Deleted, the same memory is created again.
TEST(Cini, MissingOrLiveContextIsRefused) {
  ZT_NETNS({}, [] {
    const int fds0 = zt_count_fds();
    creator c;
    ASSERT_EQ(c.create(), 1) << c.err.loc_zelvooserr << " " << c.err.oi_zelvooserr;
    const int fds = zt_count_fds();
    const uint64_t bytes = c.client.outstanding_bytes;
    const uint32_t admno = c.ctx->admno_zelvoctx;
    struct Case {
      const char *what;
      bool null_ctx;
      bool with_stats;
      const char *tag;
      const char *text;
    };
    const Case cases[] = {
        {"no context", true, false, "zelvocini0", "ctx"},
        {"no context, with statistics", true, true, "zelvocini0", "ctx"},
        {"a live context", false, false, "zelvocini4", "context already created"},
        {"a live context, with statistics", false, true, "zelvocini4", "context already created"},
    };
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      zelvooserr e{};
      zelvocid out{};
      zelvoctx *ctx = k.null_ctx ? nullptr : c.ctx;
      const int r = k.with_stats
                        ? zelvocini_with_stats(&e, ctx, &out, nullptr, &c.client.cb, &c.client,
                                               0, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                               nullptr)
                        : zelvocini(&e, ctx, &out, nullptr, &c.client.cb, &c.client, &c.ext, 0);
      EXPECT_EQ(r, 2);
      EXPECT_EQ(e.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
      EXPECT_STREQ(e.loc_zelvooserr, k.tag);
      EXPECT_STREQ(e.oi_zelvooserr, k.text);
      EXPECT_EQ(out.pid_zelvocid, 0u) << "no client id was written";
      EXPECT_EQ(c.ctx->magic_zelvoctx, ZELVO_VALID_MAGIC);
      EXPECT_EQ(c.ctx->admno_zelvoctx, admno);
      EXPECT_EQ(c.ctx->callflags, 0u);
      EXPECT_EQ(zt_count_fds(), fds);
      EXPECT_EQ(c.client.outstanding_bytes, bytes);
    }
    // The live context still works: a port is made and deleted, a wait runs.
    zelvot port{};
    zelvoid pid{};
    EXPECT_EQ(zelvopini(&c.err, c.ctx, &port, &pid, nullptr, nullptr, 0), 1)
        << c.err.loc_zelvooserr;
    EXPECT_EQ(zelvopdel(&c.err, c.ctx, &port, nullptr, 0), 1);
    EXPECT_NE(zelvowait(&c.err, c.ctx, nullptr, nullptr, 0, nullptr, 0), 2) << c.err.loc_zelvooserr;
    // Deleted, the memory is a context again; nothing of either is left.
    EXPECT_EQ(c.destroy(), 1);
    EXPECT_EQ(zt_count_fds(), fds0);
    EXPECT_EQ(c.create(), 1) << c.err.loc_zelvooserr;
    EXPECT_EQ(zt_count_fds(), fds);
    EXPECT_EQ(c.destroy(), 1);
    EXPECT_EQ(zt_count_fds(), fds0);
    EXPECT_EQ(c.client.outstanding_bytes, 0u);
  });
}

TEST(Cini, FailedNetworkStepUnwindsEverything) {
  ZT_NETNS({}, [] {
    // The lookups of an address no interface carries are retried one
    // second apart; the sleep seam counts them instead.
    static unsigned sleeps;
    szelvo_seam_set_sleep([](unsigned) -> unsigned { return sleeps++, 0u; });
    const int fds = zt_count_fds();
    creator c;
    uint32_t list[1] = {inet_addr("10.77.0.1")};
    zelvoipspec spec{ZELVO_IPSPEC_IPV4LIST, list, 1};
    c.args.ipspec_zelvociniargs = &spec;
    c.client.params["_zelvo_ctx_flags1"] = 0;
    EXPECT_EQ(c.create(), 2);
    EXPECT_NE(c.err.code_zelvooserr, 0u);
    EXPECT_EQ(c.ctx->magic_zelvoctx, 0u);
    EXPECT_EQ(zt_count_fds(), fds);
    EXPECT_EQ(c.client.outstanding_bytes, 0u);
    EXPECT_EQ(sleeps, 10u);
    szelvo_seam_reset_all();
  });
}

TEST(Cini, PortIdClientIdAndIdentityRecord) {
  ZT_NETNS({.lo_addrs = {{"127.0.0.2", 8}}}, [] {
    creator c;
    uint32_t list[1] = {inet_addr("127.0.0.2")};
    zelvoipspec spec{ZELVO_IPSPEC_IPV4LIST, list, 1};
    c.args.ipspec_zelvociniargs = &spec;
    zelvoident ident{};
    c.args.ident_zelvociniargs = &ident;
    c.args.iflags_zelvociniargs = 0x4;  // identity CREATE
    c.args.trcbits_zelvociniargs = 0x2;  // category 0x40000 during creation
    c.args.trclevel_zelvociniargs = 3;
    ASSERT_EQ(c.create(), 1) << c.err.loc_zelvooserr << " " << c.err.oi_zelvooserr;

    const zelvoid &pid = c.ctx->conn_zelvoctx.ptid_zelvoctx;
    EXPECT_EQ(pid.estr_zelvoid, ZELVO_ESTR);
    EXPECT_EQ(pid.magic_zelvoid, ZELVO_ID_MAGIC);
    EXPECT_EQ(pid.admno_zelvoid, c.ctx->admno_zelvoctx);
    EXPECT_EQ(pid.aggpid_zelvoid.ptcnt_zelvoaggpid & 7, 1);
    EXPECT_EQ(pid.aggpid_zelvoid.proto_zelvoaggpid, 2);
    EXPECT_EQ(pid.aggpid_zelvoid.ip_zelvoaggpid[0], list[0]);
    EXPECT_NE(pid.aggpid_zelvoid.port_zelvoaggpid[0], 0);
    EXPECT_EQ(c.cid.ip_zelvocid, list[0]);
    EXPECT_EQ(c.cid.port_zelvocid, pid.aggpid_zelvoid.port_zelvoaggpid[0]);

    // The identity record carries the aggregated port id: the address at
    // byte 36, the port at byte 52.
    uint32_t ip;
    uint16_t port;
    std::memcpy(&ip, reinterpret_cast<char *>(&ident) + 36, 4);
    std::memcpy(&port, reinterpret_cast<char *>(&ident) + 52, 2);
    EXPECT_EQ(ip, list[0]);
    EXPECT_EQ(port, pid.aggpid_zelvoid.port_zelvoaggpid[0]);
    EXPECT_EQ(ident.admno_zelvoident, c.ctx->admno_zelvoctx);
    EXPECT_NE(ident.seq_zelvoident, 0u);
    EXPECT_EQ(c.client.count("ZELVOCINI: CREATE vigldid [127.0.0.2/"), 1u);
    EXPECT_EQ(c.client.count("ZELVOCINI: CREATE vigldid [R:"), 1u);
    EXPECT_EQ(c.destroy(), 1);
  });
}

// A master whose working map cannot be allocated: creation fails with the
// allocation's report and gives back everything it had made.
TEST(Cini, FailedAllocationUnwindsToTheSameCounts) {
  ZT_NETNS({.lo_addrs = {{"127.1.0.2", 20}}}, [] {
    static uint32_t list[1] = {inet_addr("127.1.0.2")};
    static zelvoipspec spec{ZELVO_IPSPEC_IPV4LIST, list, 1};
    const int fds = zt_count_fds();
    for (const char *tag : {"zelvomem:mcb", "zelvomem:wmap"}) {
      SCOPED_TRACE(tag);
      creator c;
      std::unique_ptr<uint8_t[]> netmap(new uint8_t[20880]());
      c.args.role_word_zelvociniargs = 0x1;
      c.args.netmap_zelvociniargs = netmap.get();
      c.args.ipspec_zelvociniargs = &spec;
      c.client.fail_tag = tag;
      EXPECT_EQ(c.create(), 2);
      EXPECT_STREQ(c.err.loc_zelvooserr, "zelvoalo");
      EXPECT_EQ(c.ctx->magic_zelvoctx, 0u);
      EXPECT_EQ(c.ctx->callflags, 0u);
      EXPECT_EQ(c.client.outstanding_bytes, 0u);
      EXPECT_TRUE(c.client.live.empty());
      EXPECT_EQ(zt_count_fds(), fds);
    }
    // The same master is created when nothing fails.
    creator ok;
    std::unique_ptr<uint8_t[]> netmap(new uint8_t[20880]());
    ok.args.role_word_zelvociniargs = 0x1;
    ok.args.netmap_zelvociniargs = netmap.get();
    ok.args.ipspec_zelvociniargs = &spec;
    ASSERT_EQ(ok.create(), 1) << ok.err.loc_zelvooserr << " " << ok.err.oi_zelvooserr;
    EXPECT_EQ(ok.destroy(), 1);
    EXPECT_TRUE(ok.client.live.empty());
    EXPECT_EQ(zt_count_fds(), fds);
  });
}

TEST(Cini, TraceBitsApplyDuringCreationOnly) {
  ZT_NETNS({}, [] {
    creator c;
    c.args.trcbits_zelvociniargs = 0x2;
    c.args.trclevel_zelvociniargs = 3;
    ASSERT_EQ(c.create(), 1) << c.err.oi_zelvooserr;
    EXPECT_EQ(c.ctx->trc_zelvoctx.trcflags_zelvoctx, c.ctx->trc_zelvoctx.trckeep_zelvoctx);
    EXPECT_EQ(c.destroy(), 1);
  });
}

}  // namespace
