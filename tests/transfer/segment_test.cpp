// Segment format and fragment cut: how a request's buffers, immediate data
// and buffer ids are laid out and cut into fragments, the data fragment
// headers with their sequence range, the limits that refuse a message, and
// descriptors that never take more pieces than they hold.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/port_rec.h"
#include "core/copy_handles.h"
#include "transfer/segment.h"

using namespace connkit;

namespace {

struct row {
  const char *name;
  uint32_t type;                     // zelvorqtypSND or zelvorqtypMCPY
  uint32_t fragsz;                   // the send window's (sends only)
  std::vector<uint32_t> bufs;        // user buffer lengths
  uint32_t immdlen;
  bool rds;
  uint16_t seqnxt;
  std::vector<std::vector<uint64_t>> pieces;  // data piece lengths of each fragment
  size_t warnings;                   // "too many fragserror" lines
  uint16_t first, last;              // sequence range
};

const row kRows[] = {
    {"empty send", zelvorqtypSND, 16, {}, 0, false, 5, {{}}, 0, 5, 5},
    {"10+0+20 at 16", zelvorqtypSND, 16, {10, 0, 20}, 0, false, 7, {{10, 6}, {14}}, 1, 7, 8},
    {"exact multiple", zelvorqtypSND, 16, {32}, 0, false, 1, {{16}, {16}}, 1, 1, 2},
    {"one byte more", zelvorqtypSND, 16, {33}, 0, false, 1, {{16}, {16}, {1}}, 1, 1, 3},
    {"RDS one fragment", zelvorqtypSND, 16, {30, 10}, 0, true, 3, {{30, 10}}, 0, 3, 3},
    {"40000 over 32768", zelvorqtypSND, 32768, {40000}, 0, false, 9, {{32768}, {7232}}, 1, 9,
     10},
    {"wrap skips 0", zelvorqtypSND, 16, {64}, 0, false, 65534, {{16}, {16}, {16}, {16}}, 1,
     65534, 2},
    {"immediate data in fragment 0", zelvorqtypMCPY, 0, {40000}, 10, false, 0,
     {{10, ZELVO_MCPY_FRAGSZ - 10}, {40000 - (ZELVO_MCPY_FRAGSZ - 10)}}, 1, 0, 0},
};

struct rig {
  Ctx c;
  Conn k;
  zelvorqh rqh{};
  std::vector<std::vector<uint8_t>> data;
  std::vector<zelvosegv> bufv;
  uint8_t immd[64] = {};

