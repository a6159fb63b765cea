// Request handles: the kind and status names, work outstanding, the
// receive waiting on a zero-copy transfer, the data-loss record of an RPC
// update and the advice about a memory copy.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>

#include "../conn/portkit.h"
#include "core/accept_handle.h"
#include "core/ctx_health.h"
#include "core/copy_handles.h"
#include "transfer/complete.h"
#include "transfer/request.h"

using namespace connkit;
using namespace portkit;

namespace {

TEST(Requests, KindAndStatusNames) {
  // Besides the six known kinds, the table asks for 0, for 3 from the gap between known values,
  // and for 10, one past the highest, so the fallback text is checked below, inside and above the
  // range.
  const std::pair<uint32_t, const char *> kinds[] = {
      {1, "CON"}, {2, "ISC"}, {6, "SND"}, {7, "MUPD"}, {8, "RCV"}, {9, "MCPY"},
      {0, "invalid rqh type"}, {3, "invalid rqh type"}, {10, "invalid rqh type"}};
  for (const auto &[k, n] : kinds) EXPECT_STREQ(zelvorqht2str(k), n) << k;
  // The position in this array is the status value itself, so the order of the names matters.
  // Value 11, the first one past the end, must give the fallback text.
  const char *st[] = {"INVALID", "SUCC",     "FAIL",     "TIMEDOUT", "POSTED",  "INPROGRESS",
                      "CANCELED", "NOTFOUND", "BUSY",     "DONE",     "MOREDATA"};
  for (uint32_t i = 0; i < 11; ++i) EXPECT_STREQ(zelvorqhstat2str(i), st[i]);
  EXPECT_STREQ(zelvorqhstat2str(11), "invalid status code");
}

TEST(Requests, PendingWorkInEveryList) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    zelvoctx *ctx = c.ctx;
    zelvorqh r, done;
    make_rqh(&r, zelvorqtypSND);
    // With a request given, its own status decides the answer: 1 while it is in progress, 0 once
    // it has completed. With a null request, the calls below ask about the context's lists and
    // ports instead.
    EXPECT_EQ(zelvorqhpending(ctx, &r), 1);  // in progress, every list empty
    make_rqh(&done, zelvorqtypSND);
    zelvorqhcomplete(ctx, &done, ZELVO_SUCC, 0, 1);
    EXPECT_EQ(zelvorqhpending(ctx, &done), 0);  // the completion list is not consulted
    EXPECT_EQ(zelvorqhpending(ctx, nullptr), 0);
    zelvoctxxfer &x = ctx->xfer_zelvoctx;
    zelvoctxrgn &g = ctx->rgn_zelvoctx;
    // Each of these lists must be enough on its own to report work outstanding. The loop puts one
    // element on one list at a time, so a list dropped from the check shows up as a 0 where 1 is
    // expected.
    szelvoq *lists[] = {&x.ackq_zelvoctx,        &ctx->conn_zelvoctx.conq_zelvoctx,
                        &x.xmitq_zelvoctx,       &x.iscq_zelvoctx,
                        &g.mcph_zelvoctx[0],     &g.mcph_zelvoctx[1],
                        &g.pzcpy_mcpyq_zelvoctx, &g.pzcpy_mcphq_zelvoctx,
                        &g.pzcpy_achq_zelvoctx};
    for (szelvoq *h : lists) {
      // A null next pointer marks a head that has not been set up yet, and it must become an empty
      // ring before anything is linked to it. Heads already set up are left as they are.
      if (h->next_szelvoq == nullptr) szelvoq_init(h);
      szelvoq e;
      szelvoq_push_tail(h, &e);
      EXPECT_EQ(zelvorqhpending(ctx, nullptr), 1);
      // The element lives in the loop body, so it has to leave the list before the iteration ends,
      // or the head would point at dead storage.
      szelvoq_remove(&e);
      EXPECT_EQ(zelvorqhpending(ctx, nullptr), 0);
    }
    // A port with a posted receive, or one not yet handed back.
    Port p;
    ASSERT_EQ(p.make(ctx), 1);
    EXPECT_EQ(zelvorqhpending(ctx, nullptr), 0);
    zelvorqh rcv;
    post_rcv(&rcv, p.pt.get());
    EXPECT_EQ(zelvorqhpending(ctx, nullptr), 1);
    szelvoq_remove(&rcv.links_zelvorqh);
    EXPECT_EQ(zelvorqhpending(ctx, nullptr), 1);  // nreqs still counts it
    // The receive was unlinked by hand instead of being completed, so nothing has lowered the
    // port's count. Clearing it here removes the last sign of work.
    p->nreqs_zelvot = 0;
    EXPECT_EQ(zelvorqhpending(ctx, nullptr), 0);
    zelvorqh *out = nullptr;
    // The request completed at the start is still waiting on the completion list and is a local of
    // this test, so the wait collects it before the test ends.
    EXPECT_EQ(c.wait(0, &out), ZELVO_SUCC);
    EXPECT_EQ(p.remove(ctx), 1);
  });
}

