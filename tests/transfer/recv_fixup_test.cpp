// Segment fix-up on the receive side: a table of malformed fragments, first
// of a message or after its format was fixed, each refused without landing,
// with the window unchanged and the request still usable for the message;
// the format's sequence range across the wrap, fragment counts, empty
// messages, RDS, immediate data, and the one-fragment receive layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "recvkit.h"

namespace {

using namespace recvkit;

constexpr uint16_t kFirst = 200;
constexpr uint32_t kTotal = 100;   // three fragments of 40, 40 and 20
constexpr uint32_t kFragsz = 40;

struct Case {
  const char *name;
  bool after_first;                // fragment 0 of the message landed before
  uint32_t fragno;                 // the fragment the bad header is made from
  std::function<void(Frag &)> spoil;
  int result;                      // of zelvoprcrcv
  const char *line;
};

TEST(RecvFixup, MalformedFragmentsDropped) {
  const Case cases[] = {
      {"slot outside the format", false, 0, [](Frag &x) { x.f.contents_zelvofhdr |= 1u << ZELVOSEGSLOT_DDP; },
       ZELVO_RCV_NOTLANDED, "zelvosegfix: unexpected slots"},
      {"user data longer than the receive", false, 0, [](Frag &x) { x.f.ulen_zelvofhdr = 200; },
       ZELVO_RCV_TRUNC, "zelvosegfix: user truncated"},
      {"count unlike the length", false, 0, [](Frag &x) { x.f.tot_frags_zelvofhdr = 4; },
       ZELVO_RCV_NOTLANDED, "ZELVOSEGFIX: ERROR - soff: 100 frag_sz: 40 total: 3 ftotal: 4"},
      {"fragment number unlike its position", false, 0, [](Frag &x) { x.f.fragno_zelvofhdr = 1; },
       ZELVO_RCV_NOTLANDED, "zelvosegfix: fragment 1 of 3 at position 0"},
      {"length unlike its position", false, 0, [](Frag &x) { x.f.flen_zelvofhdr = 39; },
       ZELVO_RCV_NOTLANDED, "carries 39 bytes (40 expected)"},
      {"fragment number beyond the count", false, 2,
       [](Frag &x) {
         x.f.fragno_zelvofhdr = 3;
         x.f.seqn_zelvofhdr = kFirst + 3;
       },
       ZELVO_RCV_NOTLANDED, "zelvosegfix: fragment 3 of 3"},
      {"slots unlike the fixed ones", true, 1, [](Frag &x) { x.f.contents_zelvofhdr = 0; },
       ZELVO_RCV_NOTLANDED, "zelvosegfix: unexpected slots in fixed seg"},
      {"user length unlike the fixed one", true, 1, [](Frag &x) { x.f.ulen_zelvofhdr = 90; },
       ZELVO_RCV_NOTLANDED, "zelvosegfix: user not fixed"},
      {"count unlike the fixed one", true, 1, [](Frag &x) { x.f.tot_frags_zelvofhdr = 4; },
       ZELVO_RCV_NOTLANDED, "zelvosegfix: unexpected frag sequences local <200(3)> fhdr <200(4)>"},
      {"fragment number unlike its position, fixed", true, 1, [](Frag &x) { x.f.fragno_zelvofhdr = 2; },
       ZELVO_RCV_NOTLANDED, "zelvosegfix: fragment 2 of 3 at position 1"},
      {"last fragment too long", true, 2, [](Frag &x) { x.f.flen_zelvofhdr = 40; },
       ZELVO_RCV_NOTLANDED, "carries 40 bytes (20 expected)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZT_NETNS({}, [&] {
      Ctx k;
      ASSERT_TRUE(k.made);
      inlib(k);
      k.trace(2, ZELVO_TRC_ERR);
      Port p(k.ctx);
      Ach h(k, p, kFirst, 3, kFragsz);
      Rcv a(kTotal), b(kTotal);
      ASSERT_EQ(a.post(k, p), 1);
      ASSERT_EQ(b.post(k, p), 1);
      if (c.after_first) {
        Frag f0 = frag(kFirst, 0, kTotal, kFragsz, 3);
        ASSERT_EQ(deliver(k, p, h, f0), 1);
      }
      const zelvoswin before = h.w();
      Frag bad = frag(kFirst, c.fragno, kTotal, kFragsz, 3);
      c.spoil(bad);
      EXPECT_EQ(deliver(k, p, h, bad), c.result);
      EXPECT_GE(k.lines(c.line), 1u);
      EXPECT_EQ(h.w().seqnxt_zelvoswin, before.seqnxt_zelvoswin);
      EXPECT_EQ(h.w().credits_zelvoswin, before.credits_zelvoswin);
      EXPECT_EQ(std::memcmp(h.w().status_zelvoswin, before.status_zelvoswin, 64), 0);
      EXPECT_EQ(p.queued(), c.after_first ? 1u : 2u) << "only a landed fragment binds a request";

      // The message still arrives whole into one request.
      for (uint32_t n = c.after_first ? 1 : 0; n < 3; ++n) {
        Frag x = frag(kFirst, n, kTotal, kFragsz, 3);
        ASSERT_EQ(deliver(k, p, h, x), 1) << n;
      }
      EXPECT_EQ(zelvo_window_completions(k.ctx, &h.w(), h.a), 1u);
      const auto done = completed(k);
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0]->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
      EXPECT_EQ(done[0]->rqs_zelvorqh.len_zelvorqs, kTotal);
      const auto *buf = static_cast<const uint8_t *>(done[0]->seg_zelvorqh.ubuf_zelvosegfmt[0].ptr_zelvosegv);
      for (uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(i + 3)) << i;
      take_completed(k);
    });
  }
}

