// Request dumps: the main line and its twin, the lines of each kind, the
// client's tag (the rule by kind and status, fields found in up to three
// buffers, read only when wholly inside one), on live requests of a
// connection between two processes and on requests set up by hand.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "livekit.h"

using namespace dumpkit;

namespace {

constexpr const char *kMain =
    "%sZELVORQH %p request type %s status %s flags 0x%x pt[%p] cnh[%p] rpc[%p] bid[%p] mcph[%p] "
    "expt[%llu] le %d [%s] %s BDS %lluq %llux %lld ms";
constexpr const char *kMainR =
    "%sZELVORQH %p request type %s status %s flags 0x%x pt[%p] cnh[%p] rpc[%p] bid[%p] mcph[%p] "
    "expt[%llu] le %d [%s] %s(redacted) BDS %lluq %llux %lld ms";
constexpr const char *kSeg =
    "%s   seg: fset[0x%x] ffix[0x%x] user[(%d):%d] ddp[%p:%d] fragno[%d] tot[%d] fragsz=%d "
    "seqn[%d,%d] %s";
constexpr const char *kCnh = "%s   cnh state %x sconno %x aconno %x ";
constexpr const char *kGpid = "%s  ZELVOGPID Internet address %s %s port number %d, mask %d";
constexpr const char *kZcpy =
    "%s   zcpy[key=%llx nsnd=%d retries=%d ts[%llu,%llu] comp=%llu flags=0x%x zlen=%d status=%d "
    "rqstatus=%d";
constexpr const char *kStart = "START MEMORY DUMP, %p, for %u bytes";

using ull = unsigned long long;

// The values of a request's main line, as text.
std::vector<std::string> main_vals(const zelvorqh &r, const char *prefix, const char *kind,
                                   const char *status, const std::string &tag,
                                   const std::string &peer) {
  return {prefix,
          ptr(&r),
          kind,
          status,
          fmt("%x", r.flags_zelvorqh),
          ptr(r.port_zelvorqh),
          ptr(r.cnh_zelvorqh),
          ptr(r.rpc_zelvorqh),
          ptr(r.bid_zelvorqh),
          ptr(r.mcph_zelvorqh),
          std::to_string(r.expt_zelvorqh >> 10),
          std::to_string(static_cast<int>(r.le_zelvorqh)),
          tag,
          peer};
}

std::string seg_body(const zelvorqh &r, const char *prefix) {
  const zelvosegfmt &f = r.seg_zelvorqh;
  return fmt(kSeg, prefix, unsigned{f.fset_zelvosegfmt}, unsigned{f.ffix_zelvosegfmt},
             int{f.nubuf_zelvosegfmt}, static_cast<int>(f.ulen_zelvosegfmt), f.ddp_zelvosegfmt,
             static_cast<int>(f.ddplen_zelvosegfmt), int{f.nxt_frag_no_zelvosegfmt},
             int{f.total_frags_zelvosegfmt}, static_cast<int>(f.fragsz_zelvosegfmt),
             int{f.first_seqn_zelvosegfmt}, int{f.last_seqn_zelvosegfmt},
             f.is_fixed_zelvosegfmt ? "fixed" : "");
}

// A request made by hand: kind, status, peer, two user buffers.
struct Hand {
  zelvorqh r{};
  uint8_t b0[6] = {1, 2, 3, 4, 5, 6};
  uint8_t b1[4] = {7, 8, 9, 10};
  Hand(uint32_t kind, uint32_t status, zelvoctx *ctx) {
    r.type_zelvorqh = kind;
    r.rqs_zelvorqh.zelvorqsstatus = status;
    r.peerpid_zelvorqh = 4321;
    r.peerip_zelvorqh = inet_addr("127.0.0.9");
    r.peerport_zelvorqh = htons(5050);
    r.serial_zelvorqh = 77;
    r.crround_zelvorqh = 0xabc;
    r.crtime_zelvorqh = ctx->xfer_zelvoctx.now_zelvoctx - 5;
    r.expt_zelvorqh = 5u << 10;
    r.le_zelvorqh = 3;
    zelvosegfmt &f = r.seg_zelvorqh;
    f.ubuf_zelvosegfmt[0] = {b0, sizeof b0};
    f.ubuf_zelvosegfmt[1] = {b1, sizeof b1};
    f.nubuf_zelvosegfmt = 2;
    f.ulen_zelvosegfmt = 10;
    f.fset_zelvosegfmt = 0x8;
    f.fragsz_zelvosegfmt = 8192;
    f.first_seqn_zelvosegfmt = 4;
    f.last_seqn_zelvosegfmt = 5;
    f.total_frags_zelvosegfmt = 1;
  }
};

// Tag format of the tests: three fields at offsets 0, 4 and 6.
void set_tag(zelvoctx *ctx, uint32_t nids = 3) {
  zelvorqtag &t = ctx->rqtag_zelvoctx;
  t = {};
  t.fmt_zelvorqtag = "rqtag {%u %u %u %u %u %u %u %u}";
  t.nids_zelvorqtag = nids;
  const uint32_t off[8] = {0, 4, 6, 1, 2, 3, 7, 8};
  const uint8_t sz[8] = {1, 2, 4, 1, 1, 1, 1, 1};
  for (int i = 0; i < 8; i++) {
    t.off_zelvorqtag[i] = off[i];
    t.sz_zelvorqtag[i] = sz[i];
  }
  ctx->rqtagp_zelvoctx = &t;
}

struct KindCase {
  const char *name;
  uint32_t kind, status, rcvflags;
  const char *kindname, *statusname;
  bool uninit, tagged;
  size_t after;  // lines after the twin (segment line and the like)
};

const KindCase kKinds[] = {
    {"isc", zelvorqtypISC, ZELVO_INPROGRESS, 0, "ISC", "INPROGRESS", true, false, 0},
    {"receive_in_progress", zelvorqtypRCV, ZELVO_INPROGRESS, 0, "RCV", "INPROGRESS", true, false, 1},
    {"receive_zcpy_pending", zelvorqtypRCV, ZELVO_INPROGRESS, 0x1, "RCV", "INPROGRESS", true, true, 1},
    {"receive_pull_deferred", zelvorqtypRCV, ZELVO_INPROGRESS, 0x4, "RCV", "INPROGRESS", true, true, 1},
    {"receive_other_flag", zelvorqtypRCV, ZELVO_INPROGRESS, 0x10, "RCV", "INPROGRESS", true, false, 1},
    {"receive_done", zelvorqtypRCV, ZELVO_SUCC, 0, "RCV", "SUCC", false, true, 1},
    {"send", zelvorqtypSND, ZELVO_INPROGRESS, 0, "SND", "INPROGRESS", false, true, 1},
    {"update", zelvorqtypMUPD, ZELVO_INPROGRESS, 0, "MUPD", "INPROGRESS", true, false, 1},
    {"copy", zelvorqtypMCPY, ZELVO_SUCC, 0, "MCPY", "SUCC", false, true, 1},
    {"status_11", zelvorqtypSND, 11, 0, "SND", "invalid status code", false, true, 1},
    {"kind_3", 3, ZELVO_SUCC, 0, "invalid rqh type", "SUCC", false, false, 0},
    {"status_0", zelvorqtypSND, 0, 0, "SND", "INVALID", false, true, 1},
};

}  // namespace

