// The zero-copy pass's drain on a live accept handle (a context with a
// user port accepting a scripted connector): completions reported through
// the completion callback are decided by the slot state and the context's
// zero-copy flags, and finished RPC receives and RPC copies are handed out
// in their handle's order unless out-of-order hand-out is allowed; a
// receive completed by copy behind a zero-copy one follows it with its own
// status. Every request reaches the completion list once.
#include <gtest/gtest.h>

#include <vector>

#include "zcpykit.h"
#include "core/flags.h"
#include "core/service_table.h"
#include "region/rdma.h"

using namespace zcpykit;

namespace {

struct Order {
  const char *name;
  bool copies;
  uint32_t flags;
  // After the completions of R3, R1, R2 in turn: the completion list.
  std::vector<std::vector<int>> after;
};

TEST(ZcpyDrain, ThreeCompletionsArrivingR3R1R2AreHandedOutByTheFlags) {
  const Order cases[] = {
      {"receives in order", false, kDefault & ~ZELVO_ZCPY_RCV_OOO, {{}, {1}, {1, 2, 3}}},
      {"receives out of order", false, kDefault, {{3}, {3, 1}, {3, 1, 2}}},
      {"copies in order", true, kDefault & ~ZELVO_ZCPY_MCPY_OOO, {{}, {1}, {1, 2, 3}}},
      {"copies out of order", true, kDefault, {{3}, {3, 1}, {3, 1, 2}}},
  };
  for (const Order &t : cases) {
    SCOPED_TRACE(t.name);
    ZT_NETNS({}, [&] {
      Bed b;
      ASSERT_NE(b.h, nullptr);
      b.c.ctx->zcpyflg_zelvoctx = t.flags;
      for (int i = 1; i <= 3; i++) {
        if (t.copies) b.rpc_copy(i, 100u * i);
        else b.rcv(i, 10u * i, 1000u * i);
      }
      const int arrival[] = {3, 1, 2};
      for (int step = 0; step < 3; step++) {
        b.report(&b.r[arrival[step]], ZELVO_ZREQ_SUCCESS);
        zelvo_check_zcpys(b.c.ctx);
        std::vector<zelvorqh *> want;
        for (int i : t.after[step]) want.push_back(&b.r[i]);
        EXPECT_EQ(b.done(), want) << "after completion " << step + 1;
      }
      for (int i = 1; i <= 3; i++) {
        const zelvorqs &s = b.r[i].rqs_zelvorqh;
        EXPECT_EQ(s.zelvorqsstatus, ZELVO_SUCC);
        EXPECT_EQ(s.subcode_zelvorqs, 0u);
        // A receive: the bytes that came by copy and those pulled; a copy:
        // its user data, which the push moved.
        EXPECT_EQ(s.len_zelvorqs, t.copies ? 100u * i : 10u * i + 1000u * i);
        EXPECT_EQ(zelvo_zflags(&b.r[i]) & (ZELVO_ZF_ISSUED | ZELVO_ZF_DUE), 0u);
        EXPECT_NE(zelvo_zflags(&b.r[i]) & ZELVO_ZF_DONE, 0u);
      }
      // The handle left its pending list with its last request.
      if (t.copies) {
        EXPECT_EQ(b.m.flags_zelvomcph & ZELVOMCPH_ON_PZCPY_LIST, 0);
        EXPECT_TRUE(szelvoq_isempty(&b.c.ctx->rgn_zelvoctx.pzcpy_mcphq_zelvoctx));
        EXPECT_EQ(b.ms().rdma_bytes_pushed_zelvomstat, 600u);
      } else {
        EXPECT_EQ(b.h->flags_zelvoach & ZELVOACH_ONZCPYQ, 0);
        EXPECT_TRUE(szelvoq_isempty(&b.c.ctx->rgn_zelvoctx.pzcpy_achq_zelvoctx));
        EXPECT_EQ(b.ms().rdma_bytes_pulled_zelvomstat, 6000u);
      }
      EXPECT_TRUE(szelvoq_isempty(&b.c.ctx->rgn_zelvoctx.zcompq_zelvoctx));
      // A second pass finds nothing to do.
      zelvo_check_zcpys(b.c.ctx);
      EXPECT_EQ(b.done().size(), 3u);
    });
  }
}

TEST(ZcpyDrain, AReceiveDoneByCopyFollowsTheZeroCopyAheadWithItsOwnStatus) {
  ZT_NETNS({}, [&] {
    Bed b;
    ASSERT_NE(b.h, nullptr);
    b.c.ctx->zcpyflg_zelvoctx = kDefault & ~ZELVO_ZCPY_RCV_OOO;
    zelvorqh *z = b.rcv(1, 24, 4096);
    zelvorqh *in = b.rcv(2, 0, 0, ZELVO_ZF_INLINE);
    in->rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
    in->rqs_zelvorqh.len_zelvorqs = 77;
    zelvo_check_zcpys(b.c.ctx);
    EXPECT_TRUE(b.done().empty());
    b.report(z, ZELVO_ZREQ_SUCCESS);
    zelvo_check_zcpys(b.c.ctx);
    EXPECT_EQ(b.done(), (std::vector<zelvorqh *>{z, in}));
    EXPECT_EQ(z->rqs_zelvorqh.len_zelvorqs, 24u + 4096u);
    EXPECT_EQ(in->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(in->rqs_zelvorqh.len_zelvorqs, 77u);
    EXPECT_EQ(b.c.lines("ZELVOZCPYCOMP: completed rcv"), 0u);  // level 1 not traced
  });
}

// What one completion decides.
enum class End { handed, waits_query, reissue, failed };
struct Decision {
  const char *name;
  bool rcv;
  uint32_t flags;
  uint32_t state;
  bool injected;
  End end;
  uint32_t rqstatus;
  uint64_t failed_ops, flushed_ops;
};

TEST(ZcpyDrain, StateAndFlagsDecideEachCompletion) {
  constexpr uint32_t F = ZELVO_ZCPY_FAIL_FINAL;
  constexpr uint32_t C = ZELVO_ZCPY_INJPENDING | ZELVO_ZCPY_INJECT;
  const Decision cases[] = {
      {"rcv success", true, kDefault, 2, false, End::handed, ZELVO_SUCC, 0, 0},
      {"rcv dropped, query", true, kDefault, 7, false, End::waits_query, 110, 0, 1},
      {"rcv retry state, query", true, kDefault, 4, false, End::waits_query, 110, 0, 1},
      {"rcv dropped, reissue", true, kDefault | ZELVO_ZCPY_RCV_REISSUE, 7, false, End::reissue, 110, 0, 1},
      {"rcv remote error, query", true, kDefault, 5, false, End::waits_query, 110, 1, 0},
      {"rcv remote error, reissue needs 110", true, ZELVO_ZCPY_RCV_REISSUE, 5, false, End::failed, 2, 1, 0},
      {"rcv remote error final", true, kDefault | F, 5, false, End::failed, 2, 1, 0},
      {"rcv other error final", true, kDefault | F, 6, false, End::failed, 2, 1, 0},
      {"rcv cancelled", true, kDefault, 3, false, End::failed, ZELVO_CANCELED, 1, 0},
      {"rcv cancelled retried in test mode", true, kDefault | C, 3, false, End::waits_query, 110, 1, 0},
      {"rcv dropped, no retry", true, 0, 7, false, End::failed, 110, 0, 1},
      {"rcv dropped, no retry, 0x8", true, 0x8, 7, false, End::failed, 2, 0, 1},
      {"rcv dropped, no retry, 0x8 with 0x2", true, 0xa, 7, false, End::failed, 110, 0, 1},
      {"rcv injected success", true, kDefault, 2, true, End::waits_query, 110, 0, 0},
      {"copy success", false, kDefault, 2, false, End::handed, ZELVO_SUCC, 0, 0},
      {"copy dropped, query", false, kDefault, 7, false, End::waits_query, 110, 0, 1},
      {"copy dropped, reissue", false, kDefault | ZELVO_ZCPY_MCPY_REISSUE, 7, false, End::reissue, 110, 0, 1},
      {"copy remote error, query", false, kDefault, 5, false, End::waits_query, 110, 1, 0},
      {"copy remote error final", false, kDefault | F, 5, false, End::failed, 2, 1, 0},
      {"copy cancelled", false, kDefault | C, 3, false, End::failed, ZELVO_CANCELED, 1, 0},
      {"copy dropped, no retry", false, 0, 7, false, End::failed, 110, 0, 1},
      {"copy injected success", false, kDefault, 2, true, End::waits_query, 110, 0, 0},
  };
  for (const Decision &t : cases) {
    SCOPED_TRACE(t.name);
    ZT_NETNS({}, [&] {
      Bed b;
      ASSERT_NE(b.h, nullptr);
      b.c.ctx->zcpyflg_zelvoctx = t.flags;
      zelvorqh *q = t.rcv ? b.rcv(1, 8, 512) : b.plain_copy(1, 300);
      if (t.injected) zelvo_zflags(q) |= ZELVO_ZF_INJECTED;
      b.report(q, t.state);
      zelvo_drain_zcpys(b.c.ctx);
      const uint32_t f = zelvo_zflags(q);
      const zelvozblk &zb = q->zb_zelvorqh;
      EXPECT_EQ(zb.rqstatus_zelvozblk, t.rqstatus);
      EXPECT_EQ(f & (ZELVO_ZF_DUE | ZELVO_ZF_INJECTED), 0u);
      EXPECT_EQ(b.ms().rdma_failed_ops_zelvomstat, t.failed_ops);
      EXPECT_EQ(b.ms().rdma_flushed_ops_zelvomstat, t.flushed_ops);
      EXPECT_TRUE(szelvoq_isempty(&b.c.ctx->rgn_zelvoctx.zcompq_zelvoctx));
      const std::vector<zelvorqh *> out = b.done();
      switch (t.end) {
        case End::handed:
          EXPECT_EQ(out, std::vector<zelvorqh *>{q});
          EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
          EXPECT_EQ(q->rqs_zelvorqh.len_zelvorqs, t.rcv ? 8u + 512u : 300u);
          EXPECT_EQ(zb.retries_zelvozblk, 0u);
          break;
        case End::waits_query:
        case End::reissue: {
          EXPECT_TRUE(out.empty());
          EXPECT_EQ(zb.retries_zelvozblk, 1u);
          const bool reissue = t.end == End::reissue;
          EXPECT_EQ((f & ZELVO_ZF_RESUBMIT) != 0, reissue);
          EXPECT_EQ((f & ZELVO_ZF_ISSUED) != 0, !reissue);
          // Still on its pending list.
          szelvoq *l = t.rcv ? &b.h->zcpyq_zelvoach : &b.c.ctx->rgn_zelvoctx.pzcpy_mcpyq_zelvoctx;
          EXPECT_EQ(position(l, q), 0);
          if (t.rcv) {
            auto *e = static_cast<uint64_t *>(b.h->win_zelvoach.estat_zelvoswin);
            if (e != nullptr) {
              EXPECT_EQ(e[ZELVO_ESTAT_RDMA_DROPPED], 1u);
            }
          }
          break;
        }
        case End::failed:
          if (t.rcv) {
            // The handle is closed and the receive is back on its port.
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(position(&b.up.pt->rcvq_zelvot, q), 0);
            EXPECT_TRUE(szelvoq_isempty(&b.c.ctx->rgn_zelvoctx.pzcpy_achq_zelvoctx));
            EXPECT_TRUE(b.up.handles().empty());
          } else {
            EXPECT_EQ(out, std::vector<zelvorqh *>{q});
            EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, ZELVO_FAIL);
            EXPECT_EQ(q->rqs_zelvorqh.subcode_zelvorqs, 1u);
            EXPECT_EQ(q->rqs_zelvorqh.len_zelvorqs, 0u);
            EXPECT_TRUE(szelvoq_isempty(&b.c.ctx->rgn_zelvoctx.pzcpy_mcpyq_zelvoctx));
          }
          break;
      }
    });
  }
}

}  // namespace

