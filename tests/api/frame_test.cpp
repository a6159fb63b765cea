// The frame of the exported calls: context check, record choice, call
// state and fixed results.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "api/frame.h"
#include "api/create.h"
#include "core/api_hooks.h"
#include "core/ctx.h"
#include "core/connection.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/trace.h"
#include "zelvo_test.h"
#include "zelvo.h"

namespace {

// Drives a table of exported calls through contexts in different states and checks what each call
// returns, which error record it fills and whether the context's call state survives. This enum is
// the key to the table: err means the caller's own record, rqh the record inside the request
// handle, and local a record the caller can't see, so that for those rows the result is the main
// thing left to check. The loop tests build the context state first, then run the whole table, so
// a new export is covered by adding one row.
enum class rec { err, rqh, local };

// Gives exports with very different signatures one shape, so that a loop can hand each the same
// error record, context and request. A row's lambda ignores the arguments its export has no use
// for.
struct callcase {
  // Must match the text the library reports, which is not always the function's name:
  // zelvopini_with_stats reports zelvopiniws, and zelvorpc_mcpy reports zelvomrpc_mcpy.
  const char *name;   // short name the check reports
  rec record;
  std::function<int(zelvooserr *, zelvoctx *, zelvorqh *)> call;
};

// Every export that takes a context, called with the given context.
std::vector<callcase> cases() {
  // These objects are static because the lambdas capture nothing, yet name them after cases() has
  // returned. They live for the whole run, so what one call writes into them is still there for
  // later rows and tests.
  static zelvoepid ep{};
  static zelvoid pid{};
  static zelvot port{};
  static zelvocnh cnh{};
  static zelvobid bid{};
  // The vectored RPC row needs a connection flagged ZELVORPC, while zelvovsnd refuses such a
  // connection (see MessagingCallerErrorsAreRefused). Hence two connections; the lambda runs once,
  // at the first call of cases().
  static zelvocnh rpccnh = [] {
    zelvocnh c{};
    c.flags_zelvocnh = ZELVORPC;
    return c;
  }();
  // The RPC receive rows get a flagged port for the same reason: the messaging test below passes
  // an unflagged one and expects a refusal.
  static zelvot rpcport = [] {
    zelvot p{};
    p.flags_zelvot = ZELVORPC;
    return p;
  }();
  // Arguments are mostly null or zero, since a bad context must be refused whatever else was
  // passed. With a valid context the same arguments reach the call bodies, so a new row has to use
  // values its body can fail on without crashing.
  return {
      {"zelvocdel", rec::err, [](auto e, auto c, auto) { return zelvocdel(e, c, 0, 0); }},
      {"zelvotrace", rec::err, [](auto e, auto c, auto) { return zelvotrace(e, c, 0, 0); }},
      {"zelvo_set_param", rec::err,
       [](auto e, auto c, auto) { return zelvo_set_param(e, c, 0, 0, 0); }},
      {"zelvo_get_epid", rec::err, [](auto e, auto c, auto) { return zelvo_get_epid(e, c, &ep); }},
      {"zelvo_epid_compare", rec::local,
       [](auto, auto c, auto) { return zelvo_epid_compare(c, &ep, &ep); }},
      {"zelvo_collect_epid_stats", rec::err,
       [](auto e, auto c, auto) { return zelvo_collect_epid_stats(e, c, &ep, &ep); }},
      {"zelvo_validate_pid", rec::err,
       [](auto e, auto c, auto) { return zelvo_validate_pid(e, c, &pid); }},
      {"zelvopini", rec::err,
       [](auto e, auto c, auto) { return zelvopini(e, c, &port, &pid, 0, 0, 0); }},
      {"zelvopiniws", rec::err,
       [](auto e, auto c, auto) { return zelvopini_with_stats(e, c, &port, &pid, 0, 0, 0, 0, 0); }},
      {"zelvopdel", rec::err, [](auto e, auto c, auto) { return zelvopdel(e, c, &port, 0, 0); }},
      {"zelvocon", rec::rqh,
       [](auto, auto c, auto r) { return zelvocon(c, &cnh, &pid, 0, 0, r, 0, 0, 0, 0); }},
      {"zelvoconws", rec::rqh,
       [](auto, auto c, auto r) {
         return zelvocon_with_stats(c, &cnh, &pid, 0, 0, r, 0, 0, 0, 0, 0, 0, 0, 0);
       }},
      {"zelvodis", rec::err, [](auto e, auto c, auto) { return zelvodis(e, c, &cnh, 0, 0); }},
      {"zelvo_purge_peer", rec::err,
       [](auto e, auto c, auto) { return zelvo_purge_peer(e, c, 0, 0, 0, 0, 0, 0, 0); }},
      {"zelvovsnd", rec::rqh,
       [](auto, auto c, auto r) { return zelvovsnd(c, &cnh, 1, 0, 0, r, 0, 0); }},
      {"zelvovrcv", rec::rqh,
       [](auto, auto c, auto r) { return zelvovrcv(c, &port, 1, 0, 0, r, 0, 0); }},
      {"zelvorpcvrcv", rec::rqh,
       [](auto, auto c, auto r) { return zelvorpc_vrcv(c, &rpcport, 1, 0, r, &bid, 0, 0, 0); }},
      {"zelvorpcvrcvext", rec::rqh,
       [](auto, auto c, auto r) {
         return zelvorpc_vrcv_ext(c, &rpcport, 1, 0, r, &bid, 0, 0, 0, 0);
       }},
      {"zelvovrpc", rec::rqh,
       [](auto, auto c, auto r) {
         return zelvovrpc(c, &rpccnh, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, r, 0);
       }},
      {"zelvowait", rec::err, [](auto e, auto c, auto) { return zelvowait(e, c, 0, 0, 0, 0, 0); }},
      {"zelvopost", rec::err, [](auto e, auto c, auto) { return zelvopost(e, c, 0, 0, 0); }},
      {"zelvocncl", rec::err, [](auto e, auto c, auto r) { return zelvocncl(e, c, r, 0, 0); }},
      {"zelvogrqdl", rec::local,
       [](auto, auto c, auto) { return zelvo_get_rq_data_loss(c, 0, 0, 0); }},
      {"zelvommap", rec::err, [](auto e, auto c, auto) { return zelvommap(e, c, 0, 0, 0, 0); }},
      {"zelvounmap", rec::err, [](auto e, auto c, auto) { return zelvounmap(e, c, 0, 0); }},
      {"zelvomprp", rec::err,
       [](auto e, auto c, auto) { return zelvomprp(e, c, 0, &bid, 0, 0, 0, 0, 0, 0); }},
      {"zelvomunpr", rec::err, [](auto e, auto c, auto) { return zelvomunpr(e, c, &bid, 0, 0); }},
      {"zelvomcpy", rec::err,
       [](auto e, auto c, auto) { return zelvomcpy(e, c, 0, &bid, 0, 0, 0, 0x4000000); }},
      {"zelvomrpc_mcpy", rec::rqh,
       [](auto, auto c, auto r) { return zelvorpc_mcpy(c, 0, r, 0, 0, 0, 0, 0); }},
      {"zelvogettabledef", rec::err,
       [](auto e, auto c, auto) { return zelvogettabledef(e, c, 10, 0, 0); }},
      {"zelvonetmappull", rec::err, [](auto e, auto c, auto) { return zelvonetmappull(e, c, 0); }},
      {"zelvonetmappush", rec::err, [](auto e, auto c, auto) { return zelvonetmappush(e, c, 0); }},
      {"zelvonetmapcompare", rec::err,
       [](auto e, auto c, auto) { return zelvonetmapcompare(e, c, 0, 0, 0, 0); }},
      {"zelvonetmapapply", rec::err,
       [](auto e, auto c, auto) { return zelvonetmapapply(e, c, 0); }},
      {"zelvonetmapmonitoradd", rec::err,
       [](auto e, auto c, auto) { return zelvonetmapmonitoradd(e, c, &pid, 0); }},
      {"zelvonetmapmonitorremove", rec::err,
       [](auto e, auto c, auto) { return zelvonetmapmonitorremove(e, c, &pid); }},
      {"zelvogetnopathportid", rec::err,
       [](auto e, auto c, auto) { uint64_t cookie; return zelvogetnopathportid(e, c, &cookie); }},
      {"zelvoqueueisc", rec::err, [](auto e, auto c, auto r) { return zelvoqueueisc(e, c, r); }},
      {"zelvovfyip", rec::local, [](auto, auto c, auto) { return zelvovfyip(c, 0, 0, 0); }},
  };
}

// The location field holds at most 12 characters.
std::string loc12(const char *name) { return std::string(name).substr(0, 12); }

// Starts each test with a zeroed context, request and error record. Tests then pick a state with
// two fields: modchk alone gives a context whose creation never finished, modchk with the magic
// gives a valid one, and a wrong modchk gives a foreign one.
struct FrameTest : ::testing::Test {
  std::unique_ptr<zelvoctx> ctx{new zelvoctx{}};
  std::unique_ptr<zelvorqh> rqh{new zelvorqh{}};
  zelvooserr err{};