// Each kind and status by hand: the peer text, the tag rule, the lines
// that follow the twin, and "(uninit) " where the peer is not set yet.
TEST(DumpRqh, KindTable) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    set_tag(c.ctx);
    const uint32_t peer = inet_addr("127.0.0.9");
    for (const KindCase &k : kKinds) {
      SCOPED_TRACE(k.name);
      Hand h(k.kind, k.status, c.ctx);
      h.r.rcv_flags_zelvorqh = k.rcvflags;
      const std::vector<zt_line> lines = capture(c, [&] { zelvodmprqh_int(c.ctx, &h.r, "", 0, 0); });
      ASSERT_EQ(lines.size(), 2 + k.after);
      EXPECT_EQ(labels(lines)[0], 7u);
      EXPECT_EQ(labels(lines)[1], 9u);
      // Tag: 1 (byte 0), 0x0605 (bytes 4-5), 0x0a090807 (bytes 6-9, the
      // second buffer's four); a copy reads its first buffer only.
      const uint32_t third = k.kind == zelvorqtypMCPY ? 0u : 0x0a090807u;
      const std::string tag = k.tagged ? fmt("rqtag {%u %u %u %u %u %u %u %u}", 1u, 0x0605u,
                                             third, 0u, 0u, 0u, 0u, 0u)
                                       : "";
      const std::string uninit = k.uninit ? "(uninit) " : "";
      const std::string ptxt = "peer pid " + uninit + "4321 @ 127.0.0.9:5050";
      const std::string rtxt = "peer pid " + uninit + "4321 @ " + redact(peer) + "(redacted):5050";
      std::vector<std::string> want = main_vals(h.r, "", k.kindname, k.statusname, tag, ptxt);
      want.insert(want.end(), {"77", "2748", "-5"});
      EXPECT_TRUE(zt_line_matches(lines[0], kMain, want));
      want[13] = rtxt;
      EXPECT_TRUE(zt_line_matches(lines[1], kMainR, want));
      EXPECT_TRUE(zt_check_twins(lines, {peer}));
      if (k.after == 1) {
        EXPECT_EQ(zt_line_body(lines[2].text), seg_body(h.r, ""));
      }
    }
  });
}

