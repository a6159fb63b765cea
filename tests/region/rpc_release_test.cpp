// An RPC that ends while fragments of its reply wait out of order in a
// memory-update handle's window: the window forgets the request (its held
// fragments dropped, their slots and credits free), so that nothing reads
// the request once the caller has it back and fills it with other bytes:
// neither the handle's close nor later fragments, and a following RPC's
// reply through the same handle lands byte for byte. A plain socket plays
// the copier.
#include <gtest/gtest.h>

#include "mupdhkit.h"
#include "core/conn_events.h"
#include "core/trace.h"

using namespace mupdhkit;

namespace {

constexpr uint16_t kFirst = 32763;        // the copier's first sequence number
constexpr uint32_t kLen = 3 * 8192 - 100;  // three fragments

size_t times_handed(Link &l, const zelvorqh *r) {
  size_t n = 0;
  for (zelvorqh *q : l.handed) n += q == r ? 1 : 0;
  return n;
}

uint32_t in_use(const zelvoswin &w) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < w.tot_cdts_zelvoswin && i < ZELVO_SWIN_SLOTS_UDP; i++)
    n += w.status_zelvoswin[i] != ZELVO_SWIN_SLOT_FREE ? 1 : 0;
  return n;
}

// How the RPC ends, and what happens after the caller reused its request.
enum class How { disconnected, timed_out };
enum class Then { close_handle, more_fragments };
struct Case {
  const char *what;
  How how;
  Then then;
};
constexpr Case kCases[] = {
    {"disconnected, then the handle closes", How::disconnected, Then::close_handle},
    {"disconnected, then more fragments", How::disconnected, Then::more_fragments},
    {"timed out, then the handle closes", How::timed_out, Then::close_handle},
    {"timed out, then more fragments", How::timed_out, Then::more_fragments},
};

TEST(RpcRelease, AnEndedRpcIsForgottenByTheWindowThatHeldItsReply) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    const How how = c.how;
    const Then then = c.then;
    ZT_NETNS({.timeout_ms = 30000}, [&] {
      // The following RPC's connection and requests outlive the context.
      Cnh c2;
      Rqh con2, r2;
      Accepted s(kLen);
      ASSERT_NE(s.aconno, 0u);
      zelvomupdh *m = first_handle(s.l.k.ctx);
      ASSERT_NE(m, nullptr);
      const zelvoswin &w = m->win_zelvomupdh;
      // Fragments 1 and 2 arrive, 0 does not: both held ahead.
      s.send(reply_frag(s, s.o, s.aconno, kFirst, 2, kLen, false));
      s.send(reply_frag(s, s.o, s.aconno, kFirst, 1, kLen, false));
      ASSERT_EQ(in_use(w), 2u);
      ASSERT_EQ(w.credits_zelvoswin, w.tot_cdts_zelvoswin - 2);
      ASSERT_EQ(s.r->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);

      // The RPC ends with its connection: cancelled by a disconnect (never
      // handed back), or timed out as the time-out check closes it.
      if (how == How::disconnected) {
        ASSERT_EQ(zelvodis(&s.l.k.err, s.l.k.ctx, s.l.c.h, nullptr, 0), ZELVO_SUCC);
      } else {
        zelvooserr e{};
        oserrFillErr(&e, 1, 0, "rpc update timed out", "zelvo_path");
        zelvocnhcncl(s.l.k.ctx, s.l.c.h, ZELVO_TIMEDOUT, 2, nullptr, &e);
      }
      s.l.pump();
      ASSERT_EQ(times_handed(s.l, s.r.get()), how == How::disconnected ? 0u : 1u);
      if (how == How::timed_out) {
        EXPECT_EQ(s.r->rqs_zelvorqh.zelvorqsstatus, ZELVO_TIMEDOUT);
      }
      EXPECT_EQ(in_use(w), 0u);
      EXPECT_EQ(w.credits_zelvoswin, w.tot_cdts_zelvoswin);
      EXPECT_EQ(w.seqnxt_zelvoswin, kFirst);
      // The caller's memory again: garbage, and a status that says busy.
      zelvorqh *old = s.r.get();
      std::memset(static_cast<void *>(old), 0xa5, sizeof *old);
      old->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;

      if (then == Then::close_handle) {
        // The region's unmap closes its handle.
        ASSERT_EQ(zelvounmap(&s.l.k.err, s.l.k.ctx, s.w.get(), 0), ZELVO_SUCC)
            << s.l.k.err.loc_zelvooserr;
        EXPECT_EQ(handles(s.l.k.ctx), 0u);
        s.l.pump();
        EXPECT_EQ(times_handed(s.l, old), how == How::disconnected ? 0u : 1u);
        return;
      }

      // The dead reply's missing fragment and one sent again: its buffer
      // is gone, nothing lands.
      s.send(reply_frag(s, s.o, s.aconno, kFirst, 0, kLen, false));
      s.send(reply_frag(s, s.o, s.aconno, kFirst, 1, kLen, true));
      EXPECT_EQ(in_use(w), 0u);
      EXPECT_EQ(w.seqnxt_zelvoswin, kFirst);

      // A following RPC on a new connection, its reply through the same
      // handle, out of order.
      s.l.pump();
      (void)s.l.peer.drain();
      ASSERT_TRUE(s.l.connect(c2, con2, 0xa2));
      std::memset(s.w.at(512), 0, kLen + 1);
      ASSERT_EQ(s.l.rpc(c2, s.w, r2, &g_msg, 512, kLen), 1);
      ASSERT_EQ(r2->rqs_zelvorqh.zelvorqsstatus, ZELVO_INPROGRESS);
      s.wbid = record(r2)->wbid_zelvorpc;
      for (const uint32_t f : {2u, 0u, 1u}) s.send(reply_frag(s, s.o, s.aconno, kFirst, f, kLen, false));
      ASSERT_EQ(times_handed(s.l, r2.get()), 1u);
      EXPECT_EQ(r2->rqs_zelvorqh.zelvorqsstatus, ZELVO_SUCC);
      EXPECT_EQ(r2->rqs_zelvorqh.len_zelvorqs, kLen);
      bool same = true;
      for (uint32_t i = 0; i < kLen && same; i++) same = *s.w.at(512 + i) == reply_pat(i);
      EXPECT_TRUE(same);
      EXPECT_EQ(*s.w.at(512 + kLen), 0);
      EXPECT_EQ(in_use(w), 0u);
      EXPECT_EQ(times_handed(s.l, old), how == How::disconnected ? 0u : 1u);
    });
  }
}

}  // namespace