namespace {

// The wait round's zero-copy service runs for a queued report alone: a
// copy whose report came in after it left every pending list is still
// decided (and its report does not stay queued for ever).
TEST(ZcpyDrain, TheWaitRoundDecidesAReportWithNothingElsePending) {
  ZT_NETNS({}, [&] {
    Bed b;
    ASSERT_NE(b.h, nullptr);
    zelvorqh *q = b.plain_copy(1, 64);
    szelvoq_remove(&q->links_zelvorqh);
    szelvoq_init(&q->links_zelvorqh);
    ASSERT_FALSE(zelvo_zcpy_pending(b.c.ctx));
    b.report(q, ZELVO_ZREQ_SUCCESS);
    ASSERT_EQ(b.c.ctx->iflags_zelvoctx & EXPORT_FDS, 0u);
    EXPECT_EQ(zelvo_svc_zcpy(nullptr, b.c.ctx, 0, nullptr), ZELVO_SUCC);
    EXPECT_TRUE(szelvoq_isempty(&b.c.ctx->rgn_zelvoctx.zcompq_zelvoctx));
    EXPECT_EQ(b.done(), std::vector<zelvorqh *>{q});
    EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
    EXPECT_EQ(q->rqs_zelvorqh.len_zelvorqs, 64u);
  });
}

}  // namespace