  // A local row falls through to err here, which says nothing about that call, so tests sort out
  // local rows before they use the result.
  zelvooserr &record_of(rec r) { return r == rec::rqh ? rqh->err_zelvorqh : err; }
};

// A null context leaves the library nowhere to look anything up, so the short name in the location
// field is what tells the caller which call failed.
TEST_F(FrameTest, NullContextFailsEveryCallWithItsName) {
  for (const callcase &c : cases()) {
    SCOPED_TRACE(c.name);
    // Filling both records with 0x5a proves that the call writes code, text and terminator itself.
    // A zeroed record could hide a missing terminator.
    std::memset(&err, 0x5a, sizeof err);
    std::memset(&rqh->err_zelvorqh, 0x5a, sizeof rqh->err_zelvorqh);
    EXPECT_EQ(c.call(&err, nullptr, rqh.get()), 2);
    if (c.record == rec::local) continue;
    zelvooserr &e = record_of(c.record);
    EXPECT_EQ(e.code_zelvooserr, 1u);
    EXPECT_STREQ(e.op_zelvooserr, "null ctx");
    // Names longer than 12 characters are compared cut: zelvonetmapmonitoradd and
    // zelvonetmapmonitorremove both become zelvonetmapm, so this check can't tell those two apart.
    EXPECT_EQ(e.loc_zelvooserr, loc12(c.name));
  }
}

TEST_F(FrameTest, ForeignContextFailsWithBadModuleSentence) {
  // A context that no creation of this library touched: its module check
  // value is another library's (here an arbitrary address).
  ctx->modchk_zelvoctx = reinterpret_cast<void *>(uintptr_t{0x1234});
  const void *own = zelvo_modchk();
  for (const callcase &c : cases()) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, because the local branch expects code 0 and would otherwise trip over
    // text left by the row before.
    err = {};
    rqh->err_zelvorqh = {};
    EXPECT_EQ(c.call(&err, ctx.get(), rqh.get()), 2);
    // The refusal must come with no call state left behind, or later calls on the context would
    // look nested.
    EXPECT_EQ(ctx->callflags, 0u);
    if (c.record == rec::local) {
      EXPECT_EQ(err.code_zelvooserr, 0u) << "a local record leaves no text";
      continue;
    }
    zelvooserr &e = record_of(c.record);
    EXPECT_NE(e.code_zelvooserr, 0u);
    // Unlike the null case, the location names the check and the call's name moves into the
    // sentence.
    EXPECT_STREQ(e.loc_zelvooserr, "zelvocksum");
    char want[512];
    // Each check value appears twice, as a pointer and as an int. The foreign one prints as 4660
    // in its second form (0x1234), and the library's own address is narrowed to int the same way.
    std::snprintf(want, sizeof want, "%s found bad module cksum (%p,%d). Expected (%p,%d).",
                  c.name, reinterpret_cast<void *>(uintptr_t{0x1234}), 0x1234, own,
                  static_cast<int>(reinterpret_cast<uintptr_t>(own)));
    // The text is compared up to 159 characters; substr leaves a shorter sentence as it is.
    EXPECT_EQ(std::string(e.oi_zelvooserr), std::string(want).substr(0, 159));
  }
}

