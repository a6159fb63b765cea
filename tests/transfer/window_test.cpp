// Window set-up: credits and fragment size by transport and hint, the
// connection counters, the active window from the context and the passive
// one from a connect body, whose numbers are checked before they are used.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../conn/aggptkit.h"
#include "transfer/window.h"
#include "core/accept_handle.h"
#include "core/connection.h"

using aggptkit::Ctx;

namespace {

// Runs body on a context made in place inside a private namespace.
template <class F>
void with_ctx(F body) {
  ZT_NETNS({}, [&] {
    Ctx t;
    // Protocol 2 is the starting point for each body; the rows and steps that need RDS set
    // protocol 3 themselves, on the same context.
    t.ctx->net_zelvoctx.proto_zelvoctxnet = 2;
    body(t);
  });
}

TEST(Swin, Credits) {
  struct row {
    uint32_t proto, dyn, credits;
    int16_t shift;
  };
  // Each shift is the base-2 logarithm of its credits, so 64 goes with 6. On protocol 2 a setting
  // of 0 gives 8 and a setting of 1 is raised to 2; on protocol 3 both settings give 2.
  const row rows[] = {{2, 0, 8, 3}, {2, 2, 2, 1}, {2, 64, 64, 6}, {2, 1, 2, 1}, {2, 16, 16, 4},
                      {3, 0, 2, 1}, {3, 2, 2, 1}};
  with_ctx([&](Ctx &t) {
    t.trace(3, ZELVO_TRC_CON);
    for (const row &r : rows) {
      SCOPED_TRACE(r.proto * 100 + r.dyn);
      t.ctx->net_zelvoctx.proto_zelvoctxnet = r.proto;
      t.ctx->prm_zelvoctx.dyncredit_zelvoprmst = r.dyn;
      // Starts at a value no row expects, so a call that leaves the shift unwritten fails the
      // check below.
      int16_t shift = -1;
      EXPECT_EQ(zelvo_get_credits(t.ctx, 8192, &shift), r.credits);
      EXPECT_EQ(shift, r.shift);
      // The shift pointer is optional: null must give the same credits.
      EXPECT_EQ(zelvo_get_credits(t.ctx, 8192, nullptr), r.credits);
    }
    // Every row makes two calls, so a total of two lines means that at least five of the seven
    // rows log nothing.
    EXPECT_EQ(t.lines("Using default credit setting 64"), 2u);
  });
}

TEST(Swin, FragmentSize) {
  struct row {
    uint32_t proto, hint, mtu, fragsz;
    bool ignored;
  };
  // With hint 0x8000000 on protocol 2 the sizes fit the MTU less 376, rounded down to a power of
  // two: 1500 leaves 1124 and gives 1024, 377 leaves 1 and gives 1. At 376 nothing is left, so the
  // hint is dropped for 32768. When 0x1000000 is set as well, the link size still decides: 9000
  // gives 8192. Protocol 3 gives 1048576 with or without the hint.
  const row rows[] = {
      {3, 0, 1500, 1048576, false},          {3, 0x8000000, 1500, 1048576, false},
      {2, 0, 1500, 63384, false},            {2, 0x1000000, 1500, 32768, false},
      {2, 0x8000000, 1500, 1024, false},     {2, 0x9000000, 9000, 8192, false},
      {2, 0x8000000, 376, 32768, true},      {2, 0x8000000, 377, 1, false},
      {2, 0x8000000, 65535, 32768, false},
  };
  with_ctx([&](Ctx &t) {
    t.trace(3, ZELVO_TRC_CON);
    for (const row &r : rows) {
      SCOPED_TRACE(r.mtu);
      t.ctx->net_zelvoctx.proto_zelvoctxnet = r.proto;
      t.ctx->net_zelvoctx.mtu_zelvoctxnet = r.mtu;
      // The trace keeps the lines of earlier rows, so only the growth across this call belongs to
      // the row.
      const size_t before = t.lines("User Hint ignored. Link MTU (376) too small");
      EXPECT_EQ(zelvo_get_frag_sz(t.ctx, r.hint), r.fragsz);
      EXPECT_EQ(t.lines("User Hint ignored. Link MTU (376) too small") - before, r.ignored ? 1u : 0u);
    }
  });
}

// A handle's window with its slots, filled with a pattern first.
struct handle {
  // The uint64_t elements align the raw bytes for the structures laid over them. cnh and w point
  // into this buffer and are initialized after it, so the member order matters, and a copied
  // handle would still point into the source's buffer.
  std::vector<uint64_t> mem = std::vector<uint64_t>(zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP) / 8);
  zelvocnh *cnh = reinterpret_cast<zelvocnh *>(mem.data());
  zelvoswin *w = &cnh->win_zelvocnh;
  handle() {
    std::memset(mem.data(), 0xa5, mem.size() * 8);
    // Must follow the memset, which overwrites this pointer too. The set-up uses the slots pointer
    // it finds and leaves it unchanged, as the tests check afterwards.
    w->slots_zelvoswin = zelvo_cnh_slots(cnh);
  }
};

