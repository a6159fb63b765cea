// The round and its services: a serving service that fails ends the pass
// with 2, the error record its own and its wait-history event in the
// period; the services after it wait for the next pass, which serves again.
#include <gtest/gtest.h>

#include <cerrno>
#include <dlfcn.h>

#include "../conn/portkit.h"
#include "core/whist_rec.h"
#include "engine/wait.h"
#include "zelvofault.h"

using namespace connkit;
using namespace portkit;

namespace {

int configure(Ctx &c, const char *setting) {
  auto fn = reinterpret_cast<zelvofault_configure_fn>(dlsym(c.faultlib, "zelvofault_configure"));
  return fn != nullptr ? fn(setting) : -1;
}

TEST(WaitRound, AFailingServiceEndsThePassWithItsHistoryEvent) {
  ZT_NETNS({}, [&] {
    // The virtual clock keeps the pass inside one history period.
    Ctx c({.vclock = true, .faults = "seed=1"});
    ASSERT_TRUE(c.made);
    ASSERT_NE(c.faultlib, nullptr);
    Port p;
    ASSERT_EQ(p.make(c.ctx), 1);
    const auto *h = static_cast<const zelvowhistst *>(c.ctx->xfer_zelvoctx.whist_zelvoctx);
    ASSERT_NE(h, nullptr);
    const uint64_t rounds = c.ctx->xfer_zelvoctx.rounds_zelvoctx;

    // A datagram on the admin socket, whose read fails.
    ASSERT_EQ(configure(c, "fail:call=recvmsg,errno=EIO,nth=1"), 0);
    zt_udp_sock peer("127.0.0.1");
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    peer.send(junk, sizeof junk, c.admin_ip(), c.admin_port());
    c.err = zelvooserr{};
    EXPECT_EQ(c.wait(0), ZELVO_FAIL);
    EXPECT_EQ(c.err.oserrno_zelvooserr, static_cast<uint32_t>(EIO));
    const uint32_t ev = h->cur_zelvowhistst.events_zelvowhper;
    EXPECT_NE(ev & ZELVO_WHEV_ADMFAIL, 0u);
    EXPECT_EQ(ev & (ZELVO_WHEV_POSTFAIL | ZELVO_WHEV_POLLFAIL), 0u);
    EXPECT_EQ(c.ctx->xfer_zelvoctx.rounds_zelvoctx, rounds) << "the round did not complete";
    zelvofault_counts k = c.counts();
    EXPECT_EQ(k.rule_hits[0], 1u);

    // The datagram is still there: the next pass reads it and completes.
    ASSERT_EQ(configure(c, ""), 0);
    EXPECT_EQ(c.wait(0), ZELVO_NOTFOUND);
    EXPECT_EQ(c.ctx->xfer_zelvoctx.rounds_zelvoctx, rounds + 1);
    EXPECT_EQ(p.remove(c.ctx), 1);
  });
}

}  // namespace