namespace {

// Test mode (0x80000): a completion of a request retried before says so,
// and a request marked again for a retry says so, each with its dump.
TEST(ZcpyDrain, TestModeTracesRetriedAndMarkedRequests) {
  struct Case {
    bool rcv;
    uint32_t retries;
    size_t retry_lines, marked_lines;
  };
  const Case cases[] = {{true, 0, 0, 1}, {true, 2, 1, 1}, {false, 0, 0, 1}, {false, 3, 1, 1}};
  for (const Case &t : cases) {
    SCOPED_TRACE(t.rcv ? "receive" : "copy");
    ZT_NETNS({}, [&] {
      Bed b;
      ASSERT_NE(b.h, nullptr);
      b.c.ctx->zcpyflg_zelvoctx = kDefault | ZELVO_ZCPY_INJECT;
      b.c.trace(1, ZELVO_TRC_ERR);
      zelvorqh *q = t.rcv ? b.rcv(1, 0, 128) : b.plain_copy(1, 128);
      q->zb_zelvorqh.retries_zelvozblk = t.retries;
      b.report(q, 7);
      zelvo_drain_zcpys(b.c.ctx);
      const char *retry = t.rcv ? "INJECT: RCV ZCOMP RETRY" : "INJECT: MCP ZCOMP RETRY";
      const char *any = t.rcv ? "INJECT: RCV ZCOMP" : "INJECT: MCP ZCOMP";
      EXPECT_EQ(b.c.lines(retry), t.retry_lines);
      EXPECT_EQ(b.c.lines(any), t.retry_lines + t.marked_lines);
      EXPECT_EQ(q->zb_zelvorqh.retries_zelvozblk, t.retries + 1);
      EXPECT_EQ(b.c.lines(t.rcv ? "ZELVOZCPYCOMP: retry rcv" : "ZELVOZCPYCOMP: retry mcpy"), 1u);
    });
  }
}

}  // namespace
