// Segment format: the short path of the usual send or receive (no RPC, one
// buffer, no immediate data or DDP, one fragment) and the general path give
// the same request, byte for byte, over a table of shapes. A format traced
// at level 3 takes the general path, so each shape is formatted untraced
// and traced over requests whose format and template start out as garbage.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/port_rec.h"
#include "transfer/segment.h"

using namespace connkit;

namespace {

struct shape {
  const char *name;
  uint32_t type;
  uint32_t flags;                    // ZELVORQH_RPC or 0
  uint32_t fragsz;                   // the send window's
  std::vector<uint64_t> bufs;        // user buffer lengths
  uint32_t immdlen;
  bool rds;
  bool ddp;                          // an RPC receive's local buffer
};

const shape kShapes[] = {
    {"send of 64", zelvorqtypSND, 0, 32768, {64}, 0, false, false},
    {"send of 0", zelvorqtypSND, 0, 32768, {0}, 0, false, false},
    {"send of 1", zelvorqtypSND, 0, 16, {1}, 0, false, false},
    {"send of a whole fragment", zelvorqtypSND, 0, 16, {16}, 0, false, false},
    {"send one byte over a fragment", zelvorqtypSND, 0, 16, {17}, 0, false, false},
    {"send at the datagram limit", zelvorqtypSND, 0, 65535, {ZELVO_ATTR_DGRAM_MTU_MAX}, 0,
     false, false},
    {"send without a fragment size", zelvorqtypSND, 0, 0, {64}, 0, false, false},
    {"empty send without a fragment size", zelvorqtypSND, 0, 0, {0}, 0, false, false},
    {"send over RDS", zelvorqtypSND, 0, 16, {64}, 0, true, false},
    {"send over RDS within a fragment", zelvorqtypSND, 0, 128, {64}, 0, true, false},
    {"send of no buffers", zelvorqtypSND, 0, 32768, {}, 0, false, false},
    {"send of two buffers", zelvorqtypSND, 0, 32768, {10, 54}, 0, false, false},
    {"send of three buffers", zelvorqtypSND, 0, 32768, {10, 0, 20}, 0, false, false},
    {"receive of 64", zelvorqtypRCV, 0, 0, {64}, 0, false, false},
    {"receive of 0", zelvorqtypRCV, 0, 0, {0}, 0, false, false},
    {"receive at the datagram limit", zelvorqtypRCV, 0, 0, {ZELVO_ATTR_DGRAM_MTU_MAX}, 0, false,
     false},
    {"receive over RDS", zelvorqtypRCV, 0, 0, {4096}, 0, true, false},
    {"receive of two buffers", zelvorqtypRCV, 0, 0, {32, 32}, 0, false, false},
    {"receive of no buffers", zelvorqtypRCV, 0, 0, {}, 0, false, false},
    {"RPC receive with a local buffer", zelvorqtypRCV, ZELVORQH_RPC, 0, {8, 8, 8}, 0, false, true},
    {"memory copy with immediate data", zelvorqtypMCPY, 0, 0, {40000}, 10, false, false},
    {"memory copy of one buffer", zelvorqtypMCPY, 0, 0, {64}, 0, false, false},
    {"region update with immediate data", zelvorqtypMUPD, 0, 0, {64}, 8, false, false},
};

struct rig {
  Ctx c;
  Conn k;
  zelvot port{};
  zelvobid bid{};
  std::vector<std::vector<uint8_t>> data;
  std::vector<zelvosegv> bufv;
  uint8_t immd[64] = {};
  uint8_t ddp[8] = {};

  static CtxOpts opts() {
    CtxOpts o;
    o.vclock = true;   // both runs read the same time
    return o;
  }
  rig() : c(opts()) {
    if (!c.made) std::abort();
  }

  // The shape's buffers, for the formats that follow.
  void buffers(const shape &s) {
    data.clear();
    bufv.clear();
    for (uint64_t len : s.bufs) data.emplace_back(len, static_cast<uint8_t>(data.size() + 1));
    for (auto &d : data) bufv.push_back({d.data(), d.size()});
  }

