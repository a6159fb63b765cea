// OS context: creation with and without an init block, reset, trace
// settings and the context dump.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "osdkit.h"
#include "osd/proto.h"
#include "osd/osctx.h"
#include "osd/oserr.h"
#include "zelvo_pal.h"
#include "osd/seams.h"
#include "zelvo_test.h"

namespace {

// Tests the life of an OS context: creation with or without an init block, the trace settings, the
// dump line and the reset. The fixture gives every test a zeroed context on the heap, which the
// test passes to szelvo_cini itself, and cleans up afterwards. Blocks either wire a test client's
// callbacks, whose lines land in the client, or the buffered callback, whose lines land in a
// process-wide list. The call-state word decides between the two: 1 sends a line to the client, 0
// to the buffered list.
class OsCtx : public ::testing::Test {
 protected:
  // The captured lines live in a process-wide vector, so what an earlier test stored would
  // otherwise be counted here.
  void SetUp() override {
    unsetenv(SSZELVO_ENV_SOCKLIB);
    osdkit::g_buffered.clear();
    osctx = static_cast<szelvoctx *>(std::calloc(1, sizeof(szelvoctx)));
  }
  // The reset has to run before the free because it works on the context's own fields. Tests that
  // already reset the context pass through here again, so a repeated reset must do no harm. The
  // seams are restored because a fake clock would outlive its test.
  void TearDown() override {
    szelvo_crst(osctx);
    std::free(osctx);
    szelvo_seam_reset_all();
  }
  szelvoctx *osctx = nullptr;
  zelvooserr err{};
};

void fake_rdma_done(void *, szelvot *, uint64_t, uint32_t, uint32_t) {}
uint64_t fake_time() { return 5; }
void fake_assert(void *, const char *, const char *, uint32_t, uint32_t) { std::abort(); }
void fake_console(void *, const char *, ...) {}
uint32_t fake_mapper(void *, uint32_t f, uint32_t) { return f; }

// Compares the tables byte by byte, so one replaced function pointer is enough to make them
// differ.
bool same_table(const sszelvosockfuncs &a, const sszelvosockfuncs &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(OsCtx, WithoutBlockTracingIsOffAndUdpIsLoaded) {
  // The fixture's zeroed memory would hide a field that creation forgets to set, so the context is
  // filled with a pattern first.
  std::memset(osctx, 0x5a, sizeof(*osctx));  // a second creation starts from zero
  err.code_zelvooserr = 9;
  std::strcpy(err.oi_zelvooserr, "stale");
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  EXPECT_EQ(err.code_zelvooserr, 0u);
  EXPECT_EQ(err.oi_zelvooserr[0], '\0');

  EXPECT_EQ(osctx->trcon_szelvoctx, 0u);
  EXPECT_EQ(osctx->inlib_szelvoctx, nullptr);
  EXPECT_EQ(osctx->trcowner_szelvoctx, nullptr);
  EXPECT_EQ(osctx->printf_szelvoctx.fn, nullptr);
  EXPECT_EQ(osctx->time_szelvoctx.fn, nullptr);
  // Printing and time may stay unset, but the assertion callback may not: it falls back to the
  // backup, with the context itself as handle.
  EXPECT_EQ(osctx->assert_szelvoctx.fn, &szelvo_assert_backup);
  EXPECT_EQ(osctx->assert_szelvoctx.hdl, osctx);
  EXPECT_TRUE(szelvoq_empty(&osctx->zcpyq_szelvoctx));
  EXPECT_EQ(osctx->nports_szelvoctx, 0u);

  const sszelvoctx &lx = osctx->lx_szelvoctx;
  const sszelvosockproto &udp = lx.proto_sszelvoctx[SZELVO_PROTO_UDP];
  EXPECT_EQ(udp.flags_sszelvosockproto, SSZELVOSOCKPROTO_LOADED);
  EXPECT_EQ(udp.proto_sszelvosockproto, SZELVO_PROTO_UDP);
  EXPECT_EQ(udp.domain_sszelvosockproto, AF_INET);
  EXPECT_EQ(udp.type_sszelvosockproto, SOCK_DGRAM);
  EXPECT_EQ(udp.family_sszelvosockproto, AF_INET);
  EXPECT_EQ(udp.lib_sszelvosockproto, nullptr);
  EXPECT_TRUE(same_table(udp.funcs_sszelvosockproto, sszelvo_default_sockf()));
  EXPECT_TRUE(same_table(lx.cursf_sszelvoctx, sszelvo_default_sockf()));
  // Only the loaded bit is compared, so other flags in slot 0 do not matter here.
  EXPECT_EQ(lx.proto_sszelvoctx[0].flags_sszelvosockproto & SSZELVOSOCKPROTO_LOADED,
            SSZELVOSOCKPROTO_LOADED);
  EXPECT_EQ(lx.proto_sszelvoctx[SZELVO_PROTO_RDS].flags_sszelvosockproto, 0u);
  // 0x330e is the fixed low word that srand48 also puts under its 32-bit seed.
  EXPECT_EQ(lx.rand48_sszelvoctx[2], 0x330e);
}

TEST_F(OsCtx, SeedFromClockAddressAndPid) {
  // A fixed clock makes the seed predictable, since the address and the process id are known to
  // the test.
  osdkit::use_fake_wall(1700000000ull * 1000000u + 123456u);
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  const uint64_t seed =
      osdkit::g_wall_us + reinterpret_cast<uintptr_t>(osctx) + static_cast<uint64_t>(getpid());
  const uint16_t *st = osctx->lx_szelvoctx.rand48_sszelvoctx;
  // The low 32 bits of the seed are split with the upper half first: 0x12345678 would give 0x1234
  // and then 0x5678.
  EXPECT_EQ(st[0], static_cast<uint16_t>(seed >> 16));
  EXPECT_EQ(st[1], static_cast<uint16_t>(seed));
  EXPECT_EQ(st[2], 0x330e);
  // The process-wide generator got the same seed.
  unsigned short expect[3] = {0x330e, static_cast<unsigned short>(seed),
                              static_cast<unsigned short>(seed >> 16)};
  // nrand48 takes its state with the lowest word first, the reverse of the context's order. The
  // first draws agree only if the C library's generator was seeded with the same 32 bits and
  // nothing has drawn from it since.
  EXPECT_EQ(lrand48(), nrand48(expect));
}

// One row names the output pairs to wire into the block and the tracing switch expected from them.
struct BlockCase {
  const char *name;
  bool printf_pair, console, leveled, labelled, buffered;
  uint32_t trcon;
};

TEST_F(OsCtx, TracingEnabledByAnyOutputPair) {
  zt_client c;
  const BlockCase cases[] = {
      {"none", false, false, false, false, false, 0},
      {"printf", true, false, false, false, false, 1},
      {"console", false, true, false, false, false, 1},
      {"leveled", false, false, true, false, false, 1},
      {"labelled", false, false, false, true, false, 1},
      {"buffered only", false, false, false, false, true, 1},
  };
  for (const BlockCase &k : cases) {
    SCOPED_TRACE(k.name);
    szelvociniblk b{};
    // This pair and the time pair are set in every row, so the row "none" proves that they do not
    // turn tracing on.
    b.rdmadone_szelvociniblk = {fake_rdma_done, &c};  // not an output
    b.time_szelvociniblk = {fake_time, nullptr};      // not an output
    if (k.printf_pair) b.printf_szelvociniblk = {c.cb.trace_zelvoclientcb, &c};
    if (k.console) b.console_szelvociniblk = {fake_console, &c};
    if (k.leveled) b.leveled_szelvociniblk = {c.cb.trclvl_zelvoclientcb, &c};
    if (k.labelled) b.labelled_szelvociniblk = {c.cb.trclbl_zelvoclientcb, &c};
    if (k.buffered) b.buffered_szelvociniblk = {osdkit::buffered_cb, &c};
    ASSERT_EQ(szelvo_cini(&err, osctx, &b), SZELVO_SUCC);
    EXPECT_EQ(osctx->trcon_szelvoctx, k.trcon);
    // The owner is set whenever a block is given, even in the row without outputs. Without a block
    // it stays null.
    EXPECT_EQ(osctx->trcowner_szelvoctx, osctx);
    EXPECT_EQ(osctx->rdmadone_szelvoctx.fn, &fake_rdma_done);
    EXPECT_EQ(osctx->time_szelvoctx.fn, &fake_time);
    // The next row creates the context again in the same memory, and creation starts from zero, so
    // the old one is reset first.
    szelvo_crst(osctx);
  }
}

TEST_F(OsCtx, BlockFieldsAreCopied) {
  zt_client c;
  uint32_t callflags = 0;
  szelvociniblk b = osdkit::block_for(c, &callflags, 0x3, 4);
  b.assert_szelvociniblk = {fake_assert, &c};
  b.mapper_szelvociniblk = {fake_mapper, &c};
  ASSERT_EQ(szelvo_cini(&err, osctx, &b), SZELVO_SUCC);
  // The context keeps the address of the caller's word and not its value, so the word has to
  // outlive the context's use of it.
  EXPECT_EQ(osctx->inlib_szelvoctx, &callflags);
  EXPECT_EQ(osctx->assert_szelvoctx.fn, &fake_assert);
  EXPECT_EQ(osctx->assert_szelvoctx.hdl, &c);
  EXPECT_EQ(osctx->mapper_szelvoctx.hdl, &c);
  EXPECT_EQ(osctx->trcflags_szelvoctx, 0x3u);
  EXPECT_EQ(osctx->trclevel_szelvoctx, 4u);
  EXPECT_EQ(osctx->labelled_szelvoctx.hdl, &c);
}

TEST_F(OsCtx, CallStateWordOfItsOwnWithoutOneInTheBlock) {
  zt_client c;
  szelvociniblk b = osdkit::block_for(c, nullptr, 0, 0);
  ASSERT_EQ(szelvo_cini(&err, osctx, &b), SZELVO_SUCC);
  ASSERT_EQ(osctx->inlib_szelvoctx, &osctx->owninlib_szelvoctx);
  // With no word from the caller the context points at its own, set to 1, the value with which
  // lines go straight to the client.
  EXPECT_EQ(osctx->owninlib_szelvoctx, 1u);
}

TEST_F(OsCtx, InetPairOnlyWhenBothPointersAreSet) {
  // The two integers only supply distinct addresses that are not null.
  int a = 0, b2 = 0;
  struct Case {
    void *p0, *p1;
    bool kept;
  } cases[] = {{&a, &b2, true}, {&a, nullptr, false}, {nullptr, &b2, false}};
  for (const Case &k : cases) {
    szelvociniblk b{};
    b.inet_szelvociniblk[0] = k.p0;
    b.inet_szelvociniblk[1] = k.p1;
    ASSERT_EQ(szelvo_cini(&err, osctx, &b), SZELVO_SUCC);
    // One missing pointer drops both, so {&a, nullptr} must leave two nulls and not half a pair.
    // The same holds for the copy in the inner context and for the lookup flag of the UDP slot.
    void *const want0 = k.kept ? k.p0 : nullptr;
    void *const want1 = k.kept ? k.p1 : nullptr;
    EXPECT_EQ(osctx->inet_szelvoctx[0], want0);
    EXPECT_EQ(osctx->inet_szelvoctx[1], want1);
    EXPECT_EQ(osctx->lx_szelvoctx.inet_sszelvoctx[0], want0);
    EXPECT_EQ(osctx->lx_szelvoctx.inet_sszelvoctx[1], want1);
    const uint32_t f =
        osctx->lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_UDP].flags_sszelvosockproto;
    EXPECT_EQ((f & SSZELVOSOCKPROTO_INETLKUP) != 0, k.kept);
    szelvo_crst(osctx);
  }
}

void winch_handler(int) {}

TEST_F(OsCtx, SigwinchLosesSaRestartOnly) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = winch_handler;
  // SA_NOCLDSTOP and the blocked SIGUSR1 serve as markers: they must survive while SA_RESTART is
  // taken out.
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGUSR1);
  ASSERT_EQ(sigaction(SIGWINCH, &sa, &old), 0);

  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  struct sigaction now {};
  // With a null action sigaction only reads the current setting and changes nothing.
  ASSERT_EQ(sigaction(SIGWINCH, nullptr, &now), 0);
  EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
  EXPECT_NE(now.sa_flags & SA_NOCLDSTOP, 0);
  EXPECT_EQ(now.sa_handler, &winch_handler);
  EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR1), 1);

  // Without SA_RESTART the action is left alone.
  ASSERT_EQ(sigaction(SIGWINCH, &old, nullptr), 0);
  szelvo_crst(osctx);
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  ASSERT_EQ(sigaction(SIGWINCH, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, old.sa_handler);
}