TEST(Requests, CancelledReceiveLowersItsPortCountAndIsNotQueued) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Port p, rpc;
    ASSERT_EQ(p.make(c.ctx), 1);
    ASSERT_EQ(rpc.make(c.ctx, false, 0, 0x1000000), 1);
    zelvorqh r, s;
    post_rcv(&r, p.pt.get());
    // Completing a receive as cancelled takes it off the port's count but does not hand it to the
    // caller through the completion list, hence a count of 0 and an empty list.
    zelvorqhcomplete(c.ctx, &r, ZELVO_CANCELED, 0, 1);
    EXPECT_EQ(p->nreqs_zelvot, 0u);
    EXPECT_EQ(complq_len(c.ctx), 0u);
    // On an RPC port the buffer id goes to the status block.
    zelvobid bid{};
    post_rcv(&s, rpc.pt.get());
    s.bid_zelvorqh = &bid;
    zelvorqhcomplete(c.ctx, &s, ZELVO_CANCELED, 0, 1);
    EXPECT_EQ(s.rqs_zelvorqh.bid_zelvorqs, &bid);
    EXPECT_EQ(complq_len(c.ctx), 0u);
    // An RPC's send is left to the RPC.
    zelvorqh snd;
    make_rqh(&snd, zelvorqtypSND);
    snd.flags_zelvorqh = ZELVORQH_RPC;
    zelvorqhcomplete(c.ctx, &snd, ZELVO_SUCC, 0, 1);
    EXPECT_EQ(complq_len(c.ctx), 0u);
    EXPECT_EQ(p.remove(c.ctx), 1);
    EXPECT_EQ(rpc.remove(c.ctx), 1);
  });
}

TEST(Requests, ReceiveWaitingOnAZeroCopyTransfer) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Port p, q;
    ASSERT_EQ(p.make(c.ctx), 1);
    ASSERT_EQ(q.make(c.ctx), 1);
    zelvoctxrgn &g = c.ctx->rgn_zelvoctx;
    szelvoq_init(&g.pzcpy_achq_zelvoctx);
    zelvoach a1{}, a2{}, a3{};
    zelvorqh r1, r2, r3;
    // The handles are linked in the order a1, a2, a3. A search for port p with mask 0x1 therefore
    // has to pass a1, whose receive has the right bit but the wrong port, and a2, whose port is
    // right but whose flags are 0x200, before it reaches r3.
    for (zelvoach *a : {&a1, &a2, &a3}) {
      szelvoq_init(&a->zcpyq_zelvoach);
      szelvoq_push_tail(&g.pzcpy_achq_zelvoctx, &a->pzcpylink_zelvoach);
    }
    a1.port_zelvoach = q.pt.get();  // another port
    a2.port_zelvoach = p.pt.get();  // the port, nothing matching the mask
    a3.port_zelvoach = p.pt.get();
    make_rqh(&r1, zelvorqtypRCV, q.pt.get());
    r1.rcv_flags_zelvorqh = 0x1;
    szelvoq_push_tail(&a1.zcpyq_zelvoach, &r1.links_zelvorqh);
    make_rqh(&r2, zelvorqtypRCV, p.pt.get());
    r2.rcv_flags_zelvorqh = 0x200;
    szelvoq_push_tail(&a2.zcpyq_zelvoach, &r2.links_zelvorqh);
    make_rqh(&r3, zelvorqtypRCV, p.pt.get());
    // One shared bit is enough for a match: 0x101 & 0x1 is 1, although the flags and the mask
    // differ. No receive here has bit 0x800, so that search ends with null.
    r3.rcv_flags_zelvorqh = 0x101;
    szelvoq_push_tail(&a3.zcpyq_zelvoach, &r3.links_zelvorqh);
    EXPECT_EQ(zelvo_get_rqh_from_pzcpy(c.ctx, p.pt.get(), 0x1), &r3);
    EXPECT_EQ(zelvo_get_rqh_from_pzcpy(c.ctx, p.pt.get(), 0x200), &r2);
    EXPECT_EQ(zelvo_get_rqh_from_pzcpy(c.ctx, p.pt.get(), 0x800), nullptr);
    EXPECT_EQ(zelvo_get_rqh_from_pzcpy(c.ctx, q.pt.get(), 0x1), &r1);
    // The handles are locals linked into a list of the context, so they are unlinked before they
    // go out of scope.
    for (zelvoach *a : {&a1, &a2, &a3}) szelvoq_remove(&a->pzcpylink_zelvoach);
    EXPECT_EQ(p.remove(c.ctx), 1);
    EXPECT_EQ(q.remove(c.ctx), 1);
  });
}

