// Key responses for a zero-copy RPC receive that waits for a new key (its
// pull failed and the query went out), on a live accept handle of a
// scripted connector. A new key marks the receive for another pull; every
// other answer, a result no owner sends and a refresh without a key among
// them, ends the transfer: the accept-side close goes to the connector and
// the handle closes, telling the connector its accept number is gone and
// giving the receive back to its port. A second
// response, and one from another owner, change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zcpykit.h"
#include "zelvo_wire.h"
#include "zt_clock.h"
#include "conn/control.h"
#include "core/admin_kinds.h"
#include "core/clock.h"
#include "core/stats_ep.h"
#include "region/rdma_query.h"

using namespace zcpykit;

namespace {

constexpr uint32_t kOwner = 0x6161;
constexpr uint64_t kOldKey = 0x1111222233334444ull;
constexpr uint64_t kNewKey = 0xabcdef12345ull;
constexpr uint32_t kWaiting = ZELVO_ZF_ISSUED | ZELVO_ZF_QRY_SENT;

struct respmsg {
  zelvomadm_hdr h;
  zelvordmaresp b;
};
static_assert(sizeof(respmsg) == 64);

// The receive of slot 1 in the query-sent state, its bid copy naming the
// owner's read buffer.
zelvorqh *waiting_rcv(Bed &b) {
  zelvorqh *q = b.rcv(1, 8, 4096, kWaiting);
  zelvobid &bid = q->mcpbid_zelvorqh;
  bid.admno_zelvobid = kOwner;
  bid.rgnno_zelvobid = 12;
  bid.locator_zelvobid = 34;
  bid.seqno_zelvobid = 56;
  bid.zkey_zelvobid = kOldKey;
  bid.flags_zelvobid = 0x80;
  q->zb_zelvorqh.rqstatus_zelvozblk = ZELVO_RDMA_RETRY;
  q->zb_zelvorqh.retries_zelvozblk = 1;
  return q;
}

respmsg response(Bed &b, uint8_t result, uint64_t nkey) {
  respmsg m{};
  m.h.estr_zelvomadm = ZELVO_ESTR;
  m.h.kind_zelvomadm = ZELVOMADM_RDMARESP;
  m.h.admno_zelvomadm = b.c.ctx->admno_zelvoctx;
  m.b.admno0_zelvordmaresp = kOwner;
  m.b.admno4_zelvordmaresp = b.c.ctx->admno_zelvoctx;
  m.b.rgnno_zelvordmaresp = 12;
  m.b.w10_zelvordmaresp[0] = 34;
  m.b.w10_zelvordmaresp[1] = 56;
  m.b.w16_zelvordmaresp = b.h->win_zelvoach.sconno_zelvoswin;
  m.b.w20_zelvordmaresp = b.h->win_zelvoach.aconno_zelvoswin;
  m.b.b24_zelvordmaresp = 1;
  m.b.b25_zelvordmaresp = result;
  m.b.okey_zelvordmaresp = kOldKey;
  m.b.nkey_zelvordmaresp = nkey;
  return m;
}

// Hands the response to the handler as the admin dispatcher does after its
// checks.
void deliver(Bed &b, const respmsg &m) {
  zelvoctxconn &c = b.c.ctx->conn_zelvoctx;
  std::memset(c.admmsg_zelvoctx, 0, sizeof c.admmsg_zelvoctx);
  std::memcpy(c.admmsg_zelvoctx, &m, sizeof m);
  c.admlen_zelvoctx = sizeof m;
  c.swapped_zelvoctx = 0;
  zelvooserr err{};
  zelvodordmaresp(&err, b.c.ctx, nullptr);
}

TEST(RdmaResp, EachResponseForAWaitingReceiveIsTakenOnceOrIgnored) {
  enum class End { resubmits, closes, waits };
  struct Case {
    const char *name;
    uint8_t result;
    uint64_t nkey;
    uint32_t sadmno_xor;   // a response of another owner
    int second;            // result of a second response, -1: none
    End end;
    const char *line;      // traced for the last response
  } const cases[] = {
      {"refreshed", 5, kNewKey, 0, -1, End::resubmits, "ZELVODORDMARESP: enter type=1"},
      {"refreshed, then a second answer", 5, kNewKey, 0, 4, End::resubmits,
       "ZELVODORDMARESP: rqh rcv wrong state"},
      {"stale", 1, 0, 0, -1, End::closes, "result=1 okey="},
      {"bad request", 2, 0, 0, -1, End::closes, "result=2 okey="},
      {"bad request handle", 3, 0, 0, -1, End::closes, "result=3 okey="},
      {"error", 4, 0, 0, -1, End::closes, "result=4 okey="},
      {"refreshed without a key", 5, 0, 0, -1, End::closes, "result=5 okey="},
      {"result 9", 9, kNewKey, 0, -1, End::closes, "result=9 okey="},
      {"result 0", 0, kNewKey, 0, -1, End::closes, "result=0 okey="},
      {"error, then a second answer", 4, 0, 0, 5, End::closes, "ZELVODORDMARESP: bad resp. ach"},
      {"another owner", 5, kNewKey, 0x40, -1, End::waits, "ZELVODORDMARESP: rqh not valid"},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.name);
    ZT_NETNS({}, [&] {
      Bed b;
      ASSERT_NE(b.h, nullptr);
      b.c.ctx->zcpyflg_zelvoctx = kDefault;
      b.c.trace(1, ZELVO_TRC_ERR);
      zelvorqh *q = waiting_rcv(b);
      const uint64_t now = zt_clock_past(b.c.ctx, 7);
      q->zb_zelvorqh.comp_zelvozblk = now - 7;
      auto *es = static_cast<zelvoepstat *>(b.h->win_zelvoach.estat_zelvoswin);
      const uint64_t lat0 = es != nullptr ? es->rdma_retry_latency_zelvoepstat : 0;
      const uint32_t aconno = b.h->win_zelvoach.aconno_zelvoswin;
      respmsg m = response(b, t.result, t.nkey);
      m.b.admno0_zelvordmaresp ^= t.sadmno_xor;
      deliver(b, m);
      if (t.second >= 0) {
        respmsg again = response(b, static_cast<uint8_t>(t.second), kNewKey + 1);
        deliver(b, again);
      }
      EXPECT_GE(b.c.lines(t.line), 1u);
      EXPECT_TRUE(b.done().empty());
      const Answer got = read_answer(b.p, t.end == End::closes ? 500 : 50);
      switch (t.end) {
        case End::resubmits:
          EXPECT_EQ(q->rcv_flags_zelvorqh, ZELVO_ZF_RESUBMIT);
          EXPECT_EQ(q->mcpbid_zelvorqh.zkey_zelvobid, kNewKey);
          EXPECT_EQ(q->zb_zelvorqh.rqstatus_zelvozblk, ZELVO_RDMA_RETRY);
          EXPECT_EQ(position(&b.h->zcpyq_zelvoach, q), 0);
          EXPECT_EQ(b.up.handles().size(), 1u);
          if (es != nullptr) {
            EXPECT_GE(es->rdma_retry_latency_zelvoepstat, lat0 + 7);
          }
          EXPECT_FALSE(got.ok());
          break;
        case End::closes:
          // The connector hears the close; the receive is back on its port.
          ASSERT_TRUE(got.ok());
          EXPECT_EQ(got.kind(), ZELVOMADM_ACNC);
          EXPECT_EQ(position(&b.up.pt->rcvq_zelvot, q), 0);
          EXPECT_EQ(q->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_INPROGRESS));
          EXPECT_TRUE(szelvoq_isempty(&b.c.ctx->rgn_zelvoctx.pzcpy_achq_zelvoctx));
          EXPECT_TRUE(b.up.handles().empty());
          EXPECT_EQ(zelvo_ach_by_aconno(b.c.ctx, aconno), nullptr);
          {
            // The transfer was cut off: the connector also hears that the
            // accept number is gone; then nothing more.
            const Answer cut = read_answer(b.p, 200);
            ASSERT_TRUE(cut.ok());
            EXPECT_EQ(cut.kind(), ZELVOMADM_ACNI);
            EXPECT_EQ(cut.u32(8), aconno);
            EXPECT_FALSE(read_answer(b.p, 50).ok());
          }
          break;
        case End::waits:
          EXPECT_EQ(q->rcv_flags_zelvorqh, kWaiting);
          EXPECT_EQ(q->mcpbid_zelvorqh.zkey_zelvobid, kOldKey);
          EXPECT_EQ(position(&b.h->zcpyq_zelvoach, q), 0);
          EXPECT_EQ(b.up.handles().size(), 1u);
          EXPECT_FALSE(got.ok());
          break;
      }
    });
  }
}

}  // namespace