TEST_F(OsCtx, ResetFreesBuffersAndKeepsBuiltInSlots) {
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  // These two blocks come from the pal allocator and are handed over to the context, so the reset
  // has to release them.
  osctx->bigpoll_szelvoctx = static_cast<pollfd *>(palMemMalloc(64 * sizeof(pollfd)));
  osctx->lx_szelvoctx.ifbuf_sszelvoctx = palMemMalloc(4096);
  // Saved before the reset, to show that the random state is not seeded anew.
  const uint16_t r0 = osctx->lx_szelvoctx.rand48_sszelvoctx[0];
  szelvo_crst(osctx);  // the sanitizer build reports the blocks if they leak
  EXPECT_EQ(osctx->bigpoll_szelvoctx, nullptr);
  EXPECT_EQ(osctx->lx_szelvoctx.ifbuf_sszelvoctx, nullptr);
  // Slots without a library, the table and the random state stay as they are.
  const sszelvoctx &lx = osctx->lx_szelvoctx;
  EXPECT_NE(lx.proto_sszelvoctx[SZELVO_PROTO_UDP].flags_sszelvosockproto & SSZELVOSOCKPROTO_LOADED,
            0u);
  EXPECT_TRUE(same_table(lx.cursf_sszelvoctx, sszelvo_default_sockf()));
  EXPECT_EQ(lx.rand48_sszelvoctx[0], r0);
  szelvo_crst(osctx);  // a second reset is harmless
}

