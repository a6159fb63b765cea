// The completion list and the wait that hands it out: first in, first out,
// one request a wait, result 10 when the caller asks and more are queued,
// cancelled requests never queued, a port's requests only for that port,
// and 7 when nothing the caller waits for is pending.
#include <gtest/gtest.h>

#include "../conn/connect_kit.h"
#include "core/port_rec.h"
#include "transfer/complete.h"

using namespace connkit;

namespace {

void make(zelvorqh *r, uint32_t type, zelvot *port = nullptr) {
  *r = zelvorqh{};
  r->type_zelvorqh = type;
  r->port_zelvorqh = port;
  r->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
  szelvoq_init(&r->links_zelvorqh);
}

TEST(Wait, CompletionListOrderAndMoreData) {
  ZT_NETNS({}, [&] {
    zelvorqh a, b, x;
    Ctx c;
    ASSERT_TRUE(c.made);
    make(&a, zelvorqtypSND);
    make(&b, zelvorqtypSND);
    make(&x, zelvorqtypSND);
    zelvorqhcomplete(c.ctx, &a, ZELVO_SUCC, 0, 1);
    zelvorqhcomplete(c.ctx, &x, ZELVO_CANCELED, 0, 1);
    zelvorqhcomplete(c.ctx, &b, ZELVO_FAIL, 5, 1);
    EXPECT_EQ(x.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_CANCELED));
    EXPECT_EQ(b.rqs_zelvorqh.subcode_zelvorqs, 5u);
    zelvorqh *out = nullptr;
    EXPECT_EQ(c.wait(0, &out, 0x400000), ZELVO_MOREDATA);
    EXPECT_EQ(out, &a);
    EXPECT_EQ(c.wait(0, &out, 0x400000), ZELVO_SUCC);
    EXPECT_EQ(out, &b);
    // The cancelled one is never handed out; nothing else is pending.
    out = nullptr;
    EXPECT_EQ(c.wait(5000, &out), ZELVO_NOTFOUND);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zelvorqhpending(c.ctx, nullptr), 0);
    EXPECT_EQ(zelvorqhpending(c.ctx, &a), 0);
    make(&x, zelvorqtypSND);
    EXPECT_EQ(zelvorqhpending(c.ctx, &x), 1);
  });
}

TEST(Wait, SpecificRequestsAndPorts) {
  ZT_NETNS({}, [&] {
    zelvorqh a, b, d;
    zelvot p1{}, p2{};
    Ctx c;
    ASSERT_TRUE(c.made);
    p1.ptno_zelvot = 11;
    p2.ptno_zelvot = 12;
    make(&a, zelvorqtypCON, &p1);
    make(&b, zelvorqtypCON, &p2);
    make(&d, zelvorqtypCON);
    zelvorqhcomplete(c.ctx, &a, ZELVO_SUCC, 0, 1);
    zelvorqhcomplete(c.ctx, &b, ZELVO_SUCC, 0, 1);
    // Given a port: only its requests.
    zelvorqh *out = nullptr;
    EXPECT_EQ(zelvowait(&c.err, c.ctx, &p2, &out, 0, nullptr, 0), ZELVO_SUCC);
    EXPECT_EQ(out, &b);
    // A specific request that completed but is not queued: 7.
    d.rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
    out = &d;
    EXPECT_EQ(zelvowait(&c.err, c.ctx, nullptr, &out, 1000, nullptr, 0), ZELVO_NOTFOUND);
    // The queued one by name.
    out = &a;
    EXPECT_EQ(zelvowait(&c.err, c.ctx, nullptr, &out, 0, nullptr, 0), ZELVO_SUCC);
    EXPECT_EQ(out, &a);
    EXPECT_TRUE(szelvoq_empty(&c.ctx->xfer_zelvoctx.complq_zelvoctx));
  });
}

TEST(Wait, InternalPassHandsNothingOut) {
  ZT_NETNS({}, [&] {
    zelvorqh a;
    Ctx c;
    ASSERT_TRUE(c.made);
    make(&a, zelvorqtypSND);
    zelvorqhcomplete(c.ctx, &a, ZELVO_SUCC, 0, 1);
    zelvorqh *out = nullptr;
    EXPECT_EQ(c.wait(0, &out, 0x8000), ZELVO_SUCC);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(c.wait(0, &out), ZELVO_SUCC);
    EXPECT_EQ(out, &a);
  });
}

}  // namespace