TEST_F(FrameTest, ValidContextRestoresCallStateOnEveryPath) {
  ctx->modchk_zelvoctx = zelvo_modchk();
  ctx->magic_zelvoctx = ZELVO_VALID_MAGIC;
  for (const callcase &c : cases()) {
    SCOPED_TRACE(c.name);
    // Set again for each row so that one row's result can't affect the next. A non-zero value
    // matters: with 0, a call that cleared the flags instead of restoring them would pass.
    ctx->callflags = 0x40;  // whatever the caller's state was comes back
    // The request is shared by all rows, so its context is set anew rather than trusted to have
    // survived the previous call.
    rqh->ctx_zelvorqh = ctx.get();
    // The result is ignored on purpose: some bodies fail on these arguments and others succeed,
    // and the call state must come back either way.
    c.call(&err, ctx.get(), rqh.get());
    EXPECT_EQ(ctx->callflags, 0x40u);
  }
}

TEST_F(FrameTest, FixedResults) {
  ctx->modchk_zelvoctx = zelvo_modchk();
  ctx->magic_zelvoctx = ZELVO_VALID_MAGIC;
  // Bodies that fail are reported as failing (the stand-in bodies fail).
  EXPECT_EQ(zelvogettabledef(&err, ctx.get(), 10, 0, 0), 2);
  EXPECT_EQ(zelvonetmappull(&err, ctx.get(), 0), 2);
  // Queueing an interface-status request always succeeds on a valid
  // context.
  auto isc = std::make_unique<zelvorqh>();
  // Uses a request of its own, as queueing links the handle itself into the context.
  EXPECT_EQ(zelvoqueueisc(&err, ctx.get(), isc.get()), 1);
  // The queue points at the link field inside the request, not at the start of the request.
  EXPECT_EQ(ctx->xfer_zelvoctx.iscq_zelvoctx.next_szelvoq, &isc->links_zelvorqh);
  // Unlinked before isc is freed at the end of the test; otherwise the context's queue would keep
  // pointing into released memory.
  szelvoq_remove(&isc->links_zelvorqh);
  // RPC starts report through the request: the call itself returns 1.
  EXPECT_EQ(zelvorpc_mcpy(ctx.get(), 0, rqh.get(), 0, 0, 0, 0, 0), 1);
  // Deleting a context that was never completed does nothing and succeeds.
  ctx->magic_zelvoctx = 0;
  EXPECT_EQ(zelvocdel(&err, ctx.get(), 0, 0), 1);
}

