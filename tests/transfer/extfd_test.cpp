// External descriptors with pipes: handles and their reuse, one-shot and
// persistent read interest, write interest, update with 0 and with the
// wake bit, the table's capacity, the export of the registered descriptors,
// the hand-out of the four entry points and the table's memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "post_kit.h"
#include "transfer/extfd.h"
#include "zt_pipe.h"
#include "transfer/complete.h"

using namespace postkit;

namespace {

using Pipe = zt_pipe;

// A handle packs the slot index into the low 32 bits and the slot's generation into the high 32.
// Index 0 in generation 2 is 0x200000000.
uint32_t index_of(uint64_t h) { return static_cast<uint32_t>(h); }
uint32_t gen_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

struct Efd {
  Ctx &c;
  int reg(int fd, uint32_t interest, uint64_t *h) {
    return zelvoi_fd_register(&c.err, c.ctx, fd, interest, h);
  }
  int upd(uint64_t h, uint32_t interest) { return zelvoi_fd_update(&c.err, c.ctx, h, interest); }
  // Reading is destructive, because a check empties the recorded events: a second call returns 0
  // unless something new was reaped. The odd start value shows up in a comparison if the check
  // succeeds without writing.
  uint32_t events(uint64_t h) {
    uint32_t ev = 0xdead;
    EXPECT_EQ(zelvoi_fd_check(&c.err, c.ctx, h, &ev), 1);
    return ev;
  }
  // For handles that are expected to fail: gives the bare result code, where events() would record
  // a test failure.
  int chk(uint64_t h) {
    uint32_t ev = 0;
    return zelvoi_fd_check(&c.err, c.ctx, h, &ev);
  }
  int unreg(uint64_t h) { return zelvoi_fd_unregister(&c.err, c.ctx, h); }
};

TEST(ExtFd, NoTableYetAndMissingArguments) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Efd e{c};
    // A planted value: if one of the failing calls wrote to the error record, 77 would be gone.
    c.err.code_zelvooserr = 77;
    EXPECT_EQ(e.upd(0, 1), ZELVO_FAIL);
    EXPECT_EQ(e.chk(0), ZELVO_FAIL);
    // Index 0 in generation 1 is the very handle a first registration gives out, so it fails here
    // just because nothing has been registered.
    EXPECT_EQ(e.unreg(1ull << 32), ZELVO_FAIL);
    EXPECT_EQ(c.err.code_zelvooserr, 77u) << "the error record is untouched";
    uint64_t h = 0;
    uint32_t ev = 0;
    Pipe p;
    EXPECT_EQ(zelvoi_fd_register(&c.err, nullptr, p.rd(), 1, &h), ZELVO_FAIL);
    EXPECT_EQ(zelvoi_fd_register(&c.err, c.ctx, p.rd(), 1, nullptr), ZELVO_FAIL);
    ASSERT_EQ(e.reg(p.rd(), 1, &h), 1);
    EXPECT_EQ(zelvoi_fd_check(&c.err, c.ctx, h, nullptr), ZELVO_FAIL);
    EXPECT_EQ(zelvoi_fd_check(&c.err, nullptr, h, &ev), ZELVO_FAIL);
    EXPECT_EQ(zelvoi_fd_update(&c.err, nullptr, h, 1), ZELVO_FAIL);
    EXPECT_EQ(zelvoi_fd_unregister(&c.err, nullptr, h), ZELVO_FAIL);
    // h has index 0, so setting bit 5 gives index 32, one past the last slot, with the generation
    // unchanged. That is ZELVO_FAIL, while a stale handle within the table gives ZELVO_NOTFOUND.
    EXPECT_EQ(e.upd(h | 32, 1), ZELVO_FAIL) << "index beyond the table";
    EXPECT_EQ(e.unreg(h), 1);
  });
}

