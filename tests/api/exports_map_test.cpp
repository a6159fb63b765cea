// The network-map entry points on a real master: each records its history
// row; compare and apply record the change's address in network order (the
// change record holds it in host order) and mark a down status; the
// publication of a completed interface-status request records a SWITCH row
// whose maps are the former and the new current map.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>

#include "../health/antctx.h"
#include "../health/mapkit.h"
#include "core/monitor_rec.h"
#include "core/request_rec.h"

using antctx::Mon;
using namespace mapkit;

namespace {

zt_netns_opts ns() {
  zt_netns_opts o;
  o.lo_addrs = {{"127.1.0.2", 20, ""}};
  return o;
}

const zelvoanthstrow &last_row(Mon &m) {
  const zelvoctxant &a = m.ctx()->ant_zelvoctx;
  const auto *ring = static_cast<const zelvoanthstrow *>(a.anthst_zelvoctx);
  return ring[(a.anthst_next_zelvoctx - 1) % a.anthst_rows_zelvoctx];
}

TEST(ExportsMap, HistoryRowsOfCompareApplyAndPublication) {
  ZT_NETNS(ns(), [&] {
    Mon m(antctx::kMaster, 0, {"127.1.0.2"});
    ASSERT_EQ(m.create(), 1) << m.m.err.oi_zelvooserr;
    ASSERT_NE(m.ctx()->ant_zelvoctx.anthst_zelvoctx, nullptr);
    zelvooserr err{};

    Buf before, after;
    ASSERT_EQ(zelvonetmappull(&err, m.ctx(), before.get()), 1);
    EXPECT_EQ(last_row(m).op_zelvoanthstrow, ZELVO_ANTHST_PULL);
    EXPECT_EQ(last_row(m).obj_zelvoanthstrow, before.get());

    // A station down, applied through the exported call.
    const uint32_t sta = hip("127.1.0.9");
    zelvonetmapchg down{sta, 0, {}};
    const uint32_t next = m.ctx()->ant_zelvoctx.anthst_next_zelvoctx;
    ASSERT_EQ(zelvonetmapapply(&err, m.ctx(), &down), 1);
    EXPECT_EQ(m.ctx()->ant_zelvoctx.anthst_next_zelvoctx, next + 1) << "one row per call";
    const zelvoanthstrow &ap = last_row(m);
    EXPECT_EQ(ap.op_zelvoanthstrow, ZELVO_ANTHST_APPLY);
    EXPECT_EQ(ap.addr1_zelvoanthstrow, htonl(sta));
    EXPECT_EQ(ap.marks_zelvoanthstrow, 1u);
    EXPECT_EQ(ap.obj_zelvoanthstrow, &down);

    // Compare the pulls before and after: one change, its address in
    // network order, the cursor's bytes in mi and s.
    ASSERT_EQ(zelvonetmappull(&err, m.ctx(), after.get()), 1);
    zelvonetmapchg chg{};
    uint32_t cursor = 0;
    ASSERT_EQ(zelvonetmapcompare(&err, m.ctx(), before.get(), after.get(), &chg, &cursor), 1);
    EXPECT_EQ(chg.ip_zelvonetmapchg, sta);
    EXPECT_EQ(chg.status_zelvonetmapchg, 0u);
    const zelvoanthstrow &cmp = last_row(m);
    EXPECT_EQ(cmp.op_zelvoanthstrow, ZELVO_ANTHST_CMP);
    EXPECT_EQ(cmp.addr1_zelvoanthstrow, htonl(sta));
    EXPECT_EQ(cmp.marks_zelvoanthstrow, 1u);
    EXPECT_EQ(cmp.mi_zelvoanthstrow, 0u);
    EXPECT_EQ(cmp.s_zelvoanthstrow, 0u);

    // The station up again; the request that the change completes
    // publishes, with a SWITCH row.
    zelvonetmapchg up{sta, 1, {}};
    ASSERT_EQ(zelvonetmapapply(&err, m.ctx(), &up), 1);
    EXPECT_EQ(last_row(m).marks_zelvoanthstrow, 0u);
    zelvorqh rq{};
    ASSERT_EQ(zelvoqueueisc(&err, m.ctx(), &rq), 1);
    const nsm *old_cur = m.nm()->cur_zelvonetmap;
    zelvorqh *got = nullptr;
    ASSERT_EQ(m.wait(&got), ZELVO_SUCC);
    EXPECT_EQ(got, &rq);
    const zelvoanthstrow *ring =
        static_cast<const zelvoanthstrow *>(m.ctx()->ant_zelvoctx.anthst_zelvoctx);
    bool found = false;
    for (uint32_t i = 0; i < m.ctx()->ant_zelvoctx.anthst_next_zelvoctx; ++i) {
      const zelvoanthstrow &r = ring[i];
      if (r.op_zelvoanthstrow != ZELVO_ANTHST_SWITCH) continue;
      found = true;
      EXPECT_EQ(r.fnetmap_zelvoanthstrow, m.nm());
      EXPECT_EQ(r.fmap_zelvoanthstrow, old_cur);
      EXPECT_EQ(r.tnetmap_zelvoanthstrow, m.nm());
      EXPECT_EQ(r.tmap_zelvoanthstrow, m.nm()->cur_zelvonetmap);
    }
    EXPECT_TRUE(found);
    EXPECT_NE(m.nm()->cur_zelvonetmap, old_cur);
    EXPECT_TRUE(m.published());
  });
}

}  // namespace
