// Connection-handle dumps on a live connection between two processes: the
// state names of both columns, the cookie texts, the connect request line,
// the RPC health lines with their ages and path texts (clear and
// redacted), the BDP switch, and the dump filter; the RPC record line.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/rpc.h"
#include "diag/state_names.h"
#include "livekit.h"
#include "zt_clock.h"

using namespace dumpkit;

namespace {

// The tests stamp times as the context clock less a few milliseconds, and a
// stamp of 0 reads as unset: the clock is first read past the largest of
// those offsets.
constexpr const char *kHead = "ZELVOCNH: %p %s sconno %x accono %x admno %x ospid %d %s";
constexpr const char *kCookie = "  cookie [%s:%s(%d)]";
constexpr const char *kNext =
    "  next seqno %d last ack %d credits %d total credits %d ertt %d resends on con %d";
constexpr const char *kLineA =
    "  BDSDIAG rgn[%u]=%p r:%4x.%x mcp s %x m %x ack[%llux]  k -%lld rtt %lld suc[%llu]=%llux "
    "-%lld rtt %lld ";
constexpr const char *kLineB =
    "  BDSDIAG ipt %s %s ?%02x&%02x pent[ %llu ] -%lld pdo[ %llu ] -%lld brnc l %llx cln %llx cn "
    "%llx cp %llx c %llx";
constexpr const char *kLineBR =
    "  BDSDIAG ipt %s(redacted) %s(redacted) ?%02x&%02x pent[ %llu ] -%lld pdo[ %llu ] -%lld "
    "brnc l %llx cln %llx cn %llx cp %llx c %llx";
constexpr const char *kLineC =
    "  BDSDIAG np ent %lld dmp %lld lc %llx li %llx c %llx nps %llu cu %llu max %llu [0] %llu [1] "
    "%llu [2] %llu dis %llux evt %llx crqtm %llu fsz %u inac %llu ts=%llu";
constexpr const char *kRpc =
    "%srpc=%p flg 0x%x iflg 0x%x init.c %llux snd.c %llux (ts %llu) xchg.c %llux (ts %llu) npid "
    "%llu np=%u edc=%u (-%llu) curts %llu";


std::vector<zt_line> dump(Ctx &c, zelvocnh *h, uint32_t mask = 0, uint32_t level = 0) {
  return capture(c, [&] { zelvodmpcnh(c.ctx, h, mask, level); });
}

}  // namespace

