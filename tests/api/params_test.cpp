// Named parameters: names asked for, defaults and clamps, the flags1
// modes, the RDS and region-port rules, the user key and the diagnostics
// reload. Loaders run on a zeroed context with a test client.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api_hooks.h"
#include "core/ctx.h"
#include "core/alloc.h"
#include "api/params.h"
#include "zelvo_test.h"

namespace {

// Checks the parameter loaders through what they leave in the context and what the test client
// recorded: names asked for, lines written, allocations made. A typical test builds a Ctx, puts
// answers in client.params, calls zelvocini_build_params, runs one or two loaders and compares
// fields. The table build comes before the lookups and the zelvocini loaders, while the
// diagnostics tests go straight to zelvodbg_load_paramsi_at and pass the clock in as an argument.
// Rows of a table get a context of their own, except in the user key test and two of the
// diagnostics tests, where state carried from call to call is the thing being checked.
constexpr uint32_t kNoKey = 0;

// Member order matters: ctx is initialised from holder.get(), so holder has to be declared first.
// The context keeps raw pointers into client, so an object of this type must stay where it was
// built.
struct Ctx {
  zt_client client;
  std::unique_ptr<zelvoctx> holder{new zelvoctx()};
  zelvoctx *ctx = holder.get();
  Ctx() {
    // The zeroing has to come before the pointer assignments below, which it would otherwise wipe.
    // Tests rely on the zeros too, for instance for a trace level of 0 and a transport of 0 where
    // they set none.
    std::memset(static_cast<void *>(ctx), 0, sizeof(zelvoctx));
    ctx->cb_zelvoctx = &client.cb;
    ctx->hdl_zelvoctx = &client;
    ctx->svc_zelvoctx = client.svc;
    ctx->callflags = ZELVO_CALL_INLIB;
    // With the map empty, a name counts as unset until a test calls set() for it.
    client.params.clear();
  }
  void set(const char *name, uint32_t v) { client.params[name] = v; }
  // Value 3 selects RDS and 2 stands for the non-RDS case. A test that never calls this leaves the
  // field at 0.
  void rds(bool on) { ctx->net_zelvoctx.proto_zelvoctxnet = on ? 3 : 2; }
  zelvoprmst &prm() { return ctx->prm_zelvoctx; }
};

// ---- names and spare numbering ----

struct NameCase {
  // The low 16 bits give the last parameter the client knows by name and the high 16 bits how many
  // spares follow it. With (3 << 16) | 20, number 21 is asked for as spare 1 and 23 as spare 3,
  // while 24 is past the end and is not asked for.
  std::optional<uint32_t> last;  // answer to _zelvog_last_parameter
  unsigned n;
  const char *asked;             // name asked for, or null: not asked
  const char *desc;
};

TEST(ParamNames, AskedByNameOrSpareNumber) {
  const NameCase cases[] = {
      {std::nullopt, ZELVO_PRM_ANT_OPTIONS, nullptr, "27 unknown without a last parameter"},
      {std::nullopt, ZELVO_PRM_CTX_FLAGS1, "_zelvo_ctx_flags1", "21 by name"},
      {27, ZELVO_PRM_ANT_OPTIONS, "_zelvo_ant_options", "27 by name when the client knows it"},
      {(3u << 16) | 20, ZELVO_PRM_CTX_FLAGS1, "_zelvo_spare_param1", "21 as first spare"},
      {(3u << 16) | 20, ZELVO_PRM_DYNAMIC_PROTOCOL, "_zelvo_spare_param3", "23 as third spare"},
      {(3u << 16) | 20, ZELVO_PRM_INETS, nullptr, "24 past the spares"},
      {(3u << 16) | 20, ZELVO_PRM_ZCPY_FLAGS, "_zelvo_zcpy_flags", "20 still by name"},
      {20, ZELVO_PRM_CTX_FLAGS1, nullptr, "no spares offered"},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.desc);
    Ctx t;
    if (c.last) t.set("_zelvog_last_parameter", *c.last);
    zelvocini_build_params(t.ctx);
    // Building the table puts exactly one question to the client. The record is then cleared, so
    // that what it holds afterwards comes from the single lookup under test.
    ASSERT_EQ(t.client.asked, std::vector<std::string>{"_zelvog_last_parameter"});
    t.client.asked.clear();
    // The result is unset in every row, because the client has no value for the parameter whether
    // or not it was asked. Only the record of names tells the two situations apart.
    EXPECT_EQ(zelvo_getparam3(t.ctx, c.n), ZELVO_PRM_UNSET);
    if (c.asked == nullptr) {
      EXPECT_TRUE(t.client.asked.empty());
    } else {
      EXPECT_EQ(t.client.asked, std::vector<std::string>{c.asked});
    }
  }
}

TEST(ParamNames, TableHoldsAllTwentySevenNames) {
  Ctx t;
  zelvocini_build_params(t.ctx);
  EXPECT_STREQ(zelvo_param_name(1), "_zelvo_reaping");
  EXPECT_STREQ(zelvo_param_name(13), "_zelvo_udp_ack_delay");
  EXPECT_STREQ(zelvo_param_name(26), "_zelvog_last_parameter");
  // Numbering starts at 1, so the loop runs up to and including ZELVO_NPARAMS. EXPECT_EQ on C
  // strings compares addresses, so an entry must hold the very pointer zelvo_param_name returns,
  // not an equal copy. The numbers just outside the range, 0 and 28, give null.
  for (unsigned n = 1; n <= ZELVO_NPARAMS; ++n)
    EXPECT_EQ(t.prm().tbl_zelvoprmst[n].name_zelvoprment, zelvo_param_name(n)) << n;
  EXPECT_EQ(zelvo_param_name(0), nullptr);
  EXPECT_EQ(zelvo_param_name(28), nullptr);
}

