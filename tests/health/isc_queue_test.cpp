// Interface-status requests on a real master: queued requests stay in
// progress while nothing changes; a map change completes the first one
// (cookie 0, no miss flag) and publishes the working map; a change made
// with nothing queued waits for the next request; a handle still queued or
// on the completion list is refused and both lists stay as they were.
#include <gtest/gtest.h>

#include <cstring>

#include "antctx.h"
#include "core/request_rec.h"
#include "engine/wait.h"
#include "mapkit.h"

using antctx::list_len;
using antctx::Mon;

namespace {

zt_netns_opts ns() {
  zt_netns_opts o;
  o.lo_addrs = {{"127.1.0.2", 20, ""}};
  return o;
}

// The header a queued request carries.
void expect_queued(Mon &m, const zelvorqh &rq, uint64_t serial) {
  EXPECT_EQ(rq.type_zelvorqh, zelvorqtypISC);
  EXPECT_EQ(rq.flags_zelvorqh, 0u);
  EXPECT_EQ(rq.rqs_zelvorqh.type_zelvorqs, zelvorqtypISC);
  EXPECT_EQ(rq.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
  EXPECT_EQ(rq.ctx_zelvorqh, m.ctx());
  EXPECT_EQ(rq.serial_zelvorqh, serial);
  EXPECT_EQ(rq.crround_zelvorqh, m.ctx()->clk_zelvoctx);
  // The status block points at the error record inside the same handle, so a bytewise copy of a
  // queued request would still refer to the original.
  EXPECT_EQ(rq.rqs_zelvorqh.err_zelvorqs, &rq.err_zelvorqh);
  EXPECT_EQ(rq.err_zelvorqh.code_zelvooserr, 0u);
  EXPECT_EQ(rq.port_zelvorqh, nullptr);
  EXPECT_EQ(rq.cnh_zelvorqh, nullptr);
}

// Status 0 means down, and the empty braces zero the reserved words.
zelvonetmapchg down(const char *ip) { return {mapkit::hip(ip), 0, {}}; }

TEST(IscQueue, MapChangeCompletesTheFirstRequestAndPublishes) {
  ZT_NETNS(ns(), [&] {
    Mon m(antctx::kMaster, 0, {"127.1.0.2"});
    ASSERT_EQ(m.create(), 1) << m.m.err.oi_zelvooserr;
    zelvorqh a{}, b{};
    zelvooserr err{};
    // Read before anything is queued: the counter is raised first and then stamped, so the two
    // requests must carry serial + 1 and serial + 2.
    const uint64_t serial = m.ctx()->xfer_zelvoctx.rqserial_zelvoctx;
    ASSERT_EQ(zelvoqueueisc(&err, m.ctx(), &a), 1);
    ASSERT_EQ(zelvoqueueisc(&err, m.ctx(), &b), 1);
    expect_queued(m, a, serial + 1);
    expect_queued(m, b, serial + 2);
    EXPECT_EQ(list_len(&m.ctx()->xfer_zelvoctx.iscq_zelvoctx), 2u);

    // Nothing changes: both stay queued through waits.
    for (int i = 0; i < 3; ++i) {
      zelvorqh *got = nullptr;
      EXPECT_EQ(m.wait(&got, 20), ZELVO_TIMEDOUT);
      EXPECT_EQ(got, nullptr);
    }
    EXPECT_EQ(a.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));

    // A map change alone: the first request, cookie 0 and no miss flag.
    a.rqs_zelvorqh.cval_zelvorqs = 0x1234;
    // The cookie above and this flag are planted nonzero so that the zeros checked after the wait
    // prove that completion overwrote them.
    a.rqs_zelvorqh.zelvorqsflg = ZELVO_RQS_EARLYNFY;
    zelvonetmapchg c = down("127.1.0.9");
    ASSERT_EQ(zelvonetmapapply(&err, m.ctx(), &c), 1);
    EXPECT_TRUE(m.aflags() & ZELVO_ANT_MAPCHG);
    EXPECT_FALSE(m.published());
    // Publication exchanges the current and working pointers, so keeping the old address is enough
    // to detect it.
    const nsm *cur = m.nm()->cur_zelvonetmap;
    zelvorqh *got = nullptr;
    ASSERT_EQ(m.wait(&got), ZELVO_SUCC);
    EXPECT_EQ(got, &a);
    EXPECT_EQ(a.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    EXPECT_EQ(a.rqs_zelvorqh.cval_zelvorqs, 0u);
    EXPECT_EQ(a.rqs_zelvorqh.zelvorqsflg & ZELVO_RQS_EARLYNFY, 0u);
    zelvorqs info{};
    EXPECT_EQ(zelvorqhi(&a, &info, nullptr, 0), 1);
    EXPECT_EQ(info.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    EXPECT_FALSE(m.aflags() & ZELVO_ANT_MAPCHG);
    EXPECT_TRUE(m.published());
    EXPECT_NE(m.nm()->cur_zelvonetmap, cur) << "the pointers were exchanged";
    EXPECT_FALSE(mapkit::get(mapkit::nvec(m.nm()->cur_zelvonetmap, 0), 9));
    // One map change completes one request, so b stays queued although it was waiting at the same
    // time.
    EXPECT_EQ(b.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
    EXPECT_EQ(list_len(&m.ctx()->xfer_zelvoctx.iscq_zelvoctx), 1u);

    // The completed handle may be queued again.
    ASSERT_EQ(zelvoqueueisc(&err, m.ctx(), &a), 1);
    // b never left the list and a has joined it again, which works because the wait had already
    // taken a off the completion list.
    EXPECT_EQ(list_len(&m.ctx()->xfer_zelvoctx.iscq_zelvoctx), 2u);
  });
}

TEST(IscQueue, ChangeWithNothingQueuedWaitsForTheNextRequest) {
  ZT_NETNS(ns(), [&] {
    Mon m(antctx::kMaster, 0, {"127.1.0.2"});
    ASSERT_EQ(m.create(), 1) << m.m.err.oi_zelvooserr;
    zelvooserr err{};
    zelvonetmapchg c = down("127.1.0.9");
    ASSERT_EQ(zelvonetmapapply(&err, m.ctx(), &c), 1);
    const nsm *cur = m.nm()->cur_zelvonetmap;
    // With no request queued the wait answers ZELVO_NOTFOUND, not the ZELVO_TIMEDOUT seen when
    // requests are pending, and it must not consume the change bit.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.wait(nullptr), ZELVO_NOTFOUND);
    EXPECT_TRUE(m.aflags() & ZELVO_ANT_MAPCHG);
    EXPECT_FALSE(m.published());
    EXPECT_EQ(m.nm()->cur_zelvonetmap, cur);

    // No second change is applied from here on, so the bit left over from before is what completes
    // this request.
    zelvorqh rq{};
    ASSERT_EQ(zelvoqueueisc(&err, m.ctx(), &rq), 1);
    zelvorqh *got = nullptr;
    ASSERT_EQ(m.wait(&got), ZELVO_SUCC);
    EXPECT_EQ(got, &rq);
    EXPECT_TRUE(m.published());
    EXPECT_NE(m.nm()->cur_zelvonetmap, cur);
    EXPECT_FALSE(m.aflags() & ZELVO_ANT_MAPCHG);
  });
}

TEST(IscQueue, HandleStillHeldIsRefused) {
  ZT_NETNS(ns(), [&] {
    Mon m(antctx::kMaster, 0, {"127.1.0.2"});
    ASSERT_EQ(m.create(), 1) << m.m.err.oi_zelvooserr;
    zelvoctxxfer &x = m.ctx()->xfer_zelvoctx;
    zelvorqh q1{}, q2{};
    zelvooserr err{};
    ASSERT_EQ(zelvoqueueisc(&err, m.ctx(), &q1), 1);
    ASSERT_EQ(zelvoqueueisc(&err, m.ctx(), &q2), 1);
    // q1 completes onto the completion list and stays there.
    zelvonetmapchg c = down("127.1.0.9");
    ASSERT_EQ(zelvonetmapapply(&err, m.ctx(), &c), 1);
    // The handover is called directly because a wait would also deliver q1 and take it off the
    // completion list, and the test needs it held there.
    zelvo_isc_handover(m.ctx());
    ASSERT_EQ(list_len(&x.complq_zelvoctx), 1u);
    ASSERT_EQ(list_len(&x.iscq_zelvoctx), 1u);
    for (zelvorqh *held : {&q1, &q2}) {
      SCOPED_TRACE(held == &q1 ? "on the completion list" : "queued");
      // The whole handle is saved so that a refusal which restamps the serial, the status or any
      // other field shows up in the comparison.
      std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(held),
                                  reinterpret_cast<uint8_t *>(held) + sizeof *held);
      zelvooserr e{};
      EXPECT_EQ(zelvoqueueisc(&e, m.ctx(), held), 2);
      EXPECT_EQ(e.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
      EXPECT_STREQ(e.loc_zelvooserr, "zelvoqueueis");
      EXPECT_STREQ(e.oi_zelvooserr, "interface-status request handle is still in use");
      EXPECT_EQ(std::memcmp(before.data(), held, sizeof *held), 0);
      EXPECT_EQ(list_len(&x.complq_zelvoctx), 1u);
      EXPECT_EQ(list_len(&x.iscq_zelvoctx), 1u);
    }
    // A null handle is refused with the same status and location as one still in use.
    zelvooserr e{};
    EXPECT_EQ(zelvoqueueisc(&e, m.ctx(), nullptr), 2);
    EXPECT_STREQ(e.loc_zelvooserr, "zelvoqueueis");
    // q1 is still delivered normally, so the refused calls did no harm to its place on the
    // completion list.
    zelvorqh *got = nullptr;
    EXPECT_EQ(m.wait(&got), ZELVO_SUCC);
    EXPECT_EQ(got, &q1);
  });
}

}  // namespace