TEST(Swin, ActiveWindow) {
  with_ctx([&](Ctx &t) {
    t.ctx->conn_zelvoctx.cid_zelvoctx.pid_zelvocid = 1234;
    t.trace(3, ZELVO_TRC_CON);
    handle a, b, c;
    ASSERT_EQ(zelvo_setup_sliding_window(t.ctx, a.w, nullptr, 0, 1, 0, nullptr, 8192, 99, 1, 0, 0), 1);
    EXPECT_EQ(a.w->state_zelvoswin, ZELVOCON_START);
    EXPECT_EQ(a.w->sconno_zelvoswin, 1u);
    EXPECT_EQ(a.w->aconno_zelvoswin, 0u);
    EXPECT_EQ(a.w->sadmno_zelvoswin, t.ctx->admno_zelvoctx);
    EXPECT_EQ(a.w->creqtime_zelvoswin, t.ctx->xfer_zelvoctx.now_zelvoctx);
    EXPECT_EQ(a.w->fragsz_zelvoswin, 63384u);
    EXPECT_EQ(a.w->cdt_bits_zelvoswin, 3);
    EXPECT_EQ(a.w->tot_cdts_zelvoswin, 8u);
    EXPECT_EQ(a.w->credits_zelvoswin, 8u);
    EXPECT_EQ(a.w->max_sends_zelvoswin, 8u);
    EXPECT_EQ(a.w->seqnxt_zelvoswin, 32763u);
    EXPECT_EQ(a.w->last_ack_zelvoswin, 32763u);
    EXPECT_EQ(a.w->lmseqn_zelvoswin, 0u);
    EXPECT_EQ(a.w->estat_zelvoswin, static_cast<void *>(t.ctx->xfer_zelvoctx.defestat_zelvoctx));
    EXPECT_EQ(a.w->slots_zelvoswin, zelvo_cnh_slots(a.cnh));
    // The slots in use are cleared, the rest of the room is not touched.
    const auto *slots = reinterpret_cast<const uint8_t *>(zelvo_cnh_slots(a.cnh));
    // Eight slots, one for each of the window's 8 credits; the pattern byte right after them shows
    // where the clearing stops.
    for (size_t i = 0; i < 8 * sizeof(zelvoswslot); i++) ASSERT_EQ(slots[i], 0u) << i;
    EXPECT_EQ(slots[8 * sizeof(zelvoswslot)], 0xa5u);
    EXPECT_EQ(t.lines("(1234 -> 99) ZELVOSWIN: "), 1u);
    EXPECT_EQ(t.lines("max_msg 8192 cdts 8(3) fsz 63384  ant"), 1u);
    // Connection numbers count up and skip 0.
    ASSERT_EQ(zelvo_setup_sliding_window(t.ctx, b.w, nullptr, 0, 1, 1, nullptr, 8192, 99, 0, 0, 0), 1);
    EXPECT_EQ(b.w->sconno_zelvoswin, 2u);
    EXPECT_EQ(b.w->transform_side_zelvoswin, 1u);
    // The counter holds the last number given out, so the next step wraps from 0xffffffff to 0,
    // which is skipped, and the window gets 1.
    t.ctx->conn_zelvoctx.nxtsconno_zelvoctx = 0xffffffffu;
    ASSERT_EQ(zelvo_setup_sliding_window(t.ctx, c.w, nullptr, 1, 1, 0, nullptr, 8192, 99, 0, 0,
                                         ZELVORPC), 1);
    EXPECT_EQ(c.w->sconno_zelvoswin, 1u);
    // Half of the 65536 range rather than the 63384 of the first window: the same size that hint
    // 0x1000000 gives in FragmentSize.
    EXPECT_EQ(c.w->fragsz_zelvoswin, 32768u);
    EXPECT_EQ(t.lines(" rdma max_msg"), 1u);
  });
}

// The defaults form a body the set-up accepts, so a test can spoil one field at a time. creno is
// the credit count as a shift, not the count itself.
zelvomcon body(uint16_t creno = 3, uint32_t fragsz = 63384, uint16_t fseq = 32763) {
  zelvomcon b{};
  b.sconno_zelvomcon = 0x77;
  b.admno_zelvomcon = 0xfeed;
  b.creno_zelvomcon = creno;
  b.fragsz_zelvomcon = fragsz;
  b.fseqno_zelvomcon = fseq;
  b.crtime_zelvomcon[0] = 0x11111111;
  b.crtime_zelvomcon[1] = 0x2;
  return b;
}