// The format a first fragment fixes, by the message's shape.
TEST(RecvFixup, FixedFormat) {
  struct Row {
    const char *name;
    uint16_t first;
    uint32_t total, fragsz;
    bool rds;
    uint16_t frags, last;
    uint32_t fsz;
  };
  const Row rows[] = {
      {"across the wrap", 65535, 100, 40, false, 3, 2, 40},
      {"exact multiple", 10, 80, 40, false, 2, 11, 40},
      {"one byte more", 10, 81, 40, false, 3, 12, 40},
      {"empty message", 10, 0, 40, false, 1, 10, 40},
      {"RDS: one fragment of the whole", 10, 100, 40, true, 1, 10, 100},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ZT_NETNS({}, [&] {
      Ctx k;
      ASSERT_TRUE(k.made);
      inlib(k);
      Port p(k.ctx);
      Ach h(k, p, r.first, 3, r.fragsz);
      Rcv a(100);
      ASSERT_EQ(a.post(k, p), 1);
      if (r.rds) k.ctx->net_zelvoctx.proto_zelvoctxnet = 3;
      Frag x = frag(r.first, 0, r.total, r.rds ? r.total : r.fragsz);
      a.r.bphandle_zelvorqh = h.a;
      EXPECT_EQ(zelvoseg_fixup(k.ctx, &a.r, &x.f), ZELVO_SUCC);
      const zelvosegfmt &s = a.r.seg_zelvorqh;
      EXPECT_EQ(s.is_fixed_zelvosegfmt, 1);
      EXPECT_EQ(s.total_frags_zelvosegfmt, r.frags);
      EXPECT_EQ(s.first_seqn_zelvosegfmt, r.first);
      EXPECT_EQ(s.last_seqn_zelvosegfmt, r.last);
      EXPECT_EQ(s.fragsz_zelvosegfmt, r.fsz);
      EXPECT_EQ(s.ffix_zelvosegfmt, x.f.contents_zelvofhdr);
      EXPECT_EQ(s.slot_zelvosegfmt[ZELVOSEGSLOT_USR].asize_zelvosegslot, r.total);
      k.ctx->net_zelvoctx.proto_zelvoctxnet = 2;
    });
  }
}

// Immediate data: a later fragment must carry the fixed length; a length
// above the capacity reports truncation before anything else.
TEST(RecvFixup, ImmediateLength) {
  ZT_NETNS({}, [] {
    Ctx k;
    ASSERT_TRUE(k.made);
    inlib(k);
    k.trace(2, ZELVO_TRC_ERR);
    Port p(k.ctx);
    Ach h(k, p, 10, 3, 40);
    Rcv a(100);
    ASSERT_EQ(a.post(k, p), 1);
    zelvosegfmt &s = a.r.seg_zelvorqh;
    s.immdlen_zelvosegfmt = 8;
    s.slot_zelvosegfmt[ZELVOSEGSLOT_IMMD].size_zelvosegslot = 8;
    s.fset_zelvosegfmt |= 1u << ZELVOSEGSLOT_IMMD;
    a.r.bphandle_zelvorqh = h.a;
    auto with_immd = [](uint32_t fragno, uint16_t immd) {
      Frag x = frag(10, fragno, 6 + 60, 40);
      x.f.contents_zelvofhdr |= 1u << ZELVOSEGSLOT_IMMD;
      x.f.immdlen_zelvofhdr = immd;
      x.f.ulen_zelvofhdr = 60;
      return x;
    };
    Frag f0 = with_immd(0, 6);
    ASSERT_EQ(zelvoseg_fixup(k.ctx, &a.r, &f0.f), ZELVO_SUCC);
    EXPECT_EQ(s.slot_zelvosegfmt[ZELVOSEGSLOT_USR].off_zelvosegslot, 6u);
    Frag f1 = with_immd(1, 7);
    EXPECT_EQ(zelvoseg_fixup(k.ctx, &a.r, &f1.f), ZELVO_FAIL);
    EXPECT_EQ(k.lines("zelvosegfix: imdlen not fixed"), 1u);
    Frag f2 = with_immd(1, 9);
    EXPECT_EQ(zelvoseg_fixup(k.ctx, &a.r, &f2.f), ZELVO_TRUNCATED);
    EXPECT_EQ(k.lines("zelvosegfix: truncated imdlen"), 1u);
    Frag f3 = with_immd(1, 6);
    EXPECT_EQ(zelvoseg_fixup(k.ctx, &a.r, &f3.f), ZELVO_SUCC);
  });
}