TEST(ExtFd, ReuseAfterUnregisterMakesTheOldHandleStale) {
  ZT_NETNS({}, [&] {
    Ctx c({.iflags = 0x40});
    ASSERT_TRUE(c.made);
    Efd e{c};
    Pipe p[4];
    uint64_t h[4] = {};
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(e.reg(p[i].rd(), ZELVO_EFD_READ, &h[i]), 1);
      // A new table fills from slot 0 upwards, and each slot starts in generation 1.
      EXPECT_EQ(index_of(h[i]), static_cast<uint32_t>(i));
      EXPECT_EQ(gen_of(h[i]), 1u);
    }
    EXPECT_EQ(e.unreg(h[0]), 1);
    EXPECT_EQ(e.unreg(h[0]), ZELVO_NOTFOUND) << "twice";
    EXPECT_EQ(e.chk(h[0]), ZELVO_NOTFOUND) << "an entry not in use";
    EXPECT_EQ(e.upd(h[0], 1), ZELVO_NOTFOUND) << "an entry not in use";
    // The last one moved into the first one's place in the active list and
    // is still polled.
    p[2].put();
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_EQ(e.events(h[2]), ZELVO_EFD_READABLE);
    EXPECT_EQ(e.events(h[1]), 0u);
    // The lowest free slot, a new generation.
    ASSERT_EQ(e.reg(p[3].rd(), ZELVO_EFD_READ, &h[3]), 1);
    EXPECT_EQ(index_of(h[3]), 0u);
    EXPECT_EQ(gen_of(h[3]), 2u);
    // Old and new handle both name slot 0, which is in use again. The generation alone, 1 against
    // 2, keeps the old one from reaching the new owner's entry.
    EXPECT_EQ(e.upd(h[0], 1), ZELVO_NOTFOUND);
    EXPECT_EQ(e.chk(h[0]), ZELVO_NOTFOUND);
    EXPECT_EQ(e.unreg(h[0]), ZELVO_NOTFOUND);
    // The new owner starts with no events, whatever the slot recorded before.
    EXPECT_EQ(e.events(h[3]), 0u);

    // The export lists the registered descriptors after the library's own
    // sockets.
    std::vector<int32_t> fds(64, -1);
    zelvofdsres res{};
    zelvoqryext x{};
    x.tag_zelvoqryext = ZELVO_QRY_FDS;
    x.ctxp_zelvoqryext = 2;
    x.ctx_zelvoqryext = c.ctx;
    x.ver_zelvoqryext = 1;
    x.res_zelvoqryext = &res;
    x.fds_zelvoqryext = fds.data();
    x.cap_zelvoqryext = static_cast<uint32_t>(fds.size());
    zelvooserr err{};
    const int n = zelvoqry(&err, 92, &x, sizeof x);
    // Must hold before the tail is cut out: with n below 3 the iterator would start before the
    // vector.
    ASSERT_GE(n, 3) << err.oi_zelvooserr;
    std::vector<int32_t> tail(fds.begin() + (n - 3), fds.begin() + n);
    // Sorted on both sides because unregistering moves entries within the active list, so its
    // order is not the order of registration.
    std::sort(tail.begin(), tail.end());
    std::vector<int32_t> want = {p[1].rd(), p[2].rd(), p[3].rd()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tail, want);
    EXPECT_EQ(res.count_zelvofdsres, static_cast<uint32_t>(n));
  });
}

TEST(ExtFd, ReadInterestIsOneShotUnlessPersistent) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Efd e{c};
    Pipe once, kept;
    uint64_t h1 = 0, h2 = 0;
    ASSERT_EQ(e.reg(once.rd(), ZELVO_EFD_READ, &h1), 1);
    ASSERT_EQ(e.reg(kept.rd(), ZELVO_EFD_READ | ZELVO_EFD_PERSIST, &h2), 1);
    once.put();
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_EQ(e.events(h1), ZELVO_EFD_READABLE);
    EXPECT_EQ(e.events(h1), 0u) << "check empties the events";
    // Still readable, but no longer polled.
    EXPECT_EQ(c.wait_blocking(50), ZELVO_TIMEDOUT);
    // An update arms the descriptor again. The byte was never drained, so the next wait reports it
    // at once.
    EXPECT_EQ(e.upd(h1, ZELVO_EFD_READ), 1);
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_EQ(e.events(h1), ZELVO_EFD_READABLE);
    // The first pipe stays readable to the end, so it must have no interest left, or it could end
    // the waits meant for the second one.
    ASSERT_EQ(e.upd(h1, 0), 1);

    kept.put();
    // One byte serves both rounds: it stays in the pipe and the persistent interest survives the
    // first report.
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED) << i;
      EXPECT_EQ(e.events(h2), ZELVO_EFD_READABLE) << i;
    }
    // With persistent interest the unread byte would end every further wait, so the pipe has to be
    // emptied before a timeout can be expected.
    kept.drain();
    EXPECT_EQ(c.wait_blocking(50), ZELVO_TIMEDOUT);
  });
}

TEST(ExtFd, WriteInterestIsOneShot) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Efd e{c};
    Pipe p;
    uint64_t h = 0;
    // An empty pipe has room, so its write end is ready from the start and no put is needed.
    ASSERT_EQ(e.reg(p.wr(), ZELVO_EFD_WRITE, &h), 1);
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_EQ(e.events(h), ZELVO_EFD_WRITABLE);
    EXPECT_EQ(c.wait_blocking(50), ZELVO_TIMEDOUT);
    EXPECT_EQ(e.upd(h, ZELVO_EFD_WRITE), 1);
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_EQ(e.events(h), ZELVO_EFD_WRITABLE);
  });
}