TEST(Requests, DataLossRecord) {
  ZT_NETNS({.lo_addrs = {{"127.0.0.2", 8}}}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    zelvoctx *ctx = c.ctx;
    const uint32_t aflags = ctx->ant_zelvoctx.aflags_zelvoctx;
    const uint8_t nused = ctx->net_zelvoctx.nusedif_zelvoctxnet;
    ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_CLIENT;
    zelvorqh r;
    make_rqh(&r, zelvorqtypMUPD);
    r.flags_zelvorqh = ZELVORQH_RPC;
    r.rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
    r.loss_zelvorqh[0] = 7;
    r.loss_zelvorqh[1] = 9;
    r.loss_zelvorqh[2] = 9;
    zelvorqdl out{0xdead, 0xbeef};
    // More interfaces than the request has counters: four are read.
    ctx->net_zelvoctx.nusedif_zelvoctxnet = 6;
    ctx->net_zelvoctx.usedif_zelvoctxnet[1].ip_iattr = inet_addr("10.1.2.3");
    ctx->net_zelvoctx.usedif_zelvoctxnet[1].mask_iattr = inet_addr("255.255.0.0");
    EXPECT_EQ(zelvo_get_rq_data_loss(ctx, &r, &out, 0), 1);
    EXPECT_EQ(out.subnet_zelvorqdl, 0x0a010000u);
    EXPECT_EQ(out.loss_zelvorqdl, 9u);
    // Refusals: not a monitor client, a receive, an update without the RPC
    // flag or with more flags, a failed update.
    struct Case {
      uint32_t aflags, type, flags, status;
    };
    // Every row breaks one condition and keeps the others as in the accepted call above, so each
    // refusal (result 2) has a single cause.
    const Case refused[] = {{0, zelvorqtypMUPD, ZELVORQH_RPC, ZELVO_SUCC},
                            {ZELVO_ANT_CLIENT, zelvorqtypRCV, ZELVORQH_RPC, ZELVO_SUCC},
                            {ZELVO_ANT_CLIENT, zelvorqtypMUPD, 0, ZELVO_SUCC},
                            {ZELVO_ANT_CLIENT, zelvorqtypMUPD, ZELVORQH_RPC | 0x4, ZELVO_SUCC},
                            {ZELVO_ANT_CLIENT, zelvorqtypMUPD, ZELVORQH_RPC, ZELVO_FAIL}};
    for (const Case &k : refused) {
      // The client bit is cleared from the saved flags first, so the row alone decides whether it
      // is set.
      ctx->ant_zelvoctx.aflags_zelvoctx = (aflags & ~ZELVO_ANT_CLIENT) | k.aflags;
      r.type_zelvorqh = k.type;
      r.flags_zelvorqh = k.flags;
      r.rqs_zelvorqh.zelvorqsstatus = k.status;
      EXPECT_EQ(zelvo_get_rq_data_loss(ctx, &r, &out, 0), 2) << k.type << " " << k.flags;
    }
    // No loss at all: interface 0 with 0.
    ctx->ant_zelvoctx.aflags_zelvoctx = aflags | ZELVO_ANT_CLIENT;
    r.type_zelvorqh = zelvorqtypMUPD;
    r.flags_zelvorqh = ZELVORQH_RPC;
    r.rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
    std::memset(r.loss_zelvorqh, 0, sizeof r.loss_zelvorqh);
    EXPECT_EQ(zelvo_get_rq_data_loss(ctx, &r, &out, 0), 1);
    const iattr &i0 = ctx->net_zelvoctx.usedif_zelvoctxnet[0];
    EXPECT_EQ(out.subnet_zelvorqdl, ntohl(i0.ip_iattr & i0.mask_iattr));
    EXPECT_EQ(out.loss_zelvorqdl, 0u);
    ctx->ant_zelvoctx.aflags_zelvoctx = aflags;
    ctx->net_zelvoctx.nusedif_zelvoctxnet = nused;
  });
}

