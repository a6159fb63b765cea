// Dumps of busy contexts on the RDS stand-in: a client with a port full of
// receives, a mapped region, RPCs waiting for their replies, a memory-update
// handle of the copies answered, and a send list longer than one guarded
// scan; its server with memory-copy handles and accept handles. Both dump
// their context at every detail, directly and with the guarded scan, and
// every object code, between waits while the traffic runs.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "busykit.h"

#include "core/accept_handle.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"

using namespace busykit;

namespace {

constexpr int kRounds = 3000;
constexpr uint32_t kRpcs = 6;        // RPCs the client makes
constexpr uint32_t kAnswered = 2;    // of them the server answers
constexpr uint32_t kReply = 4096;    // bytes of each answer
constexpr int kSends = 3000;         // sends at most, posted until more wait to be handed out
                                     // than one guarded scan takes
constexpr int kIdleRcvs = 1010;      // receives on the client's port nobody sends to
constexpr int kServerRcvs = 32;      // receives the server keeps posted for the sends
constexpr uint32_t kDetails[] = {0, 1, 2, 3, 5};
constexpr char kDone = 'D';
constexpr uint64_t kWord = 0x1122334455667788ull;  // each send's message
constexpr uint32_t kAskBase = 0x700;                // RPC i asks kAskBase + i
constexpr uint8_t kReplyByte = 0x5a;

zelvorqh *step(Ctx &c, uint32_t ms = 5) {
  zelvorqh *r = nullptr;
  zelvowait(&c.err, c.ctx, nullptr, &r, ms, nullptr, 0);
  return r;
}
CtxOpts rds() {
  CtxOpts o;
  o.rds = true;
  return o;
}

struct Ids {
  zelvoid rpc, plain;
};

// ---- the server ----

// The server's own dumps: the memory-copy handles in their table, the
// accept handle found by its accept number. 0 or the failed check.
int server_dumps(Ctx &c) {
  zelvoctx *ctx = c.ctx;
  for (uint32_t ss : {0u, 1u}) {
    for (uint32_t detail : kDetails) {
      const std::vector<zt_line> lines =
          capture(c, [&] { zelvoidmpctx(ctx, nullptr, detail, 0, 0, ss); });
      if (lines.size() < 3 || !zt_line_matches(lines[0], kFirst) ||
          !zt_line_matches(lines[lines.size() - 2], kComplete, {ptr(ctx)}))
        return 30;
      const std::vector<zt_line> mcp = section(lines, "Full mcpy hdl table");
      if (detail >= 3) {
        if (count_title(mcp, "\tRDMA Active Connection Handle queue") != 1 ||
            count_title(mcp, "\tRDMA In-Active Connection Handle queue") != 1)
          return 31;
        // Each handle of the two lists, once.
        size_t n = 0;
        for (int q = 0; q < 2; ++q)
          for (szelvoq *e = ctx->rgn_zelvoctx.mcph_zelvoctx[q].next_szelvoq;
               e != nullptr && e != &ctx->rgn_zelvoctx.mcph_zelvoctx[q]; e = e->next_szelvoq) {
            ++n;
            if (count_lines(mcp, "RDMA Connect Handle: " + ptr(e) + " ") != 1) return 32;
          }
        if (n == 0 || count_lines(mcp, "RDMA Connect Handle: ") != n) return 33;
        // Both connections of the client have their accept handles.
        if (count_lines(section(lines, "Full accept hdl table"), "ZELVOACH ") < 2) return 34;
      } else if (!mcp.empty()) {
        return 35;
      }
    }
  }
  // Code 18 finds each accept handle of the table by its number.
  auto *tbl = static_cast<szelvoq *>(ctx->conn_zelvoctx.achtbl_zelvoctx);
  if (tbl == nullptr) return 36;
  size_t found = 0;
  for (uint32_t b = 0; b < ZELVO_ACHTBL_BUCKETS; ++b)
    for (szelvoq *q = tbl[b].next_szelvoq; q != nullptr && q != &tbl[b]; q = q->next_szelvoq) {
      auto *a = static_cast<zelvoach *>(SZELVOQ_ENTRY(q, zelvoachf, links_zelvoach));
      const std::vector<zt_line> l =
          exported_obj(c, ZELVO_OBJ_ACONNO, aconno_arg(a->win_zelvoach.aconno_zelvoswin));
      if (l.empty() || zt_line_body(l[0].text).rfind("ZELVOACH " + ptr(a) + " ", 0) != 0)
        return 37;
      ++found;
    }
  return found >= 2 ? 0 : 38;
}

int server(int out, int in) {
  std::unique_ptr<zelvot> rp(new zelvot{}), pp(new zelvot{});
  std::vector<zelvorqh> rpcrcv(kRpcs), copy(kAnswered), rcv(kServerRcvs);
  std::vector<zelvobid> bid(kRpcs);
  std::vector<uint32_t> ask(kRpcs);
  std::vector<zelvosegv> av(kRpcs);
  std::vector<uint8_t> reply(kReply, kReplyByte), sink(kServerRcvs * 64);
  std::vector<zelvosegv> sv(kServerRcvs);
  Ctx c(rds());
  if (!c.made) return 10;
  Ids ids{};
  if (zelvopini(&c.err, c.ctx, rp.get(), &ids.rpc, nullptr, nullptr, ZELVORPC) != 1) return 11;
  if (zelvopini(&c.err, c.ctx, pp.get(), &ids.plain, nullptr, nullptr, 0) != 1) return 12;
  for (uint32_t i = 0; i < kRpcs; ++i) {
    av[i] = {&ask[i], sizeof ask[i]};
    if (zelvorpc_vrcv(c.ctx, rp.get(), 1, &av[i], &rpcrcv[i], &bid[i], nullptr, 0, 0) != 1)
      return 13;
  }
  for (int i = 0; i < kServerRcvs; ++i) {
    sv[i] = {&sink[static_cast<size_t>(i) * 64], 64};
    if (zelvovrcv(c.ctx, pp.get(), 1, &sv[i], 0, &rcv[i], nullptr, 0) != 1) return 14;
  }
  if (write(out, &ids, sizeof ids) != static_cast<ssize_t>(sizeof ids)) return 15;
  uint32_t answered = 0, copied = 0;
  bool dumped = false;
  for (int i = 0; i < 20 * kRounds && !zt_readable(in, 1); ++i) {
    zelvorqh *r = step(c);
    if (r == nullptr) continue;
    if (r >= rcv.data() && r < rcv.data() + kServerRcvs) {
      // Each send's eight bytes, whole.
      const auto ri = static_cast<size_t>(r - rcv.data());
      if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || r->rqs_zelvorqh.len_zelvorqs != sizeof kWord ||
          std::memcmp(sv[ri].ptr_zelvosegv, &kWord, sizeof kWord) != 0)
        return 23;
      if (zelvovrcv(c.ctx, pp.get(), 1, &sv[ri], 0, r, nullptr, 0) != 1) return 16;
    } else if (r >= rpcrcv.data() && r < rpcrcv.data() + kRpcs) {
      const auto n = static_cast<size_t>(r - rpcrcv.data());
      // Any of the RPCs' requests, whole.
      if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || r->rqs_zelvorqh.len_zelvorqs != sizeof ask[n] ||
          ask[n] < kAskBase || ask[n] >= kAskBase + kRpcs)
        return 17;
      if (answered < kAnswered &&
          zelvorpc_mcpy(c.ctx, &bid[n], &copy[answered++], reply.data(), reply.size(), nullptr, 0,
                        0) != 1)
        return 18;
    } else if (r >= copy.data() && r < copy.data() + kAnswered) {
      if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 19;
      ++copied;
    }
    if (copied == kAnswered && !dumped) {
      dumped = true;
      if (const int rc = server_dumps(c); rc != 0) return rc;
    }
  }
  if (!dumped) return 20;
  char ch = 0;
  if (read(in, &ch, 1) != 1 || ch != kDone) return 21;
  if (write(out, &kDone, 1) != 1) return 22;
  return 0;
}

