// Pull through the exported call on real masters of each map type: 16
// zero bytes, then the working map's image (also changes not yet
// published), and nothing past it; pull on another role is refused and
// leaves the context usable.
#include <gtest/gtest.h>

#include <cstring>

#include "antctx.h"
#include "core/trace.h"
#include "health/netmap.h"

using antctx::Mon;

namespace {

struct type_case {
  const char *name;
  uint32_t opts;
  uint32_t type;
  const char *ip;
  int prefix;
};
const type_case kTypes[] = {
    {"NORMALANT", 0, ZELVO_NSM_NORMALANT, "127.1.0.2", 20},
    {"IPBASED", antctx::kIpbased, ZELVO_NSM_IPBASED, "127.1.0.2", 20},
    {"CIDR16A", antctx::kCidr16a, ZELVO_NSM_CIDR16A, "127.2.0.2", 16},
};

zt_netns_opts ns() {
  zt_netns_opts o;
  o.lo_addrs = {{"127.1.0.2", 20, ""}, {"127.2.0.2", 16, ""}};
  return o;
}

TEST(MapPull, WorkingMapImageBehindZeroHeader) {
  for (const type_case &t : kTypes) {
    SCOPED_TRACE(t.name);
    ZT_NETNS(ns(), [&] {
      Mon mst(antctx::kMaster, t.opts, {t.ip});
      ASSERT_EQ(mst.create(), 1) << mst.m.err.oi_zelvooserr;
      ASSERT_EQ(mst.ctx()->net_zelvoctx.maptype_zelvoctxnet, t.type);
      // A change the wait has not published yet: the pull shows it.
      nsm *w = mst.wmap();
      w->raw_nsm[40] ^= 0x10;
      w->raw_nsm[ZELVO_NSM_SIZE - 1] ^= 0x01;
      const uint32_t len = zelvo_netmap_image_len(t.type);
      std::unique_ptr<uint8_t[]> buf(new uint8_t[16 + ZELVO_NSM_SIZE + 64]);
      std::memset(buf.get(), 0xEE, 16 + ZELVO_NSM_SIZE + 64);
      zelvooserr err{};
      EXPECT_EQ(zelvonetmappull(&err, mst.ctx(), buf.get()), 1);
      for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], 0) << i;
      EXPECT_EQ(std::memcmp(buf.get() + 16, w, len), 0);
      for (uint32_t i = 16 + len; i < 16 + ZELVO_NSM_SIZE + 64; ++i)
        ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " written";
      EXPECT_NE(std::memcmp(mst.nm()->cur_zelvonetmap, w, len), 0) << "not published";
      EXPECT_EQ(mst.ctx()->callflags, 0u);
    });
  }
}

// Pull is the master's; a slave, a client and a null buffer are refused
// with an internal error, and the context works on.
TEST(MapPull, RefusedOutsideTheMaster) {
  ZT_NETNS(ns(), [&] {
    for (uint32_t role : {antctx::kSlave, antctx::kClient, antctx::kMaster}) {
      SCOPED_TRACE(role);
      Mon c(role, 0, {"127.1.0.2"});
      ASSERT_EQ(c.create(), 1) << c.m.err.oi_zelvooserr;
      zelvonetmapbuf buf;
      std::memset(&buf, 0xEE, sizeof buf);
      zelvooserr err{};
      void *arg = role == antctx::kMaster ? nullptr : &buf;
      EXPECT_EQ(zelvonetmappull(&err, c.ctx(), arg), 2);
      EXPECT_EQ(err.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
      EXPECT_STREQ(err.loc_zelvooserr, "zelvomappull");
      EXPECT_EQ(buf.hdr_zelvonetmapbuf[0], 0xEE);
      EXPECT_EQ(c.ctx()->callflags, 0u);
      EXPECT_EQ(c.wait(nullptr), ZELVO_NOTFOUND);
    }
  });
}

}  // namespace