TEST(Requests, MemoryCopyAdvice) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    c.trace(3, 0x4000000);
    zelvorqh r;
    make_rqh(&r, zelvorqtypMCPY);
    r.ctx_zelvorqh = c.ctx;
    zelvorqs info{};
    // 77 is a marker: finding it afterwards means that the call wrote no advice.
    info.subcode_zelvorqs = 77;
    EXPECT_EQ(zelvorqhi_mcpy_md(&r, &info), 1);
    EXPECT_EQ(info.subcode_zelvorqs, 77u);  // a plain copy: not implemented, no advice
    EXPECT_EQ(c.lines("rsn [not impl]"), 1u);
    // The reasons of an RPC copy on RDS, in their order.
    const uint32_t proto = c.ctx->net_zelvoctx.proto_zelvoctxnet;
    c.ctx->net_zelvoctx.proto_zelvoctxnet = 3;
    auto mcph = std::make_unique<zelvomcph>();
    zelvorqh con;
    struct Case {
      uint32_t status;
      bool handle;
      uint8_t state;
      int conrq;  // 0 none, 1 done, 2 in progress, 3 accept pending
      uint32_t flags, congest;
      uint8_t hflags;
      const char *reason;
      uint32_t advice;
    };
    // The rows pin down which reason wins when several apply. With flags 0x100, congest 1 and
    // hflags 2 the answer is "rdma pending"; without the flag it is "congested", and with congest
    // 0 as well it is "retry send". Only "conrqh queued", "retry rdma", "congested" and "retry
    // send" change the advice.
    const Case cases[] = {
        {ZELVO_SUCC, true, 4, 1, 0, 0, 0, "not active", 77},
        {ZELVO_INPROGRESS, false, 4, 1, 0, 0, 0, "no con", 77},
        {ZELVO_INPROGRESS, true, 3, 0, 0, 0, 0, "bad con rqh", 77},
        {ZELVO_INPROGRESS, true, 3, 2, 0, 0, 0, "bad con rqh", 77},
        {ZELVO_INPROGRESS, true, 3, 3, 0, 0, 0, "accept pending", 77},
        {ZELVO_INPROGRESS, true, 3, 1, 0, 0, 0, "conrqh queued", 4},
        {ZELVO_INPROGRESS, true, 4, 1, 0x100, 1, 2, "rdma pending", 77},
        {ZELVO_INPROGRESS, true, 4, 1, 0x8, 1, 2, "rekey pending", 77},
        {ZELVO_INPROGRESS, true, 4, 1, 0x4, 1, 2, "retry rdma", 4},
        {ZELVO_INPROGRESS, true, 4, 1, 0, 1, 2, "congested", 1},
        {ZELVO_INPROGRESS, true, 4, 1, 0, 0, 2, "retry send", 4},
        {ZELVO_INPROGRESS, true, 4, 1, 0, 0, 0, "", 77},
        {ZELVO_INPROGRESS, true, 1, 1, 0, 0, 0, "con invalid", 77},
    };
    for (const Case &k : cases) {
      make_rqh(&r, zelvorqtypMCPY);
      r.ctx_zelvorqh = c.ctx;
      r.flags_zelvorqh = ZELVORQH_RPC;
      r.rqs_zelvorqh.zelvorqsstatus = k.status;
      r.rcv_flags_zelvorqh = k.flags;
      *mcph = zelvomcph{};
      mcph->swin_zelvomcph.state_zelvoswin = k.state;
      mcph->congest_zelvomcph = k.congest;
      mcph->flags_zelvomcph = k.hflags;
      make_rqh(&con, zelvorqtypCON);
      con.rqs_zelvorqh.zelvorqsstatus = k.conrq == 2 ? ZELVO_INPROGRESS : ZELVO_SUCC;
      // The connect request has succeeded here, as in case 1; this one field turns "conrqh queued"
      // into "accept pending".
      if (k.conrq == 3) con.rcvt_zelvorqh[1] = 1;
      mcph->crqh_zelvomcph = k.conrq == 0 ? nullptr : &con;
      r.mcph_zelvorqh = k.handle ? mcph.get() : nullptr;
      info.subcode_zelvorqs = 77;
      // The closing bracket is part of the search text, so the row with an empty reason looks for
      // "rsn []" and does not match lines that carry a reason.
      const std::string needle = std::string("rsn [") + k.reason + "]";
      // Counting before and after is needed because "bad con rqh" occurs in two rows, so the
      // second one starts from a count of 1.
      const size_t before = c.lines(needle.c_str());
      EXPECT_EQ(zelvorqhi_mcpy_md(&r, &info), 1);
      EXPECT_EQ(info.subcode_zelvorqs, k.advice) << k.reason;
      EXPECT_EQ(c.lines(needle.c_str()), before + 1) << k.reason;
    }
    c.ctx->net_zelvoctx.proto_zelvoctxnet = proto;
    // No context: nothing at all.
    r.ctx_zelvorqh = nullptr;
    EXPECT_EQ(zelvorqhi_mcpy_md(&r, &info), 1);
    // The trace holds one line for the plain copy and one for each of the 13 rows, 14 in all; the
    // call without a context adds none.
    EXPECT_EQ(c.lines("zelvorqhi_mcpy_md"), 1u + sizeof cases / sizeof cases[0]);
  });
}

}  // namespace
