// Request cancel through the exported call: receives on a user port's
// queues, sends of a connection queued or with fragments in its window,
// connects on the pending-connect queue, requests waiting on the completion
// list or already handed out, and kinds that cannot be cancelled.
#include <gtest/gtest.h>

#include "../conn/acceptkit.h"
#include "core/stats_conn.h"
#include "transfer/complete.h"

using namespace acptkit;

namespace {

// A connection handle in client memory with its statistics record, open
// to no one: its queues and window are what the tests put there.
struct HandCnh {
  Conn k;
  // The slot pointer has to lead to the slots of the handle itself: the tests write slots through
  // zelvo_cnh_slots() while a cancel sees the window. With credits and total both 8, a test that
  // takes two slots by hand must leave 6 credits.
  explicit HandCnh() {
    zelvocnh *h = k.cnh;
    szelvoq_init(&h->links_zelvocnh);
    szelvoq_init(&h->xmitq_zelvocnh);
    szelvoq_init(&h->sndq_zelvocnh);
    szelvoq_init(&h->rpcq_zelvocnh);
    h->cstat_zelvocnh = &k.stats;
    zelvoswin &w = h->win_zelvocnh;
    w.slots_zelvoswin = zelvo_cnh_slots(h);
    w.tot_cdts_zelvoswin = w.credits_zelvoswin = 8;
    w.state_zelvoswin = ZELVOCON_OPEN;
  }
};

// Overwrites the whole request, so it must not be linked on a queue when this is called. The
// result is a send in progress that belongs to cnh but is on no queue; the caller links it where
// the case needs it.
void as_send(zelvorqh *r, zelvocnh *cnh) {
  *r = zelvorqh{};
  szelvoq_init(&r->links_zelvorqh);
  r->type_zelvorqh = zelvorqtypSND;
  r->cnh_zelvorqh = cnh;
  r->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
}

int cncl(Ctx &c, zelvorqh *r) {
  zelvooserr err{};
  return zelvocncl(&err, c.ctx, r, nullptr, 0);
}

TEST(CancelRq, ByStatus) {
  ZT_NETNS({}, [] {
    // Declared ahead of the context and so destroyed after it, because the context's completion
    // list links the request itself.
    zelvorqh r{};
    Ctx c;
    ASSERT_TRUE(c.made);
    c.trace(1, 0x2400000);
    EXPECT_EQ(cncl(c, nullptr), ZELVO_NOTFOUND);
    szelvoq_init(&r.links_zelvorqh);
    r.type_zelvorqh = zelvorqtypSND;
    // Type and links are already valid here, so the zero status alone is what gets the request
    // refused.
    EXPECT_EQ(cncl(c, &r), ZELVO_NOTFOUND) << "status never set";
    EXPECT_EQ(c.lines("ZELVOCNCL: rqh appears corrupt status 0"), 1u);
    // The status alone decides this: the request has no connection and is on no queue, yet
    // cancelling it again counts as success.
    r.rqs_zelvorqh.zelvorqsstatus = ZELVO_CANCELED;
    EXPECT_EQ(cncl(c, &r), ZELVO_SUCC);
    // Completed and not yet handed out: the wait still hands it out.
    r.rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
    // Completing needs a request in progress, hence the status set just before. The cancel that
    // follows must leave the request on the completion list, which the wait shows by returning the
    // same pointer.
    zelvorqhcomplete(c.ctx, &r, ZELVO_SUCC, 0, 0);
    EXPECT_EQ(cncl(c, &r), ZELVO_DONE);
    zelvorqh *got = nullptr;
    EXPECT_EQ(c.wait(0, &got), ZELVO_SUCC);
    EXPECT_EQ(got, &r);
    // Handed out: not on the completion list any more.
    EXPECT_EQ(cncl(c, &r), ZELVO_NOTFOUND);
    // The status still says completed, as it did when the result was ZELVO_DONE. Only the missing
    // place on the completion list turns the answer into ZELVO_NOTFOUND.
    EXPECT_EQ(c.lines("but not on doneq"), 1u);
    EXPECT_EQ(r.rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC) << "results 7 and 9 change nothing";
  });
}

TEST(CancelRq, Receives) {
  ZT_NETNS({}, [] {
    zelvorqh q{}, e{}, b{}, n{};
    Ctx c;
    ASSERT_TRUE(c.made);
    UserPort up(c.ctx);
    ASSERT_TRUE(up.made);
    zelvot *pt = up.pt;
    posted(&q, pt);
    q.rcv_flags_zelvorqh = ZELVO_RQH_RCV_REQUIRE_DDP;
    // Linking the receive directly bypasses the posting call, so the counts that go with it are
    // raised by hand. The cancel has to bring each of them back from 1 to 0.
    pt->required_ddp_buffers_zelvot = 1;
    szelvoq_push_tail(&pt->rcvq_zelvot, &q.links_zelvorqh);
    pt->free_rbufs_zelvot = 1;
    up.stats.free_rbufs_zelvopstat = 1;
    posted(&e, pt);
    e.rcv_flags_zelvorqh = ZELVO_RQH_RCV_EMPTY_RQH;
    szelvoq_push_tail(&pt->emptyq_zelvot, &e.links_zelvorqh);
    pt->nempty_zelvot = 1;
    posted(&b, pt);
    b.bphandle_zelvorqh = &b;   // bound to a handle that is landing its message
    // Linked nowhere and bound to no handle, which is what separates its ZELVO_NOTFOUND from the
    // ZELVO_BUSY of b.
    posted(&n, pt);
    ASSERT_EQ(pt->nreqs_zelvot, 4u);

    EXPECT_EQ(cncl(c, &q), ZELVO_SUCC);
    EXPECT_EQ(q.rqs_zelvorqh.zelvorqsstatus, ZELVO_CANCELED);
    EXPECT_EQ(pt->free_rbufs_zelvot, 0u);
    EXPECT_EQ(up.stats.free_rbufs_zelvopstat, 0u);
    EXPECT_EQ(pt->required_ddp_buffers_zelvot, 0u);
    EXPECT_EQ(q.rcv_flags_zelvorqh & ZELVO_RQH_RCV_REQUIRE_DDP, 0u);
    // The second call finds the status already cancelled and must not take the receive off the
    // port's counts again.
    EXPECT_EQ(cncl(c, &q), ZELVO_SUCC) << "twice";
    EXPECT_EQ(up.stats.cncl_zelvopstat, 1u) << "counted once";

    EXPECT_EQ(cncl(c, &e), ZELVO_SUCC);
    EXPECT_EQ(pt->nempty_zelvot, 0u);
    EXPECT_TRUE(szelvoq_isempty(&pt->emptyq_zelvot));

    EXPECT_EQ(cncl(c, &b), ZELVO_BUSY);
    EXPECT_EQ(b.rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    EXPECT_EQ(cncl(c, &n), ZELVO_NOTFOUND);
    // Of the four posted receives only q and e were cancelled, so 4 falls to 2; the refused b and
    // n remain counted.
    EXPECT_EQ(pt->nreqs_zelvot, 2u);
    EXPECT_EQ(up.stats.cncl_zelvopstat, 2u);
    // b and n will never complete, so their share of the count is cleared by hand before the port
    // goes away.
    pt->nreqs_zelvot = 0;
  });
}

TEST(CancelRq, SendsQueuedOrOnTheWire) {
  struct row {
    const char *what;
    int slots;        // window slots its fragments hold
    bool queued;      // on the send queue
    bool started;     // a fragment already went out
    int result;
  };
  // A held slot or an earlier fragment makes the send busy, queued or not. Only a queued send with
  // neither can be cancelled, and one with no trace on the connection is not found.
  const row rows[] = {
      {"wholly queued", 0, true, false, ZELVO_SUCC},
      {"one fragment in the window", 1, false, false, ZELVO_BUSY},
      {"two fragments in the window", 2, false, false, ZELVO_BUSY},
      {"queued, its first fragments acknowledged", 0, true, true, ZELVO_BUSY},
      {"on no queue", 0, false, false, ZELVO_NOTFOUND},
  };
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      zelvorqh s{}, other{};
      HandCnh h;
      Ctx c;
      ASSERT_TRUE(c.made);
      zelvocnh *cnh = h.k.cnh;
      as_send(&s, cnh);
      as_send(&other, cnh);
      szelvoq_push_tail(&cnh->sndq_zelvocnh, &other.links_zelvorqh);
      if (r.queued) szelvoq_push_tail(&cnh->sndq_zelvocnh, &s.links_zelvorqh);
      // The other send is queued in each row, so the length is 2 with s behind it and 1 without.
      // The statistics record carries the same number and must follow it.
      cnh->sndqlen_zelvocnh = r.queued ? 2 : 1;
      h.k.stats.xmit_q_zelvocstat = cnh->sndqlen_zelvocnh;
      // In the started row no slot is held any more, so a first sequence number other than zero is
      // the only sign that part of the message went out.
      if (r.started) s.seg_zelvorqh.first_seqn_zelvosegfmt = 32763;
      zelvoswin &w = cnh->win_zelvocnh;
      // The slots taken are 3 and 4, not the first ones, so a search that looks only at the start
      // of the window would miss the send.
      for (int i = 0; i < r.slots; i++) {
        w.status_zelvoswin[3 + i] = ZELVO_SWIN_SLOT_INUSE;
        zelvo_cnh_slots(cnh)[3 + i].rqh_zelvoswslot = &s;
        w.credits_zelvoswin--;
      }
      h.k.stats.on_wire_zelvocstat = static_cast<uint16_t>(r.slots);
      EXPECT_EQ(cncl(c, &s), r.result);
      const bool cancelled = r.result == ZELVO_SUCC;
      EXPECT_EQ(s.rqs_zelvorqh.zelvorqsstatus, cancelled ? ZELVO_CANCELED : ZELVO_INPROGRESS);
      EXPECT_EQ(cnh->sndqlen_zelvocnh, cancelled ? 1u : (r.queued ? 2u : 1u));
      EXPECT_EQ(h.k.stats.xmit_q_zelvocstat, cnh->sndqlen_zelvocnh);
      EXPECT_EQ(h.k.stats.num_cncl_zelvocstat, cancelled ? 1u : 0u);
      // A send on the wire keeps its slots and completes normally.
      EXPECT_EQ(h.k.stats.on_wire_zelvocstat, r.slots);
      for (int i = 0; i < r.slots; i++) EXPECT_EQ(w.status_zelvoswin[3 + i], ZELVO_SWIN_SLOT_INUSE);
      EXPECT_EQ(w.credits_zelvoswin, 8u - static_cast<uint32_t>(r.slots));
      EXPECT_EQ(other.rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
      // Resets the queue head while the linked requests still exist, so that the handle no longer
      // refers to them when the row's objects are destroyed.
      szelvoq_init(&cnh->sndq_zelvocnh);
    }
  });
}