TEST(ExtFd, UpdateWithZeroStopsPollingAndKeepsTheEvents) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Efd e{c};
    Pipe p;
    uint64_t h = 0;
    ASSERT_EQ(e.reg(p.rd(), ZELVO_EFD_READ | ZELVO_EFD_PERSIST, &h), 1);
    p.put();
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    // The events are deliberately not read before this update, so that the check further down can
    // show they survive it.
    EXPECT_EQ(e.upd(h, 0), 1);
    EXPECT_EQ(c.wait_blocking(50), ZELVO_TIMEDOUT) << "readable but not polled";
    EXPECT_EQ(e.events(h), ZELVO_EFD_READABLE) << "recorded before the update";
    EXPECT_EQ(e.events(h), 0u);
    EXPECT_EQ(e.unreg(h), 1) << "still registered";
  });
}

TEST(ExtFd, WakeBitEndsTheNextWaitAndChangesNoInterest) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Efd e{c};
    Pipe p;
    uint64_t h = 0;
    // Interest 0 takes a slot without polling the descriptor.
    ASSERT_EQ(e.reg(p.wr(), 0, &h), 1);
    ASSERT_EQ(e.upd(h, ZELVO_EFD_WAKE), 1);
    // The write end is writable, so any stored interest would show.
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_EQ(e.events(h), 0u);
    // The wake is used up by the one wait it ended.
    EXPECT_EQ(c.wait_blocking(50), ZELVO_TIMEDOUT);
    // On a registration too, with interest beside it.
    Pipe q;
    uint64_t h2 = 0;
    ASSERT_EQ(e.reg(q.rd(), ZELVO_EFD_READ | ZELVO_EFD_WAKE, &h2), 1);
    // The pipe is still empty, so only the wake bit can end this wait. The put below then shows
    // that the read interest was stored beside it.
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    q.put();
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_EQ(e.events(h2), ZELVO_EFD_READABLE);
  });
}

// A pass the library runs for itself reaps a ready descriptor but drops
// its result: the client's next wait returns at once.
TEST(ExtFd, InternalPassLeavesTheEventForTheClientsWait) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Efd e{c};
    Pipe p;
    uint64_t h = 0;
    ASSERT_EQ(e.reg(p.rd(), ZELVO_EFD_READ, &h), 1);
    p.put();
    zelvorqh *r = nullptr;
    // Flag 0x8000 makes this an internal pass. The read interest is one-shot and is spent here, so
    // the next wait relies on the report being kept, not on polling the pipe again.
    EXPECT_NE(zelvowait(&c.err, c.ctx, nullptr, &r, 1000, nullptr, 0x8000), ZELVO_POSTED);
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_EQ(e.events(h), ZELVO_EFD_READABLE);
    // The kept report is delivered once, although the byte is still in the pipe.
    EXPECT_EQ(c.wait_blocking(50), ZELVO_TIMEDOUT);
    // A wake asked for before an internal pass outlives it too.
    ASSERT_EQ(e.upd(h, ZELVO_EFD_WAKE), 1);
    EXPECT_NE(zelvowait(&c.err, c.ctx, nullptr, &r, 0, nullptr, 0x8000), ZELVO_POSTED);
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
  });
}

// A wait that hands out a request instead of reporting a wake or a ready
// descriptor leaves the report to the next wait.
TEST(ExtFd, AHandedOutRequestDefersTheReport) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Efd e{c};
    Pipe p;
    uint64_t h = 0;
    // No interest is stored, so the wake is the only thing left to report.
    ASSERT_EQ(e.reg(p.rd(), 0, &h), 1);
    ASSERT_EQ(e.upd(h, ZELVO_EFD_WAKE), 1);
    zelvorqh done{};
    done.type_zelvorqh = zelvorqtypSND;
    done.rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
    szelvoq_init(&done.links_zelvorqh);
    // Completes a request built on the stack, so the wait has both a finished request and a
    // pending wake to choose from. Its status and links are set up beforehand.
    zelvorqhcomplete(c.ctx, &done, ZELVO_SUCC, 0, 1);
    zelvorqh *r = &done;
    EXPECT_EQ(zelvowait(&c.err, c.ctx, nullptr, &r, 1000, nullptr, 0), ZELVO_SUCC);
    EXPECT_EQ(r, &done);
    // The wake held back by the previous wait arrives now, and the timeout after it shows that it
    // comes only once.
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    EXPECT_EQ(c.wait_blocking(50), ZELVO_TIMEDOUT);
  });
}

