// Attribute query: fixed answers, hand-outs, refusals and the descriptor
// export.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "api/create.h"
#include "core/api_hooks.h"
#include "core/ctx.h"
#include "api/query.h"
#include "api/exports_rgn.h"
#include "zelvo.h"

namespace {

constexpr uint32_t FAIL = ZELVO_QRY_FAIL;

// Builds a context by hand instead of through the creating call: all zero except for what the
// queries in these tests need. The caller owns it, and the queries get only the raw pointer.
std::unique_ptr<zelvoctx> valid_ctx(uint32_t proto) {
  std::unique_ptr<zelvoctx> c(new zelvoctx{});
  // Both this mark and the magic must match before a query looks at the context; with either one
  // wrong it answers as if none had been given.
  c->modchk_zelvoctx = zelvo_modchk();
  c->magic_zelvoctx = ZELVO_VALID_MAGIC;
  c->net_zelvoctx.proto_zelvoctxnet = proto;
  szelvoq_init(&c->xfer_zelvoctx.complq_zelvoctx);
  c->sockseq_zelvoctx = 1;
  return c;
}

// Wraps a pointer in an extension under the given tag. The 2 goes with a pointer to a context;
// EntryPointHandOut puts it back to 0 because it hands over a request record instead.
zelvoqryext ext_with(uint32_t tag, void *ctx) {
  zelvoqryext x{};
  x.tag_zelvoqryext = tag;
  x.ctxp_zelvoqryext = 2;
  x.ctx_zelvoqryext = ctx;
  return x;
}

TEST(Query, FixedAnswers) {
  struct row {
    uint32_t code, want;
  };
  // Answers without any extension, hence without a context. Some change once one is given: 62
  // gives 128 here but 64 for a context of protocol 2, and 77 gives 32 here but 64 with a MCPYEX
  // extension.
  const row rows[] = {{32, 64},      {51, 3},     {60, 3},     {83, 3},    {52, FAIL},
                      {59, FAIL},    {63, FAIL},  {84, FAIL},  {61, 32768}, {67, 32768},
                      {62, 128},     {64, 1},     {73, 64},    {74, 1},     {82, 1},
                      {76, 4},       {77, 32},    {78, 1048576}, {79, 512}, {80, 544},
                      {85, 2},       {86, 2},     {87, 1},     {90, 1},     {50, FAIL},
                      {94, FAIL},    {0, FAIL}};
  for (const row &r : rows) {
    zelvooserr err{};
    // The call returns a signed number while the failure value is unsigned, so the result is cast
    // before the two are compared.
    EXPECT_EQ(static_cast<uint32_t>(zelvoqry(&err, r.code, nullptr, 0)), r.want) << r.code;
    // Holds for the FAIL rows too: a code without an answer is reported by the return value alone
    // and leaves the error record untouched.
    EXPECT_EQ(err.code_zelvooserr, 0u) << r.code;
  }
}

TEST(Query, TransportFollowsAValidContextOnly) {
  // Protocol 2 is told from the assumed RDS by both codes: 62 gives 64 instead of 128, and 64
  // gives 0 instead of 1.
  auto udp = valid_ctx(2);
  zelvoqryext x = ext_with(12, udp.get());
  zelvooserr err{};
  EXPECT_EQ(zelvoqry(&err, 62, &x, sizeof x), 64);
  EXPECT_EQ(zelvoqry(&err, 64, &x, sizeof x), 0);
  udp->magic_zelvoctx = 0;  // deleted: no context, RDS assumed
  EXPECT_EQ(zelvoqry(&err, 62, &x, sizeof x), 128);
  udp->magic_zelvoctx = ZELVO_VALID_MAGIC;
  udp->modchk_zelvoctx = nullptr;  // another library's context
  EXPECT_EQ(zelvoqry(&err, 62, &x, sizeof x), 128);
  // The mark has to be valid again before the next query. With the context ignored, code 90 would
  // answer 1, as in FixedAnswers, and the flag would not be seen.
  udp->modchk_zelvoctx = zelvo_modchk();
  udp->iflags_zelvoctx |= 0x40000;  // no QoS
  EXPECT_EQ(static_cast<uint32_t>(zelvoqry(&err, 90, &x, sizeof x)), FAIL);
}

TEST(Query, WrongTagsAreRefusedWithTheirTexts) {
  struct row {
    uint32_t code;
    const char *op, *expect;
    // False for 77, 86 and 87, which have a plain answer without an extension (32, 2 and 1 in
    // FixedAnswers); the others need one and refuse a null.
    bool null_ext_refused;
  };
  const row rows[] = {{77, "sym", "MCPYEX", false},     {86, "defaultmap", "DEFMAP", false},
                      {87, "vfyip", "IPSPEC", false},   {88, "fdsupp", "FDSUPP", true},
                      {89, "sym", "SYM", true},         {91, "ifname", "IPSPEC", true},
                      {93, "sym", "MCPYEX", true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.code);
    zelvoqryext x{};
    // A tag that none of the rows expects, so one value serves them all and shows up as the 5 at
    // the end of each text.
    x.tag_zelvoqryext = 5;
    zelvooserr err{};
    EXPECT_EQ(static_cast<uint32_t>(zelvoqry(&err, r.code, &x, sizeof x)), FAIL);
    EXPECT_STREQ(err.op_zelvooserr, r.op);
    EXPECT_STREQ(err.loc_zelvooserr, "zelvoqry");
    char want[160];
    std::snprintf(want, sizeof want, "expected %s extension tag, found %p:%d", r.expect,
                  static_cast<void *>(&x), 5);
    EXPECT_STREQ(err.oi_zelvooserr, want);
    if (r.null_ext_refused) {
      // Cleared so that the text of the refusal before cannot pass for the one expected now.
      err = {};
      EXPECT_EQ(static_cast<uint32_t>(zelvoqry(&err, r.code, nullptr, 0)), FAIL);
      // With no extension there is no tag to read, and the text carries -1 in its place.
      std::snprintf(want, sizeof want, "expected %s extension tag, found %p:%d", r.expect,
                    static_cast<void *>(nullptr), -1);
      EXPECT_STREQ(err.oi_zelvooserr, want);
    }
  }
}

TEST(Query, EntryPointHandOut) {
  zelvooserr err{};
  zelvofdsupp rq{};
  // The same record is used twice: version 2 is refused with a text naming the supported one, then
  // version 1 is accepted and the supported version and both entry points are filled in.
  rq.reqver_zelvofdsupp = 2;
  zelvoqryext x = ext_with(ZELVO_QRY_FDSUPP, &rq);
  x.ctxp_zelvoqryext = 0;
  EXPECT_EQ(static_cast<uint32_t>(zelvoqry(&err, 88, &x, sizeof x)), FAIL);
  EXPECT_STREQ(err.op_zelvooserr, "fdsupp:v1");
  EXPECT_STREQ(err.oi_zelvooserr, "version requested not supported (2), only 1 supported.");
  rq.reqver_zelvofdsupp = 1;
  EXPECT_EQ(zelvoqry(&err, 88, &x, sizeof x), 1);
  EXPECT_EQ(rq.supver_zelvofdsupp, 1u);
  EXPECT_NE(rq.reg_zelvofdsupp, nullptr);
  EXPECT_NE(rq.unreg_zelvofdsupp, nullptr);

  void *sym = nullptr;
  zelvoqryext s{};
  s.tag_zelvoqryext = ZELVO_QRY_SYM;
  // The address to store the entry point at travels in the arg field for this tag, but in the ctx
  // field for MCPYEX below.
  s.arg_zelvoqryext = &sym;
  EXPECT_EQ(zelvoqry(&err, 89, &s, sizeof s), 1);
  EXPECT_EQ(sym, reinterpret_cast<void *>(&zelvogensym1));

  void *mcpyex = nullptr;
  zelvoqryext m{};
  m.tag_zelvoqryext = ZELVO_QRY_MCPYEX;
  m.ctx_zelvoqryext = &mcpyex;
  EXPECT_EQ(zelvoqry(&err, 93, &m, sizeof m), 1);
  EXPECT_EQ(mcpyex, reinterpret_cast<void *>(&zelvomcpyex));
  EXPECT_EQ(zelvoqry(&err, 77, &m, sizeof m), 64);
}

TEST(Query, DescriptorExportRefusals) {
  auto ctx = valid_ctx(2);
  struct row {
    uint32_t tag, ver, iflags;
    bool nullarray_cap;
    const char *op;
    const char *text;
  };
  // Each row gets past the checks that stopped the earlier ones. The three rows with tag 22 show
  // the order: first a version must be set, then the context needs flag 0x4000000 (EXPORT_FDS in
  // the text), and only then are the array size and pointer compared.
  const row rows[] = {
      {0, 1, 0, false, "fds:0v", "FD query extension version set (1) without FDS tag"},
      {0, 0, 0x800, false, "fds:0",
       "Legacy FD query not supported on this context (sports=0 qos=no rdmapt=no postpt=yes)"},
      {7, 0, 0, false, "fds:?", "FD query extension tag not recognized (7)"},
      {22, 0, 0, false, "fds:ver", "FD query version not set"},
      {22, 1, 0, false, "fds:cini",
       "FD query requires EXPORT_FDS specified during context initialization"},
      {22, 1, 0x4000000, true, "fds:ver", "FD query given array size but NULL array"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    ctx->iflags_zelvoctx = r.iflags;
    zelvoqryext x = ext_with(r.tag, ctx.get());
    x.ver_zelvoqryext = r.ver;
    // Claims room for 4 entries while the array pointer stays null from the zeroed extension; the
    // other rows claim none.
    x.cap_zelvoqryext = r.nullarray_cap ? 4 : 0;
    zelvooserr err{};
    EXPECT_EQ(static_cast<uint32_t>(zelvoqry(&err, 92, &x, sizeof x)), FAIL);
    // Internal refusals are recorded at the location; the others carry
    // their operation.
    const bool internal = std::strcmp(r.op, "fds:0") != 0 && std::strcmp(r.op, "fds:?") != 0;
    if (!internal) {
      EXPECT_STREQ(err.op_zelvooserr, r.op);
    }
    EXPECT_STREQ(err.loc_zelvooserr, "zelvoqry");
    EXPECT_STREQ(err.oi_zelvooserr, r.text);
  }
  // The right tag but no context at all, which is refused before the missing version is noticed.
  zelvoqryext x{};
  x.tag_zelvoqryext = ZELVO_QRY_FDS;
  zelvooserr err{};
  EXPECT_EQ(static_cast<uint32_t>(zelvoqry(&err, 92, &x, sizeof x)), FAIL);
  EXPECT_STREQ(err.oi_zelvooserr, "FD query requires a context passed in extension");
}

TEST(Query, DescriptorExportCountsAndAdvancesTheSequence) {
  auto ctx = valid_ctx(2);
  // The flag whose absence gave the EXPORT_FDS refusal in the test above; without it neither query
  // would get as far as counting.
  ctx->iflags_zelvoctx = 0x4000000;
  zelvofdsres res{};
  zelvoqryext x = ext_with(ZELVO_QRY_FDS, ctx.get());
  x.ver_zelvoqryext = 1;
  x.res_zelvoqryext = &res;
  zelvooserr err{};
  EXPECT_EQ(zelvoqry(&err, 92, &x, sizeof x), 0);  // counting mode
  EXPECT_EQ(res.one_zelvofdsres, 1u);
  EXPECT_EQ(res.done_zelvofdsres, 1u);
  EXPECT_EQ(res.idle_zelvofdsres, 1024u);
  // The second query is measured against the first, so the test does not depend on the number the
  // sequence starts from.
  const uint64_t first = res.seq_zelvofdsres;
  EXPECT_EQ(zelvoqry(&err, 92, &x, sizeof x), 0);
  EXPECT_EQ(res.seq_zelvofdsres, first + 1) << "two queries never report the same sequence";
}

}  // namespace
