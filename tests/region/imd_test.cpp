// Reading the immediate data of a region update: only a successful
// update has any, the length must lie between 32 and 64 bytes, and asking
// fewer bytes than arrived says so.
#include <gtest/gtest.h>

#include "updkit.h"

using namespace updkit;

namespace {

TEST(Imd, OnlyASuccessfulUpdateInRangeIsRead) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Rqh q, other;
    zelvobid bid{};
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    ASSERT_EQ(prepare(k, r, &bid, q, m.base(), 128), ZELVO_SUCC);
    uint8_t buf[80];
    std::memset(buf, 0xee, sizeof buf);
    // Armed, not landed; and a request of another kind.
    EXPECT_EQ(zelvogetimd(q.get(), buf, 32), ZELVO_GETIMD_NONE);
    other->ctx_zelvorqh = k.ctx;
    other->rqs_zelvorqh.type_zelvorqs = zelvorqtypMCPY;
    other->rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
    EXPECT_EQ(zelvogetimd(other.get(), buf, 32), ZELVO_GETIMD_NONE);
    EXPECT_EQ(zelvogetimd(nullptr, buf, 32), ZELVO_FAIL);

    zt_udp_sock s;
    Upd u(bid, 40, 100, 7, 1);
    u.send(s, bid);
    ASSERT_EQ(pump(k, nullptr), q.get());
    struct Case {
      uint32_t len;
      int result;
    } cases[] = {{31, ZELVO_GETIMD_BADLEN}, {65, ZELVO_GETIMD_BADLEN}, {0, ZELVO_GETIMD_BADLEN},
                 {32, ZELVO_GETIMD_LONGER}, {39, ZELVO_GETIMD_LONGER}, {40, ZELVO_GETIMD_OK},
                 {64, ZELVO_GETIMD_OK}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.len);
      std::memset(buf, 0xee, sizeof buf);
      EXPECT_EQ(zelvogetimd(q.get(), buf, c.len), c.result);
      const size_t copied = c.result == ZELVO_GETIMD_BADLEN ? 0 : c.len;
      const size_t real = copied < 40 ? copied : 40;
      EXPECT_EQ(std::memcmp(buf, u.imd.data(), real), 0);
      for (size_t i = copied; i < sizeof buf; i++) ASSERT_EQ(buf[i], 0xee) << i;
    }
    EXPECT_EQ(zelvogetimd(q.get(), nullptr, 32), ZELVO_GETIMD_BADLEN);
  });
}

}  // namespace