  // Formats the shape into out, whose format and template start as fill.
  void format(const shape &s, bool traced, zelvorqh &out) {
    out = zelvorqh{};
    std::memset(&out.seg_zelvorqh, 0xa5, sizeof out.seg_zelvorqh);
    std::memset(&out.mhdr_zelvorqh, 0x5a, sizeof out.mhdr_zelvorqh);
    out.type_zelvorqh = s.type;
    out.flags_zelvorqh = s.flags;
    out.ctx_zelvorqh = c.ctx;
    out.cnh_zelvorqh = k.cnh;
    out.port_zelvorqh = &port;
    out.bid_zelvorqh = &bid;
    k.cnh->win_zelvocnh.fragsz_zelvoswin = s.fragsz;
    k.cnh->win_zelvocnh.sconno_zelvoswin = 0x1234;
    k.cnh->win_zelvocnh.aconno_zelvoswin = 0x5678;
    port.flags_zelvot = s.ddp ? 0x4 : 0;   // receives of the port carry a local buffer
    const uint32_t proto = c.ctx->net_zelvoctx.proto_zelvoctxnet;
    if (s.rds) c.ctx->net_zelvoctx.proto_zelvoctxnet = 3;
    if (traced) c.trace(3, zelvo_rqh_trccat(s.type));
    zelvosegformat_rqh(c.ctx, &out, static_cast<uint32_t>(bufv.size()), bufv.data(),
                       s.ddp ? ddp : nullptr, s.ddp ? sizeof ddp : 0,
                       s.immdlen ? immd : nullptr, s.immdlen);
    c.trace(0, 0);
    c.ctx->net_zelvoctx.proto_zelvoctxnet = proto;
  }
};

// The first byte at which two objects differ, or -1.
template <class T>
long first_difference(const T &a, const T &b) {
  const auto *x = reinterpret_cast<const uint8_t *>(&a);
  const auto *y = reinterpret_cast<const uint8_t *>(&b);
  for (size_t i = 0; i < sizeof(T); i++)
    if (x[i] != y[i]) return static_cast<long>(i);
  return -1;
}

TEST(SegmentFormat, ShortPathGivesTheGeneralFormat) {
  ZT_NETNS({}, [&] {
    rig g;
    // One request serves both runs: a format may point into its request.
    auto rq = std::make_unique<zelvorqh>();
    auto fast = std::make_unique<zelvorqh>();
    for (const shape &s : kShapes) {
      SCOPED_TRACE(s.name);
      g.buffers(s);
      g.format(s, false, *rq);
      *fast = *rq;
      g.format(s, true, *rq);
      const zelvorqh *general = rq.get();
      EXPECT_EQ(first_difference(fast->seg_zelvorqh, general->seg_zelvorqh), -1);
      EXPECT_EQ(first_difference(fast->mhdr_zelvorqh, general->mhdr_zelvorqh), -1);
      EXPECT_EQ(first_difference(*fast, *general), -1);
    }
  });
}

// The cut of every fragment of every shape, and of fragments past the
// message, is the same by the short path and by the slot walk (which a cut
// traced at level 4 takes), for send and receive descriptors alike; so are
// formats a receive's fix-up narrowed or moved.
TEST(SegmentFormat, ShortCutGivesTheSlotWalk) {
  ZT_NETNS({}, [&] {
    rig g;
    auto rq = std::make_unique<zelvorqh>();
    auto cut_both = [&](uint32_t fragno) {
      SCOPED_TRACE("fragment " + std::to_string(fragno));
      zelvoseg s[2];
      zelvorseg r[2];
      for (int traced = 0; traced < 2; traced++) {
        std::memset(&s[traced], 0xc3, sizeof s[traced]);
        std::memset(&r[traced], 0x3c, sizeof r[traced]);
        if (traced) g.c.trace(4, ZELVO_TRC_CON);
        zelvoseg_format2(g.c.ctx, rq.get(), &s[traced], fragno);
        zelvoseg_format2(g.c.ctx, rq.get(), &r[traced], fragno);
        g.c.trace(0, 0);
      }
      EXPECT_EQ(first_difference(s[0], s[1]), -1);
      EXPECT_EQ(first_difference(r[0], r[1]), -1);
    };
    auto all_fragments = [&] {
      const uint32_t n = rq->seg_zelvorqh.total_frags_zelvosegfmt;
      for (uint32_t i = 0; i <= n + 1; i++) cut_both(i);
      cut_both(0x00100001);
    };
    for (const shape &s : kShapes) {
      SCOPED_TRACE(s.name);
      g.buffers(s);
      g.format(s, false, *rq);
      zelvosegfmt &f = rq->seg_zelvorqh;
      // A receive's format is cut with the fragment size of its sender.
      if (f.fragsz_zelvosegfmt == 0) f.fragsz_zelvosegfmt = 16;
      all_fragments();
      zelvosegslot &u = f.slot_zelvosegfmt[ZELVOSEGSLOT_USR];
      if (u.asize_zelvosegslot > 1) {
        SCOPED_TRACE("a shorter message");
        u.asize_zelvosegslot = u.asize_zelvosegslot / 2 + 1;
        all_fragments();
        SCOPED_TRACE("the user slot further on");
        u.off_zelvosegslot = 5;
        all_fragments();
      }
    }
  });
}

}  // namespace