// ---- the client ----

// The handles, requests and buffers come before the context, whose
// deletion walks the lists they are on.
struct Client {
  std::unique_ptr<zelvot> up{new zelvot{}};
  zelvoid upid{};
  std::vector<zelvorqh> idle = std::vector<zelvorqh>(kIdleRcvs);
  std::vector<uint8_t> idlebuf = std::vector<uint8_t>(64);
  zelvosegv idlev{idlebuf.data(), idlebuf.size()};
  std::unique_ptr<zelvorgn> rgn{new zelvorgn{}};
  uint64_t base = 0;
  Conn rpc, plain;
  std::vector<zelvorqh> rpcs = std::vector<zelvorqh>(kRpcs);
  std::vector<uint32_t> ask = std::vector<uint32_t>(kRpcs);
  std::vector<zelvosegv> askv = std::vector<zelvosegv>(kRpcs);
  std::vector<zelvorqh> sends = std::vector<zelvorqh>(kSends);
  uint64_t word = kWord;
  zelvosegv sendv{&word, sizeof word};
  std::vector<bool> replied = std::vector<bool>(kRpcs, false);
  Ctx c{rds()};

  zelvoctx *ctx() { return c.ctx; }
};

// One context dump of the client: the frame and each list section with
// the records its list holds at that moment.
void check_ctx_dump(Client &k, uint32_t detail, uint32_t ss, bool first) {
  SCOPED_TRACE(testing::Message() << "detail " << detail << " guarded " << ss);
  zelvoctx *ctx = k.ctx();
  const bool g = ss != 0;
  const std::vector<zt_line> lines =
      capture(k.c, [&] { zelvoidmpctx(ctx, nullptr, detail, 0, 0, ss); });
  ASSERT_GT(lines.size(), 3u);
  EXPECT_TRUE(zt_line_matches(lines[0], kFirst,
                              {ptr(ctx), ctx->cname_zelvoctx, ctx->rname_zelvoctx, ctx->desc_zelvoctx}));
  EXPECT_TRUE(zt_line_matches(lines[lines.size() - 2], kComplete, {ptr(ctx)}));
  EXPECT_EQ(zt_line_body(lines.back().text), "");
  EXPECT_EQ(count_lines(lines, "ZELVO Versions: "), 1u);

  // The request lists, record by record; a list longer than one scan
  // shows its last records and the report.
  struct ListCase {
    const char *title;
    std::vector<std::string> want;
    size_t len;
  };
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const std::vector<std::string> sends_all = waiting_sends(ctx, false);
  const ListCase lists[] = {
      {"done Queue", scanned(list_rqhs(&x.complq_zelvoctx), g), list_rqhs(&x.complq_zelvoctx).size()},
      {"connection Queue", scanned(list_rqhs(&ctx->conn_zelvoctx.conq_zelvoctx), g),
       list_rqhs(&ctx->conn_zelvoctx.conq_zelvoctx).size()},
      {"sends waiting to be transmitted", waiting_sends(ctx, g), sends_all.size()},
      {"pending ack Queue", scanned(list_rqhs(&x.ackq_zelvoctx), g), list_rqhs(&x.ackq_zelvoctx).size()},
  };
  for (const ListCase &lc : lists) {
    SCOPED_TRACE(lc.title);
    const std::vector<zt_line> s = section(lines, lc.title);
    EXPECT_EQ(rqh_records(s), lc.want);
    const size_t trunc = count_lines(s, "\t TRUNCATED! qllscan");
    EXPECT_EQ(trunc, g && lc.len > ZELVO_QLL_MAXELEM ? 1u : 0u);
    if (trunc == 1) {
      const auto it = std::find_if(s.begin(), s.end(), [](const zt_line &l) {
        return zt_line_body(l.text).rfind("\t TRUNCATED!", 0) == 0;
      });
      EXPECT_TRUE(zt_line_matches(*it, kTrunc, {"1000", "", "maxelem "}));
      EXPECT_EQ(it->label, 9u);
    }
  }
  // Before any wait the sends, which the stand-in takes at once, wait on
  // the completion list: longer than one scan.
  if (first) {
    EXPECT_GT(lists[0].len, size_t{ZELVO_QLL_MAXELEM});
  }

  // Each waiting RPC: its record, its request and the request it sends.
  {
    const std::vector<zt_line> s = section(lines, "Vrpc requests pending reply");
    const size_t n = waiting_rpcs(ctx);
    EXPECT_EQ(n, kRpcs - kAnswered);
    EXPECT_EQ(count_lines(s, "  rpc="), n);
    EXPECT_EQ(rqh_records(s).size(), 2 * n);
    for (size_t i = 0; i < kRpcs; ++i)
      EXPECT_EQ(count_lines(s, "\tZELVORQH " + ptr(&k.rpcs[i]) + " "), k.replied[i] ? 0u : 2u) << i;
  }
  // The client's port with its receives: counted in full directly, up to
  // one scan guarded; dumped one by one from detail 2, up to 100 below 3.
  {
    const std::vector<zt_line> s = section(lines, "Port queue");
    EXPECT_EQ(count_lines(s, "ZELVOT " + ptr(k.up.get()) + " portno = "), 1u);
    const size_t seen = g ? ZELVO_QLL_MAXELEM : kIdleRcvs;
    const size_t counted = detail == 2 ? 100 : seen;
    EXPECT_EQ(count_title(s, fmt("\tThere are %d pending receive requests on this port",
                                 static_cast<int>(counted))),
              1u);
    EXPECT_EQ(rqh_records(s).size(), detail < 2 ? 0 : counted);
    EXPECT_EQ(count_title(s, "\ttruncated entries"), detail == 2 ? 1u : 0u);
    EXPECT_EQ(count_lines(s, "\t TRUNCATED! qllscan  (1000 elem) fail:[ maxelem ]"), g ? 1u : 0u);
  }
  // The mapped region.
  EXPECT_EQ(count_title(section(lines, "Region queue"), "ZELVORGN: " + ptr(k.rgn.get())), 1u);
  // The full tables from detail 3: both connections in the hash, the
  // memory-update handle of the copies in its bucket.
  const bool full = detail >= 3;
  for (const char *t : {"Full connect hdl table", "Full accept hdl table", "Full mcpy hdl table",
                        "Full mupdh hdl table"})
    EXPECT_EQ(count_title(lines, t), full ? 1u : 0u) << t;
  if (full) {
    const std::vector<zt_line> cn = section(lines, "Full connect hdl table");
    for (Conn *cc : {&k.rpc, &k.plain})
      EXPECT_EQ(count_lines(cn, "ZELVOCNH: " + ptr(cc->cnh) + " "), 1u);
    EXPECT_GE(count_lines(cn, "\topen connection queue "), 1u);
    const std::vector<zt_line> mu = section(lines, "Full mupdh hdl table");
    EXPECT_GE(count_lines(mu, "\tRDMA Accept Handle queue "), 1u);
    EXPECT_GE(count_lines(mu, "RDMA Accept Handle: "), 1u);
  }
  // Addresses only in label-7 lines, each with its twin (once: the check
  // is slow on thousands of lines).
  if (first && detail == 3 && !g) {
    const auto nm = std::find_if(lines.begin(), lines.end(), [](const zt_line &l) {
      return zt_line_body(l.text) == "Network status map";
    });
    EXPECT_TRUE(zt_check_twins({lines.begin(), nm}, {nip("127.0.0.1")}));
  }
}