// The flags and level can be replaced after creation, without a new init block.
TEST_F(OsCtx, TraceSpecStoresFlagsAndLevel) {
  ASSERT_EQ(szelvo_cini(&err, osctx, nullptr), SZELVO_SUCC);
  const szelvotrcspec spec{0x301, 5, ""};
  szelvo_set_trace_spec(osctx, &spec);
  EXPECT_EQ(osctx->trcflags_szelvoctx, 0x301u);
  EXPECT_EQ(osctx->trclevel_szelvoctx, 5u);
}

// A row pairs the context's own flags and level with those of the dump request and tells whether
// the line appears and with which tag.
struct DumpCase {
  const char *name;
  uint32_t osflags, oslevel;  // the OS context's trace settings
  szelvotrcspec spec;
  bool shown;
  const char *tag;
};

// A request at level 0 passes even with all flags clear. Otherwise the masks must meet and the
// context's level must reach the requested one: 0x1 against 0x1 with 3 against 2 is shown, while
// 0x2 against 0x1, or level 1 against 2, is not. A null tag is printed as "-".
TEST_F(OsCtx, DumpLineFollowsItsSpecification) {
  const DumpCase cases[] = {
      {"level 0 always passes", 0, 0, {0, 0, "ctx"}, true, "ctx"},
      {"mask and level pass", 0x1, 3, {0x1, 2, nullptr}, true, "-"},
      {"mask misses", 0x2, 3, {0x1, 2, "x"}, false, ""},
      {"level too high", 0x1, 1, {0x1, 2, "x"}, false, ""},
  };
  for (const DumpCase &k : cases) {
    SCOPED_TRACE(k.name);
    zt_client c;
    c.enable(ZELVO_CB_TRCLVL, false);
    // The value 1 marks the code as inside a call, so the line reaches the client directly.
    uint32_t callflags = 1;
    szelvociniblk b = osdkit::block_for(c, &callflags, k.osflags, k.oslevel);
    ASSERT_EQ(szelvo_cini(&err, osctx, &b), SZELVO_SUCC);
    osctx->trcid_szelvoctx = 0xabc;
    osctx->trcseq_szelvoctx = 7;
    osctx->nports_szelvoctx = 3;
    osctx->lerr_szelvoctx = 104;
    osctx->flags_szelvoctx = 0x12;
    szelvo_dmpctx(osctx, osctx, &k.spec);
    if (!k.shown) {
      EXPECT_TRUE(c.lines.empty());
      // A suppressed line uses up no sequence number.
      EXPECT_EQ(osctx->trcseq_szelvoctx, 7u);
    } else {
      ASSERT_EQ(c.lines.size(), 1u);
      char want[160];
      // The trace id and the flags are printed in hexadecimal, the sequence number, port count and
      // last error in decimal. The line shows sequence 7, and the counter then stands at 8.
      std::snprintf(want, sizeof want,
                    "ZELVO:[abc.7]{%s}: SZELVOCTX %p flags=0x12 npt=3 zcomp=0 lerr=104\n", k.tag,
                    static_cast<void *>(osctx));
      EXPECT_EQ(c.lines[0].text, want);
      EXPECT_EQ(c.lines[0].slot, ZELVO_CB_TRCLBL);
      EXPECT_EQ(c.lines[0].label, 9u);
      EXPECT_EQ(osctx->trcseq_szelvoctx, 8u);
    }
    szelvo_crst(osctx);
  }
}