// The callback's cache word belongs to the client and is kept per entry.
TEST(ParamNames, CacheWordIsTheEntrys) {
  Ctx t;
  // Static because the lambda below has to convert to a plain function pointer and so cannot
  // capture; a static local can be used without a capture.
  static void *seen;
  t.client.cb.getparam_zelvoclientcb = [](void *, const char *, void *cache, uint32_t *v, void *,
                                          int, int unset) -> int {
    seen = cache;
    *v = static_cast<uint32_t>(unset);
    return 1;
  };
  zelvocini_build_params(t.ctx);
  // The returned value does not matter here; the call is made only so that the callback sees the
  // cache address. That address must be the one inside the table entry with the same number as the
  // parameter.
  zelvo_getparam(t.ctx, ZELVO_PRM_USE_TCB);
  EXPECT_EQ(seen, &t.prm().tbl_zelvoprmst[ZELVO_PRM_USE_TCB].cache_zelvoprment);
}

// zelvo_getparam3 and zelvo_getparam2 report a missing value as ZELVO_PRM_UNSET, while
// zelvo_getparam turns it into 0 and so cannot tell it from a real 0. Both 0x7fffffff and
// 0xffffffff count as missing, but 0x80000000 is an ordinary value and comes through unchanged.
TEST(ParamValues, UnsetConvention) {
  struct Case {
    std::optional<uint32_t> v;
    uint32_t v3, v0;
  } cases[] = {
      {std::nullopt, ZELVO_PRM_UNSET, 0}, {0x7fffffff, ZELVO_PRM_UNSET, 0},
      {0xffffffff, ZELVO_PRM_UNSET, 0},   {0x80000000, 0x80000000, 0x80000000},
      {0, 0, 0},                          {17, 17, 17},
  };
  for (const Case &c : cases) {
    Ctx t;
    if (c.v) t.set("_zelvo_udp_use_tcb", *c.v);
    zelvocini_build_params(t.ctx);
    EXPECT_EQ(zelvo_getparam3(t.ctx, ZELVO_PRM_USE_TCB), c.v3);
    EXPECT_EQ(zelvo_getparam2(t.ctx, ZELVO_PRM_USE_TCB), c.v3);
    EXPECT_EQ(zelvo_getparam(t.ctx, ZELVO_PRM_USE_TCB), c.v0);
  }
  // No callback at all: unset.
  Ctx t;
  t.set("_zelvo_udp_use_tcb", 5);
  zelvocini_build_params(t.ctx);
  // The callback is switched off only after the table is built, so the value 5 is present in the
  // client and the unset result can come only from the missing callback.
  t.client.enable(ZELVO_CB_GETPARAM, false);
  EXPECT_EQ(zelvo_getparam3(t.ctx, ZELVO_PRM_USE_TCB), ZELVO_PRM_UNSET);
}

// ---- flags1 and the trace level ----

TEST(CtxParams, Flags1Modes) {
  struct Case {
    std::optional<uint32_t> v, m;
    uint32_t level_in;
    uint32_t flags1, level;
  } cases[] = {
      {0x11, std::nullopt, 0, 0x21, 1},          // direct, level bits 0x10
      {0x4, 0, 0, 0x30, 3},                      // mask 0 keeps only the defaults
      {0x4, 0x4, 0, 0x34, 3},                    // the mask selects bit 0x4
      {0x20, 0x10, 0, 0x20, 2},                  // level bits in the mask take all three
      {std::nullopt, std::nullopt, 0, 0x30, 3},  // nothing set
      {0x10000000, std::nullopt, 0, 0x10000030, 3},
      {0x4, 0, 5, 0x30, 5},                      // a level from the init arguments stays
      {0x31, std::nullopt, 0, 0x01, 3},          // direct mode inverts the default-on bits
  };
  for (const Case &c : cases) {
    Ctx t;
    if (c.v) t.set("_zelvo_ctx_flags1", *c.v);
    if (c.m) t.set("_zelvo_ctx_flags1mask", *c.m);
    // Set before the loader runs, as a level from the init arguments would be. Being nonzero, the
    // 5 wins over the level the parameter would give.
    t.ctx->trc_zelvoctx.trclevel_zelvoctx = c.level_in;
    zelvocini_build_params(t.ctx);
    EXPECT_EQ(zelvocini_load_ctx_param(nullptr, t.ctx), 1);
    EXPECT_EQ(t.ctx->flags1_zelvoctx, c.flags1) << std::hex << c.v.value_or(0);
    EXPECT_EQ(t.ctx->trc_zelvoctx.trclevel_zelvoctx, c.level) << std::hex << c.v.value_or(0);
    EXPECT_EQ(t.ctx->trc_zelvoctx.trcflags_zelvoctx, 0u);
  }
}