TEST(CancelRq, ConnectsAndKindsThatCannotBeCancelled) {
  ZT_NETNS({}, [] {
    zelvorqh r{}, isc{};
    HandCnh h;
    Ctx c;
    ASSERT_TRUE(c.made);
    zelvocnh *cnh = h.k.cnh;
    szelvoq_init(&r.links_zelvorqh);
    r.type_zelvorqh = zelvorqtypCON;
    r.cnh_zelvorqh = cnh;
    r.rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
    cnh->crqh_zelvocnh = &r;
    cnh->win_zelvocnh.state_zelvoswin = ZELVOCON_CONN_SENT;
    // Not on the pending-connect queue: the connect already progressed.
    EXPECT_EQ(cncl(c, &r), ZELVO_NOTFOUND);
    // Nothing but the queue changed since the refused attempt, so being on it is what makes a
    // connect cancellable. Success also resets the window state and drops the handle's pointer to
    // the request.
    szelvoq_push_tail(&c.ctx->conn_zelvoctx.conq_zelvoctx, &r.links_zelvorqh);
    EXPECT_EQ(cncl(c, &r), ZELVO_SUCC);
    EXPECT_EQ(r.rqs_zelvorqh.zelvorqsstatus, ZELVO_CANCELED);
    EXPECT_EQ(cnh->win_zelvocnh.state_zelvoswin, 0u);
    EXPECT_EQ(cnh->crqh_zelvocnh, nullptr);
    EXPECT_TRUE(szelvoq_isempty(&c.ctx->conn_zelvoctx.conq_zelvoctx));

    c.trace(1, 0x2400000);
    for (const uint32_t kind : {zelvorqtypISC, zelvorqtypMUPD, zelvorqtypMCPY}) {
      SCOPED_TRACE(kind);
      isc = zelvorqh{};
      szelvoq_init(&isc.links_zelvorqh);
      isc.type_zelvorqh = kind;
      isc.rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
      EXPECT_EQ(cncl(c, &isc), ZELVO_NOTFOUND);
      EXPECT_EQ(isc.rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
    }
    // One line for each of the three kinds; the connect cancels above ran before this trace level
    // was set.
    EXPECT_EQ(c.lines("cannot be cancelled"), 3u);
  });
}

}  // namespace
