// What a region port's receive path asks of the region side before a
// fragment lands: the descriptor an arriving fragment's locator names (on
// UDP with the update handle a retransmission serves, on RDS without
// touching the caller's handle), and which admin kinds the region side
// takes from a region port.
#include <gtest/gtest.h>

#include "rgnkit.h"
#include "core/region_hooks.h"
#include "region/entry.h"
#include "region/map.h"

namespace {

using namespace rgnkit;

// A handle value no lookup returns: shows whether the hook wrote *muh.
zelvomupdh *const kUntouched = reinterpret_cast<zelvomupdh *>(uintptr_t{0x40});

TEST(RgnportRecv, TheLocatorNamesTheDescriptorAndOnlyUdpLooksForAHandle) {
  struct Case {
    const char *name;
    Sock sock;
    bool prepared;         // the header carries a prepared buffer's locator
    zelvomupdh *muh_after; // what the caller's handle holds afterwards
  } const cases[] = {
      {"udp, no descriptor", Sock::udp, false, kUntouched},
      {"udp, a prepared buffer", Sock::udp, true, nullptr},
      {"rds, no descriptor", Sock::rds, false, kUntouched},
      {"rds, a prepared buffer", Sock::rds, true, kUntouched},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZT_NETNS({}, [&] {
      Rgn r;
      Rqh q;
      zelvobid bid{};
      Mem m(65536);
      Ctx k;
      ASSERT_EQ(k.create(c.sock), 1);
      ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
      ASSERT_EQ(prepare(k, r, &bid, q, m.base(), 100), ZELVO_SUCC) << k.err.oi_zelvooserr;
      zelvomhdr mh{};
      zelvofhdr fh{};
      fh.ftype_zelvofhdr = ZELVO_FTYPE_DATA;
      // A retransmission mark with an accept number no handle has.
      mh.flgs_zelvomhdr = ZELVOMHDR_FLG_RETRY;
      mh.acno_zelvomhdr = 0x777;
      mh.locator_zelvomhdr = c.prepared ? bid.locator_zelvobid : 9999;
      zelvomupdh *muh = kUntouched;
      zelvorbd *bd = zelvo_rgnfrag_arrived(k.ctx, &mh, &fh, &muh);
      if (c.prepared) {
        ASSERT_NE(bd, nullptr);
        EXPECT_EQ(bd, zelvo_findbd_by_locator(k.ctx, bid.locator_zelvobid, 0));
        EXPECT_EQ(bd->rqh_zelvorbd, q.get());
      } else {
        EXPECT_EQ(bd, nullptr);
      }
      EXPECT_EQ(muh, c.muh_after);
    });
  }
}

TEST(RgnportRecv, OnlyConnectsAndKeyQueriesAreTakenFromARegionPort) {
  ZT_NETNS({}, [&] {
    Rgn r;
    Mem m(65536);
    Ctx k;
    ASSERT_EQ(k.create(), 1);
    ASSERT_EQ(map(k, r, m), ZELVO_SUCC);
    k.trace(5, ~0u);
    const zelvomhdr mh{};
    const szelvoptid src{};
    const zelvorgnrcv rcv{&mh, nullptr, &src, 0, 0};
    const size_t before = k.lines("ZELVO");
    // Every other kind is left to the caller, which reports it; nothing
    // of the region changes and nothing is traced.
    for (uint32_t kind : {0u, 2u, 3u, 11u, 25u, 27u, 28u, 30u, 255u}) {
      SCOPED_TRACE(kind);
      EXPECT_FALSE(zelvo_rgnport_admin(k.ctx, r.get(), kind, &rcv, 0, nullptr));
    }
    EXPECT_EQ(k.lines("ZELVO"), before);
    EXPECT_TRUE(zelvo_rgn_mapped(k.ctx, r.get()));
  });
}

}  // namespace