TEST_F(FrameTest, UnfinishedOrDeletedContextIsRefused) {
  ctx->modchk_zelvoctx = zelvo_modchk();  // creation started but never completed
  for (const callcase &c : cases()) {
    SCOPED_TRACE(c.name);
    // Both records are cleared because the refused rows all expect the same location text, so a
    // stale record would hide a call that wrote nothing.
    err = {};
    rqh->err_zelvorqh = {};
    // Deletion is the one exception: on a context that was never completed it has nothing to undo
    // and returns 1, so cleanup code can call it after a failed creation.
    const int want = std::string(c.name) == "zelvocdel" ? 1 : 2;
    EXPECT_EQ(c.call(&err, ctx.get(), rqh.get()), want);
    if (want == 2 && c.record != rec::local) {
      EXPECT_STREQ(record_of(c.record).loc_zelvooserr, "zelvocksum");
    }
  }
}

TEST_F(FrameTest, WrapperRefusals) {
  ctx->modchk_zelvoctx = zelvo_modchk();
  ctx->magic_zelvoctx = ZELVO_VALID_MAGIC;
  zelvoepid ep{};
  EXPECT_EQ(zelvo_collect_epid_stats(&err, ctx.get(), nullptr, &ep), 2);
  EXPECT_STREQ(err.loc_zelvooserr, "zelvoces:nul");  // "zelvoces:nullp" cut to 12

  zelvoextpini pe{};
  zelvoext ext{ZELVO_EXT_PINI, 0, &pe};
  zelvot port{};
  zelvoid pid{};
  err = {};
  // The variant with statistics turns down a PINI extension by its kind. Its tag, zelvopiniws1, is
  // exactly 12 characters and so arrives uncut.
  EXPECT_EQ(zelvopini_with_stats(&err, ctx.get(), &port, &pid, 0, 0, &ext, 0, 0), 2);
  EXPECT_STREQ(err.loc_zelvooserr, "zelvopiniws1");
  EXPECT_STREQ(err.oi_zelvooserr, "zelvoextpini structure passed to zelvopini_with_stats");

  zelvobid bid{};
  err = {};
  // A null buffer id and a zeroed one are separate refusals. After the cut they differ just by the
  // colon and space at the end: 10 characters here, 12 for the zeroed id below.
  EXPECT_EQ(zelvomunpr(&err, ctx.get(), nullptr, 0, 0), 2);
  EXPECT_STREQ(err.loc_zelvooserr, "zelvomunpr");
  err = {};
  EXPECT_EQ(zelvomunpr(&err, ctx.get(), &bid, 0, 0), 2);
  EXPECT_STREQ(err.loc_zelvooserr, "zelvomunpr: ");  // "zelvomunpr: no locator bd" cut
}