// Without a request-tag record the brackets stay empty; a memory copy
// without a data address has an empty tag; the 0x4000 switch adds the
// request's 1120 bytes; a tab prefix leads every line.
TEST(DumpRqh, TagAbsentAndMemoryDump) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    Hand send(zelvorqtypSND, ZELVO_SUCC, c.ctx);
    std::vector<zt_line> lines = capture(c, [&] { zelvodmprqh_int(c.ctx, &send.r, "\t", 0, 0); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(zt_line_matches(lines[0], kMain, {"\t", "", "SND", "SUCC", "", "", "", "", "", "",
                                                  "5", "3", ""}));
    EXPECT_NE(zt_line_body(lines[0].text).find(" [] peer pid 4321"), std::string::npos);
    EXPECT_EQ(zt_line_body(lines[2].text), seg_body(send.r, "\t"));

    set_tag(c.ctx);
    Hand copy(zelvorqtypMCPY, ZELVO_SUCC, c.ctx);
    copy.r.seg_zelvorqh.ubuf_zelvosegfmt[0].ptr_zelvosegv = nullptr;
    lines = capture(c, [&] { zelvodmprqh_int(c.ctx, &copy.r, "", 0, 0); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(zt_line_body(lines[0].text).find(" [] peer pid 4321"), std::string::npos);
    // A copy's tag reads its first buffer only.
    copy.r.seg_zelvorqh.ubuf_zelvosegfmt[0].ptr_zelvosegv = copy.b0;
    char tag[256];
    EXPECT_STREQ(zelvodmprqh_gettag(c.ctx, &copy.r, tag, sizeof tag), "rqtag {1 1541 0 0 0 0 0 0}");

    c.ctx->flags1_zelvoctx |= 0x4000;
    Hand isc(zelvorqtypISC, ZELVO_INPROGRESS, c.ctx);
    lines = capture(c, [&] { zelvodmprqh_int(c.ctx, &isc.r, "", 0, 0); });
    c.ctx->flags1_zelvoctx &= ~0x4000u;
    ASSERT_GT(lines.size(), 3u);
    EXPECT_TRUE(zt_line_matches(lines[2], kStart, {ptr(&isc.r), "1120"}));
  });
}

// The zero-copy lines of a receive whose format has the zero-copy slot:
// the record, then the destination's generic port id.
TEST(DumpRqh, ZeroCopyLines) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    Hand h(zelvorqtypRCV, ZELVO_INPROGRESS, c.ctx);
    h.r.seg_zelvorqh.ffix_zelvosegfmt = 0x20;
    h.r.seg_zelvorqh.zcpylen_zelvosegfmt = 4096;
    h.r.rcv_flags_zelvorqh = 0x101;
    zelvozblk &z = h.r.zb_zelvorqh;
    z.key_zelvozblk = 0xfeed;
    z.nsnd_zelvozblk = 2;
    z.retries_zelvozblk = 1;
    z.ts_zelvozblk[0] = 100;
    z.ts_zelvozblk[1] = 200;
    z.comp_zelvozblk = 300;
    z.zreq_zelvozblk.state_zelvozreq = 1;
    z.rqstatus_zelvozblk = 6;
    z.dst_zelvozblk = {inet_addr("127.0.0.12"), htons(6000), 0};
    z.dmask_zelvozblk = 24;
    const std::vector<zt_line> lines = capture(c, [&] { zelvodmprqh_int(c.ctx, &h.r, "", 0, 0); });
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(zt_line_body(lines[2].text),
              fmt(kZcpy, "", 0xfeedull, 2, 1, 100ull, 200ull, 300ull, 0x101u, 4096, 1, 6));
    EXPECT_TRUE(zt_line_matches(lines[3], kGpid, {"", "127.0.0.12", "UDP", "6000", "24"}));
    EXPECT_EQ(zt_line_body(lines[5].text), seg_body(h.r, ""));
    EXPECT_TRUE(zt_check_twins(lines, {inet_addr("127.0.0.9"), inet_addr("127.0.0.12")}));
  });
}