TEST(CtxParams, AllCategoriesAndTimeCallbackAndLmp) {
  {
    Ctx t;
    // Bit 0x2 is what turns on all trace categories: values 0x11 and 0x31 in the test above carry
    // bit 0x1 and leave the category mask at 0. The flags are again the value with 0x30 flipped,
    // 0x33.
    t.set("_zelvo_ctx_flags1", 0x3);
    zelvocini_build_params(t.ctx);
    zelvocini_load_ctx_param(nullptr, t.ctx);
    EXPECT_EQ(t.ctx->flags1_zelvoctx, 0x33u);
    EXPECT_EQ(t.ctx->trc_zelvoctx.trcflags_zelvoctx, 0xffffffffu);
    EXPECT_EQ(t.ctx->trc_zelvoctx.trckeep_zelvoctx, 0xffffffffu);
    EXPECT_EQ(t.prm().usetcb_zelvoprmst, 0u);
    EXPECT_EQ(t.prm().lmp_zelvoprmst.paysz_zelvolmp, 0u);
    // With LMP not switched on, its size parameter is not even asked for.
    EXPECT_EQ(t.client.asked_count("_zelvo_udp_lmp_mtusize"), 0u);
  }
  {
    Ctx t;
    t.set("_zelvo_udp_use_tcb", 1);
    t.set("_zelvo_udp_lmp_on", 1);
    // The size is rounded down to a multiple of 8 and then loses 28 bytes, the length of an IPv4
    // header without options plus a UDP header: 1503 becomes 1496, then 1468.
    t.set("_zelvo_udp_lmp_mtusize", 1503);
    t.set("_wbmn_testing", 0x1a5);
    zelvocini_build_params(t.ctx);
    zelvocini_load_ctx_param(nullptr, t.ctx);
    EXPECT_EQ(t.prm().usetcb_zelvoprmst, 1u);
    EXPECT_EQ(t.prm().lmp_zelvoprmst.paysz_zelvolmp, 1496u - 28u);
    // Only the low byte of the testing word is kept, so 0x1a5 ends up as 0xa5. The process id is
    // likewise cut to its low 16 bits.
    EXPECT_EQ(t.prm().lmp_zelvoprmst.testing_zelvolmp, 0xa5);
    EXPECT_EQ(t.prm().lmp_zelvoprmst.pid_zelvolmp, static_cast<uint16_t>(getpid()));
  }
}

// ---- defaults and clamps, one table over the alarm and timer loaders ----

using Getter = uint64_t (*)(const zelvoctx &);

// One row sets a single parameter and names, through get, the field where its effect shows. Values
// are widened to 64 bits so that fields of different widths share one table.
struct ClampCase {
  const char *name;
  std::optional<uint32_t> v;
  bool rds;
  Getter get;
  uint64_t want;
};

uint64_t reaping(const zelvoctx &c) { return c.prm_zelvoctx.reaping_zelvoprmst; }
uint64_t hiwat(const zelvoctx &c) { return c.prm_zelvoctx.hiwat_zelvoprmst; }
uint64_t hiwat64(const zelvoctx &c) { return c.prm_zelvoctx.hiwat64_zelvoprmst; }
uint64_t achreap(const zelvoctx &c) { return c.prm_zelvoctx.achreap_zelvoprmst; }
uint64_t ifdetect(const zelvoctx &c) { return c.prm_zelvoctx.ifdetect_zelvoprmst; }
uint64_t ackdelay(const zelvoctx &c) { return c.prm_zelvoctx.ackdelay_zelvoprmst; }
uint64_t twait(const zelvoctx &c) { return c.prm_zelvoctx.twait_zelvoprmst; }
// The credit count means something only while bit 0x2 of the context flags is set. Returning 0
// otherwise lets the rows for a disabled feature expect a plain 0.
uint64_t credits(const zelvoctx &c) {
  return (c.iflags_zelvoctx & 0x2) != 0 ? c.prm_zelvoctx.dyncredit_zelvoprmst : 0;
}

