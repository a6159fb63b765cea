// Path choice on a context made in place with a station map: plain round
// robin without path checking or without the monitor, the dead path of a
// checked record skipped in its turn, and the failure line when no path is
// active.
#include "../netcfg/nsmkit.h"

#include "core/aggport_rec.h"
#include "transfer/dgram_send.h"

using namespace nsmkit;

namespace {

struct rig {
  MapCtx k{ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE};
  std::unique_ptr<nsm> map = build(ZELVO_NSM_NORMALANT, {"10.1.0.1", "10.2.0.1"}, 20);
  zelvoaggpt dst{};

  explicit rig(std::initializer_list<uint32_t> stations) {
    std::memcpy(k.netmap()->cur_zelvonetmap, map.get(), sizeof *map);
    k.ctx()->net_zelvoctx.ownid_zelvoctxnet[0] = 0x14000001;
    uint32_t i = 0;
    for (uint32_t id : stations) {
      dst.pt_zelvoaggpt[i].nsmid_zelvoaggmem = id;
      dst.pt_zelvoaggpt[i].lidx_zelvoaggmem = 0;
      i++;
    }
    dst.ptcnt_zelvoaggpt = i;
    dst.flags_zelvoaggpt = ZELVO_APT_MONON;
  }
  void dead(uint32_t id) { ZELVO_UPDATE_PORT_ACTIVE(k.ctx(), k.netmap()->cur_zelvonetmap, id, 2); }
};

// Member OS ports lie apart in the record; their order is what counts.
int member(const rig &g, szelvot *p) {
  for (uint32_t i = 0; i < 4; i++)
    if (p == zelvo_aggpt_os(&g.dst, i)) return static_cast<int>(i);
  return -1;
}

std::vector<int> turns(rig &g, uint32_t pathchk, int n) {
  std::vector<int> out;
  for (int t = 0; t < n; t++) {
    g.k.ctx()->xfer_zelvoctx.pathchk_zelvoctx = pathchk;
    uint8_t idx = 0xff;
    szelvot *p = zelvo_map_lookup(g.k.ctx(), &g.dst, nullptr, &idx);
    out.push_back(member(g, p));
    if (p != nullptr) {
      EXPECT_EQ(static_cast<int>(idx), member(g, p));
    }
  }
  return out;
}

TEST(PathLookup, ThreePathsTheSecondDead) {
  rig g({0x14000005, 0x14000006, 0x14000007});
  g.dead(0x14000006);
  EXPECT_EQ(turns(g, 1, 4), (std::vector<int>{0, 2, 0, 2}));
  // Without path checking every path takes its turn whatever its state.
  g.dst.rtrover_zelvoaggpt = 0;
  EXPECT_EQ(turns(g, 0, 4), (std::vector<int>{0, 1, 2, 0}));
  // A context without the monitor does not look at the map either.
  g.k.aflags() |= ANT_OFF;
  g.dst.rtrover_zelvoaggpt = 0;
  EXPECT_EQ(turns(g, 1, 3), (std::vector<int>{0, 1, 2}));
}

TEST(PathLookup, OnePathWhileItsStationsAreActive) {
  rig g({0x14000005});
  EXPECT_EQ(turns(g, 0, 3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(turns(g, 1, 2), (std::vector<int>{0, 0}));
  g.k.trace(0, ZELVO_TRC_ERR);
  g.dead(0x14000005);
  const uint32_t cursor = g.dst.rtrover_zelvoaggpt;
  EXPECT_EQ(turns(g, 1, 1), (std::vector<int>{-1}));
  EXPECT_EQ(g.dst.rtrover_zelvoaggpt, cursor + 1) << "moved on by the paths tried";
  size_t failed = 0;
  for (const std::string &b : bodies()) failed += b.rfind("Failed to Look up Path pt: ", 0) == 0;
  EXPECT_EQ(failed, 1u);
  // Without the error category the failure is silent.
  g_lines.clear();
  g.k.trace(5, 0x40000);
  EXPECT_EQ(turns(g, 1, 1), (std::vector<int>{-1}));
  EXPECT_TRUE(bodies().empty());
  // The path's own station dead, or this context's station for it.
  ZELVO_UPDATE_PORT_ACTIVE(g.k.ctx(), g.k.netmap()->cur_zelvonetmap, 0x14000005, 1);
  g.dead(0x14000001);
  EXPECT_EQ(turns(g, 1, 1), (std::vector<int>{-1}));
}

}  // namespace