TEST(ExtFd, ThirtyThirdRegistrationFails) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Efd e{c};
    std::vector<Pipe> pipes(33);
    std::vector<uint64_t> h(33);
    // Interest 0 is enough, since this is about slots and not about polling. It fills indexes 0 to
    // 31.
    for (int i = 0; i < 32; i++) ASSERT_EQ(e.reg(pipes[i].rd(), 0, &h[i]), 1) << i;
    c.err.code_zelvooserr = 77;
    EXPECT_EQ(e.reg(pipes[32].rd(), 0, &h[32]), ZELVO_FAIL);
    EXPECT_EQ(c.err.code_zelvooserr, 77u);
    // Slot 5 becomes the only free one, so the descriptor refused a moment ago must land there.
    EXPECT_EQ(e.unreg(h[5]), 1);
    ASSERT_EQ(e.reg(pipes[32].rd(), 0, &h[32]), 1);
    EXPECT_EQ(index_of(h[32]), 5u);
  });
}

TEST(ExtFd, TableMemoryAndItsAllocationFailure) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Efd e{c};
    Pipe p;
    uint64_t h = 0;
    // Lets the second of the table's two allocations fail. The first has succeeded by then and
    // must be given back, hence one allocation and one free of efdarr.
    c.client.fail_tag = "zelvomem:efdpt";
    EXPECT_EQ(e.reg(p.rd(), 1, &h), ZELVO_FAIL);
    EXPECT_NE(std::strstr(c.err.oi_zelvooserr, "Failed to allocate"), nullptr) << c.err.oi_zelvooserr;
    EXPECT_EQ(c.client.tag_prefix("zelvomem:efdarr").allocs, 1u);
    EXPECT_EQ(c.client.tag_prefix("zelvomem:efdarr").frees, 1u);
    c.client.fail_tag.clear();
    // The failed attempt leaves nothing behind that blocks a new one: the same registration now
    // builds the table.
    ASSERT_EQ(e.reg(p.rd(), 1, &h), 1);
    EXPECT_EQ(c.client.tag_prefix("zelvomem:efdpt").allocs, 1u);
    ASSERT_EQ(zelvocdel(&c.err, c.ctx, nullptr, nullptr), 1);
    // The context was deleted by hand to count the frees, so the wrapper must no longer regard it
    // as made.
    c.made = false;
    // Two frees of efdarr: one from the failed attempt and one from deleting the context. The
    // efdpt block existed only once.
    EXPECT_EQ(c.client.tag_prefix("zelvomem:efdarr").frees, 2u);
    EXPECT_EQ(c.client.tag_prefix("zelvomem:efdpt").frees, 1u);
    // Nothing is left for the entry points to find.
    EXPECT_EQ(e.chk(h), ZELVO_FAIL);
  });
}

TEST(ExtFd, QueryHandsOutTheFourEntryPoints) {
  zelvofdsupp rq{};
  rq.reqver_zelvofdsupp = 1;
  zelvoqryext x{};
  x.tag_zelvoqryext = ZELVO_QRY_FDSUPP;
  // For this query the context field carries the request structure, which is filled in place.
  x.ctx_zelvoqryext = &rq;
  zelvooserr err{};
  ASSERT_EQ(zelvoqry(&err, 88, &x, sizeof x), 1);
  // The offsets are checked on raw bytes because callers depend on the layout: 16 bytes of header
  // and four pointers of 8 bytes make 48. A moved field would fail here even if its name stayed
  // the same.
  uint8_t raw[48];
  std::memcpy(raw, &rq, sizeof raw);
  auto word = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, raw + off, 4);
    return v;
  };
  // memcpy reads a pointer out of the byte array without breaking alignment or aliasing rules.
  auto ptr = [&](size_t off) {
    void *v;
    std::memcpy(&v, raw + off, sizeof v);
    return v;
  };
  EXPECT_EQ(word(0), 1u);
  EXPECT_EQ(word(8), 1u);
  EXPECT_EQ(ptr(16), reinterpret_cast<void *>(&zelvoi_fd_register));
  EXPECT_EQ(ptr(24), reinterpret_cast<void *>(&zelvoi_fd_update));
  EXPECT_EQ(ptr(32), reinterpret_cast<void *>(&zelvoi_fd_check));
  EXPECT_EQ(ptr(40), reinterpret_cast<void *>(&zelvoi_fd_unregister));
}

}  // namespace