// Zero is treated differently from one parameter to the next. For the reaping interval and the
// high-water warning it means the default of 1000, while for the ACH reaping time, interface
// detection and ack delay it is kept as a real 0. Other ack delays are held between 1000 and
// 60000, so 500 becomes 1000. Dynamic credits take the count from the low byte: 0x100 is nonzero
// and enables the feature, but its low byte of 0 is raised to 2. The cap is 64, or 2 under RDS.
TEST(TimerParams, DefaultsAndClamps) {
  const ClampCase cases[] = {
      {"_zelvo_reaping", std::nullopt, false, reaping, 1000},
      {"_zelvo_reaping", 0, false, reaping, 1000},
      {"_zelvo_reaping", 7, false, reaping, 7},
      {"_zelvo_udp_hiwat_warn", 0, false, hiwat, 1000},
      {"_zelvo_udp_hiwat_warn", 5, false, hiwat64, 5},
      {"_zelvo_udp_ach_reaping_time", std::nullopt, false, achreap, 60},
      {"_zelvo_udp_ach_reaping_time", 0, false, achreap, 0},
      {"_zelvo_udp_interface_detection_time_secs", std::nullopt, false, ifdetect, 5},
      {"_zelvo_udp_interface_detection_time_secs", 0, false, ifdetect, 0},
      {"_zelvo_udp_ack_delay", 500, false, ackdelay, 1000},
      {"_zelvo_udp_ack_delay", 90000, false, ackdelay, 60000},
      {"_zelvo_udp_ack_delay", 0, false, ackdelay, 0},
      {"_zelvo_udp_ack_delay", std::nullopt, false, ackdelay, 2000},
      {"_zelvo_udp_ack_delay", 0x7fffffff, false, ackdelay, 2000},
      {"_zelvo_udp_ack_delay", 0xffffffff, false, ackdelay, 2000},
      {"_zelvo_udp_ack_delay", 1234, false, ackdelay, 1234},
      {"_zelvo_udp_timed_wait_seconds", 100, false, twait, 60},
      {"_zelvo_udp_timed_wait_seconds", 30, false, twait, 30},
      {"_zelvo_udp_timed_wait_seconds", std::nullopt, false, twait, 0},
      {"_zelvo_udp_enable_dynamic_credit_mgmt", 3, false, credits, 2},
      {"_zelvo_udp_enable_dynamic_credit_mgmt", 8, false, credits, 8},
      {"_zelvo_udp_enable_dynamic_credit_mgmt", 200, false, credits, 64},
      {"_zelvo_udp_enable_dynamic_credit_mgmt", 200, true, credits, 2},
      {"_zelvo_udp_enable_dynamic_credit_mgmt", 0x100, false, credits, 2},
      {"_zelvo_udp_enable_dynamic_credit_mgmt", 0, false, credits, 0},
      {"_zelvo_udp_enable_dynamic_credit_mgmt", std::nullopt, false, credits, 0},
  };
  for (const ClampCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + (c.v ? std::to_string(*c.v) : "unset"));
    Ctx t;
    if (c.v) t.set(c.name, *c.v);
    t.rds(c.rds);
    zelvocini_build_params(t.ctx);
    // Both loaders run for every row, because the table mixes parameters that belong to one or the
    // other.
    EXPECT_EQ(zelvocini_load_alarm_param(nullptr, t.ctx), 1);
    EXPECT_EQ(zelvocini_load_timers_param(nullptr, t.ctx), 1);
    EXPECT_EQ(c.get(*t.ctx), c.want);
  }
}

TEST(TimerParams, DynamicCreditTrace) {
  Ctx t;
  // 0x1c8 is 456 and its low byte 0xc8 is 200. The trace line shows both numbers before the cap,
  // while the stored count is already limited to 64.
  t.set("_zelvo_udp_enable_dynamic_credit_mgmt", 0x1c8);
  // The trace level and category are set by hand because the loader that derives them from flags1
  // is not run here.
  t.ctx->trc_zelvoctx.trclevel_zelvoctx = 3;
  t.ctx->trc_zelvoctx.trcflags_zelvoctx = 0x40000;
  zelvocini_build_params(t.ctx);
  zelvocini_load_timers_param(nullptr, t.ctx);
  EXPECT_EQ(t.client.count("}: param dyn 456, 200\n"), 1u);
  EXPECT_EQ(credits(*t.ctx), 64u);
}

TEST(AlarmParams, DeferredTraceBuffer) {
  {
    Ctx t;
    t.set("_zelvo_udp_timed_wait_buffering", 64);
    zelvocini_build_params(t.ctx);
    zelvocini_load_alarm_param(nullptr, t.ctx);
    zelvotrcst &tr = t.ctx->trc_zelvoctx;
    ASSERT_NE(tr.dbuf_zelvotrcst, nullptr);
    EXPECT_EQ(tr.dsize_zelvotrcst, 64u);
    EXPECT_EQ(tr.dwpos_zelvotrcst, 0u);
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(tr.dbuf_zelvotrcst[i], 0);
    EXPECT_EQ(t.client.tags["zelvomem:twait:7990"].allocs, 1u);
    // Ctx has no teardown for buffers a loader allocates, so the test hands this one back itself.
    zelvo_freei(t.ctx, tr.dbuf_zelvotrcst, "zelvomem:(twait):7825", 7825);
  }
  {
    Ctx t;
    t.set("_zelvo_udp_timed_wait_buffering", 64);
    // The prefix covers the tag seen above, so the buffer allocation fails. The loader still
    // returns 1: losing the buffer costs one log line under label 10 and leaves the pointer null,
    // but does not stop initialisation.
    t.client.fail_tag = "zelvomem:twait";
    zelvocini_build_params(t.ctx);
    EXPECT_EQ(zelvocini_load_alarm_param(nullptr, t.ctx), 1);
    EXPECT_EQ(t.ctx->trc_zelvoctx.dbuf_zelvotrcst, nullptr);
    ASSERT_EQ(t.client.lines.size(), 1u);
    EXPECT_EQ(t.client.lines[0].label, 10u);
    EXPECT_EQ(t.client.count("}: ZELVOCINI: failed to allocate log buffering space\n"), 1u);
  }
  // Neither value leads to an allocation. 0x80000000 has the top bit set and would be negative as
  // a signed 32-bit number.
  for (uint32_t v : {0u, 0x80000000u}) {
    Ctx t;
    t.set("_zelvo_udp_timed_wait_buffering", v);
    zelvocini_build_params(t.ctx);
    zelvocini_load_alarm_param(nullptr, t.ctx);
    EXPECT_EQ(t.ctx->trc_zelvoctx.dbuf_zelvotrcst, nullptr);
    EXPECT_EQ(t.client.allocs, 0u);
  }
}

