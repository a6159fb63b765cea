// Dumps under loss: one process sends seeded messages of mixed sizes to
// another while the fault library drops, duplicates and reorders the
// datagrams of both; between its waits the receiver dumps its context at
// every detail, directly and with the guarded scan, and every object kind.
// No dump may crash or disturb the traffic: every message arrives once and
// byte-exact, every send completes, and no line but a clear one (label 7)
// shows an address. Bounded in messages, rounds and time; the sanitizer
// build runs it too.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "../common/payload.h"
#include "busykit.h"

#include "core/accept_handle.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"

using namespace busykit;

namespace {

constexpr uint32_t kSeed = 52;
constexpr uint32_t kMsgs = 60;          // messages of the run
constexpr uint32_t kMaxMsg = ZELVO_ATTR_DGRAM_MTU_MAX;  // the largest message
constexpr int kInFlight = 4;            // sends outstanding at once
constexpr int kRcvs = 8;                // receives posted at once
constexpr int kDumpEvery = 6;           // messages between two rounds of dumps
constexpr int kDeadlineMs = 60000;      // the run's bound (it takes a few seconds)
constexpr uint32_t kDetails[] = {0, 1, 2, 3, 5};
constexpr const char *kLoss =
    "drop:rate=0.10;dup:rate=0.03;reorder:rate=0.03,ms=5;delay:kind=ack,rate=0.03,ms=3";

uint32_t msg_size(uint32_t i) {
  const uint64_t r = ztpayload::mix((uint64_t{kSeed} << 32) | i);
  switch (r % 4) {
    case 0: return static_cast<uint32_t>(r >> 8) % 16;
    case 1: return kMaxMsg;
    default: return static_cast<uint32_t>(r >> 8) % (kMaxMsg + 1);
  }
}

using clk = std::chrono::steady_clock;
int ms_since(clk::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count());
}

CtxOpts plain_faults() {
  CtxOpts o;
  o.faults = "seed=52";  // installed without rules: the set-up goes through untouched
  return o;
}
bool start_loss(Ctx &c, uint32_t seed) {
  if (c.faultlib == nullptr) return false;
  auto fn = reinterpret_cast<zelvofault_configure_fn>(dlsym(c.faultlib, "zelvofault_configure"));
  const std::string spec = "seed=" + std::to_string(seed) + ";" + kLoss;
  return fn != nullptr && fn(spec.c_str()) == 0;
}
uint64_t dropped(Ctx &c) {
  auto fn = reinterpret_cast<zelvofault_counters_fn>(dlsym(c.faultlib, "zelvofault_counters"));
  zelvofault_counts k{};
  if (fn != nullptr) fn(&k);
  return k.dropped[0] + k.dropped[1];
}
zelvorqh *step(Ctx &c, uint32_t ms) {
  zelvorqh *r = nullptr;
  const int rc = zelvowait(&c.err, c.ctx, nullptr, &r, ms, nullptr, 0);
  return rc == ZELVO_SUCC || rc == ZELVO_MOREDATA ? r : nullptr;
}

