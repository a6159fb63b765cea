// Object sizes, the memory estimate and the version.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/ctx.h"
#include "zelvo.h"

namespace {

// Checks the sizes zelvosz returns, the needs it puts into a caller's estimate array, and the
// version and name zelvoveri fills in. No real context is set up: fake_ctx zero-initialises one
// and sets only magic, protocol and map type, and ext_for puts its address into a size extension.
// The extension holds a plain pointer, so the unique_ptr has to stay alive for as long as the
// extension is used. Tests change fields between calls, so the order of their statements matters.
std::unique_ptr<zelvoctx> fake_ctx(uint32_t proto, uint32_t maptype = 0) {
  std::unique_ptr<zelvoctx> c(new zelvoctx{});
  c->magic_zelvoctx = ZELVO_VALID_MAGIC;
  c->net_zelvoctx.proto_zelvoctxnet = proto;
  c->net_zelvoctx.maptype_zelvoctxnet = maptype;
  return c;
}

zelvoextsz ext_for(zelvoctx *c) {
  zelvoextsz x{};
  x.kind_zelvoextsz = ZELVO_EXT_SIZE;
  x.ctxp_zelvoextsz = 2;
  x.ctx_zelvoextsz = c;
  return x;
}

TEST(Sizes, KindsWithoutContextAnswerForRds) {
  struct row {
    uint32_t kind;
    size_t size;
  };
  const row rows[] = {{1, 64},    {2, 12272},  {3, 24},   {4, 656},   {5, 64},    {6, 3120},
                      {7, 896},   {8, 1120},   {9, 0},    {10, 448},  {11, 232},  {12, 344},
                      {13, 0},    {14, 20880}, {15, 10448}, {16, 40}, {17, 80},   {18, 0},
                      {19, 1944}, {20, 13400}, {21, 0},   {0, 0}};
  for (const row &r : rows) EXPECT_EQ(zelvosz(r.kind, nullptr, nullptr), r.size) << r.kind;
}

TEST(Sizes, TransportFollowsTheNamedContext) {
  auto udp = fake_ctx(2, 3);
  zelvoextsz x = ext_for(udp.get());
  EXPECT_EQ(zelvosz(6, &x, nullptr), 16016u);
  EXPECT_EQ(zelvosz(19, &x, nullptr), 14840u);
  EXPECT_EQ(zelvosz(20, &x, nullptr), 26296u);
  EXPECT_EQ(zelvosz(15, &x, nullptr), 4184u);  // NORMALANT map buffer
  udp->net_zelvoctx.maptype_zelvoctxnet = 5;
  EXPECT_EQ(zelvosz(15, &x, nullptr), 10448u);

  // A context whose magic is not set (never created, or deleted) is no
  // context: RDS sizes again.
  udp->magic_zelvoctx = 0;
  EXPECT_EQ(zelvosz(6, &x, nullptr), 3120u);
  udp->magic_zelvoctx = ZELVO_VALID_MAGIC;
  // The magic is valid again here, but with ctxp 1 instead of 2 the context is still ignored: kind
  // 6 gives 3120, not 16016.
  x.ctxp_zelvoextsz = 1;
  EXPECT_EQ(zelvosz(6, &x, nullptr), 3120u);
}

TEST(Sizes, EstimateAddsTheLibraryNeeds) {
  auto udp = fake_ctx(2);
  udp->trc_zelvoctx.dsize_zelvotrcst = 1000;
  uint64_t est[4] = {0xdead, 0, 0, 0};
  zelvoextsz x = ext_for(udp.get());
  x.est_zelvoextsz = est;

  zelvosz(2, &x, nullptr);  // no flags: the context's own netmap and the trace buffer
  EXPECT_EQ(est[0], 0xdeadu);
  // The 20880 is the size kind 14 has in the table above; with the 1000 bytes of trace buffer the
  // slot holds 21880.
  EXPECT_EQ(est[1], 20880u + 1000u);

  // Clears slots 1 to 3 (3 * 8 = 24 bytes) so that the next expectations do not depend on the
  // previous call; the marker in slot 0 stays.
  std::memset(est + 1, 0, 24);
  x.count_zelvoextsz = 17;
  zelvosz(4, &x, nullptr);
  EXPECT_EQ(est[1], 78112u);
  EXPECT_EQ(est[2], 32048u);
  EXPECT_EQ(est[3], 14840u);

  std::memset(est + 1, 0, 24);
  x.count_zelvoextsz = 33;
  x.flags_zelvoextsz = 0x1000000;
  zelvosz(7, &x, nullptr);
  EXPECT_EQ(est[1], 5856u + 1616u);
  EXPECT_EQ(est[3], 14488u);

  std::memset(est + 1, 0, 24);
  x.subkind_zelvoextsz = 9;
  zelvosz(8, &x, nullptr);
  EXPECT_EQ(est[1], 27416u);

  // The estimate is read only with a size extension.
  std::memset(est + 1, 0, 24);
  x.kind_zelvoextsz = 15;
  zelvosz(17, &x, nullptr);
  EXPECT_EQ(est[2], 0u);
}

TEST(Version, NameAndTransport) {
  uint32_t req = 3, ver[2] = {};
  char name[64];
  EXPECT_EQ(zelvoveri(&req, ver, name, sizeof name, nullptr), 1);
  EXPECT_EQ(ver[0], 3u);
  EXPECT_EQ(ver[1], 2u);
  EXPECT_STREQ(name, "Wexlan UDP/IP");

  // 13 characters and the NUL fill these 14 bytes exactly; the 8 bytes of cut below keep 7
  // characters and the NUL.
  char exact[14];
  zelvoveri(&req, ver, exact, sizeof exact, nullptr);
  EXPECT_STREQ(exact, "Wexlan UDP/IP");
  char cut[8];
  zelvoveri(&req, ver, cut, sizeof cut, nullptr);
  EXPECT_STREQ(cut, "Wexlan ");
  char untouched[4] = {'x', 'x', 'x', 0};
  // With length 0 not even a NUL may be written.
  zelvoveri(&req, ver, untouched, 0, nullptr);
  EXPECT_STREQ(untouched, "xxx");

  zelvoextver x{};
  x.kind_zelvoextver = ZELVO_EXT_VERSION;
  zelvoveri(&req, ver, name, sizeof name, &x);
  EXPECT_STREQ(name, "Wexlan RDS/IP (generic)");
  EXPECT_EQ(x.out_zelvoextver[1], 3);

  auto udp = fake_ctx(2);
  x.ctxp_zelvoextver = 2;
  x.ctx_zelvoextver = udp.get();
  zelvoveri(&req, ver, name, sizeof name, &x);
  EXPECT_STREQ(name, "Wexlan UDP/IP (generic)");
  const uint8_t want[4] = {1, 2, 4, 1};
  EXPECT_EQ(std::memcmp(x.out_zelvoextver, want, 4), 0);

  req = 2;
  // Zeroed so that the 3 and 2 below must come from this call, whose return value is 2 instead of
  // 1.
  ver[0] = ver[1] = 0;
  EXPECT_EQ(zelvoveri(&req, ver, name, sizeof name, nullptr), 2);
  EXPECT_EQ(ver[0], 3u);
  EXPECT_EQ(ver[1], 2u);
}

}  // namespace
