// The header read of a user or region port: results for nothing waiting,
// a peek and a direct read against the room, the truncation report, a
// header of the other byte order, and the empty datagram's trace.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "route_kit.h"
#include "core/ctx.h"
#include "core/wire_conv.h"
#include "osd/recv.h"
#include "transfer/discard_report.h"

namespace {

using namespace routekit;

// The outcome of one call: its return code, and the length it left in the in/out argument that
// went in as the room.
struct Read {
  int result;
  uint32_t len;
};

// One zelvofragrcv of the waiting datagram with room bytes of data buffer.
Read read(Env &e, bool peek, uint32_t room, uint8_t mask = ZELVO_FMASK_DATA,
          std::vector<uint8_t> *data = nullptr) {
  zelvomhdr m{};
  zelvofhdr f{};
  // The spare byte keeps the vector non-empty, so the third entry has real storage behind it even
  // when room is 0.
  std::vector<uint8_t> buf(room + 1, 0);
  const iovec v[3] = {{&m, sizeof m}, {&f, sizeof f}, {buf.data(), room}};
  szelvoptid src{};
  uint32_t len = room;
  // With no room the data entry is left out and the call gets the two headers alone, so any
  // payload at all counts as truncation.
  const int r = zelvofragrcv(&e.k.err, e.k.ctx, e.os(), &src, v, room != 0 ? 3 : 2,
                             peek ? SZELVO_RCV_PEEK : 0u, mask, &len, 1);
  if (data != nullptr) *data = std::vector<uint8_t>(buf.begin(), buf.begin() + room);
  return {r, len};
}

TEST(FragRecv, NothingWaiting) {
  ZT_NETNS({}, [] {
    Env e;
    const Read r = read(e, true, 0);
    EXPECT_EQ(r.result, ZELVO_FRAG_NONE);
    EXPECT_EQ(r.len, 0u);
  });
}

TEST(FragRecv, ResultsAgainstTheRoom) {
  struct C {
    const char *name;
    bool peek;
    uint32_t flen, room;
    int result;
    bool stays;   // the datagram is still queued afterwards
  };
  // A peek leaves the datagram queued even when it reports truncation, while a direct read uses it
  // up either way. The reported length is the fragment's own, not the part that fitted: 17 for a
  // room of 16.
  const C cases[] = {
      {"peek, no data", true, 0, 0, ZELVO_SUCC, true},
      {"peek, one byte", true, 1, 0, ZELVO_TRUNCATED, true},
      {"direct, exact", false, 16, 16, ZELVO_SUCC, false},
      {"direct, one byte more", false, 17, 16, ZELVO_TRUNCATED, false},
  };
  for (const C &c : cases) {
    SCOPED_TRACE(c.name);
    ZT_NETNS({}, [&] {
      Env e;
      Ach &h = e.accept(10, 3, 40);
      Frag x = e.frag_for(h, 0, c.flen, 5);
      e.send(bytes(x));
      std::vector<uint8_t> data;
      const Read r = read(e, c.peek, c.room, ZELVO_FMASK_DATA, &data);
      EXPECT_EQ(r.result, c.result);
      EXPECT_EQ(r.len, c.flen);
      EXPECT_EQ(e.waiting(), c.stays);
      // Either wording of the report counts. The comparison works both ways, so a read that
      // succeeds must leave no such line.
      EXPECT_EQ(e.k.lines("FRAGMENT TRUNCATION") + e.k.lines("truncat") > 0,
                c.result == ZELVO_TRUNCATED);
      if (!c.peek) {
        // The payload counts up from the 5 given to frag_for, so a room of 16 holds 5 to 20. The
        // truncated read must still deliver those first 16 bytes.
        for (uint32_t i = 0; i < c.room; i++) EXPECT_EQ(data[i], static_cast<uint8_t>(i + 5));
      }
      EXPECT_EQ(e.k.ctx->conn_zelvoctx.swapped_zelvoctx, 0u);
    });
  }
}

TEST(FragRecv, OtherByteOrderIsAccepted) {
  ZT_NETNS({}, [] {
    connkit::CtxOpts o;
    o.convert = true;
    Env e(o);
    Ach &h = e.accept(10, 3, 40);
    Frag x = e.frag_for(h, 0, 8);
    // Set while the header is still in host order, ahead of the conversion below.
    x.m.etime_zelvomhdr[0] = x.m.btime_zelvomhdr[0];
    x.m.flgs_zelvomhdr = 0x4;
    meblordan_convert_zelvomhdr(&x.m, 1);
    meblordan_convert_zelvofhdr(&x.f, 1);
    // Stops the test if the conversion left the header as it was, since a native datagram would
    // prove nothing here.
    ASSERT_EQ(x.m.estr_zelvomhdr, __builtin_bswap32(ZELVO_ESTR));
    e.send(bytes(x));
    zelvomhdr m{};
    zelvofhdr f{};
    // Called directly because read() discards the headers, which are checked below. Eight bytes of
    // payload against a length of 0 make truncation the expected result.
    const iovec v[2] = {{&m, sizeof m}, {&f, sizeof f}};
    szelvoptid src{};
    uint32_t len = 0;
    EXPECT_EQ(zelvofragrcv(&e.k.err, e.k.ctx, e.os(), &src, v, 2, SZELVO_RCV_PEEK,
                           ZELVO_FMASK_DATA, &len, 0),
              ZELVO_TRUNCATED);
    EXPECT_EQ(len, 8u);
    // The 10 given to accept comes back as 10, so the headers are handed over already in host
    // order.
    EXPECT_EQ(f.seqn_zelvofhdr, 10u);
    EXPECT_EQ(m.acno_zelvomhdr, h.w().aconno_zelvoswin);
    EXPECT_EQ(e.k.ctx->conn_zelvoctx.swapped_zelvoctx, 1u);
    EXPECT_EQ(e.k.ctx->xfer_zelvoctx.pathchk_zelvoctx, 1u);
  });
}

TEST(FragRecv, DataFragmentOnAdminReadIsTossed) {
  ZT_NETNS({}, [] {
    Env e;
    Ach &h = e.accept(10, 3, 40);
    e.send(bytes(e.frag_for(h, 0, 0)));
    // The same empty fragment peeked with the data mask succeeds in the table above; here the mask
    // alone makes the difference.
    EXPECT_EQ(read(e, true, 0, ZELVO_FMASK_ADMIN).result, ZELVO_FRAG_TOSSED);
    EXPECT_FALSE(e.waiting()) << "a tossed peek is read away";
    EXPECT_EQ(e.k.lines("tossing bad msg type 2"), 1u);
  });
}

TEST(FragRecv, EmptyDatagramIsNotCountedAsToss) {
  ZT_NETNS({}, [] {
    Env e;
    e.send({});
    // A datagram of zero bytes is told apart from an empty queue, which gives ZELVO_FRAG_NONE, and
    // is removed even by a peek.
    EXPECT_EQ(read(e, true, 0).result, ZELVO_FRAG_TOSSED);
    EXPECT_FALSE(e.waiting());
    // Toss reasons count from 1, so a reason's record sits at its value less one.
    EXPECT_EQ(e.k.ctx->xfer_zelvoctx.toss_zelvoctx[ZELVO_TOSS_DATA - 1].count_zelvotossrec, 0u);
  });
}

}  // namespace