// ---- RDS parameters ----

struct RdsCase {
  const char *desc;
  bool rds;
  uint16_t trans;
  uint32_t nused;
  std::optional<uint32_t> p18, p19, p20;
  uint32_t minz, minr, zcpyflg;
  uint32_t zcpyon;
};

// A threshold of 0xffffffff means zero copy is off. It needs RDS with a transport other than 2,
// and a general minimum of 0 turns off the RPC one as well, even if that was given as 9000. The
// reverse does not hold: an RPC minimum of 0 switches off only itself. An RPC minimum below the
// general one is raised to it, so 5000 with 10000 gives 10000. The unset minimum is 8192 for one
// interface and 16385 for two.
TEST(RdsParams, ZeroCopyAndFlags) {
  constexpr uint32_t off = 0xffffffff, dz = 0x3005824;
  const RdsCase cases[] = {
      {"UDP", false, 0, 1, 100, 100, std::nullopt, off, off, dz, 0},
      {"RDS one interface", true, 0, 1, std::nullopt, std::nullopt, std::nullopt, 8192, 8192, dz, 1},
      {"RDS two interfaces", true, 0, 2, std::nullopt, std::nullopt, 0, 16385, 16385, dz, 1},
      {"RDS zero copy off", true, 0, 1, 0, 9000, std::nullopt, off, off, dz, 0},
      {"RDS over TCP", true, 2, 1, 9000, 9000, std::nullopt, off, off, dz, 0},
      {"RDS over IB", true, 1, 1, 10000, 0, std::nullopt, 10000, off, dz, 1},
      {"RPC minimum raised", true, 0, 1, 10000, 5000, std::nullopt, 10000, 10000, dz, 1},
      {"RPC minimum kept", true, 0, 1, 10000, 20000, std::nullopt, 10000, 20000, dz, 1},
      {"flags as given", false, 0, 1, std::nullopt, std::nullopt, 0x5, off, off, 0x5, 0},
      {"flags inverted", false, 0, 1, std::nullopt, std::nullopt, 0x10000001, off, off,
       0x13005825, 0},
      {"flags inverted, kept nibble", false, 0, 1, std::nullopt, std::nullopt, 0x10300000, off,
       off, 0x13305824, 0},
      {"flags unset marker", false, 0, 1, std::nullopt, std::nullopt, 0x7fffffff, off, off, dz, 0},
  };
  for (const RdsCase &c : cases) {
    SCOPED_TRACE(c.desc);
    Ctx t;
    t.rds(c.rds);
    t.ctx->rdstrans_zelvoctx = c.trans;
    t.prm().nusedif_zelvoprmst = c.nused;
    if (c.p18) t.set("_zelvo_min_zcpy_len", *c.p18);
    if (c.p19) t.set("_zelvo_min_rpc_rcv_zcpy_len", *c.p19);
    // Flags without bit 0x10000000 replace the default, as 0x5 does, but 0 leaves the default in
    // place. With that bit the value is XORed into the default: 0x3005824 ^ 0x10000001 =
    // 0x13005825. The unset marker 0x7fffffff also contains the bit, so it must be recognised
    // before the XOR.
    if (c.p20) t.set("_zelvo_zcpy_flags", *c.p20);
    zelvocini_build_params(t.ctx);
    EXPECT_EQ(zelvocini_load_rds_param(nullptr, t.ctx), 1);
    EXPECT_EQ(t.prm().minzcpy_zelvoprmst, c.minz);
    EXPECT_EQ(t.prm().minrpczcpy_zelvoprmst, c.minr);
    EXPECT_EQ(t.prm().zcpyon_zelvoprmst, c.zcpyon);
    // The region size for zero copy is filled in only together with the switch: 65536 when on, 0
    // when off.
    EXPECT_EQ(t.prm().rgnzcpy_zelvoprmst, c.zcpyon != 0 ? 65536u : 0u);
    EXPECT_EQ(t.ctx->zcpyflg_zelvoctx, c.zcpyflg);
  }
}

// Copies the bytes in address order, so the result is laid out in memory as in network order on
// any host. The mask is built the same way, which keeps an AND of the two meaningful.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