  static CtxOpts opts() {
    CtxOpts o;
    o.vclock = true;
    return o;
  }
  rig() : c(opts()) {
    if (!c.made) std::abort();
  }
  void format(const row &r) {
    rqh = zelvorqh{};
    rqh.type_zelvorqh = r.type;
    rqh.ctx_zelvorqh = c.ctx;
    if (r.type == zelvorqtypSND) {
      rqh.cnh_zelvorqh = k.cnh;
      k.cnh->win_zelvocnh.fragsz_zelvoswin = r.fragsz;
      k.cnh->win_zelvocnh.seqnxt_zelvoswin = r.seqnxt;
      k.cnh->win_zelvocnh.sconno_zelvoswin = 0x1234;
      k.cnh->win_zelvocnh.aconno_zelvoswin = 0x5678;
    }
    data.clear();
    bufv.clear();
    for (uint32_t len : r.bufs) data.emplace_back(len, static_cast<uint8_t>(data.size() + 1));
    for (auto &d : data) bufv.push_back({d.data(), d.size()});
    const uint32_t proto = c.ctx->net_zelvoctx.proto_zelvoctxnet;
    if (r.rds) c.ctx->net_zelvoctx.proto_zelvoctxnet = 3;
    zelvosegformat_rqh(c.ctx, &rqh, static_cast<uint32_t>(bufv.size()), bufv.data(), nullptr, 0,
                       r.immdlen ? immd : nullptr, r.immdlen);
    c.ctx->net_zelvoctx.proto_zelvoctxnet = proto;
  }
};

TEST(Segment, LayoutsAndFragments) {
  ZT_NETNS({}, [&] {
    rig g;
    for (const row &r : kRows) {
      SCOPED_TRACE(r.name);
      const size_t before = g.c.lines("ZELVOSEGINIT: too many fragserror");
      g.format(r);
      const zelvosegfmt &f = g.rqh.seg_zelvorqh;
      EXPECT_EQ(f.total_frags_zelvosegfmt, r.pieces.size());
      EXPECT_EQ(f.ffix_zelvosegfmt, f.fset_zelvosegfmt);
      EXPECT_EQ(g.c.lines("ZELVOSEGINIT: too many fragserror") - before, r.warnings);
      const zelvomhdr &m = g.rqh.mhdr_zelvorqh;
      EXPECT_EQ(m.btime_zelvomhdr[0], m.etime_zelvomhdr[0]);
      EXPECT_EQ(m.btime_zelvomhdr[1], m.etime_zelvomhdr[1]);
      EXPECT_EQ(m.bsconno_zelvomhdr, 0u);
      EXPECT_EQ(m.acqn_zelvomhdr, 0u);
      if (r.type == zelvorqtypSND) {
        EXPECT_EQ(m.sconno_zelvomhdr, 0x1234u);
        EXPECT_EQ(m.acno_zelvomhdr, 0x5678u);
      }
      uint64_t total = 0;
      for (size_t i = 0; i < r.pieces.size(); i++) {
        zelvoseg seg{};
        zelvofhdr fh{};
        zelvoseg_send(g.c.ctx, &g.rqh, &seg, static_cast<uint32_t>(i), &fh);
        SCOPED_TRACE("fragment " + std::to_string(i));
        ASSERT_EQ(seg.vcnt_zelvoseg, 2 + r.pieces[i].size());
        EXPECT_EQ(seg.v_zelvoseg[0].ptr_zelvosegv, &g.rqh.mhdr_zelvorqh);
        EXPECT_EQ(seg.v_zelvoseg[1].ptr_zelvosegv, &fh);
        uint64_t dlen = 0;
        for (size_t p = 0; p < r.pieces[i].size(); p++) {
          EXPECT_EQ(seg.v_zelvoseg[2 + p].len_zelvosegv, r.pieces[i][p]) << "piece " << p;
          dlen += r.pieces[i][p];
        }
        total += dlen;
        EXPECT_EQ(seg.dlen_zelvoseg, dlen);
        EXPECT_EQ(fh.ftype_zelvofhdr, ZELVO_FTYPE_DATA);
        EXPECT_EQ(fh.contents_zelvofhdr, f.fset_zelvosegfmt);
        EXPECT_EQ(fh.flen_zelvofhdr, dlen);
        EXPECT_EQ(fh.fragno_zelvofhdr, i);
        EXPECT_EQ(fh.tot_frags_zelvofhdr, r.pieces.size());
        EXPECT_EQ(fh.first_seqn_zelvofhdr, r.first);
        EXPECT_EQ(fh.w6_zelvofhdr, 0u);
        EXPECT_EQ(fh.w26_zelvofhdr, 0u);
        EXPECT_EQ(fh.immdlen_zelvofhdr, r.immdlen);
        if (r.type == zelvorqtypSND) {
          EXPECT_EQ(fh.seqn_zelvofhdr, g.k.cnh->win_zelvocnh.seqnxt_zelvoswin);
          // The transmit path moves the window on, past 0.
          uint16_t &n = g.k.cnh->win_zelvocnh.seqnxt_zelvoswin;
          n = static_cast<uint16_t>(n == 65535 ? 1 : n + 1);
        } else {
          EXPECT_EQ(fh.seqn_zelvofhdr, 0u);
        }
      }
      EXPECT_EQ(f.first_seqn_zelvosegfmt, r.first);
      EXPECT_EQ(f.last_seqn_zelvosegfmt, r.last);
      EXPECT_EQ(f.nxt_frag_no_zelvosegfmt, r.pieces.size());
      uint64_t want = r.immdlen;
      for (uint32_t b : r.bufs) want += b;
      EXPECT_EQ(total, want);
    }
  });
}

// The pieces point into the right buffers at the right offsets; an empty
// buffer gives none.
TEST(Segment, PiecesPointIntoTheBuffers) {
  ZT_NETNS({}, [&] {
    rig g;
    g.format(kRows[1]);
    zelvoseg a{}, b{};
    zelvofhdr fa{}, fb{};
    zelvoseg_send(g.c.ctx, &g.rqh, &a, 0, &fa);
    zelvoseg_send(g.c.ctx, &g.rqh, &b, 1, &fb);
    EXPECT_EQ(a.v_zelvoseg[2].ptr_zelvosegv, g.data[0].data());
    EXPECT_EQ(a.v_zelvoseg[3].ptr_zelvosegv, g.data[2].data());
    EXPECT_EQ(b.v_zelvoseg[2].ptr_zelvosegv, g.data[2].data() + 6);
    // Immediate data lie only in fragment 0, whole.
    g.format(kRows[7]);
    zelvoseg m0{}, m1{};
    zelvofhdr f0{}, f1{};
    zelvoseg_send(g.c.ctx, &g.rqh, &m0, 0, &f0);
    zelvoseg_send(g.c.ctx, &g.rqh, &m1, 1, &f1);
    EXPECT_EQ(m0.v_zelvoseg[2].ptr_zelvosegv, g.immd);
    EXPECT_EQ(m1.v_zelvoseg[2].ptr_zelvosegv, g.data[0].data() + (ZELVO_MCPY_FRAGSZ - 10));
  });
}

// A receive formats without a fragment size; its receive descriptor takes
// an RPC receive's WBID, RBID, three user buffers and its DDP part in one
// fragment, and a send descriptor stops at its seven pieces.
TEST(Segment, DescriptorsNeverOverflow) {
  ZT_NETNS({}, [&] {
    rig g;
    zelvot port{};
    port.flags_zelvot = 0x4;   // receives of the port carry a local buffer
    zelvobid bid{};
    uint8_t u[3][8] = {}, ddp[8] = {};
    const zelvosegv bufv[3] = {{u[0], 8}, {u[1], 8}, {u[2], 8}};
    g.rqh = zelvorqh{};
    g.rqh.type_zelvorqh = zelvorqtypRCV;
    g.rqh.flags_zelvorqh = ZELVORQH_RPC;
    g.rqh.port_zelvorqh = &port;
    g.rqh.bid_zelvorqh = &bid;
    zelvosegformat_rqh(g.c.ctx, &g.rqh, 3, bufv, ddp, sizeof ddp, nullptr, 0);
    zelvosegfmt &f = g.rqh.seg_zelvorqh;
    EXPECT_EQ(f.fset_zelvosegfmt, zelvo_slotbit(ZELVOSEGSLOT_WBID) |
                                      zelvo_slotbit(ZELVOSEGSLOT_USR) |
                                      zelvo_slotbit(ZELVOSEGSLOT_DDP));
    EXPECT_EQ(f.total_frags_zelvosegfmt, 1u);
    EXPECT_EQ(f.fragsz_zelvosegfmt, 0u);
    EXPECT_EQ(f.slot_zelvosegfmt[ZELVOSEGSLOT_USR].off_zelvosegslot, 64u);
    EXPECT_EQ(f.slot_zelvosegfmt[ZELVOSEGSLOT_DDP].off_zelvosegslot, 88u);
    // Without a fragment size the cut gives the headers only.
    zelvorseg r{};
    zelvoseg_format2(g.c.ctx, &g.rqh, &r, 0);
    EXPECT_EQ(r.vcnt_zelvorseg, 2u);
    EXPECT_EQ(r.dlen_zelvorseg, 0u);

    // With zero copy the receive also carries its buffer-id copy: eight
    // pieces in the first fragment, as the receive side fixes it.
    f.slot_zelvosegfmt[ZELVOSEGSLOT_RBID] = {64, 64, 64};
    f.fset_zelvosegfmt |= zelvo_slotbit(ZELVOSEGSLOT_RBID) | zelvo_slotbit(ZELVOSEGSLOT_ZCPY);
    f.slot_zelvosegfmt[ZELVOSEGSLOT_USR].off_zelvosegslot = 128;
    f.slot_zelvosegfmt[ZELVOSEGSLOT_DDP].off_zelvosegslot = 152;
    f.fragsz_zelvosegfmt = 4096;
    struct {
      zelvorseg seg;
      uint8_t canary[32];
    } guarded;
    std::memset(&guarded, 0xcc, sizeof guarded);
    zelvoseg_format2(g.c.ctx, &g.rqh, &guarded.seg, 0);
    EXPECT_EQ(guarded.seg.vcnt_zelvorseg, 8u);
    EXPECT_EQ(guarded.seg.dlen_zelvorseg, 64u + 64 + 24 + 8);
    EXPECT_EQ(guarded.seg.v_zelvorseg[3].ptr_zelvosegv, &g.rqh.mcpbid_zelvorqh);
    EXPECT_EQ(guarded.seg.v_zelvorseg[7].ptr_zelvosegv, ddp);
    for (uint8_t b : guarded.canary) EXPECT_EQ(b, 0xcc);

    zelvoseg s{};
    zelvoseg_format2(g.c.ctx, &g.rqh, &s, 0);
    EXPECT_EQ(s.vcnt_zelvoseg, ZELVO_SEG_PIECES);
    EXPECT_EQ(s.dlen_zelvoseg, 64u + 64 + 24) << "only the pieces it holds";
    // A fragment number far past the message gives no data and never
    // wraps back into it.
    zelvorseg far{};
    zelvoseg_format2(g.c.ctx, &g.rqh, &far, 0x00100001);
    EXPECT_EQ(far.vcnt_zelvorseg, 2u);
  });
}

// Messages the format refuses: a count or total that does not fit is
// stopped before it is narrowed, never sent short.
TEST(SegmentDeathTest, LimitsStopTheRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct limit {
    const char *name;
    uint32_t type, flags;
    std::vector<uint64_t> lens;
    uint32_t fragsz;
    const char *where;
  };
  const limit kLimits[] = {
      {"RPC copy of 65534 fragments", zelvorqtypMCPY, ZELVORQH_RPC, {65534u * 16}, 16,
       "location zelvoseginit4"},
      {"RPC copy beyond 32 bits", zelvorqtypMCPY, ZELVORQH_RPC,
       {0x60000000u, 0x60000000u, 0x60000000u}, 1u << 20, "location zelvoseginit4"},
      {"send beyond 63384 bytes", zelvorqtypSND, 0, {63385}, 32768, "location zelvoseginit2"},
      {"immediate data on a send", zelvorqtypSND, 0, {}, 32768, "location zelvoseginitimmd"},
  };
  ZT_NETNS({}, [&] {
    rig g;
    g.c.client.echo = true;   // the assertion's line reaches stderr
    auto mcph = std::make_unique<zelvomcph>();
    for (const limit &l : kLimits) {
      SCOPED_TRACE(l.name);
      g.rqh = zelvorqh{};
      g.rqh.type_zelvorqh = l.type;
      g.rqh.flags_zelvorqh = l.flags;
      g.rqh.cnh_zelvorqh = g.k.cnh;
      g.rqh.mcph_zelvorqh = mcph.get();
      g.k.cnh->win_zelvocnh.fragsz_zelvoswin = l.fragsz;
      mcph->swin_zelvomcph.fragsz_zelvoswin = l.fragsz;
      std::vector<zelvosegv> v;
      static uint8_t byte;
      for (uint64_t len : l.lens) v.push_back({&byte, len});
      uint8_t immd[4] = {};
      const bool with_immd = std::string(l.where) == "location zelvoseginitimmd";
      EXPECT_DEATH(zelvosegformat_rqh(g.c.ctx, &g.rqh, static_cast<uint32_t>(v.size()), v.data(),
                                      nullptr, 0, with_immd ? immd : nullptr, with_immd ? 4 : 0),
                   l.where);
    }
  });
}

}  // namespace
