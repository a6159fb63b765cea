// Unsequenced admin datagrams to a scripted peer: the fragment header
// supplied for one send (flen in the peer's order when the message was
// converted) and removed again, a caller's own fragment header sent as it
// is, loopback sends uncounted, the path-check word cleared on return, and
// the answer to an explicit address with its header fields.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../conn/connect_kit.h"
#include "conn/path.h"
#include "core/stats_ctx.h"
#include "transfer/dgram_send.h"
#include "transfer/segment.h"

using namespace connkit;

namespace {

struct rig {
  Ctx c;
  zelvoaggpt paths{};
  zelvomhdr mhdr{};
  zelvoseg seg{};
  uint8_t data[20];

  explicit rig(const Peer &p) {
    for (size_t i = 0; i < sizeof data; i++) data[i] = static_cast<uint8_t>(0x30 + i);
    const zelvoid id = p.portid();
    if (!c.made ||
        zelvo_id2pt_rte(c.ctx, &id.aggpid_zelvoid, &c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot,
                        &paths, &c.err, 0, 0, nullptr, 0, nullptr, "test") != 1)
      std::abort();
    const zelvosegv buf{data, sizeof data};
    zelvoseginit(c.ctx, &seg, &mhdr, 1, &buf);
  }
  const zelvomstat &st() const { return *c.ctx->mstat_zelvoctx; }
};

TEST(AdminSend, SuppliedHeaderForOneSend) {
  for (const uint32_t converted : {0u, 1u}) {
    SCOPED_TRACE(converted);
    ZT_NETNS({}, [&] {
      Peer p;
      rig g(p);
      g.c.ctx->xfer_zelvoctx.pathchk_zelvoctx = 1;
      const uint64_t tries = g.c.ctx->xfer_zelvoctx.sndtries_zelvoctx;
      EXPECT_EQ(zelvosegsnda(&g.c.err, g.c.ctx, &g.paths, &g.seg, converted, p.pid), zelvosndres::SENT);
      EXPECT_EQ(g.c.ctx->xfer_zelvoctx.pathchk_zelvoctx, 0u);
      EXPECT_EQ(g.c.ctx->xfer_zelvoctx.sndtries_zelvoctx, tries + 1);
      EXPECT_EQ(g.seg.v_zelvoseg[1].ptr_zelvosegv, nullptr) << "removed after the send";
      EXPECT_EQ(g.seg.v_zelvoseg[1].len_zelvosegv, ZELVO_FHDR_LEN);
      const std::vector<uint8_t> b = p.recv(2000);
      EXPECT_EQ(b.size(), kAdm + 20);
      if (b.size() != kAdm + 20) return 1;
      EXPECT_EQ(b[kFhdr], ZELVO_FTYPE_ADMIN);
      EXPECT_EQ(get32(b, kFhdr + 8, converted != 0), 20u);
      for (size_t i = kFhdr + 1; i < kAdm; i++) {
        const bool flen = i >= kFhdr + 8 && i < kFhdr + 12;
        EXPECT_TRUE(flen || b[i] == 0) << i;
      }
      EXPECT_EQ(std::memcmp(b.data() + kAdm, g.data, 20), 0);
      EXPECT_EQ(g.st().proto_opsx_zelvomstat, 0u) << "127.0.0.1 is not counted";
      return 0;
    });
  }
}

TEST(AdminSend, OwnFragmentHeaderSentAsItIsAndOtherAddressesCounted) {
  ZT_NETNS({}, [&] {
    Peer p(false, "127.0.0.2");
    rig g(p);
    zelvofhdr own{};
    own.ftype_zelvofhdr = ZELVO_FTYPE_DATA;
    own.contents_zelvofhdr = 0x5;
    own.flen_zelvofhdr = 99;
    g.seg.v_zelvoseg[1] = {&own, sizeof own};
    const uint64_t ops = g.st().proto_opsx_zelvomstat, bytes = g.st().proto_bytesx_zelvomstat;
    EXPECT_EQ(zelvosegsnda(&g.c.err, g.c.ctx, &g.paths, &g.seg, 1, p.pid), zelvosndres::SENT);
    EXPECT_EQ(g.seg.v_zelvoseg[1].ptr_zelvosegv, &own) << "left untouched";
    const std::vector<uint8_t> b = p.recv(2000);
    EXPECT_EQ(b.size(), kAdm + 20);
    if (b.size() != kAdm + 20) return 1;
    EXPECT_EQ(std::memcmp(b.data() + kFhdr, &own, sizeof own), 0);
    EXPECT_EQ(g.st().proto_opsx_zelvomstat, ops + 1);
    EXPECT_EQ(g.st().proto_bytesx_zelvomstat, bytes + kAdm + 20);
    return 0;
  });
}

// A path set without usable path: 4, nothing sent, the word cleared.
TEST(AdminSend, NoPathIsFour) {
  ZT_NETNS({}, [&] {
    Peer p;
    rig g(p);
    zelvoaggpt none{};
    EXPECT_EQ(zelvosegsnda(&g.c.err, g.c.ctx, &none, &g.seg, 0, p.pid), zelvosndres::HELD);
    EXPECT_EQ(g.c.ctx->xfer_zelvoctx.pathchk_zelvoctx, 0u);
    EXPECT_TRUE(p.recv(100).empty());
    return 0;
  });
}

// The answer to an explicit address: fragment type and length only, flen in
// the peer's order when the message being answered was converted.
TEST(AdminSend, AnswerToAnAddress) {
  for (const uint32_t swapped : {0u, 1u}) {
    SCOPED_TRACE(swapped);
    ZT_NETNS({}, [&] {
      Peer p;
      rig g(p);
      szelvoptid dst{p.ip, p.port, 0};
      g.c.ctx->conn_zelvoctx.swapped_zelvoctx = swapped;
      EXPECT_EQ(zelvosegsndsi(&g.c.err, g.c.ctx, nullptr, &dst, &g.seg, nullptr), zelvosndres::SENT);
      g.c.ctx->conn_zelvoctx.swapped_zelvoctx = 0;
      EXPECT_EQ(g.seg.v_zelvoseg[1].ptr_zelvosegv, nullptr);
      const std::vector<uint8_t> b = p.recv(2000);
      EXPECT_EQ(b.size(), kAdm + 20);
      if (b.size() != kAdm + 20) return 1;
      EXPECT_EQ(b[kFhdr], ZELVO_FTYPE_ADMIN);
      EXPECT_EQ(get32(b, kFhdr + 8, swapped != 0), 20u);
      for (size_t i = kFhdr + 1; i < kAdm; i++) {
        const bool flen = i >= kFhdr + 8 && i < kFhdr + 12;
        EXPECT_TRUE(flen || b[i] == 0) << i;
      }
      return 0;
    });
  }
}

}  // namespace
