// Monitor set-up of a slave or client, in private namespaces: the client's
// network status map buffer is checked, never rebuilt; and the refusals of
// a missing buffer and of conflicting map options.
#include <gtest/gtest.h>

#include "antcfg_kit.h"

using antkit::AntCtx;

namespace {

zt_netns_opts two24() {
  zt_netns_opts o;
  o.lo_addrs = {{"10.1.0.1", 24, ""}, {"10.2.0.1", 24, ""}, {"10.5.0.1", 24, ""}};
  return o;
}

// A buffer as a master on the given addresses leaves it, with its pointers
// moved into the copy.
std::unique_ptr<zelvonetmap> master_copy(std::initializer_list<const char *> addrs,
                                         std::initializer_list<std::pair<const char *, uint32_t>>
                                             params = {}) {
  AntCtx m(params);
  auto src = antkit::new_netmap();
  // EXPECT is needed here because ASSERT returns without a value, which a function with a result
  // cannot do. A failed set-up is therefore reported while the copy is still handed back.
  EXPECT_EQ(m.setup(m.v4(addrs)), 1) << m.err.oi_zelvooserr;
  EXPECT_EQ(m.load(0x1, src.get()), 1) << m.err.oi_zelvooserr;
  auto copy = antkit::new_netmap();
  *copy = *src;
  // The assignment copied the two pointers as they were, still leading into src. They would dangle
  // once src is freed at the return, and a load checks them against the buffer's own address.
  copy->cur_zelvonetmap = &copy->a_zelvonetmap;
  copy->work_zelvonetmap = &copy->b_zelvonetmap;
  return copy;
}

// Returns a std::string so that comparisons look at the characters and not at array addresses, and
// so that a prefix can be cut off.
std::string text_of(const zelvooserr &e) { return e.oi_zelvooserr; }

TEST(AntSlave, ValidCopyIsAcceptedAndCopiedIntoTheWorkingMap) {
  ZT_NETNS(two24(), [] {
    auto buf = master_copy({"10.1.0.1", "10.2.0.1"});
    // Taken before the load and after the pointers were moved, so the comparison below covers the
    // pointers as well as both maps.
    const auto before = antkit::new_netmap();
    *before = *buf;
    AntCtx t;
    ASSERT_EQ(t.setup(t.v4({"10.1.0.1", "10.2.0.1"})), 1);
    ASSERT_EQ(t.load(0x2, buf.get()), 1) << t.err.oi_zelvooserr;
    EXPECT_EQ(t.ant().aflags_zelvoctx, ZELVO_ANT_SLAVE);
    EXPECT_EQ(t.ant().mcb_zelvoctx, nullptr);
    EXPECT_EQ(t.ant().anthst_rows_zelvoctx, 1024u);
    EXPECT_EQ(std::memcmp(buf.get(), before.get(), sizeof *buf), 0);  // not rebuilt
    ASSERT_NE(t.wmap(), nullptr);
    EXPECT_TRUE(antkit::same(*t.wmap(), buf->a_zelvonetmap));
    EXPECT_EQ(t.net().ownid_zelvoctxnet[0], 0x14000001u);
    EXPECT_EQ(t.net().ownid_zelvoctxnet[1], 0x14010001u);
    EXPECT_EQ(t.lines("ZELVOCINI: aflag=0x2 wmap=", ZELVO_LBL_VAR), 1u);

    // A client only reads the buffer: no working map, no history.
    AntCtx c;
    // The same buffer serves a second context, which relies on the slave's load having left it
    // untouched.
    ASSERT_EQ(c.setup(c.v4({"10.1.0.1", "10.2.0.1"})), 1);
    ASSERT_EQ(c.load(0x4, buf.get()), 1) << c.err.oi_zelvooserr;
    EXPECT_EQ(c.ant().aflags_zelvoctx, ZELVO_ANT_CLIENT);
    EXPECT_EQ(c.wmap(), nullptr);
    EXPECT_EQ(c.ant().anthst_zelvoctx, nullptr);
    EXPECT_EQ(c.net().ownid_zelvoctxnet[1], 0x14010001u);
    EXPECT_EQ(c.client.live.size(), 0u);
  });
}

TEST(AntSlave, BrokenBuffersAreRefused) {
  ZT_NETNS(two24(), [] {
    const auto good = master_copy({"10.1.0.1", "10.2.0.1"});
    // Option 0x10 turns a single /24 address into a CIDR16A map. The buffer is consistent in
    // itself but of a type that a context without this option refuses.
    const auto cidr =
        master_copy({"10.1.0.1"}, {antkit::kAllNames, {"_zelvo_ant_options", 0x10}});
    const auto other = master_copy({"10.5.0.1"});
    struct Case {
      const char *desc;
      uint32_t role;
      std::function<void(zelvonetmap *)> spoil;
      const char *op;
      std::string text;  // prefix; empty: the pointer text
    };
    // The pointers are checked before the contents: the zeroed buffer has an empty map A too, yet
    // it fails in "validate map" and not in "setup network:A".
    const Case cases[] = {
        {"zeroed buffer", 0x2, [](zelvonetmap *b) { std::memset((void *)b, 0, sizeof *b); },
         "validate map", ""},
        {"work pointer elsewhere", 0x2,
         [](zelvonetmap *b) { b->work_zelvonetmap = &b->a_zelvonetmap + 2; }, "validate map", ""},
        {"current pointer elsewhere", 0x4,
         [](zelvonetmap *b) { b->cur_zelvonetmap = nullptr; }, "validate map", ""},
        {"map A empty", 0x2,
         [](zelvonetmap *b) { std::memset((void *)&b->a_zelvonetmap, 0, sizeof(nsm)); },
         "setup network:A", "expected NORMAL network map, but got EMPTY (1) map"},
        {"current map B empty", 0x4,
         [](zelvonetmap *b) {
           // The work pointer leads to map B as well by now. The expected failure comes from
           // "setup network:B", so the pointer check accepts both pointers on one map.
           b->cur_zelvonetmap = &b->b_zelvonetmap;
           std::memset((void *)&b->b_zelvonetmap, 0, sizeof(nsm));
         },
         "setup network:B", "expected NORMAL network map, but got EMPTY (1) map"},
        {"a CIDR16A map", 0x2, nullptr, "setup network:A",
         "expected NORMAL network map, but got CIDR16A (5) map"},
        {"a map without the own addresses", 0x2, nullptr, "setup network",
         "failed to map 10.1.0.1 to ANT map (type 3)"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.desc);
      auto buf = antkit::new_netmap();
      // A std::string makes the comparisons below go by text; two const char pointers would be
      // compared by address.
      const std::string desc = c.desc;
      *buf = desc == "a CIDR16A map" ? *cidr : desc == "a map without the own addresses" ? *other
                                                                                         : *good;
      // This has to happen before spoil runs, since some cases break these very pointers and a
      // later repair would undo that.
      buf->cur_zelvonetmap = &buf->a_zelvonetmap;
      buf->work_zelvonetmap = &buf->b_zelvonetmap;
      // Two cases have no spoil function because their fault already lies in the map they were
      // copied from.
      if (c.spoil) c.spoil(buf.get());
      AntCtx t;
      ASSERT_EQ(t.setup(t.v4({"10.1.0.1", "10.2.0.1"})), 1);
      EXPECT_EQ(t.load(c.role, buf.get()), 2);
      EXPECT_EQ(t.err.code_zelvooserr, 1u);
      EXPECT_STREQ(t.err.op_zelvooserr, c.op);
      EXPECT_STREQ(t.err.loc_zelvooserr, "zelvocini");
      if (c.text.empty()) {
        // The text can only be built after spoil, from the pointers as they then stand. For the
        // zeroed buffer cur and work print as null while smap is still the buffer's address.
        char want[160];
        std::snprintf(want, sizeof want,
                      "network map is not initialized properly (cur %p, work %p, smap %p)",
                      static_cast<void *>(buf->cur_zelvonetmap),
                      static_cast<void *>(buf->work_zelvonetmap), static_cast<void *>(buf.get()));
        EXPECT_EQ(text_of(t.err), want);
      } else {
        EXPECT_EQ(text_of(t.err).substr(0, c.text.size()), c.text);
      }
    }
  });
}

TEST(AntSlave, BufferOnlyMapBCheckedWhenCurrent) {
  ZT_NETNS(two24(), [] {
    auto buf = master_copy({"10.1.0.1", "10.2.0.1"});
    // The current pointer stays on map A, so a client accepts the empty map B. With B as the
    // current map the same emptiness is refused in the test above.
    std::memset(static_cast<void *>(&buf->b_zelvonetmap), 0, sizeof(nsm));
    AntCtx t;
    ASSERT_EQ(t.setup(t.v4({"10.1.0.1", "10.2.0.1"})), 1);
    EXPECT_EQ(t.load(0x4, buf.get()), 1) << t.err.oi_zelvooserr;
  });
}

TEST(AntSlave, MonitorRoleWithoutBufferFails) {
  ZT_NETNS(two24(), [] {
    for (uint32_t role : {0x1u, 0x2u, 0x4u}) {
      SCOPED_TRACE(role);
      AntCtx t;
      ASSERT_EQ(t.setup(t.v4({"10.1.0.1"})), 1);
      // The null buffer must be noticed before its pointers are read; all three then print as
      // "(nil)", glibc's form of a null %p.
      EXPECT_EQ(t.load(role, nullptr), 2);
      EXPECT_STREQ(t.err.op_zelvooserr, "validate map");
      EXPECT_STREQ(t.err.loc_zelvooserr, "zelvocini");
      EXPECT_EQ(text_of(t.err),
                "network map is not initialized properly (cur (nil), work (nil), smap (nil))");
      EXPECT_EQ(t.net().netmap_zelvoctxnet, nullptr);
      EXPECT_EQ(t.wmap(), nullptr);
    }
  });
}

TEST(AntSlave, ConflictingOptionsAreRefused) {
  ZT_NETNS(two24(), [] {
    for (uint32_t role : {0x0u, 0x1u, 0x2u}) {
      SCOPED_TRACE(role);
      // 0x1 alone selects an IPBASED map and 0x10 alone a CIDR16A map, so 0x11 asks for both at
      // once. Role 0 is included to show that the refusal does not depend on a monitor role.
      AntCtx t({antkit::kAllNames, {"_zelvo_ant_options", 0x11}});
      // Set-up still succeeds with these options; the conflict comes up in the load.
      ASSERT_EQ(t.setup(t.v4({"10.1.0.1"})), 1);
      auto buf = antkit::new_netmap();
      EXPECT_EQ(t.load(role, buf.get()), 2);
      EXPECT_EQ(t.err.code_zelvooserr, 1u);
      EXPECT_EQ(t.err.oserrno_zelvooserr, 0u);
      EXPECT_STREQ(t.err.op_zelvooserr, "opt_type");
      EXPECT_STREQ(t.err.loc_zelvooserr, "zelvocmc");
      EXPECT_EQ(text_of(t.err),
                "ZELVO network map type has conflicting options (loc=[cini] zelvo_ant_options = "
                "0x11)");
      // A refusal must not leave a half-written map configuration behind, so all three words are
      // expected to be zero.
      const uint32_t zero[3] = {};
      EXPECT_EQ(std::memcmp(t.net().mapcfg_zelvoctxnet, zero, sizeof zero), 0);
      EXPECT_EQ(t.wmap(), nullptr);
    }
  });
}

}  // namespace