TEST(Swin, PassiveWindowFromTheConnectBody) {
  with_ctx([&](Ctx &t) {
    zelvoaggpt local{};
    local.ptcnt_zelvoaggpt = 3;
    local.rtrover_zelvoaggpt = 4;
    local.flags_zelvoaggpt = 0x3;
    handle a, b;
    const zelvomcon bd = body(6, 1024, 500);
    ASSERT_EQ(zelvo_setup_sliding_window(t.ctx, a.w, &local, 0, 0, 0, &bd, 0, 5, 0, 1, 0), 1);
    EXPECT_EQ(a.w->state_zelvoswin, AZELVOCON_OPEN);
    // The connection and admin numbers of the connecting side come from the body; the accept
    // number and accept-side admin number are this context's own.
    EXPECT_EQ(a.w->sconno_zelvoswin, 0x77u);
    EXPECT_EQ(a.w->aconno_zelvoswin, 1u);
    EXPECT_EQ(a.w->sadmno_zelvoswin, 0xfeedu);
    EXPECT_EQ(a.w->aadmno_zelvoswin, t.ctx->admno_zelvoctx);
    // The body carries the time as two 32-bit words, low word first: 0x2 above 0x11111111.
    EXPECT_EQ(a.w->creqtime_zelvoswin, 0x211111111ull);
    EXPECT_EQ(a.w->fragsz_zelvoswin, 1024u);
    // The body's shift of 6 gives 1 << 6 = 64 credits.
    EXPECT_EQ(a.w->tot_cdts_zelvoswin, 64u);
    EXPECT_EQ(a.w->credits_zelvoswin, 64u);
    EXPECT_EQ(a.w->max_sends_zelvoswin, 0u);
    EXPECT_EQ(a.w->seqnxt_zelvoswin, 500u);
    EXPECT_EQ(a.w->last_ack_zelvoswin, 500u);
    EXPECT_EQ(a.w->addridx_zelvoswin, 1u);  // 4 modulo 3
    // The port's flags are 0x3, and each accepted connection gets one of the two bits: 0x1 here,
    // 0x2 for the next.
    EXPECT_EQ(a.w->ptflag_zelvoswin, 0x1u);
    EXPECT_EQ(a.w->impl_zelvoswin, 1u);
    EXPECT_EQ(a.w->slots_zelvoswin, zelvo_cnh_slots(a.cnh));
    EXPECT_EQ(local.rtrover_zelvoaggpt, 5u);
    // The next accepted connection, a memory-update window, and RDS: the
    // credits are this side's own, whatever the body says.
    t.ctx->net_zelvoctx.proto_zelvoctxnet = 3;
    const zelvomcon bd2 = body(6);
    ASSERT_EQ(zelvo_setup_sliding_window(t.ctx, b.w, &local, 1, 0, 0, &bd2, 0, 5, 0, 0, 0), 1);
    EXPECT_EQ(b.w->aconno_zelvoswin, 2u);
    EXPECT_EQ(b.w->tot_cdts_zelvoswin, 2u);
    // The first set-up left the round-robin counter at 5, and 5 modulo 3 is 2.
    EXPECT_EQ(b.w->addridx_zelvoswin, 2u);
    EXPECT_EQ(b.w->ptflag_zelvoswin, 0x2u);
  });
}

TEST(Swin, PassiveBodiesThisSideCannotUseAreRefused) {
  struct row {
    const char *what;
    uint32_t proto;
    zelvomcon b;
  };
  // Each row breaks one field and keeps the others usable. The limits are tested one step outside:
  // shift 7 would mean 128 credits where 6 gives the accepted 64, and 63385 and 1048577 are one
  // byte over the largest sizes of their protocols.
  const row rows[] = {
      {"shift above the window", 2, body(7)},
      {"shift of 16", 2, body(16)},
      {"huge shift", 2, body(0xffff)},
      {"fragment size 0", 2, body(3, 0)},
      {"fragment size above a datagram", 2, body(3, 63385)},
      {"fragment size above RDS's", 3, body(1, 1048577)},
      {"first sequence number 0", 2, body(3, 1024, 0)},
  };
  with_ctx([&](Ctx &t) {
    zelvoaggpt local{};
    // A port with one address, so the body is the only reason left for a refusal.
    local.ptcnt_zelvoaggpt = 1;
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      t.ctx->net_zelvoctx.proto_zelvoctxnet = r.proto;
      handle a;
      // Read anew for each row, because a refused connect must leave the accept counter where it
      // was.
      const uint32_t before = t.ctx->conn_zelvoctx.nxtaconno_zelvoctx;
      EXPECT_EQ(zelvo_setup_sliding_window(t.ctx, a.w, &local, 0, 0, 0, &r.b, 0, 5, 0, 0, 0), 2);
      // The handle was filled with 0xa5, so the closed state must have been written by the
      // refusing call itself.
      EXPECT_EQ(a.w->state_zelvoswin, AZELVOCON_CLOSED);
      EXPECT_EQ(t.ctx->conn_zelvoctx.nxtaconno_zelvoctx, before) << "no accept number used";
    }
    // A passive set-up without a body or port is refused too.
    handle a;
    EXPECT_EQ(zelvo_setup_sliding_window(t.ctx, a.w, nullptr, 0, 0, 0, nullptr, 0, 5, 0, 0, 0), 2);
  });
}

}  // namespace
