// Default maps without a library context, in private namespaces: the
// exported call and the DEFMAP form of the attribute query, their golden
// maps and sizes, and their refusals.
#include <gtest/gtest.h>

#include "antcfg_kit.h"
#include "core/api_hooks.h"
#include "api/create.h"
#include "api/query.h"
#include "netcfg/default_map.h"
#include "zelvo_pal.h"

using antkit::AntCtx;

namespace {

zt_netns_opts lo_nets() {
  // One pair of addresses shares a /16 and the other a /24, so a test can pick a list with one
  // mask or mix the two.
  zt_netns_opts o;
  o.lo_addrs = {{"10.9.0.1", 16, ""}, {"10.9.0.2", 16, ""}, {"10.1.0.1", 24, ""},
                {"10.1.0.2", 24, ""}};
  return o;
}

std::vector<uint32_t> v4(std::initializer_list<const char *> addrs) {
  std::vector<uint32_t> v;
  for (const char *a : addrs) v.push_back(inet_addr(a));
  return v;
}

// A DEFMAP query for an address list through code 86.
struct Query {
  // The request structures point at this object's own members, so a Query has to stay where it was
  // built; moving it would leave those pointers on the old object. The cases therefore change it
  // by reference.
  std::vector<uint32_t> ips;
  zelvoipspec spec{};
  zelvodefmapreq req{};
  zelvoqryext ext{};
  std::unique_ptr<zelvonetmap> buf = antkit::new_netmap(0xAB);
  // A marker: a query that does not report a size leaves 0x1234 here.
  uint32_t size = 0x1234;
  zelvooserr err{};