// Bit 0x8000 is set only in the first row, where two addresses share the /24 and one is in use. It
// stays clear when no address is left over, when flag 0x10000 reports an interface down, with five
// addresses, with three in use, or with zero copy off. The transport stays 0 from the zeroed
// context, so zero copy is on unless a row disables it.
TEST(RdsParams, OneSubnetMark) {
  struct Case {
    const char *desc;
    std::vector<uint32_t> ips;
    uint32_t nused;
    uint32_t iflags_in;
    bool zcpy;
    bool mark;
  } cases[] = {
      {"two on one /24", {ip(10, 0, 0, 1), ip(10, 0, 0, 2)}, 1, 0, true, true},
      {"second on another /24", {ip(10, 0, 0, 1), ip(10, 0, 1, 2)}, 1, 0, true, false},
      {"an interface is down", {ip(10, 0, 0, 1), ip(10, 0, 0, 2)}, 1, 0x10000, true, false},
      {"every address used", {ip(10, 0, 0, 1), ip(10, 0, 0, 2)}, 2, 0, true, false},
      {"five addresses",
       {ip(10, 0, 0, 1), ip(10, 0, 0, 2), ip(10, 0, 0, 3), ip(10, 0, 0, 4), ip(10, 0, 0, 5)},
       1, 0, true, false},
      {"three used", {ip(10, 0, 0, 1), ip(10, 0, 0, 2), ip(10, 0, 0, 3), ip(10, 0, 0, 4)}, 3, 0,
       true, false},
      {"zero copy off", {ip(10, 0, 0, 1), ip(10, 0, 0, 2)}, 1, 0, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.desc);
    Ctx t;
    t.rds(true);
    if (!c.zcpy) t.set("_zelvo_min_zcpy_len", 0);
    t.ctx->iflags_zelvoctx = c.iflags_in;
    zelvoctxnet &n = t.ctx->net_zelvoctx;
    n.nips_zelvoctxnet = static_cast<uint32_t>(c.ips.size());
    for (size_t i = 0; i < c.ips.size(); ++i) n.ips_zelvoctxnet[i] = c.ips[i];
    t.prm().nusedif_zelvoprmst = c.nused;
    t.prm().usedip0_zelvoprmst = c.ips[0];
    t.prm().usedmask0_zelvoprmst = ip(255, 255, 255, 0);
    zelvocini_build_params(t.ctx);
    zelvocini_load_rds_param(nullptr, t.ctx);
    EXPECT_EQ((t.ctx->iflags_zelvoctx & 0x8000) != 0, c.mark);
  }
}

TEST(RdsParamsDeathTest, TransportWithoutRds) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of continuing from a bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Ctx t;
  t.rds(false);
  t.ctx->rdstrans_zelvoctx = 1;
  t.client.echo = true;  // the assertion line reaches stderr
  zelvocini_build_params(t.ctx);
  EXPECT_DEATH(zelvocini_load_rds_param(nullptr, t.ctx), "ssproto != RDS");
}

// ---- region-port counts ----

// The default maximum opens to 16 on bit 0x1 of the diagnostics switch
// word alone, not on any other bit of it.
TEST(RgnPorts, DefaultMaximumReadsBitOneOfTheDiagnosticsWord) {
  struct Case {
    uint32_t dis, max;
  } cases[] = {{0x0, 1}, {0x1, 16}, {0x2, 1}, {0x8000, 1}, {0x8001, 16}};
  for (const Case &c : cases) {
    const uint32_t dis = c.dis, max = c.max;
    SCOPED_TRACE(dis);
    Ctx t;
    t.ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag = dis;
    zelvocini_build_params(t.ctx);
    zelvocini_load_rgn_ports(t.ctx, 0);
    EXPECT_EQ(t.prm().rgnpmin_zelvoprmst, 1u);
    EXPECT_EQ(t.prm().rgnpmax_zelvoprmst, max);
  }
}


// The low byte of the value is the maximum and the next byte the minimum: 0x0210 is 2 to 16. A
// minimum of 0 is raised to 1, so 0x0005 is 1 to 5. Counts above 16 are cut, and 0x0302, with its
// minimum above its maximum, falls back to the defaults. Either case raises an alert only if init
// flag 0x2 is set. Bit 0x10000 gives region flag 0x8 for 0x10102, but not for 0x11414, where both
// counts end up at 16.
TEST(RgnPorts, CountsAndAlerts) {
  struct Case {
    std::optional<uint32_t> v;
    uint32_t initflags;
    bool rpcdiag, rds;
    uint32_t min, max, rgnflags;
    const char *alert;
  } cases[] = {
      {0x0210, 0, false, false, 2, 16, 0, nullptr},
      {0x0102, 0, false, false, 1, 2, 0, nullptr},
      {std::nullopt, 0, false, false, 1, 1, 0, nullptr},
      {std::nullopt, 0, true, false, 1, 16, 0, nullptr},
      {0, 0, false, true, 1, 16, 0, nullptr},
      {0x0302, 0x2, true, false, 1, 16, 0,
       "Parameter: invalid value 770 for [_zelvo_rgn_ports]: min=3 max=2.  (Max is limited to "
       "16).\n"},
      {0x0302, 0, false, false, 1, 1, 0, nullptr},
      {0x0114, 0x2, false, false, 1, 16, 0,
       "Parameter: value 276 for [_zelvo_rgn_ports]: min=1 max=20.  Adjusting to internal max "
       "16\n"},
      {0x11414, 0, false, false, 16, 16, 0, nullptr},
      {0x10102, 0, false, false, 1, 2, 0x8, nullptr},
      {0x0005, 0, false, false, 1, 5, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.v ? std::to_string(*c.v) : "unset");
    Ctx t;
    if (c.v) t.set("_zelvo_rgn_ports", *c.v);
    t.rds(c.rds);
    // Sets bit 0x1 of the diagnostics word, which opens the default maximum to 16. RDS does the
    // same in the row that passes 0.
    t.ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag = c.rpcdiag ? 1 : 0;
    zelvocini_build_params(t.ctx);
    zelvocini_load_rgn_ports(t.ctx, c.initflags);
    EXPECT_EQ(t.prm().rgnpmin_zelvoprmst, c.min);
    EXPECT_EQ(t.prm().rgnpmax_zelvoprmst, c.max);
    EXPECT_EQ(t.prm().rgnflags_zelvoprmst, c.rgnflags);
    if (c.alert == nullptr) {
      EXPECT_EQ(t.client.count("", ZELVO_CB_ALERT), 0u);
    } else {
      ASSERT_EQ(t.client.count("", ZELVO_CB_ALERT), 1u);
      EXPECT_EQ(t.client.lines.back().text, c.alert);
    }
  }
}