// The state byte under both columns of the table.
TEST(DumpCnh, StateNames) {
  struct Case {
    uint8_t v;
    const char *name, *cnh, *ach;
  } cases[] = {
      {1, "CONN CLOSED", "ZELVOCON_CLOSED (1)", "invalid state"},
      {2, "CONN START", "invalid state", "invalid state"},
      {3, "CONN SENT", "ZELVOCON_CONN_SENT (3)", "invalid state"},
      {4, "CONN OPEN", "ZELVOCON_OPEN (4)", "invalid state"},
      {10, "PASSIVE CLOSED", "invalid state", "AZELVOCON_CLOSED (10)"},
      {40, "PASSIVE OPEN", "invalid state", "AZELVOCON_OPEN (40)"},
      {80, "PASSIVE CLOSEWAIT", "invalid state", "invalid state"},
      {0, "UNKNOWN", "invalid state", "invalid state"},
      {5, "UNKNOWN", "invalid state", "invalid state"},
      {255, "UNKNOWN", "invalid state", "invalid state"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(int{k.v});
    zelvoswin w{};
    w.state_zelvoswin = k.v;
    EXPECT_STREQ(zelvo_state_str(nullptr, &w), k.name);
    EXPECT_STREQ(zelvo_state_cnh_name(k.v), k.cnh);
    EXPECT_STREQ(zelvo_state_ach_name(k.v), k.ach);
  }
}

// The cookie texts: at most 128 bytes, letters and digits kept.
TEST(DumpCnh, CookieTexts) {
  char hex[258], txt[130];
  const uint8_t c4[4] = {0x41, 0x2d, 0x7a, 0xff};
  zelvo_print_peer_cookie(nullptr, c4, 4, hex, sizeof hex, txt, sizeof txt);
  EXPECT_STREQ(hex, "412d7aff");
  EXPECT_STREQ(txt, "A.z.");
  zelvo_print_peer_cookie(nullptr, c4, 0, hex, sizeof hex, txt, sizeof txt);
  EXPECT_STREQ(hex, "");
  EXPECT_STREQ(txt, "");
  uint8_t big[200];
  for (int i = 0; i < 200; i++) big[i] = static_cast<uint8_t>('0' + i % 10);
  zelvo_print_peer_cookie(nullptr, big, 200, hex, sizeof hex, txt, sizeof txt);
  EXPECT_EQ(std::strlen(hex), 256u);
  EXPECT_EQ(std::strlen(txt), 128u);
  EXPECT_EQ(std::string(hex, 4), "3031");
}

// An open connection: its lines in order, no cookie, connect request or
// RPC lines; then state 2, a cookie and a connect request in flight.
TEST(DumpCnh, LiveConnection) {
  livekit::run([](livekit::Side &s) {
    Ctx &c = *s.c;
    zelvocnh *h = s.k.cnh;
    const zelvoswin &w = h->win_zelvocnh;
    std::vector<zt_line> lines = dump(c, h);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(zt_line_matches(lines[0], kHead,
                                {ptr(h), "ZELVOCON_OPEN (4)", fmt("%x", w.sconno_zelvoswin),
                                 fmt("%x", w.aconno_zelvoswin), fmt("%x", w.aadmno_zelvoswin),
                                 std::to_string(h->peer_zelvocnh.pid_zelvoid)}));
    EXPECT_EQ(zt_line_body(lines[1].text), "  Remote admin port");
    EXPECT_EQ(lines[1].label, 10u);
    const size_t data = find_line(lines, "  Remote data port");
    ASSERT_LT(data, lines.size());
    // Each port block: its heading line and one OS port twin per member.
    EXPECT_EQ(data, 2 + 1 + 2 * zelvo_aggpt_count(&h->admpaths_zelvocnh));
    const size_t next = find_line(lines, "  next seqno");
    ASSERT_EQ(next, data + 2 + 2 * zelvo_aggpt_count(&h->paths_zelvocnh));
    EXPECT_EQ(zt_line_body(lines[next].text),
              fmt(kNext, int{w.seqnxt_zelvoswin}, int{w.last_ack_zelvoswin},
                  static_cast<int>(w.credits_zelvoswin), static_cast<int>(w.tot_cdts_zelvoswin),
                  static_cast<int>(h->rto_zelvocnh), static_cast<int>(h->resends_zelvocnh)));
    EXPECT_EQ(next + 1, lines.size());
    EXPECT_EQ(find_line(lines, "  connect requestion"), lines.size());
    EXPECT_TRUE(zt_check_twins(lines, {inet_addr("127.0.0.1")}));

    // State 2: the connection column has no name for it.
    const uint8_t st = h->win_zelvocnh.state_zelvoswin;
    h->win_zelvocnh.state_zelvoswin = ZELVOCON_START;
    lines = dump(c, h);
    EXPECT_TRUE(zt_line_matches(lines[0], kHead, {"", "invalid state"}));
    EXPECT_STREQ(zelvo_state_str(c.ctx, &h->win_zelvocnh), "CONN START");
    h->win_zelvocnh.state_zelvoswin = st;

    // A cookie, a connect request in flight, queued sends.
    const uint8_t ck[4] = {0x41, 0x2d, 0x7a, 0xff};
    std::memcpy(h->cookie_zelvocnh, ck, 4);
    h->cookielen_zelvocnh = 4;
    h->crqh_zelvocnh = &s.k.rqh;
    zelvorqh queued{};
    const szelvoq sq = h->sndq_zelvocnh;
    szelvoq_init(&h->sndq_zelvocnh);
    szelvoq_push_tail(&h->sndq_zelvocnh, &queued.links_zelvorqh);
    lines = dump(c, h);
    h->sndq_zelvocnh = sq;
    h->crqh_zelvocnh = nullptr;
    h->cookielen_zelvocnh = 0;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(zt_line_body(lines[1].text), "  cookie [412d7aff:A.z.(4)]");
    EXPECT_TRUE(zt_line_matches(lines[1], kCookie));
    const size_t crq = find_line(lines, "  connect requestion ");
    ASSERT_LT(crq, lines.size());
    EXPECT_EQ(zt_line_body(lines[crq].text), "  connect requestion " + ptr(&s.k.rqh));
    EXPECT_EQ(crq + 1, find_line(lines, "  next seqno"));
    EXPECT_EQ(zt_line_body(lines.back().text), "  has untransmitted requests");

    // A cookie longer than shown keeps its full length.
    h->cookielen_zelvocnh = 300;
    lines = dump(c, h);
    h->cookielen_zelvocnh = 0;
    std::vector<std::string> v;
    ASSERT_TRUE(zt_fmt_match(kCookie, zt_line_body(lines[1].text), &v));
    EXPECT_EQ(v[0].size(), 256u);
    EXPECT_EQ(v[2], "300");

    // Filter: level 3 above a trace level of 2 prints nothing, nested port
    // dumps included; level 2 with a shared category prints.
    set_trace(c.ctx, 2, ZELVO_TRC_CON);
    EXPECT_TRUE(dump(c, h, ZELVO_TRC_CON, 3).empty());
    EXPECT_TRUE(dump(c, h, ZELVO_TRC_ERR, 2).empty());
    EXPECT_FALSE(dump(c, h, ZELVO_TRC_CON, 2).empty());
    set_trace(c.ctx, 0, 0);
  });
}

// An RPC connection: lines A, B (clear and redacted) and C after the
// counters line; stamps of 0 print ages of -1; the BDP bit 0x200000
// leaves them out.
TEST(DumpCnh, RpcHealthLines) {
  livekit::run([](livekit::Side &s) {
    Ctx &c = *s.c;
    zelvocnh *h = s.k.cnh;
    const uint32_t flags = h->flags_zelvocnh;
    h->flags_zelvocnh |= ZELVORPC;
    const uint64_t now = zt_clock_past(c.ctx, 100);
    zelvocnhrpcd &d = h->rpcd_zelvocnh;
    d = {};
    h->rgnidx_zelvocnh = 3;
    h->rgnno_zelvocnh = 0x12;
    h->rgnkey_zelvocnh = 0xbeef;
    d.mcps_zelvocnhrpcd = 0x55;
    d.mcpm_zelvocnhrpcd = 0x66;
    d.ack_zelvocnhrpcd = 9;
    d.suc_zelvocnhrpcd = 4;
    d.sucval_zelvocnhrpcd = 0x44;
    d.sucstart_zelvocnhrpcd = now - 30;
    d.sucend_zelvocnhrpcd = now - 10;
    // A port whose stored value reads the same both ways keeps the twin
    // comparable; the one of the local path shows the stored order.
    // The remote path is ping destination 1, the memory-copy path
    // destination 0; A and R are their admin-port and region-port pairs.
    auto dest = [](zelvorpcdest &x, const char *ip, uint16_t port, uint16_t av, uint16_t rv,
                   uint64_t ac, uint64_t rc) {
      x.ip_zelvorpcdest = inet_addr(ip);
      x.port_zelvorpcdest = port;
      x.slot_zelvorpcdest[0].rvals_zelvorpcdslot = av;
      x.slot_zelvorpcdest[0].cnt_zelvorpcdslot = ac;
      x.slot_zelvorpcdest[1].rvals_zelvorpcdslot = rv;
      x.slot_zelvorpcdest[1].cnt_zelvorpcdslot = rc;
    };
    dest(d.dest_zelvocnhrpcd[1], "127.0.0.21", 0x0101, 0x7, 0x8, 11, 12);
    dest(d.dest_zelvocnhrpcd[0], "127.0.0.22", 0x0202, 0x9, 0xa, 13, 14);
    dest(d.dest_zelvocnhrpcd[2], "127.0.0.23", 0x0303, 0xb, 0xc, 15, 16);  // not shown
    d.tried_zelvocnhrpcd = 0x17;
    d.ok_zelvocnhrpcd = 0x6;
    d.pent_zelvocnhrpcd = 5;
    d.pentts_zelvocnhrpcd = now - 100;
    d.pdo_zelvocnhrpcd = 6;
    d.brncl_zelvocnhrpcd = 0x200;
    d.c_zelvocnhrpcd = 0x2201;
    d.nps_zelvocnhrpcd = 2;
    d.max_zelvocnhrpcd = 7;
    d.hist_zelvocnhrpcd[1] = 1;
    h->npchk_zelvocnh = now - 1000;
    h->dmplast_zelvocnh = 0;
    h->events_zelvocnh = 0x80;
    std::vector<zt_line> lines = dump(c, h);
    const size_t a = find_line(lines, "  BDSDIAG rgn[");
    ASSERT_LT(a + 3, lines.size());
    EXPECT_EQ(a, find_line(lines, "  next seqno") + 1);
    EXPECT_EQ(zt_line_body(lines[a].text),
              fmt(kLineA, 3u, static_cast<void *>(h->rgn_zelvocnh), 0x12u, 0xbeefu, 0x55u, 0x66u,
                  9ull, -1ll, -1ll, 4ull, 0x44ull, 10ll, 20ll));
    EXPECT_EQ(zt_line_body(lines[a + 1].text),
              fmt(kLineB, "RA 127.0.0.21:257 A 11 7 R 12 8", "MA 127.0.0.22:514 A 13 9 R 14 a",
                  0x17u, 0x6u, 5ull, 100ll, 6ull, -1ll, 0x200ull, 0ull, 0ull, 0ull, 0x2201ull));
    EXPECT_EQ(labels(lines)[a + 1], 7u);
    const std::string ra = "RA " + redact(inet_addr("127.0.0.21")) + ":257 A 11 7 R 12 8";
    const std::string ma = "MA " + redact(inet_addr("127.0.0.22")) + ":514 A 13 9 R 14 a";
    EXPECT_EQ(zt_line_body(lines[a + 2].text),
              fmt(kLineBR, ra.c_str(), ma.c_str(), 0x17u, 0x6u, 5ull, 100ll, 6ull, -1ll, 0x200ull,
                  0ull, 0ull, 0ull, 0x2201ull));
    EXPECT_EQ(labels(lines)[a + 2], 9u);
    const zelvoswin &w = h->win_zelvocnh;
    EXPECT_EQ(zt_line_body(lines[a + 3].text),
              fmt(kLineC, 1000ll, -1ll, 0ull + h->npbits_zelvocnh[2], 0ull + h->npbits_zelvocnh[1],
                  0ull + h->npbits_zelvocnh[0], 2ull, 0ull, 7ull, 0ull, 1ull, 0ull,
                  static_cast<unsigned long long>(h->discon_zelvocnh), 0x80ull,
                  static_cast<unsigned long long>(w.creqtime_zelvoswin), w.fragsz_zelvoswin,
                  static_cast<unsigned long long>(w.inactive_time_zelvoswin),
                  static_cast<unsigned long long>(now)));
    for (size_t i : {a, a + 1, a + 2, a + 3}) {
      const char *f = i == a ? kLineA : i == a + 1 ? kLineB : i == a + 2 ? kLineBR : kLineC;
      EXPECT_TRUE(zt_line_matches(lines[i], f));
    }
    EXPECT_TRUE(zt_check_twins(lines, {inet_addr("127.0.0.1"), inet_addr("127.0.0.21"),
                                       inet_addr("127.0.0.22")}));

    // The redacted text carries the stored port value: 4000 stored in
    // network order reads 40975 on this host.
    d.dest_zelvocnhrpcd[1].port_zelvorpcdest = htons(4000);
    lines = dump(c, h);
    const size_t b = find_line(lines, "  BDSDIAG ipt ");
    ASSERT_LT(b + 1, lines.size());
    EXPECT_NE(zt_line_body(lines[b].text).find("RA 127.0.0.21:4000 A"), std::string::npos);
    EXPECT_NE(zt_line_body(lines[b + 1].text)
                  .find("RA " + redact(inet_addr("127.0.0.21")) + ":" +
                        std::to_string(htons(4000)) + " A"),
              std::string::npos);

    // The k exchange answered: its age and round trip.
    d.kreq_zelvocnhrpcd = now - 50;
    d.kans_zelvocnhrpcd = now - 20;
    lines = dump(c, h);
    EXPECT_NE(zt_line_body(lines[find_line(lines, "  BDSDIAG rgn[")].text).find("  k -20 rtt 30 "),
              std::string::npos);

    c.ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag |= 0x200000;
    lines = dump(c, h);
    c.ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag &= ~0x200000u;
    EXPECT_EQ(find_line(lines, "  BDSDIAG"), lines.size());
    h->flags_zelvocnh = flags;
    d = {};
    lines = dump(c, h);
    EXPECT_EQ(find_line(lines, "  BDSDIAG"), lines.size());
  });
}

// One RPC record: the line with the prefix and the age of its check stamp.
TEST(DumpCnh, RpcRecordLine) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    auto rpc = std::make_unique<zelvorpc>();
    std::memset(static_cast<void *>(rpc.get()), 0, sizeof *rpc);
    rpc->flg_zelvorpc = 0x10;
    rpc->iflg_zelvorpc = 0x3;
    rpc->init_c_zelvorpc = 1;
    rpc->snd_c_zelvorpc = 2;
    rpc->snd_ts_zelvorpc = 3;
    rpc->xchg_c_zelvorpc = 4;
    rpc->xchg_ts_zelvorpc = 5;
    rpc->npid_zelvorpc = 6;
    rpc->np_zelvorpc = 1;
    rpc->edc_zelvorpc = 2;
    const uint64_t now = zt_clock_past(c.ctx, 40);
    rpc->chk_ts_zelvorpc = now - 40;
    for (const char *prefix : {"  ", ""}) {
      const std::vector<zt_line> lines =
          capture(c, [&] { zelvodmprpconly(c.ctx, rpc.get(), prefix, ZELVO_TRC_ERR, 0); });
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(zt_line_body(lines[0].text),
                fmt(kRpc, prefix, static_cast<void *>(rpc.get()), 0x10u, 0x3u, 1ull, 2ull, 3ull,
                    4ull, 5ull, 6ull, 1u, 2u, 40ull, static_cast<unsigned long long>(now)));
      EXPECT_EQ(lines[0].label, 9u);
    }
    set_trace(c.ctx, 0, 0);
    EXPECT_TRUE(
        capture(c, [&] { zelvodmprpconly(c.ctx, rpc.get(), "", ZELVO_TRC_ERR, 1); }).empty());
  });
}