  explicit Query(std::initializer_list<const char *> addrs, uint32_t opts = 0) : ips(v4(addrs)) {
    spec = {ZELVO_IPSPEC_IPV4LIST, ips.data(), static_cast<uint32_t>(ips.size())};
    // Version 2 is what makes the query write through the size pointer; under version 1 the
    // pointer is ignored.
    req.ver_zelvodefmapreq = 2;
    req.kind_zelvodefmapreq = ZELVO_OBJ_NETMAP;
    req.netmap_zelvodefmapreq = buf.get();
    req.opts_zelvodefmapreq = opts;
    req.ipspec_zelvodefmapreq = &spec;
    req.size_zelvodefmapreq = &size;
    ext.tag_zelvoqryext = ZELVO_QRY_DEFMAP;
    ext.ctx_zelvoqryext = &req;
  }
  // Return values differ between the two calls: this query gives 2 on success and -1, seen here as
  // 0xffffffff, on refusal, while zelvogetdefaultmap gives 1 on success and 2 on failure.
  uint32_t run() { return static_cast<uint32_t>(zelvoiqry(&err, 86, &ext, sizeof ext)); }
};

// A default map is written twice, once into each half of the buffer, with the current pointer on
// map A and the work pointer on map B. Both halves have to match the same golden map.
void expect_pair(const zelvonetmap *b, const nsm &golden) {
  EXPECT_EQ(b->cur_zelvonetmap, &b->a_zelvonetmap);
  EXPECT_EQ(b->work_zelvonetmap, &b->b_zelvonetmap);
  EXPECT_TRUE(antkit::same(b->a_zelvonetmap, golden));
  EXPECT_TRUE(antkit::same(b->b_zelvonetmap, golden));
}

TEST(DefaultMap, TwoAddressesOfOneSlash16) {
  ZT_NETNS(lo_nets(), [] {
    // Counted before the call and compared after it, so a descriptor left open by the interface
    // lookup would show.
    const int fds = zt_count_fds();
    auto buf = antkit::new_netmap(0xAB);
    auto ips = v4({"10.9.0.2", "10.9.0.1", "10.9.0.2"});
    zelvooserr err{};
    ASSERT_EQ(zelvogetdefaultmap(&err, buf.get(), ips.data(), 3), 1) << err.oi_zelvooserr;
    expect_pair(buf.get(), antkit::cidr16a_map("10.9.0.1", "10.9.0.2", buf->a_zelvonetmap));
    EXPECT_EQ(ips, v4({"10.9.0.2", "10.9.0.1", "10.9.0.2"}));  // the caller's list untouched
    EXPECT_EQ(zt_count_fds(), fds);

    Query q({"10.9.0.1", "10.9.0.2"});
    ASSERT_EQ(q.run(), 2u) << q.err.oi_zelvooserr;
    // The size follows the type of map built and not the buffer: 10448 for this /16 map, 4184 for
    // the /24 and IPBASED maps below.
    EXPECT_EQ(q.size, 10448u);
    expect_pair(q.buf.get(), antkit::cidr16a_map("10.9.0.1", "10.9.0.2", q.buf->a_zelvonetmap));
  });
}

TEST(DefaultMap, Slash24AndIpbased) {
  ZT_NETNS(lo_nets(), [] {
    Query q({"10.1.0.2", "10.1.0.1"});
    ASSERT_EQ(q.run(), 2u) << q.err.oi_zelvooserr;
    EXPECT_EQ(q.size, 4184u);
    expect_pair(q.buf.get(), antkit::normal_map({{"10.1.0.0", 24}}));

    // Option 0x1 asks for an IPBASED map, which lists single addresses. That is why a /16 and a
    // /24 address may be mixed here, while the same mix without the option is refused.
    Query b({"10.9.0.2", "10.1.0.1"}, 0x1);
    ASSERT_EQ(b.run(), 2u) << b.err.oi_zelvooserr;
    EXPECT_EQ(b.size, 4184u);
    expect_pair(b.buf.get(), antkit::ipbased_map({"10.1.0.1", "10.9.0.2"}));

    // Version 1 has no size pointer.
    Query v({"10.1.0.1"});
    // The size pointer stays set on purpose: the marker surviving shows that the version alone
    // decides.
    v.req.ver_zelvodefmapreq = 1;
    ASSERT_EQ(v.run(), 2u);
    EXPECT_EQ(v.size, 0x1234u);
  });
}

TEST(DefaultMap, RefusedLists) {
  ZT_NETNS(lo_nets(), [] {
    zelvomapcfg cfg{};
    auto buf = antkit::new_netmap();
    for (uint32_t n : {0u, 65u}) {
      // The vector has 65 entries for both counts, so the refusal comes from the number passed and
      // not from a list that is too short for it.
      std::vector<uint32_t> ips(65, inet_addr("10.1.0.1"));
      uint32_t size = 0;
      zelvooserr err{};
      EXPECT_EQ(zelvoigetdefaultmap(&err, &cfg, buf.get(), ips.data(), n, &size, 0), 2);
      EXPECT_EQ(err.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
      // The record's location text keeps 12 characters.
      EXPECT_STREQ(err.loc_zelvooserr, "zelvogetdefa");
      // The size was 0 before the call, so it is written even though the call fails.
      EXPECT_EQ(size, 20880u);
    }
    // The zero address sits between good ones. The message must name index 3 in the caller's own
    // order, counted from 0, although sorting would put this address first.
    auto ips = v4({"10.1.0.1", "10.1.0.2", "10.9.0.1", "0.0.0.0", "10.9.0.2"});
    zelvooserr err{};
    EXPECT_EQ(zelvogetdefaultmap(&err, buf.get(), ips.data(), 5), 2);
    EXPECT_EQ(err.code_zelvooserr, 1u);
    EXPECT_STREQ(err.op_zelvooserr, "ip_arr:0");
    EXPECT_STREQ(err.loc_zelvooserr, "zelvogdm");
    EXPECT_STREQ(err.oi_zelvooserr, "Invalid IP 0.0.0.0 provided at index 3 of 5 given.");

    // A /16 beside a /24 makes a NORMALANT map, which cannot index it.
    ips = v4({"10.1.0.1", "10.9.0.1"});
    // A NORMALANT map has 4096 stations per network, which is 12 host bits. A /24 needs 8 of them,
    // but a /16 needs 16.
    EXPECT_EQ(zelvogetdefaultmap(&err, buf.get(), ips.data(), 2), 2);
    EXPECT_STREQ(err.op_zelvooserr, "subnetmask_too_wide");
  });
}

TEST(DefaultMap, AddressWithoutInterfaceFailsAfterItsRetries) {
  ZT_NETNS(lo_nets(), [] {
    // The counter takes the place of the real sleep, so the ten waits between lookups can be
    // counted without spending the time.
    szelvo_seam_set_sleep(iftest::count_sleep);
    iftest::g_sleeps = 0;
    auto buf = antkit::new_netmap();
    auto ips = v4({"10.1.0.1", "10.77.0.1"});
    zelvooserr err{};
    EXPECT_EQ(zelvogetdefaultmap(&err, buf.get(), ips.data(), 2), 2);
    EXPECT_EQ(iftest::g_sleeps, 10u);
    EXPECT_STREQ(err.op_zelvooserr, "if_not_found");
    // The replaced sleep is global state. The checks above use EXPECT, so that a failed one cannot
    // return early and skip this reset.
    szelvo_seam_reset_all();
  });
}

TEST(DefaultMap, RequestRefusals) {
  ZT_NETNS(lo_nets(), [] {
    struct Case {
      const char *desc;
      std::function<void(Query &)> spoil;
      const char *op;
      const char *loc;
      const char *text;
    };
    const Case cases[] = {
        {"kind 7", [](Query &q) { q.req.kind_zelvodefmapreq = 7; }, "defaultmap", "zelvoqry",
         "unknown map type 7, expected netstatmap"},
        {"ipspec type 0", [](Query &q) { q.spec.type_zelvoipspec = 0; }, "defaultmap", "zelvoqry",
         "no valid ips given"},
        {"no ipspec", [](Query &q) { q.req.ipspec_zelvodefmapreq = nullptr; }, "defaultmap",
         "zelvoqry", "no valid ips given"},
        {"ipspec type 9", [](Query &q) { q.spec.type_zelvoipspec = 9; }, "ip_list", "zelvoqry",
         "Unknown ipspec given to ZELVO. Type 9"},
        {"conflicting options", [](Query &q) { q.req.opts_zelvodefmapreq = 0x11; }, "opt_type",
         "zelvocmc",
         "ZELVO network map type has conflicting options (loc=[getdefext] zelvo_ant_options = "
         "0x11)"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.desc);
      // Each case starts from a fresh valid query, so the one change made by spoil is the only
      // reason to refuse it.
      Query q({"10.1.0.1"});
      c.spoil(q);
      EXPECT_EQ(q.run(), 0xffffffffu);
      EXPECT_STREQ(q.err.op_zelvooserr, c.op);
      EXPECT_STREQ(q.err.loc_zelvooserr, c.loc);
      EXPECT_STREQ(q.err.oi_zelvooserr, c.text);
      // A refused request leaves the caller's size as it was, unlike the refused count above.
      EXPECT_EQ(q.size, 0x1234u);
    }
  });
}

TEST(DefaultMap, ContextNamedByTheRequest) {
  ZT_NETNS(lo_nets(), [] {
    AntCtx t({antkit::kAllNames, {"_zelvo_ant_options", 0x1}});
    ASSERT_EQ(t.setup(t.v4({"10.1.0.2", "10.9.0.2"})), 1);
    ASSERT_EQ(t.load(0, nullptr), 1);
    // Both marks are set by hand because the query believes a context only if it carries this
    // library's check pointer and the valid magic.
    t.ctx->modchk_zelvoctx = zelvo_modchk();
    t.ctx->magic_zelvoctx = ZELVO_VALID_MAGIC;

    // The context's addresses and options, not the request's.
    Query q({"10.1.0.1"}, 0x10);
    q.req.ctx_zelvodefmapreq = t.ctx;
    q.req.usectx_zelvodefmapreq = 1;
    ASSERT_EQ(q.run(), 2u) << q.err.oi_zelvooserr;
    EXPECT_EQ(q.size, 4184u);
    expect_pair(q.buf.get(), antkit::ipbased_map({"10.1.0.2", "10.9.0.2"}));

    // Only a context this library made and finished is believed.
    char text[96];
    // Round 0 passes no context, 1 clears the magic, 2 sets a foreign check pointer and 3 leaves
    // the context without addresses.
    for (int spoil = 0; spoil < 4; ++spoil) {
      SCOPED_TRACE(spoil);
      // Repairs what the previous round broke, so each round has one fault. The address count is
      // not restored, which is why round 3 has to stay last.
      t.ctx->modchk_zelvoctx = zelvo_modchk();
      t.ctx->magic_zelvoctx = ZELVO_VALID_MAGIC;
      Query r({"10.1.0.1"});
      r.req.usectx_zelvodefmapreq = 1;
      r.req.ctx_zelvodefmapreq = spoil == 0 ? nullptr : t.ctx;
      if (spoil == 1) t.ctx->magic_zelvoctx = 0;
      // Serves merely as an address other than that of zelvo_modchk. The buffer lives outside the
      // loop, so the pointer stays valid into the next round.
      if (spoil == 2) t.ctx->modchk_zelvoctx = &text;
      if (spoil == 3) t.net().nips_zelvoctxnet = 0;
      EXPECT_EQ(r.run(), 0xffffffffu);
      EXPECT_STREQ(r.err.op_zelvooserr, "defaultmap");
      EXPECT_STREQ(r.err.loc_zelvooserr, "zelvoqry");
      if (spoil == 3)
        std::snprintf(text, sizeof text, "invalid number of IPs (0) in given context %p.",
                      static_cast<void *>(t.ctx));
      else
        std::snprintf(text, sizeof text, "invalid context %p given.",
                      spoil == 0 ? nullptr : static_cast<void *>(t.ctx));
      EXPECT_STREQ(r.err.oi_zelvooserr, text);
    }
  });
}

}  // namespace