// ---- user key ----

TEST(UserKey, SetOnceWithLengthEight) {
  Ctx t;
  uint8_t key[16];
  // The bytes run from 0xa0 to 0xaf, distinct and nonzero, so a key field still zero from the
  // context setup cannot pass the comparison at the end.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
  struct Step {
    uint32_t k, len;
    void *value;
    int rc;
    const char *loc;
  } steps[] = {
      {2, 8, key, 2, "invalid_param"},
      {1, 16, key, 2, "ukey_invalid_argsz"},
      {1, 8, nullptr, 2, "ukey_invalid_argsz"},
      {1, 8, key, 1, nullptr},
      {1, 8, key, 2, "ukey_not_dynamic_param"},
  };
  for (const Step &s : steps) {
    zelvooserr err{};
    EXPECT_EQ(zelvoi_set_param(&err, t.ctx, s.k, s.value, s.len), s.rc);
    if (s.loc == nullptr) {
      EXPECT_EQ(err.code_zelvooserr, 0u);
      continue;
    }
    EXPECT_EQ(err.code_zelvooserr, 2u);
    // The error location keeps only 12 characters, so "ukey_invalid_argsz" is seen as
    // "ukey_invalid".
    EXPECT_EQ(std::string(err.loc_zelvooserr), std::string(s.loc).substr(0, 12));
  }
  EXPECT_EQ(t.ctx->iflags_zelvoctx & 0x20, 0x20u);
  EXPECT_EQ(std::memcmp(t.ctx->ukey_zelvoctx, key, 16), 0);
}

// ---- diagnostics parameters ----

struct Dbg : Ctx {
  // The spare parameters are erased first, so an argument left empty means unset even when an
  // earlier call in the same test gave it a value.
  void bdp(std::optional<uint32_t> p1, std::optional<uint32_t> p2, std::optional<uint32_t> p3) {
    set("_wbmn_testing", ZELVO_DBG_BDP_KEY);
    client.params.erase("_zelvo_spare_param1");
    client.params.erase("_zelvo_spare_param2");
    client.params.erase("_zelvo_spare_param3");
    if (p1) set("_zelvo_spare_param1", *p1);
    if (p2) set("_zelvo_spare_param2", *p2);
    if (p3) set("_zelvo_spare_param3", *p3);
  }
  zelvodbgst &st() { return prm().dbgst_zelvoprmst; }
  zelvorpcdiag &rd() { return ctx->rgn_zelvoctx.rpcd_zelvoctx; }
};

// p1 becomes the expiry if it is large enough: 6000 is taken, while 4999, 0 and unset all give
// 23000. p2 is stored as the enable word, and its bit 0x2 also sets the long wait to 1800000,
// which is why 2 and 0x6 give it and 1 does not. p3 goes to the disable word.
TEST(DiagParams, InitialLoadOfBdp) {
  struct Case {
    std::optional<uint32_t> p1, p2, p3;
    uint64_t force, longwait;
    uint32_t flags, on;
  } cases[] = {
      {6000, 2, 1, 6000, 1800000, 2, 1},
      {4999, 1, 0, 23000, 0, 1, 0},
      {std::nullopt, std::nullopt, std::nullopt, 23000, 0, 0, 0},
      {0, 0x6, 3, 23000, 1800000, 6, 3},
  };
  for (const Case &c : cases) {
    Dbg t;
    // Seeded with nonzero values to show that the load resets both fields to 0.
    t.rd().fidle_zelvorpcdiag = 5;
    t.rd().eidle_zelvorpcdiag = 6;
    t.bdp(c.p1, c.p2, c.p3);
    zelvodbg_load_paramsi_at(t.ctx, 1, 1234);
    EXPECT_EQ(t.st().keyread_zelvodbgst, ZELVO_DBG_BDP_KEY);
    EXPECT_EQ(t.st().keyforce_zelvodbgst, ZELVO_DBG_BDP_KEY);
    EXPECT_EQ(t.st().loadtm_zelvodbgst, 1234u);
    EXPECT_EQ(t.st().chgtm_zelvodbgst, 1234u);
    EXPECT_EQ(t.rd().ctkexp_zelvorpcdiag, c.force);
    EXPECT_EQ(t.rd().ti_zelvorpcdiag, c.longwait);
    EXPECT_EQ(t.rd().ena_zelvorpcdiag, c.flags);
    EXPECT_EQ(t.rd().dis_zelvorpcdiag, c.on);
    EXPECT_EQ(t.rd().fidle_zelvorpcdiag, 0u);
    EXPECT_EQ(t.rd().eidle_zelvorpcdiag, 0u);
    EXPECT_TRUE(t.client.lines.empty());
  }
}