TEST_F(FrameTest, RequestInfoCopiesStatusBlock) {
  rqh->type_zelvorqh = zelvorqtypSND;
  rqh->rqs_zelvorqh.type_zelvorqs = zelvorqtypSND;
  rqh->rqs_zelvorqh.len_zelvorqs = 77;
  zelvorqs out{};
  // A status never set gives 0, and the block is copied all the same.
  EXPECT_EQ(zelvorqhi(rqh.get(), &out, 0, 0), 0);
  EXPECT_EQ(out.len_zelvorqs, 77u);
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_SUCC;
  // The result follows the status in the block: 0 while unset, 1 once it is ZELVO_SUCC.
  EXPECT_EQ(zelvorqhi(rqh.get(), &out, 0, 0), 1);
  EXPECT_EQ(out.zelvorqsstatus, 1u);
  // A region-update request names a context, which must pass the check.
  rqh->type_zelvorqh = zelvorqtypMUPD;
  rqh->ctx_zelvorqh = ctx.get();
  // The fixture's context has no module check value, so the answer is 2 although the status still
  // says success: the context check outranks the stored status.
  EXPECT_EQ(zelvorqhi(rqh.get(), &out, 0, 0), 2);
}

// The library's trace lines, written to stderr where a death test reads
// them.
__attribute__((format(printf, 3, 4))) void echo_lbl(uint64_t, void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// The messaging calls refuse their caller errors (tests/api/msgcall_test.cpp);
// so does the memory copy: unregistered memory on UDP is result 2 with the
// check's tag, and the context goes on.
TEST_F(FrameTest, UnregisteredCopyOnUdpIsRefused) {
  ctx->modchk_zelvoctx = zelvo_modchk();
  ctx->magic_zelvoctx = ZELVO_VALID_MAGIC;
  zelvoclientcb cb{};
  cb.trclbl_zelvoclientcb = echo_lbl;
  ctx->cb_zelvoctx = &cb;
  zelvobid bid{};
  EXPECT_EQ(zelvomcpy(&err, ctx.get(), 0, &bid, 0, 0, rqh.get(), 0), ZELVO_FAIL);
  EXPECT_STREQ(err.loc_zelvooserr, "zelvomcpy3");
  // The op text internal marks a caller error caught by a check, as opposed to null ctx for a
  // missing context.
  EXPECT_STREQ(err.op_zelvooserr, "internal");
  EXPECT_EQ(ctx->callflags, 0u);
}

TEST_F(FrameTest, MessagingCallerErrorsAreRefused) {
  ctx->modchk_zelvoctx = zelvo_modchk();
  ctx->magic_zelvoctx = ZELVO_VALID_MAGIC;
  zelvocnh cnh{};
  zelvosegv one{nullptr, 0};
  // Only the count of 0 is wrong here. The segment itself is a legal empty one, a null pointer
  // with length 0.
  EXPECT_EQ(zelvovsnd(ctx.get(), &cnh, 0, &one, 0, rqh.get(), 0, 0), 2);
  EXPECT_STREQ(rqh->err_zelvorqh.loc_zelvooserr, "zelvovsnd6");
  cnh.flags_zelvocnh = ZELVORPC;
  // Now the count is 1 and the connection carries the RPC flag, so the digit in the tag (5 instead
  // of 6) shows which check fired.
  EXPECT_EQ(zelvovsnd(ctx.get(), &cnh, 1, &one, 0, rqh.get(), 0, 0), 2);
  EXPECT_STREQ(rqh->err_zelvorqh.loc_zelvooserr, "zelvovsnd5");
  zelvot port{};
  zelvobid bid{};
  EXPECT_EQ(zelvorpc_vrcv(ctx.get(), &port, 1, &one, rqh.get(), &bid, 0, 0, 0), 2);
  EXPECT_STREQ(rqh->err_zelvorqh.loc_zelvooserr, "zelvorpc_vrc");  // "zelvorpc_vrcv6" cut
  EXPECT_EQ(ctx->callflags, 0u);
}

}  // namespace

