// The connection layer's services of the wait round on the virtual clock:
// keep-alive is first due one interval after creation and then one
// interval after each cycle, and runs only while switched on.
#include <gtest/gtest.h>

#include "connect_kit.h"
#include "conn/keepalive.h"
#include "core/clock.h"

using namespace connkit;

namespace {

TEST(ConnServices, KeepAliveFirstDueAnIntervalAfterCreationThenEveryInterval) {
  ZT_NETNS({}, [&] {
    Ctx c({.vclock = true});
    ASSERT_TRUE(c.made);
    const zelvoctxxfer &x = c.ctx->xfer_zelvoctx;
    const uint64_t created = c.ctx->crtime_zelvoctx;
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    EXPECT_EQ(x.kanext_zelvoctx, created + ZELVO_KEEPALIVE_MS);

    zelvo_keep_alive_switch(c.ctx, true);
    g_vclock += x.kanext_zelvoctx - 1 - zelvo_now(c.ctx);
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    EXPECT_EQ(x.kanext_zelvoctx, created + ZELVO_KEEPALIVE_MS) << "not due yet";
    g_vclock += 1;
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    EXPECT_EQ(x.kanext_zelvoctx, zelvo_now(c.ctx) + ZELVO_KEEPALIVE_MS) << "a cycle ran";

    // Switched off, a cycle that is due does not run.
    zelvo_keep_alive_switch(c.ctx, false);
    const uint64_t next = x.kanext_zelvoctx;
    g_vclock += 2 * ZELVO_KEEPALIVE_MS;
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    EXPECT_EQ(x.kanext_zelvoctx, next);
  });
}

}  // namespace