TEST_F(OsCtx, DumpShowsPendingZeroCopyCompletions) {
  zt_client c;
  uint32_t callflags = 1;
  szelvociniblk b = osdkit::block_for(c, &callflags, 0, 0);
  ASSERT_EQ(szelvo_cini(&err, osctx, &b), SZELVO_SUCC);
  szelvoq slot;
  szelvoq_push_tail(&osctx->zcpyq_szelvoctx, &slot);
  const szelvotrcspec spec{0, 0, "ctx"};
  szelvo_dmpctx(osctx, osctx, &spec);
  // The queue entry lives on this stack frame, so it is unlinked before the first assertion that
  // could leave the test early. Otherwise the reset in TearDown would find a queue that points at
  // a dead frame.
  szelvoq_remove(&slot);
  ASSERT_EQ(c.lines.size(), 1u);
  // The surrounding spaces keep a count such as 10 from matching.
  EXPECT_NE(c.lines[0].text.find(" zcomp=1 "), std::string::npos);
}

TEST_F(OsCtx, OutsideACallLinesGoToTheBufferedPair) {
  zt_client c;
  // With the word at 0 the same dump must miss the client and appear once in the buffered list,
  // under the same label 9.
  uint32_t callflags = 0;
  szelvociniblk b = osdkit::block_for(c, &callflags, 0, 0);
  ASSERT_EQ(szelvo_cini(&err, osctx, &b), SZELVO_SUCC);
  const szelvotrcspec spec{0, 0, "ctx"};
  szelvo_dmpctx(osctx, osctx, &spec);
  EXPECT_TRUE(c.lines.empty());
  ASSERT_EQ(osdkit::g_buffered.size(), 1u);
  EXPECT_EQ(osdkit::g_buffered[0].label, 9u);
  EXPECT_NE(osdkit::g_buffered[0].text.find("SZELVOCTX"), std::string::npos);
}

TEST(OsCtxDeath, AssertionWithoutBlockEndsTheProcess) {
  // This style runs the test binary afresh for the child, which keeps threads of the parent from
  // disturbing it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The context is created inside the statement, so it exists only in the child. The pattern stops
  // after the colon because the line number depends on where the assertion stands.
  EXPECT_DEATH(
      {
        szelvoctx *o = static_cast<szelvoctx *>(std::calloc(1, sizeof(szelvoctx)));
        zelvooserr e{};
        szelvo_cini(&e, o, nullptr);
        SZELVO_ASSERT(o, "osctxtest1", o == nullptr);
      },
      "assertion failed \\[szelvo_assert_backup\\]: FALSE \\(szelvog:");
}

}  // namespace
