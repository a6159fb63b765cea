// Key responses for an RPC memory copy over a memory-copy connect handle on
// the RDS stand-in. The copy's push met a remote error and it asked the
// region's owner (a stand-in socket of the test) for a new key; crafted
// responses reach the copier's admin port. A new key sends the push again
// and the data land; a refresh without a key sends the copy as a
// datagram; a stale answer takes the copy as delivered; every other
// answer, and a result no owner sends, closes the handle, which fails the
// copy with sub-code 2. A second response, and one of another owner, are
// ignored. Each copy ends exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mcphrdskit.h"
#include "core/stats_ctx.h"

namespace {

using namespace mcphrds;

std::vector<uint8_t> response(Kit &t, uint32_t sconno, uint8_t result, uint64_t nkey,
                              uint32_t sadmno = kOwnerAdmno) {
  zelvordmaresp b{};
  b.admno0_zelvordmaresp = sadmno;
  b.admno4_zelvordmaresp = t.c.ctx->admno_zelvoctx;
  b.rgnno_zelvordmaresp = 0x0405;
  b.w10_zelvordmaresp[0] = 37;
  b.w10_zelvordmaresp[1] = 0x0203;
  b.w16_zelvordmaresp = sconno;
  b.w20_zelvordmaresp = kAconno;
  b.b24_zelvordmaresp = 2;
  b.b25_zelvordmaresp = result;
  b.okey_zelvordmaresp = t.key;
  b.nkey_zelvordmaresp = nkey;
  static_assert(sizeof b == 48);
  return admin(ZELVOMADM_RDMARESP, t.c.ctx->admno_zelvoctx, &b, sizeof b);
}

TEST(RdmaRespMcph, EachResponseForAWaitingCopyIsTakenOnceOrIgnored) {
  enum class End { pushed, datagram, simulated, closed, waits };
  struct Case {
    const char *name;
    uint8_t result;
    bool newkey;          // nkey: a second registration of the owner's buffer
    uint32_t sadmno_xor;  // a response of another owner
    int second;           // result of a second response in the same round, -1: none
    End end;
    const char *line;
  } const cases[] = {
      {"refreshed", 5, true, 0, -1, End::pushed, "ZELVODORDMARESP: enter type=2"},
      {"refreshed, then a second answer", 5, true, 0, 4, End::pushed,
       "ZELVODORDMARESP: rqh mcpy wrong state"},
      {"refreshed without a key", 5, false, 0, -1, End::datagram, "result=5 okey="},
      {"stale", 1, false, 0, -1, End::simulated,
       "ZELVODORDMARESP: simulate completion for incorrectly failed RDMA"},
      {"bad request", 2, false, 0, -1, End::closed, "result=2 okey="},
      {"bad request handle", 3, false, 0, -1, End::closed, "result=3 okey="},
      {"error", 4, false, 0, -1, End::closed, "result=4 okey="},
      {"result 9", 9, true, 0, -1, End::closed, "result=9 okey="},
      {"result 0", 0, true, 0, -1, End::closed, "result=0 okey="},
      {"error, then a second answer", 4, false, 0, 5, End::closed,
       "ZELVODORDMARESP: bad response mcph"},
      {"another owner", 5, true, 0x40, -1, End::waits, "ZELVODORDMARESP: rqh not valid"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZT_NETNS({.timeout_ms = 60000}, [&] {
      Rqh cp;
      std::vector<uint8_t> data(4096);
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 11 + 5);
      Kit t;
      ASSERT_TRUE(t.up());
      t.c.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_MCPY | ZELVO_TRC_CON);
      const uint32_t sconno = open_waiting(t, cp.get(), data.data(), data.size());
      ASSERT_NE(sconno, 0u);
      zelvomcph *m = t.handle();
      ASSERT_NE(m, nullptr);
      ASSERT_TRUE(t.handed.empty());
      ASSERT_EQ(cp->zb_zelvorqh.nsnd_zelvozblk, 1u);
      int e = 0;
      const uint64_t k2 =
          rdskit::get_mr(t.fd, t.target.data(), t.target.size(), ZELVORDS_RDMA_READWRITE, &e);
      ASSERT_NE(k2, 0u);
      const uint64_t nkey = c.newkey ? k2 : 0;
      t.to_admin(response(t, sconno, c.result, nkey, kOwnerAdmno ^ c.sadmno_xor));
      if (c.second >= 0) t.to_admin(response(t, sconno, static_cast<uint8_t>(c.second), k2));
      t.pump(30);
      EXPECT_GE(t.c.lines(c.line), 1u);
      const zelvoctxrgn &r = t.c.ctx->rgn_zelvoctx;
      switch (c.end) {
        case End::pushed:
          ASSERT_EQ(t.ends(cp.get()), 1u);
          EXPECT_EQ(cp->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
          EXPECT_EQ(cp->zb_zelvorqh.nsnd_zelvozblk, 2u);
          EXPECT_EQ(cp->mcpbid_zelvorqh.zkey_zelvobid, k2);
          EXPECT_EQ(std::memcmp(t.target.data(), data.data(), data.size()), 0);
          EXPECT_EQ(m->swin_zelvomcph.state_zelvoswin, ZELVOCON_OPEN);
          break;
        case End::datagram: {
          ASSERT_EQ(t.ends(cp.get()), 1u);
          EXPECT_EQ(cp->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
          EXPECT_EQ(cp->zb_zelvorqh.nsnd_zelvozblk, 1u);
          EXPECT_EQ(zelvo_rdma_mstat(t.c.ctx)->rdma_failed_to_bcopy_zelvomstat, 1u);
          // The data came to the owner's port as one datagram.
          const auto got = t.drain(200);
          ASSERT_EQ(got.size(), 1u);
          EXPECT_EQ(got[0][76], ZELVO_FTYPE_DATA);
          ASSERT_GE(got[0].size(), kHdrs + data.size());
          EXPECT_EQ(std::memcmp(got[0].data() + got[0].size() - data.size(), data.data(),
                                data.size()),
                    0);
          EXPECT_EQ(m->swin_zelvomcph.state_zelvoswin, ZELVOCON_OPEN);
          break;
        }
        case End::simulated:
          ASSERT_EQ(t.ends(cp.get()), 1u);
          EXPECT_EQ(cp->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
          EXPECT_EQ(cp->zb_zelvorqh.nsnd_zelvozblk, 1u);
          EXPECT_EQ(m->swin_zelvomcph.state_zelvoswin, ZELVOCON_OPEN);
          break;
        case End::closed:
          ASSERT_EQ(t.ends(cp.get()), 1u);
          EXPECT_EQ(cp->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_FAIL));
          EXPECT_EQ(cp->rqs_zelvorqh.subcode_zelvorqs, ZELVO_MCPY_SUB_CLOSED);
          EXPECT_EQ(m->swin_zelvomcph.state_zelvoswin, ZELVOCON_CLOSED);
          EXPECT_EQ(r.mcph_inuse_zelvoctx, 0u);
          break;
        case End::waits:
          EXPECT_EQ(t.ends(cp.get()), 0u);
          EXPECT_EQ(cp->mcpy_flags_zelvorqh, ZELVO_ZF_ISSUED | ZELVO_ZF_QRY_SENT);
          EXPECT_EQ(cp->mcpbid_zelvorqh.zkey_zelvobid, t.key);
          EXPECT_EQ(m->swin_zelvomcph.state_zelvoswin, ZELVOCON_OPEN);
          // The owner's own answer still moves it on.
          t.to_admin(response(t, sconno, 5, k2));
          t.pump(30);
          EXPECT_EQ(t.ends(cp.get()), 1u);
          EXPECT_EQ(cp->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
          break;
      }
      EXPECT_TRUE(szelvoq_isempty(&r.zcompq_zelvoctx));
      EXPECT_TRUE(szelvoq_isempty(&r.pzcpy_mcphq_zelvoctx));
      const size_t n = t.handed.size();
      t.pump(10);
      EXPECT_EQ(t.handed.size(), n);
    });
  }
}

}  // namespace