// A fixed format whose offsets or absent slots no longer add up refuses
// every later fragment of the message.
TEST(RecvFixup, FixedOffsetsAndAbsentSlots) {
  struct Row {
    const char *name;
    std::function<void(zelvosegfmt &)> mangle;
    const char *line;
  };
  const Row rows[] = {
      {"offset", [](zelvosegfmt &s) { s.slot_zelvosegfmt[ZELVOSEGSLOT_USR].off_zelvosegslot = 1; },
       "zelvosegfix: slot 3 had bad offset"},
      {"absent slot with a size",
       [](zelvosegfmt &s) { s.slot_zelvosegfmt[ZELVOSEGSLOT_DDP].asize_zelvosegslot = 4; },
       "zelvosegfix: slot 4 non-zero size in fixed seg"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ZT_NETNS({}, [&] {
      Ctx k;
      ASSERT_TRUE(k.made);
      inlib(k);
      k.trace(2, ZELVO_TRC_ERR);
      Port p(k.ctx);
      Ach h(k, p, 10, 3, 40);
      Rcv a(100);
      ASSERT_EQ(a.post(k, p), 1);
      a.r.bphandle_zelvorqh = h.a;
      Frag f0 = frag(10, 0, 100, 40);
      ASSERT_EQ(zelvoseg_fixup(k.ctx, &a.r, &f0.f), ZELVO_SUCC);
      r.mangle(a.r.seg_zelvorqh);
      Frag f1 = frag(10, 1, 100, 40);
      EXPECT_EQ(zelvoseg_fixup(k.ctx, &a.r, &f1.f), ZELVO_FAIL);
      EXPECT_EQ(k.lines(r.line), 1u);
      EXPECT_GE(k.lines("\tseg slots {"), 1u) << "the failure dump follows";
    });
  }
}

// The short path of a first fragment that carries user data alone and the
// slot walk (which a fix-up traced at level 3 takes) leave the same format
// and result, over formats whose actual sizes and offsets start as fill:
// messages within, at and over the receive, across fragments, over RDS,
// and a later fragment after the first fixed the format.
TEST(RecvFixup, ShortPathGivesTheSlotWalk) {
  struct Row {
    const char *name;
    uint32_t total, fragsz, fragno;
    bool rds, after_first;
  };
  const Row rows[] = {
      {"one fragment", 64, 100, 0, false, false},
      {"empty message", 0, 40, 0, false, false},
      {"one byte", 1, 40, 0, false, false},
      {"the whole receive", 100, 100, 0, false, false},
      {"first of three", 100, 40, 0, false, false},
      {"first of two, exact", 80, 40, 0, false, false},
      {"truncated", 101, 200, 0, false, false},
      {"over RDS", 100, 40, 0, true, false},
      {"second fragment as the first to land", 100, 40, 1, false, false},
      {"second fragment after the first", 100, 40, 1, false, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ZT_NETNS({}, [&] {
      Ctx k;
      ASSERT_TRUE(k.made);
      inlib(k);
      Port p(k.ctx);
      Ach h(k, p, 10, 3, r.fragsz);
      Rcv a(100);
      ASSERT_EQ(a.post(k, p), 1);
      a.r.bphandle_zelvorqh = h.a;
      if (r.rds) k.ctx->net_zelvoctx.proto_zelvoctxnet = 3;
      const uint32_t fsz = r.rds ? std::max(r.total, r.fragsz) : r.fragsz;
      if (r.after_first) {
        Frag f0 = frag(10, 0, r.total, fsz);
        ASSERT_EQ(zelvoseg_fixup(k.ctx, &a.r, &f0.f), ZELVO_SUCC);
      } else {
        for (zelvosegslot &sl : a.r.seg_zelvorqh.slot_zelvosegfmt)
          if (&sl != &a.r.seg_zelvorqh.slot_zelvosegfmt[ZELVOSEGSLOT_USR]) {
            sl.asize_zelvosegslot = 0xa5a5a5a5;
            sl.off_zelvosegslot = 0x5a5a5a5a;
          }
        a.r.seg_zelvorqh.slot_zelvosegfmt[ZELVOSEGSLOT_USR].off_zelvosegslot = 7;
      }
      auto b = std::make_unique<zelvorqh>(a.r);
      Frag x = frag(10, r.fragno, r.total, fsz);
      const int fast = zelvoseg_fixup(k.ctx, &a.r, &x.f);
      k.trace(3, ZELVO_TRC_RCV);
      const int walked = zelvoseg_fixup(k.ctx, b.get(), &x.f);
      k.trace(0, 0);
      EXPECT_EQ(fast, walked);
      EXPECT_EQ(std::memcmp(&a.r.seg_zelvorqh, &b->seg_zelvorqh, sizeof b->seg_zelvorqh), 0);
      k.ctx->net_zelvoctx.proto_zelvoctxnet = 2;
    });
  }
}

// One-fragment receive straight into the posted buffers: up to the port's
// smallest fragment size.
TEST(RecvFixup, OneFragmentReceiveLayout) {
  ZT_NETNS({}, [] {
    Ctx k;
    ASSERT_TRUE(k.made);
    inlib(k);
    Port p(k.ctx);
    Rcv a(100);
    ASSERT_EQ(a.post(k, p), 1);
    ASSERT_EQ(p.pt.min_frag_sz_ach, 100u);
    zelvorseg seg{};
    EXPECT_EQ(zelvoseg_receive(k.ctx, &a.r, &seg, nullptr), 1);
    EXPECT_EQ(seg.vcnt_zelvorseg, 3);
    EXPECT_EQ(seg.v_zelvorseg[1].ptr_zelvosegv, nullptr);
    EXPECT_EQ(seg.v_zelvorseg[2].ptr_zelvosegv, a.buf.data());
    EXPECT_EQ(seg.v_zelvorseg[2].len_zelvosegv, 100u);
    EXPECT_EQ(seg.dlen_zelvorseg, 100u);
    EXPECT_EQ(a.r.seg_zelvorqh.is_fixed_zelvosegfmt, 0);
    p.pt.min_frag_sz_ach = 99;
    EXPECT_EQ(zelvoseg_receive(k.ctx, &a.r, &seg, nullptr), 0);
  });
}

// The one-fragment receive layout: every slot's actual size its capacity,
// offsets in index order, with capacity in the user slot alone (the
// pattern written whole) or in others too (the slot loop), over formats
// whose actual sizes and offsets start as fill, with and without RDS.
TEST(RecvFixup, ReceiveLayoutGivesTheSlotLoop) {
  struct Row {
    const char *name;
    uint32_t usr, ddp, immd;
    bool rds;
  };
  const Row rows[] = {
      {"user slot alone", 100, 0, 0, false},
      {"empty user slot", 0, 0, 0, false},
      {"user slot alone over RDS", 100, 0, 0, true},
      {"user and DDP capacity", 60, 30, 0, false},
      {"user and immediate capacity", 60, 0, 8, false},
      {"DDP capacity over RDS", 60, 50, 0, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ZT_NETNS({}, [&] {
      Ctx k;
      ASSERT_TRUE(k.made);
      inlib(k);
      Port p(k.ctx);
      Rcv a(100);
      ASSERT_EQ(a.post(k, p), 1);
      if (r.rds) k.ctx->net_zelvoctx.proto_zelvoctxnet = 3;
      zelvosegfmt &s = a.r.seg_zelvorqh;
      for (zelvosegslot &sl : s.slot_zelvosegfmt) {
        sl.asize_zelvosegslot = 0xa5a5a5a5;
        sl.off_zelvosegslot = 0x5a5a5a5a;
      }
      s.slot_zelvosegfmt[ZELVOSEGSLOT_USR].size_zelvosegslot = r.usr;
      s.slot_zelvosegfmt[ZELVOSEGSLOT_DDP].size_zelvosegslot = r.ddp;
      s.slot_zelvosegfmt[ZELVOSEGSLOT_IMMD].size_zelvosegslot = r.immd;
      s.ulen_zelvosegfmt = r.usr;
      s.is_fixed_zelvosegfmt = 1;
      zelvosegfmt want = s;
      uint32_t off = 0;
      for (zelvosegslot &sl : want.slot_zelvosegfmt) {
        sl.asize_zelvosegslot = sl.size_zelvosegslot;
        sl.off_zelvosegslot = off;
        off += sl.size_zelvosegslot;
      }
      want.fragsz_zelvosegfmt = r.rds ? std::max(off, p.pt.min_frag_sz_ach) : p.pt.min_frag_sz_ach;
      want.is_fixed_zelvosegfmt = 0;
      zelvorseg seg{};
      EXPECT_EQ(zelvoseg_receive(k.ctx, &a.r, &seg, nullptr), 1);
      EXPECT_EQ(std::memcmp(&s, &want, sizeof want), 0);
      k.ctx->net_zelvoctx.proto_zelvoctxnet = 2;
    });
  }
}

}  // namespace