namespace {

// Searches from a given index, so that a test can look at just the lines added since it noted the
// size. It matches part of a line, because the delivered text has a prefix in front.
bool has_line(const zt_client &c, size_t from, const char *text) {
  for (size_t i = from; i < c.lines.size(); i++)
    if (c.lines[i].text.find(text) != std::string::npos) return true;
  return false;
}

// Lines made while no call runs are deferred; the next exported call, any
// of them, replays them before its own work, and a failing body still
// leaves the call state as it was.
TEST(FrameDeferred, NextCallReplaysBeforeItsOwnLines) {
  std::unique_ptr<zelvoctx> ctx(new zelvoctx{});
  zt_client client;
  ctx->modchk_zelvoctx = zelvo_modchk();
  ctx->magic_zelvoctx = ZELVO_VALID_MAGIC;
  ctx->cb_zelvoctx = &client.cb;
  ctx->hdl_zelvoctx = &client;
  ctx->mstat_zelvoctx = &ctx->diag_zelvoctx.defstat_zelvoctx;
  char buf[512] = {};
  // Lines made outside a call wait in this buffer, which therefore has to stay in place until the
  // replay.
  ctx->trc_zelvoctx.dbuf_zelvotrcst = buf;
  ctx->trc_zelvoctx.dsize_zelvotrcst = sizeof buf;
  // The test line has bit 0x40000 and level 1; the mask 0xffffff contains that bit and 5 is above
  // that level, so the line is kept.
  ctx->trc_zelvoctx.trclevel_zelvoctx = 5;
  ctx->trc_zelvoctx.trcflags_zelvoctx = 0xffffff;

  // No exported call is running and callflags is 0, so the line is stored and marked due while the
  // client sees nothing yet.
  zelvo_trace(ctx.get(), 0x40000, 1, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: outside\n");
  EXPECT_TRUE(zelvo_trace_due(ctx.get()));
  EXPECT_TRUE(client.lines.empty());

  zelvooserr err{};
  zelvoid pid{};
  EXPECT_EQ(zelvo_validate_pid(&err, ctx.get(), &pid), 2);  // body not built: fails
  EXPECT_FALSE(zelvo_trace_due(ctx.get()));
  ASSERT_FALSE(client.lines.empty());
  EXPECT_TRUE(has_line(client, 0, "outside"));
  EXPECT_EQ(ctx->callflags, 0u);

  // Deferred again after the call: the call state was restored.
  zelvo_trace(ctx.get(), 0x40000, 1, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: again\n");
  EXPECT_TRUE(zelvo_trace_due(ctx.get()));
  // The size is noted first so that the search below covers the second call's output alone.
  const size_t before = client.lines.size();
  EXPECT_EQ(zelvotrace(&err, ctx.get(), nullptr, 0x40000), 1);
  ASSERT_GT(client.lines.size(), before);
  EXPECT_TRUE(has_line(client, before, "again"));
}

}  // namespace
