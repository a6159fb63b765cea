// The health monitor's services of the wait round: the interface check
// runs as a pass begins when its time has come and is next due one period
// later; on the master the time left until it bounds the pass, so the
// next pass checks on time, while another context's pass runs its course.
// The heart beats a master sends with the check have their expiry checked
// in the pass's first round.
#include <gtest/gtest.h>

#include "../conn/portkit.h"
#include "core/clock.h"
#include "core/ctx_health.h"
#include "engine/wait.h"

using namespace connkit;
using namespace portkit;

namespace {

struct role {
  const char *name;
  bool master;
};

TEST(HealthServices, InterfaceCheckOnItsPeriodBoundsTheMastersPass) {
  for (const role &r : {role{"master", true}, role{"init flag 0x2", false}}) {
    SCOPED_TRACE(r.name);
    ZT_NETNS({}, [&] {
      Ctx c;
      ASSERT_TRUE(c.made);
      Port p;
      ASSERT_EQ(p.make(c.ctx), 1);
      zelvorqh pend;
      post_rcv(&pend, p.pt.get());
      c.ctx->prm_zelvoctx.ifdetect_zelvoprmst = 10;
      if (r.master)
        c.ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_MASTER;
      else
        c.ctx->flags_zelvoctx |= ZELVO_FLG_BIGSND;
      zelvoctxxfer &x = c.ctx->xfer_zelvoctx;
      x.nextifchk_zelvoctx = 0;

      const uint64_t before = zelvo_now(c.ctx);
      EXPECT_EQ(c.wait(0), ZELVO_TIMEDOUT);
      EXPECT_GE(x.nextifchk_zelvoctx, before + 10000);
      EXPECT_LE(x.nextifchk_zelvoctx, zelvo_now(c.ctx) + 10000);
      EXPECT_EQ(c.ctx->ant_zelvoctx.hbsent_zelvoctx, 0u) << "the expiry check came in round one";

      // The next check 300 ms into a wait of a second.
      const uint64_t t0 = zelvo_now(c.ctx);
      x.nextifchk_zelvoctx = t0 + 300;
      const uint32_t idx = x.whidx_zelvoctx;
      EXPECT_EQ(c.wait(1000), ZELVO_TIMEDOUT);
      const uint32_t passes = x.whidx_zelvoctx - idx;
      if (r.master) {
        EXPECT_GE(passes, 2u) << "the first pass ended at the check's time";
        EXPECT_GE(x.nextifchk_zelvoctx, t0 + 300 + 10000) << "the second pass checked";
      } else {
        EXPECT_EQ(passes, 1u);
        EXPECT_EQ(x.nextifchk_zelvoctx, t0 + 300) << "checked only as a pass begins";
      }
      EXPECT_EQ(c.ctx->ant_zelvoctx.hbsent_zelvoctx, 0u);
      zelvorqhcomplete(c.ctx, &pend, ZELVO_CANCELED, 0, 1);
      EXPECT_EQ(p.remove(c.ctx), 1);
    });
  }
}

// Outside a client call (the timed-wait alarm's pass) nothing is checked.
TEST(HealthServices, NoInterfaceCheckOutsideAClientCall) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    c.ctx->prm_zelvoctx.ifdetect_zelvoprmst = 10;
    c.ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_MASTER;
    zelvoctxxfer &x = c.ctx->xfer_zelvoctx;
    x.nextifchk_zelvoctx = 0;
    zelvooserr err{};
    zelvorqh *none = nullptr;
    ASSERT_FALSE(zelvo_call_in_progress(c.ctx));
    zelvoiwait(&err, c.ctx, nullptr, &none, 0, nullptr, ZELVO_WAIT_INTERNAL);
    EXPECT_EQ(x.nextifchk_zelvoctx, 0u);
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    EXPECT_NE(x.nextifchk_zelvoctx, 0u) << "a client wait checks";
  });
}

}  // namespace
