// Failure injection of the zero-copy test mode (zero-copy flag 0x80000) on
// the RDS stand-in, an owner and a copier context in one process. A plain
// zero-copy copy is marked for failure, its push goes with key 0 and
// fails; the completion pass takes the injected failure as a retry through
// a key query, the owner answers with a new key, the push goes again and
// the copy completes once, byte-exact. Each step says so in its trace line,
// checked here word for word and in order, and the test-mode lines come
// with a dump of the request. Injections are spaced by the interval that
// bits 20 to 23 of the flags give: a copy inside it goes unharmed.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rgnkit.h"
#include "../rdsstub/rdskit.h"
#include "region/entry.h"
#include "core/request_rec.h"
#include "region/rdma.h"
#include "region/zcpy.h"

namespace {

using namespace rgnkit;

constexpr uint32_t kDefault = 0x3005824;

// The text of a line behind its "ZELVO:[..]{..}: " prefix.
std::string body(const std::string &line) {
  const size_t p = line.find("}: ");
  return p == std::string::npos ? line : line.substr(p + 3);
}

__attribute__((format(printf, 1, 2))) std::string fmt(const char *f, ...) {
  char b[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

struct Pair {
  Rqh armed;
  Rgn rg;
  Mem m{1 << 16};
  zelvobid bid{};
  Ctx owner, copier;
  bool up(uint32_t n) {
    if (owner.create(Sock::rds) != 1 || copier.create(Sock::rds) != 1) return false;
    owner.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_CON);
    copier.trace(1, ZELVO_TRC_ERR | ZELVO_TRC_MCPY);
    copier.ctx->zcpyflg_zelvoctx = kDefault | ZELVO_ZCPY_INJECT | (n << 20);
    owner.in_call(true);
    if (map(owner, rg, m) != ZELVO_SUCC) return false;
    const int rc = zelvoimprp(&owner.err, owner.ctx, rg.get(), &bid, armed.get(), m.base() + 256,
                              4096, nullptr, nullptr, 0, nullptr, 1, 0);
    owner.in_call(false);
    // The context's clock starts at its creation; the first injection
    // comes once an interval has passed.
    g_vclock += 6000;
    return rc == ZELVO_SUCC && (bid.flags_zelvobid & 0x80) != 0;
  }
  // Runs both contexts until the copier hands out r (bounded).
  int run(zelvorqh *r) {
    int ends = 0;
    for (int i = 0; i < 200 && ends == 0; i++) {
      for (Ctx *k : {&copier, &owner}) {
        zelvorqh *got = nullptr;
        zelvowait(&k->err, k->ctx, nullptr, &got, 0, nullptr, 0);
        if (got == r && k == &copier) ends++;
      }
    }
    for (int i = 0; i < 10; i++) {
      zelvorqh *got = nullptr;
      zelvowait(&copier.err, copier.ctx, nullptr, &got, 0, nullptr, 0);
      if (got == r) ends++;
    }
    return ends;
  }
};

// The injected copy's way through the test mode, line for line.
TEST(ZcpyTestMode, AnInjectedPushRecoversThroughAKeyQueryAndSaysSoAtEachStep) {
  ZT_NETNS({.timeout_ms = 60000}, [&] {
    Rqh cp;
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 1);
    Pair t;
    ASSERT_TRUE(t.up(0));
    const uint64_t key0 = t.bid.zkey_zelvobid;
    const zelvosegv v{data.data(), data.size()};
    const size_t from = t.copier.client.lines.size();
    ASSERT_EQ(zelvomcpy(&t.copier.err, t.copier.ctx, nullptr, &t.bid, 1, &v, cp.get(), 0),
              ZELVO_SUCC);
    ASSERT_EQ(t.run(cp.get()), 1);
    EXPECT_EQ(cp->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
    EXPECT_EQ(cp->rqs_zelvorqh.len_zelvorqs, data.size());
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(t.m.base() + 256), data.data(),
                          data.size()),
              0);
    EXPECT_EQ(cp->zb_zelvorqh.nsnd_zelvozblk, 2u);
    EXPECT_EQ(cp->zb_zelvorqh.retries_zelvozblk, 1u);
    EXPECT_EQ(cp->mcpy_flags_zelvorqh & (ZELVO_ZF_INJECTED | 0x10u), 0u);
    EXPECT_NE(cp->mcpbid_zelvorqh.zkey_zelvobid, key0);

    void *r = cp.get();
    void *z = &cp->zb_zelvorqh.zreq_zelvozblk;
    const zelvobid &b = t.bid;
    const std::vector<std::string> want = {
        fmt("ZELVOMCPY: inject failure on rqh=%p ip=%x key=%llx\n", r,
            b.aggpid_zelvobid.ip_zelvoaggpid[(b.flags_zelvobid >> 4) & 3],
            static_cast<unsigned long long>(key0)),
        fmt("ZELVOZCPYCOMP: retry mcpy mcph(%p) rqh(%p) zreq(%p) sts(%d)\n",
            static_cast<void *>(nullptr), r, z, 110),
        "INJECT: MCP ZCOMP\n",
        fmt("zelvo_do_rdma: retry send rqh=%p\n", r),
        fmt("zelvo_do_rdma: retry done rqh=%p\n", r),
        fmt("ZELVOZCPYCOMP: submitted(retry) mcpy rqh(%p) zreq(%p)\n", r, z),
        "INJECT: MCP ZCOMP RETRY\n",
        fmt("ZELVOZCPYCOMP: completed mcpy rqh(%p) zreq(%p)\n", r, z),
    };
    const char *const starts[] = {"ZELVOMCPY: inject failure on rqh=", "ZELVOZCPYCOMP: ",
                                  "INJECT: ", "zelvo_do_rdma: retry "};
    std::vector<std::string> got;
    std::vector<size_t> at;
    const auto &lines = t.copier.client.lines;
    for (size_t i = from; i < lines.size(); i++) {
      const std::string s = body(lines[i].text);
      for (const char *p : starts)
        if (s.rfind(p, 0) == 0 && s.find("(redacted)") == std::string::npos) {
          got.push_back(s);
          at.push_back(i);
          break;
        }
    }
    EXPECT_EQ(got, want);
    // The injection line's redacted twin, and a dump of the request behind
    // each test-mode line and each line of the repeated push.
    EXPECT_EQ(t.copier.lines("ZELVOMCPY: inject failure on rqh="), 2u);
    EXPECT_EQ(t.copier.lines("ip(redacted)="), 1u);
    ASSERT_EQ(at.size(), want.size());
    for (size_t k : {size_t{2}, size_t{3}, size_t{4}, size_t{6}}) {
      bool dumped = false;
      const size_t end = k + 1 < at.size() ? at[k + 1] : lines.size();
      for (size_t i = at[k] + 1; i < end && !dumped; i++)
        dumped = lines[i].text.find("zcpy[key=") != std::string::npos;
      EXPECT_TRUE(dumped) << want[k];
    }
    // One query, one answer with the new key.
    EXPECT_EQ(t.copier.lines("zelvosndrdmaqry retry"), 1u);
    EXPECT_EQ(t.copier.lines("result=5 okey="), 1u);
  });
}