// Every object code through the exported call.
void check_obj_dumps(Client &k, uint32_t ss) {
  SCOPED_TRACE(testing::Message() << "guarded " << ss);
  zelvoctx *ctx = k.ctx();
  ctx->diag_zelvoctx.ssflag_zelvoctx = ss;
  zelvobid *bid = k.rpcs[kRpcs - 1].bid_zelvorqh;
  zelvoctxconn &cn = ctx->conn_zelvoctx;
  // First lines of the dumps whose text is known here ("" any).
  struct ObjCase {
    uint32_t code;
    void *obj;
    std::string first;
  };
  const uint32_t absent = k.rpc.cnh->win_zelvocnh.aconno_zelvoswin;
  const std::vector<ObjCase> objs = {
      {ZELVO_OBJ_BID, bid, ""},
      {ZELVO_OBJ_CID, &cn.cid_zelvoctx, ""},
      {ZELVO_OBJ_PORT, k.up.get(), "ZELVOT " + ptr(k.up.get()) + " portno = "},
      {ZELVO_OBJ_PID, &k.upid, ""},
      {ZELVO_OBJ_CNH, k.rpc.cnh, "ZELVOCNH: " + ptr(k.rpc.cnh) + " "},
      {ZELVO_OBJ_RGN, k.rgn.get(), "ZELVORGN: " + ptr(k.rgn.get())},
      {ZELVO_OBJ_RQH, &k.sends[0], "ZELVORQH " + ptr(&k.sends[0]) + " "},
      {ZELVO_OBJ_NETMAP, ctx->net_zelvoctx.netmap_zelvoctxnet, ""},
      {ZELVO_OBJ_EPID, &cn.epid_zelvoctx, ""},
      // Nobody connects to the client: no accept handle holds the number.
      {ZELVO_OBJ_ACONNO, aconno_arg(absent),
       fmt("ZELVODMPOBJ: Accept Handle identified by aconno %u Not found", absent)},
  };
  for (uint32_t code = 0; code <= kLastCode; ++code) {
    SCOPED_TRACE(code);
    if (unsupported(code)) {
      const std::vector<zt_line> l = exported_obj(k.c, code, k.up.get());
      ASSERT_EQ(l.size(), 1u);
      EXPECT_EQ(zt_line_body(l[0].text), fmt("ZELVODMPOBJ: unsupported type %d", int(code)));
      continue;
    }
    const auto it = std::find_if(objs.begin(), objs.end(), [&](const ObjCase &o) { return o.code == code; });
    ASSERT_NE(it, objs.end());
    const std::vector<zt_line> l = exported_obj(k.c, code, it->obj);
    ASSERT_FALSE(l.empty());
    const std::string first = zt_line_body(l[0].text);
    if (it->obj == nullptr) {
      EXPECT_EQ(first, fmt("ZELVOCTX: ctx 0x%p type: %u Object is NULL", static_cast<void *>(ctx), code));
      continue;
    }
    EXPECT_EQ(first.rfind(it->first, 0), 0u) << first;
    EXPECT_EQ(first.find("Object is NULL"), std::string::npos);
    EXPECT_EQ(first.find("unsupported type"), std::string::npos);
    if (code == ZELVO_OBJ_PORT) {
      // The port's receives: up to 100 at detail 2, the report when guarded.
      EXPECT_EQ(count_title(l, "\ttruncated entries"), 1u);
      EXPECT_EQ(count_lines(l, "\t TRUNCATED! qllscan  (1000 elem) fail:[ maxelem ]"), ss != 0 ? 1u : 0u);
    }
  }
  ctx->diag_zelvoctx.ssflag_zelvoctx = 0;
}