// The sender: every message with a few in flight, each send a success.
int sender(int out, int in) {
  zelvoid peer{};
  if (!zt_read_full(in, &peer, sizeof peer, 10000)) return 10;
  // Requests and handles before the context, whose deletion walks them.
  Conn k;
  std::vector<zelvorqh> rq(kInFlight);
  Ctx c(plain_faults());
  if (!c.made) return 11;
  if (k.connect(c.ctx, &peer, kMaxMsg) != 1) return 12;
  const clk::time_point t0 = clk::now();
  zelvorqh *r = nullptr;
  while (r != &k.rqh && ms_since(t0) < kDeadlineMs) r = step(c, 20);
  if (r != &k.rqh || k.status() != ZELVO_SUCC) return 13;
  if (!start_loss(c, kSeed * 2 + 1)) return 14;
  std::vector<std::vector<uint8_t>> buf(kInFlight);
  std::vector<zelvosegv> v(kInFlight);
  std::vector<bool> busy(kInFlight, false);
  uint32_t next = 0, done = 0;
  while (done < kMsgs && ms_since(t0) < kDeadlineMs) {
    for (int s = 0; s < kInFlight && next < kMsgs; ++s) {
      if (busy[s]) continue;
      buf[s].resize(msg_size(next));
      ztpayload::fill(kSeed, next, buf[s].data(), buf[s].size());
      v[s] = {buf[s].data(), buf[s].size()};
      if (zelvovsnd(c.ctx, k.cnh, 1, &v[s], nullptr, &rq[s], nullptr, 0) != 1) return 15;
      busy[s] = true;
      ++next;
    }
    zelvorqh *got = step(c, 20);
    if (got == nullptr) continue;
    if (got < rq.data() || got >= rq.data() + kInFlight) return 16;
    if (got->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 17;
    busy[static_cast<size_t>(got - rq.data())] = false;
    ++done;
  }
  if (done != kMsgs) return 18;
  if (write(out, "S", 1) != 1) return 19;
  // Serves until the receiver is done with its dumps.
  for (int i = 0; i < 5000 && !zt_readable(in, 5); ++i) step(c, 0);
  return zt_readable(in) ? 0 : 20;
}

// The receiver's dumps of one round. False at the first failed check.
bool dump_round(Ctx &c, uint32_t round, zelvot *pt, zelvoid *pid, zelvorgn *rgn, zelvorqh *rqh) {
  zelvoctx *ctx = c.ctx;
  const std::vector<uint32_t> nips = {nip("127.0.0.1")};
  for (uint32_t ss : {0u, 1u}) {
    for (uint32_t detail : kDetails) {
      SCOPED_TRACE(testing::Message() << "detail " << detail << " guarded " << ss);
      const std::vector<zt_line> lines =
          capture(c, [&] { zelvoidmpctx(ctx, nullptr, detail, 0, 0, ss); });
      if (lines.size() < 3) return false;
      EXPECT_TRUE(zt_line_matches(lines[0], kFirst));
      EXPECT_TRUE(zt_line_matches(lines[lines.size() - 2], kComplete, {ptr(ctx)}));
      // No address but in a clear line; the twins in full once a round
      // (the check is slow).
      for (const zt_line &l : lines)
        if (l.label != 7) {
          EXPECT_EQ(l.text.find("127.0.0.1"), std::string::npos) << l.text;
        }
      if (detail == kDetails[round % 5] && ss == round % 2) {
        const auto nm = std::find_if(lines.begin(), lines.end(), [](const zt_line &l) {
          return zt_line_body(l.text) == "Network status map";
        });
        EXPECT_TRUE(zt_check_twins({lines.begin(), nm}, nips));
      }
    }
    // Every object kind; the accept handle of the sender's connection by
    // its number.
    ctx->diag_zelvoctx.ssflag_zelvoctx = ss;
    zelvoach *ach = nullptr;
    if (auto *tbl = static_cast<szelvoq *>(ctx->conn_zelvoctx.achtbl_zelvoctx))
      for (uint32_t b = 0; b < ZELVO_ACHTBL_BUCKETS && ach == nullptr; ++b)
        if (tbl[b].next_szelvoq != nullptr && !szelvoq_isempty(&tbl[b]))
          ach = static_cast<zelvoach *>(SZELVOQ_ENTRY(tbl[b].next_szelvoq, zelvoachf, links_zelvoach));
    if (ach == nullptr) return false;
    zelvobid bid{};
    zelvoctxconn &cn = ctx->conn_zelvoctx;
    for (uint32_t code = 0; code <= kLastCode; ++code) {
      void *obj = pt;
      switch (code) {
        case ZELVO_OBJ_BID: obj = &bid; break;
        case ZELVO_OBJ_CID: obj = &cn.cid_zelvoctx; break;
        case ZELVO_OBJ_PID: obj = pid; break;
        case ZELVO_OBJ_CNH: obj = nullptr; break;  // the receiver holds no connection handle
        case ZELVO_OBJ_RGN: obj = rgn; break;
        case ZELVO_OBJ_RQH: obj = rqh; break;
        case ZELVO_OBJ_NETMAP: obj = ctx->net_zelvoctx.netmap_zelvoctxnet; break;
        case ZELVO_OBJ_EPID: obj = &cn.epid_zelvoctx; break;
        case ZELVO_OBJ_ACONNO: obj = aconno_arg(ach->win_zelvoach.aconno_zelvoswin); break;
        default: break;
      }
      SCOPED_TRACE(code);
      const std::vector<zt_line> l = exported_obj(c, code, obj);
      if (l.empty()) return false;
      const std::string first = zt_line_body(l[0].text);
      if (unsupported(code)) {
        EXPECT_EQ(first, fmt("ZELVODMPOBJ: unsupported type %d", int(code)));
      } else if (obj == nullptr) {
        EXPECT_NE(first.find("Object is NULL"), std::string::npos) << first;
      } else if (code == ZELVO_OBJ_ACONNO) {
        EXPECT_EQ(first.rfind("ZELVOACH " + ptr(ach) + " ", 0), 0u) << first;
      }
      EXPECT_TRUE(zt_check_twins(l, nips));
    }
    ctx->diag_zelvoctx.ssflag_zelvoctx = 0;
  }
  return !::testing::Test::HasFailure();
}

int receiver(int out, int in) {
  // Port, region, requests and buffers before the context, whose deletion
  // walks them.
  std::unique_ptr<zelvot> pt(new zelvot{});
  std::unique_ptr<zelvorgn> rgn(new zelvorgn{});
  std::vector<zelvorqh> rq(kRcvs);
  std::vector<std::vector<uint8_t>> buf(kRcvs, std::vector<uint8_t>(kMaxMsg));
  std::vector<zelvosegv> v(kRcvs);
  Ctx c(plain_faults());
  if (!c.made) return 30;
  zelvoid id{};
  if (zelvopini(&c.err, c.ctx, pt.get(), &id, nullptr, nullptr, 0) != 1) return 31;
  uint64_t base = 0;
  if (zelvommap(&c.err, c.ctx, rgn.get(), &base, 1 << 16, 0) != 1) return 32;
  for (int i = 0; i < kRcvs; ++i) {
    v[i] = {buf[i].data(), buf[i].size()};
    if (zelvovrcv(c.ctx, pt.get(), 1, &v[i], 0, &rq[i], nullptr, 0) != 1) return 33;
  }
  if (write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) return 34;
  if (!start_loss(c, kSeed * 2)) return 35;
  std::vector<bool> seen(kMsgs, false);
  uint32_t got = 0;
  int since = 0;
  uint32_t rounds = 0;
  const clk::time_point t0 = clk::now();
  while (got < kMsgs && ms_since(t0) < kDeadlineMs) {
    zelvorqh *r = step(c, 20);
    if (r == nullptr) continue;
    if (r < rq.data() || r >= rq.data() + kRcvs) return 36;
    const auto s = static_cast<size_t>(r - rq.data());
    if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 37;
    // Message i, whole, once, in order.
    const uint64_t len = r->rqs_zelvorqh.len_zelvorqs;
    if (len != msg_size(got) || !ztpayload::check(kSeed, got, buf[s].data(), len) || seen[got])
      return 38;
    seen[got] = true;
    ++got;
    if (zelvovrcv(c.ctx, pt.get(), 1, &v[s], 0, r, nullptr, 0) != 1) return 39;
    // Dumps between waits, with the traffic under way.
    if (++since == kDumpEvery) {
      since = 0;
      if (!dump_round(c, rounds++, pt.get(), &id, rgn.get(), &rq[(s + 1) % kRcvs])) return 40;
    }
  }
  if (got != kMsgs || rounds != kMsgs / kDumpEvery) return 41;
  if (dropped(c) == 0) return 42;  // the loss was in force
  // The sender saw every send complete.
  for (int i = 0; i < 5000 && !zt_readable(in, 5); ++i) step(c, 0);
  char ch = 0;
  if (read(in, &ch, 1) != 1 || ch != 'S') return 43;
  if (write(out, "D", 1) != 1) return 44;
  return 0;
}

}  // namespace

TEST(DumpSoak, EveryDetailAndObjectKindBetweenWaitsUnderLoss) {
  ZT_NETNS({}, [&] {
    signal(SIGPIPE, SIG_IGN);
    const zt_pair_result r = zt_run_pair(sender, receiver, 20000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}