// The spacing of injections: ((1 << n) + 1) x 1024 ms after the last one.
TEST(ZcpyTestMode, InjectionsAreSpacedByTheFlagsInterval) {
  struct Case {
    uint32_t n;
    uint64_t later;   // ms between the first and the second copy
    bool second;      // the second copy is injected too
  } const cases[] = {
      {0, 0, false}, {0, 2048, false}, {0, 2049, true}, {2, 5120, false}, {2, 5121, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " later " << c.later);
    ZT_NETNS({.timeout_ms = 60000}, [&] {
      Rqh a, b2;
      std::vector<uint8_t> data(500, 0x42);
      Pair t;
      ASSERT_TRUE(t.up(c.n));
      const zelvosegv v{data.data(), data.size()};
      ASSERT_EQ(zelvomcpy(&t.copier.err, t.copier.ctx, nullptr, &t.bid, 1, &v, a.get(), 0),
                ZELVO_SUCC);
      ASSERT_EQ(t.run(a.get()), 1);
      ASSERT_EQ(a->zb_zelvorqh.nsnd_zelvozblk, 2u);
      // The clock moves on with no wait round between: the copy reads it.
      g_vclock += c.later;
      // The owner's buffer has a new key now: the copy names it.
      zelvobid now = t.bid;
      now.zkey_zelvobid = a->mcpbid_zelvorqh.zkey_zelvobid;
      const size_t injected = t.copier.lines("ZELVOMCPY: inject failure on rqh=");
      ASSERT_EQ(zelvomcpy(&t.copier.err, t.copier.ctx, nullptr, &now, 1, &v, b2.get(), 0),
                ZELVO_SUCC);
      ASSERT_EQ(t.run(b2.get()), 1);
      EXPECT_EQ(b2->rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_SUCC));
      EXPECT_EQ(t.copier.lines("ZELVOMCPY: inject failure on rqh=") - injected, c.second ? 2u : 0u);
    });
  }
}

}  // namespace