int client(Client &k, int out, int in) {
  if (!k.c.made) return 40;
  if (zelvopini(&k.c.err, k.ctx(), k.up.get(), &k.upid, nullptr, nullptr, 0) != 1) return 41;
  for (zelvorqh &r : k.idle)
    if (zelvovrcv(k.ctx(), k.up.get(), 1, &k.idlev, 0, &r, nullptr, 0) != 1) return 42;
  if (zelvommap(&k.c.err, k.ctx(), k.rgn.get(), &k.base, 1 << 20, 0) != 1) return 43;
  Ids ids{};
  if (!zt_read_full(in, &ids, sizeof ids, 10000)) return 44;
  // The handles end where RDS handles do.
  for (Conn *cc : {&k.rpc, &k.plain})
    cc->cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(cc->cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS);
  if (k.rpc.connect(k.ctx(), &ids.rpc, 8192, ZELVORPC) != 1) return 45;
  if (k.plain.connect(k.ctx(), &ids.plain, 8192) != 1) return 46;
  int open = 0;
  for (int i = 0; i < kRounds && open < 2; ++i) {
    zelvorqh *r = step(k.c);
    if (r == &k.rpc.rqh || r == &k.plain.rqh) {
      if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return 47;
      ++open;
    }
  }
  if (open != 2) return 48;
  auto *mem = reinterpret_cast<uint8_t *>(k.base);
  for (uint32_t i = 0; i < kRpcs; ++i) {
    k.ask[i] = kAskBase + i;
    k.askv[i] = {&k.ask[i], sizeof k.ask[i]};
    if (zelvovrpc(k.ctx(), k.rpc.cnh, 1, &k.askv[i], nullptr, nullptr, 0, k.rgn.get(),
                  mem + i * kReply, kReply, nullptr, 0, &k.rpcs[i], 0) != 1)
      return 49;
  }
  uint32_t replies = 0;
  for (int round = 0; round < kRounds && replies < kAnswered; ++round) {
    zelvorqh *r = step(k.c);
    if (r >= k.rpcs.data() && r < k.rpcs.data() + kRpcs) {
      const auto i = static_cast<size_t>(r - k.rpcs.data());
      if (r->rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC || r->rqs_zelvorqh.len_zelvorqs != kReply ||
          k.replied[i])
        return 50;
      for (uint32_t b = 0; b < kReply; ++b)
        if (mem[i * kReply + b] != kReplyByte) return 58;
      k.replied[i] = true;
      ++replies;
    }
  }
  if (replies != kAnswered) return 51;
  // Sends with no wait between them: those the stand-in took at once wait
  // on the completion list, the others on the connection's send list.
  szelvoq *done = &k.ctx()->xfer_zelvoctx.complq_zelvoctx;
  for (size_t i = 0; i < k.sends.size() && list_rqhs(done).size() <= ZELVO_QLL_MAXELEM + 10; ++i)
    if (zelvovsnd(k.ctx(), k.plain.cnh, 1, &k.sendv, nullptr, &k.sends[i], nullptr, 0) != 1)
      return 52;
  // Dumps with no wait between the posting and the first round; the
  // others between waits while the sends drain.
  for (int round = 0; round < 2; ++round) {
    for (uint32_t ss : {0u, 1u}) {
      for (uint32_t detail : kDetails) {
        check_ctx_dump(k, detail, ss, round == 0);
        if (::testing::Test::HasFailure()) return 53;
      }
      check_obj_dumps(k, ss);
      if (::testing::Test::HasFailure()) return 54;
    }
    step(k.c, 0);
  }
  // The exported context dump at every detail keeps its frame too.
  for (uint32_t detail : kDetails) {
    const std::vector<zt_line> l = exported_ctx(k.c, detail);
    if (l.size() < 3 || !zt_line_matches(l[0], kFirst) ||
        !zt_line_matches(l[l.size() - 2], kComplete, {ptr(k.ctx())}))
      return 55;
    step(k.c, 0);
  }
  if (write(out, &kDone, 1) != 1) return 56;
  for (int i = 0; i < kRounds && !zt_readable(in, 5); ++i) step(k.c, 0);
  char ch = 0;
  if (read(in, &ch, 1) != 1 || ch != kDone) return 57;
  return 0;
}

}  // namespace

TEST(DumpBusy, RdsClientAndServerWithTheirListsAtEveryDetailAndObjectCode) {
  ZT_NETNS({}, [&] {
    signal(SIGPIPE, SIG_IGN);
      const zt_pair_result r = zt_run_pair(server, [&](int out, int in) {
      Client k;
      return client(k, out, in);
    }, 120000);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}