// One tag field against a buffer list: widths 1, 2 and 4 in host order, a
// width of 3, fields straddling or past the buffers, and offsets near 2^32
// that must not wrap into a buffer.
TEST(DumpRqh, TagFieldTable) {
  uint8_t a[6] = {1, 2, 3, 4, 5, 6};
  uint8_t b[8] = {7, 8, 9, 10, 11, 12, 13, 14};
  uint8_t tiny[1] = {0};
  uint32_t v4;
  std::memcpy(&v4, b, 4);
  uint16_t v2;
  std::memcpy(&v2, a + 1, 2);
  const zelvosegv two[2] = {{a, sizeof a}, {b, sizeof b}};
  // A first buffer whose length reaches past 2^32 - 4: a field in the
  // second buffer is found by 64-bit sums; the first is never read.
  const zelvosegv huge[2] = {{tiny, 0xfffffffcull}, {b, sizeof b}};
  struct Case {
    const char *name;
    const zelvosegv *bufs;
    uint32_t n, off, size, want;
  } cases[] = {
      {"width_1", two, 2, 5, 1, 6},
      {"width_2_unaligned", two, 2, 1, 2, v2},
      {"width_4_second_buffer", two, 2, 6, 4, v4},
      {"width_3", two, 2, 0, 3, 0},
      {"width_0", two, 2, 0, 0, 0},
      {"straddling_2", two, 2, 5, 2, 0},
      {"straddling_4", two, 2, 4, 4, 0},
      {"past_the_end", two, 2, 14, 1, 0},
      {"last_byte", two, 2, 13, 1, 14},
      {"no_buffers", two, 0, 0, 1, 0},
      {"offset_near_4g", two, 2, 0xfffffffe, 4, 0},
      {"offset_max", two, 2, 0xffffffff, 1, 0},
      {"after_a_huge_buffer", huge, 2, 0xfffffffe, 4, [&] {
         uint32_t v;
         std::memcpy(&v, b + 2, 4);
         return v;
       }()},
      {"past_a_huge_buffer", huge, 2, 0xffffffff, 4, [&] {
         uint32_t v;
         std::memcpy(&v, b + 3, 4);
         return v;
       }()},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(zelvorqh_get_tagid(k.bufs, k.n, k.off, k.size), k.want);
  }
  // Only three buffers are looked at.
  const zelvosegv four[4] = {{a, 1}, {a, 1}, {a, 1}, {b, sizeof b}};
  EXPECT_EQ(zelvorqh_get_tagid(four, 4, 3, 1), 0u);
  EXPECT_EQ(zelvorqh_get_tagid(four, 4, 2, 1), 1u);
}