TEST(DiagParams, NoEntryForTheKey) {
  for (std::optional<uint32_t> key : {std::optional<uint32_t>{}, std::optional<uint32_t>{kNoKey},
                                      std::optional<uint32_t>{12345}}) {
    Dbg t;
    if (key) t.set("_wbmn_testing", *key);
    t.set("_zelvo_spare_param1", 7000);
    // A marker value: it must survive, since a key without a table entry is only recorded as read.
    // The spare parameters are then neither asked for nor applied.
    t.rd().ctkexp_zelvorpcdiag = 99;
    zelvodbg_load_paramsi_at(t.ctx, 1, 10);
    EXPECT_EQ(t.st().keyread_zelvodbgst, key.value_or(ZELVO_PRM_UNSET));
    EXPECT_EQ(t.st().keyforce_zelvodbgst, 0u);
    EXPECT_EQ(t.st().p1_zelvodbgst, 0u);
    EXPECT_EQ(t.rd().ctkexp_zelvorpcdiag, 99u);
    EXPECT_EQ(t.client.asked_count("_zelvo_spare_param1"), 0u);
  }
}

TEST(DiagParams, PeriodicReload) {
  Dbg t;
  t.bdp(6000, 0, 1);
  zelvodbg_load_paramsi_at(t.ctx, 1, 1000);
  ASSERT_EQ(t.rd().ctkexp_zelvorpcdiag, 6000u);

  // Without the reload bit nothing is read.
  t.bdp(7000, 0, 1);
  t.client.asked.clear();
  // The time is far past the five-minute limit, so only the missing reload bit can hold this call
  // back.
  zelvodbg_load_paramsi_at(t.ctx, 0, 1000000);
  EXPECT_TRUE(t.client.asked.empty());

  // With it, only once five minutes have passed since the last load.
  t.st().status_zelvodbgst = ZELVO_DBGST_RELOAD;
  // One millisecond short of the limit. The reload bit outlives this early return, as the call at
  // exactly 300000 goes through without it being set again.
  zelvodbg_load_paramsi_at(t.ctx, 0, 1000 + 299999);
  EXPECT_TRUE(t.client.asked.empty());
  EXPECT_EQ(t.rd().ctkexp_zelvorpcdiag, 6000u);

  // p1..p3 were cleared by the calls that returned early, so this load sees
  // every value as new.
  zelvodbg_load_paramsi_at(t.ctx, 0, 1000 + 300000);
  EXPECT_EQ(t.rd().ctkexp_zelvorpcdiag, 7000u);
  EXPECT_EQ(t.st().chgtm_zelvodbgst, 301000u);
  EXPECT_EQ(t.st().status_zelvodbgst, 0u);
  // The change line, then the reload's own line (not at creation).
  ASSERT_EQ(t.client.lines.size(), 2u);
  EXPECT_EQ(t.client.lines[0].label, 9u);
  EXPECT_NE(t.client.lines[0].text.find(
                "}: DBG.BDP param p1 0x0 -> 0x1b58 , p2 0x0 == 0x0 , p3 0x0 -> 0x1 \n"),
            std::string::npos)
      << t.client.lines[0].text;
  EXPECT_EQ(t.client.lines[1].label, 9u);
  EXPECT_NE(t.client.lines[1].text.find(
                "}: BDSDIAG param force 0 warn 0 ctrackexp 7000 enable 0 disable 1\n"),
            std::string::npos)
      << t.client.lines[1].text;
}

TEST(DiagParams, KeyChangeIsRefusedOnce) {
  Dbg t;
  t.bdp(6000, 0, 1);
  zelvodbg_load_paramsi_at(t.ctx, 1, 1000);
  t.set("_wbmn_testing", 0x77);
  // Both times lie more than five minutes past the load at 1000, and the reload bit is set again
  // before each call, so both reach the key check and are refused.
  for (uint64_t now : {400000u, 800000u}) {
    t.st().status_zelvodbgst = ZELVO_DBGST_RELOAD;
    zelvodbg_load_paramsi_at(t.ctx, 0, now);
  }
  // The second refusal updates the time but writes no further line. The logged number is the time
  // of the first refusal multiplied by 1000, 400000 giving 400000000. The stored key remains the
  // old one.
  EXPECT_EQ(t.st().refusedtm_zelvodbgst, 800000u);
  EXPECT_EQ(t.client.lines.size(), 1u);
  EXPECT_EQ(t.client.count("}: DBG: tstval changed (old: 0x42445031, new: 0x77), skip updates; "
                           "400000000\n"),
            1u);
  EXPECT_EQ(t.st().keyread_zelvodbgst, ZELVO_DBG_BDP_KEY);
}

// The first entry has no reload function and is disabled, so code walking the table cannot call
// reload without checking the entry.
TEST(DiagParams, TableEntries) {
  unsigned n = 0;
  const zelvodbgparamdef *d = zelvodbg_paramdefs(&n);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(d[0].name, "VOID");
  EXPECT_EQ(d[0].reload, nullptr);
  EXPECT_EQ(d[0].enabled, 0u);
  EXPECT_STREQ(d[1].name, "BDP");
  EXPECT_EQ(d[1].reload, &zelvorpc_reload_params);
  EXPECT_EQ(d[1].key, ZELVO_DBG_BDP_KEY);
  EXPECT_EQ(d[1].enabled, 1u);
}

}  // namespace
