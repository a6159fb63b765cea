// The IPBASED prefix rule checked after a push: a working map that extends
// both published maps passes; fewer stations than either, or another
// address at an index, is a broken invariant with its line and dumps.
#include <gtest/gtest.h>

#include <cstring>

#include "../netcfg/nsmkit.h"
#include "core/ctx_health.h"
#include "mapkit.h"

using namespace mapkit;
using nsmkit::MapCtx;

namespace {

void set_maps(MapCtx &k, std::initializer_list<const char *> w, std::initializer_list<const char *> o,
              std::initializer_list<const char *> n) {
  ipbased(k.wmap(), ips(w));
  ipbased(k.netmap()->work_zelvonetmap, ips(o));
  ipbased(k.netmap()->cur_zelvonetmap, ips(n));
}

TEST(MapSync, WorkingMapExtendingBothPasses) {
  MapCtx k(ZELVO_NSM_IPBASED, ZELVO_ANT_SLAVE);
  set_maps(k, {"10.1.0.1", "10.1.0.2", "10.1.0.3"}, {"10.1.0.1", "10.1.0.2"}, {"10.1.0.1"});
  ZELVO_ANT_SYNCHRONIZE_MAPS(k.ctx());
  // Other map types have nothing to check.
  MapCtx n(ZELVO_NSM_NORMALANT, ZELVO_ANT_SLAVE);
  ZELVO_ANT_SYNCHRONIZE_MAPS(n.ctx());
  EXPECT_TRUE(nsmkit::g_lines.empty());
}

TEST(MapSyncDeath, BrokenPrefix) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MapCtx k(ZELVO_NSM_IPBASED, ZELVO_ANT_SLAVE);
  set_maps(k, {"10.1.0.1"}, {"10.1.0.1", "10.1.0.2"}, {"10.1.0.1"});
  EXPECT_DEATH(
      {
        nsmkit::g_echo = true;
        ZELVO_ANT_SYNCHRONIZE_MAPS(k.ctx());
      },
      "ANT_SYNC_MAP: count w:1\\(0x[0-9a-f]+\\) o:2(.|\n)*num ips differ");
  set_maps(k, {"10.1.0.1", "10.1.0.9"}, {"10.1.0.1"}, {"10.1.0.1", "10.1.0.2"});
  EXPECT_DEATH(
      {
        nsmkit::g_echo = true;
        ZELVO_ANT_SYNCHRONIZE_MAPS(k.ctx());
      },
      "ANT_SYNC_MAP: ip mismatch at 1 w:10.1.0.9\\(0x[0-9a-f]+\\) o:0.0.0.0(.|\n)*n:10.1.0.2"
      "(.|\n)*ip arrays differ");
  MapCtx off(ZELVO_NSM_IPBASED, ANT_OFF);
  EXPECT_DEATH(
      {
        nsmkit::g_echo = true;
        ZELVO_ANT_SYNCHRONIZE_MAPS(off.ctx());
      },
      "zelvo_ant_synchronize_maps:off: ctx 0x[0-9a-f]+ map type 4 invalid");
}

}  // namespace