// The tag text: a record count of 12 reads eight values; the text is cut
// to the buffer; a format the context does not know gives the empty text.
TEST(DumpRqh, TagText) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    set_tag(c.ctx, 12);
    Hand h(zelvorqtypSND, ZELVO_SUCC, c.ctx);
    char tag[256];
    EXPECT_STREQ(zelvodmprqh_gettag(c.ctx, &h.r, tag, sizeof tag),
                 "rqtag {1 1541 168364039 2 3 4 8 9}");
    EXPECT_STREQ(zelvodmprqh_gettag(c.ctx, &h.r, tag, 8), "rqtag {");
    c.ctx->rqtag_zelvoctx.fmt_zelvorqtag = "RQ_Tag_%u_%u: ";
    EXPECT_STREQ(zelvodmprqh_gettag(c.ctx, &h.r, tag, sizeof tag), "RQ_Tag_1_1541: ");
    c.ctx->rqtag_zelvoctx.fmt_zelvorqtag = "%s%s%s";
    EXPECT_STREQ(zelvodmprqh_gettag(c.ctx, &h.r, tag, sizeof tag), "");
    c.ctx->rqtagp_zelvoctx = nullptr;
    EXPECT_EQ(zelvo_rqh_has_tag(c.ctx, &h.r), 0);
  });
}

// Live requests: the connect request of an open connection (its handle
// line and the target's aggregated port id), the same without a handle,
// a receive posted on the port and in progress, and a completed send.
TEST(DumpRqh, LiveRequests) {
  livekit::run([](livekit::Side &s) {
    Ctx &c = *s.c;
    zelvorqh &con = s.k.rqh;
    std::vector<zt_line> lines = capture(c, [&] { zelvodmprqh_int(c.ctx, &con, "", 0, 0); });
    const uint32_t lo = inet_addr("127.0.0.1");
    const uint32_t naddr = con.tgtpid_zelvorqh.ptcnt_zelvoaggpid & 7u;
    ASSERT_EQ(naddr, 1u);
    ASSERT_EQ(lines.size(), 2u + 1 + 2 * naddr);
    EXPECT_TRUE(zt_line_matches(lines[0], kMain, {"", ptr(&con), "CON", "SUCC"}));
    const zelvoswin &w = s.k.cnh->win_zelvocnh;
    EXPECT_EQ(zt_line_body(lines[2].text),
              fmt(kCnh, "", unsigned{w.state_zelvoswin}, w.sconno_zelvoswin, w.aconno_zelvoswin));
    EXPECT_TRUE(zt_line_matches(lines[3], kGpid,
                                {"", zt_dotted(con.tgtpid_zelvorqh.ip_zelvoaggpid[0]), "UDP",
                                 std::to_string(ntohs(con.tgtpid_zelvorqh.port_zelvoaggpid[0]))}));
    EXPECT_TRUE(zt_check_twins(lines, {lo}));
    // The post time lies before the cached clock: the last field is not
    // positive.
    std::vector<std::string> v;
    ASSERT_TRUE(zt_fmt_match(kMain, zt_line_body(lines[0].text), &v));
    EXPECT_LE(std::stoll(v.back()), 0);

    zelvocnh *h = con.cnh_zelvorqh;
    con.cnh_zelvorqh = nullptr;
    lines = capture(c, [&] { zelvodmprqh_int(c.ctx, &con, "", 0, 0); });
    con.cnh_zelvorqh = h;
    ASSERT_EQ(lines.size(), 2u + 2 * naddr);
    EXPECT_TRUE(zt_line_matches(lines[2], kGpid));

    // A posted receive: in progress, "(uninit) ", its segment line.
    std::vector<uint8_t> buf(512);
    zelvorqh rcv{};
    zelvosegv bv{buf.data(), buf.size()};
    ASSERT_EQ(zelvovrcv(c.ctx, s.pt(), 1, &bv, 0, &rcv, nullptr, 0), 1);
    lines = capture(c, [&] { zelvodmprqh_int(c.ctx, &rcv, "\t", 0, 0); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(zt_line_matches(lines[0], kMain, {"\t", ptr(&rcv), "RCV", "INPROGRESS", "",
                                                  ptr(s.pt())}));
    EXPECT_NE(zt_line_body(lines[0].text).find("peer pid (uninit) "), std::string::npos);
    EXPECT_EQ(zt_line_body(lines[2].text), seg_body(rcv, "\t"));
    zelvooserr err{};
    zelvocncl(&err, c.ctx, &rcv, nullptr, 0);
    for (int i = 0; i < 100 && zelvo_rqh_busy(&rcv); i++) c.wait(5);
  });
}
