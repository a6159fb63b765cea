// Statistics table definitions: every row of the four column tables, the
// bytes no column covers, unknown ids and null outputs refused with their
// outputs untouched, one address per table; and a client-style reader that
// walks live records by name after two contexts exchanged a message.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/stats_conn.h"
#include "core/stats_ctx.h"
#include "core/stats_port.h"
#include "zelvo.h"
#include "zt_clock.h"

using namespace connkit;

namespace {

// One expected column. Offset and size are in bytes from the start of the record, so {2, 24, 4,
// "ospid"} covers bytes 24 to 27.
struct Col {
  uint32_t kind, offset, size;
  const char *name;
};
// The position in cols counts: EveryRowAsDocumented compares entry i with the library's row i, so
// a new column goes at its place in the table, not at the end.
struct Table {
  uint32_t id;
  std::vector<Col> cols;
};

// The four tables as the client documentation gives them.
const std::vector<Table> kTables = {
    {10, {
        {4, 0, 8, "ctxptr"},
        {0, 8, 16, "ctx"},
        {2, 24, 4, "ospid"},
        {2, 32, 8, "proto_opsx"},
        {2, 40, 8, "proto_bytesx"},
        {2, 48, 8, "proto_opsr"},
        {2, 56, 8, "proto_bytesr"},
        {2, 64, 8, "sends"},
        {2, 72, 8, "bytes_sent"},
        {2, 80, 8, "bytes_rcv"},
        {2, 88, 8, "rx"},
        {2, 96, 4, "snt_con_msg"},
        {2, 100, 4, "snt_cni_msg"},
        {2, 104, 4, "snt_cona_msg"},
        {2, 108, 4, "snt_dctx_msg"},
        {2, 112, 4, "snt_dmsg_msg"},
        {2, 116, 4, "snt_acnc_msg"},
        {2, 120, 4, "snt_acpt_msg"},
        {2, 124, 4, "snt_acni_msg"},
        {2, 128, 4, "snt_cnr_msg"},
        {2, 132, 4, "snt_cnc_msg"},
        {2, 136, 4, "snt_pti_msg"},
        {2, 140, 4, "rcv_con_msg"},
        {2, 144, 4, "rcv_conr_msg"},
        {2, 148, 4, "rcv_cni_msg"},
        {2, 152, 4, "rcv_cona_msg"},
        {2, 156, 4, "rcv_dctx_msg"},
        {2, 160, 4, "rcv_dmsg_msg"},
        {2, 164, 4, "rcv_acnc_msg"},
        {2, 168, 4, "rcv_acpt_msg"},
        {2, 172, 4, "rcv_acni_msg"},
        {2, 176, 4, "rcv_cnr_msg"},
        {2, 180, 4, "rcv_mcnc_msg"},
        {2, 184, 4, "rcv_pti_msg"},
        {2, 188, 4, "maps"},
        {2, 192, 4, "unmaps"},
        {2, 200, 8, "pr"},
        {2, 208, 8, "unpr"},
        {2, 216, 8, "upds"},
        {2, 224, 4, "bad_upds"},
        {2, 228, 4, "drop_upds"},
        {2, 232, 8, "twaitcalled"},
        {2, 240, 8, "twaitblocked"},
        {2, 248, 8, "twait_rcv"},
        {2, 256, 8, "twait_accept"},
        {2, 264, 8, "twait_noacpt"},
        {2, 272, 8, "lost_traces"},
        {1, 328, 4, "rpc_mcpy_ospid"},
        {1, 332, 4, "rpc_mcpy_fsz"},
        {2, 336, 8, "rpc_mcpy_tfrags"},
        {1, 344, 8, "rpc_mcpy_tf_retrans"},
        {1, 352, 8, "rpc_mcpy_tbytes"},
        {1, 360, 8, "rpc_mcpy_tb_retrans"},
        {1, 368, 8, "rdma_key_failures"},
        {1, 376, 8, "rdma_bytes_pushed"},
        {1, 384, 8, "rdma_bytes_pulled"},
        {1, 392, 8, "rdma_failed_to_bcopy"},
        {1, 400, 8, "rdma_failed_ops"},
        {1, 408, 8, "rdma_flushed_ops"},
        {1, 416, 8, "rdma_cancelled_ops"},
        {1, 424, 8, "rdma_osd_cncled_ops"},
        {1, 432, 8, "rdma_no_key_ms"},
        {1, 440, 4, "rdma_keys_alloced"},
    }},
    {11, {
        {4, 0, 8, "pt"},
        {0, 8, 16, "ctx"},
        {2, 24, 4, "pid"},
        {2, 28, 4, "ptno"},
        {2, 32, 8, "ctime"},
        {2, 40, 8, "dtime"},
        {3, 48, 16, "ip"},
        {3, 64, 16, "ip"},
        {3, 80, 16, "ip"},
        {3, 96, 16, "ip"},
        {2, 112, 2, "port0"},
        {2, 114, 2, "port1"},
        {2, 116, 2, "port2"},
        {2, 118, 2, "port3"},
        {2, 120, 4, "acpt"},
        {2, 124, 4, "ach"},
        {2, 128, 8, "tot_rcvs"},
        {2, 136, 8, "rbufs"},
        {2, 144, 8, "free_rbufs"},
        {2, 168, 8, "num_release_ram"},
        {2, 176, 8, "num_ram_bufs_rel"},
        {2, 184, 8, "succ"},
        {2, 192, 8, "fail"},
        {2, 200, 8, "cncl"},
        {2, 208, 8, "invl_msgs"},
        {2, 216, 8, "dropped_ram"},
        {2, 224, 8, "lost_msgs"},
    }},
    {12, {
        {4, 0, 8, "cnh"},
        {0, 8, 16, "key"},
        {2, 24, 4, "pid"},
        {2, 32, 8, "stime"},
        {2, 40, 8, "etime"},
        {2, 48, 8, "ctime"},
        {2, 56, 4, "sconno"},
        {2, 60, 4, "aconno"},
        {3, 64, 16, "rem_ip0"},
        {3, 80, 16, "rem_ip1"},
        {3, 96, 16, "rem_ip2"},
        {3, 112, 16, "rem_ip3"},
        {2, 128, 2, "rem_port0"},
        {2, 130, 2, "rem_port1"},
        {2, 132, 2, "rem_port2"},
        {2, 134, 2, "rem_port3"},
        {2, 136, 4, "rem_pid"},
        {3, 140, 8, "state"},
        {2, 148, 4, "lptno"},
        {2, 152, 4, "duplex_accono"},
        {2, 156, 4, "ptno"},
        {2, 160, 4, "errt"},
        {2, 168, 8, "sends"},
        {2, 176, 8, "retrans"},
        {2, 184, 8, "pgy_ack"},
        {2, 192, 8, "num_suc"},
        {2, 200, 2, "num_fail"},
        {2, 202, 2, "num_cncl"},
        {2, 208, 8, "bytes_sent"},
        {2, 216, 8, "bytes_trans"},
        {2, 224, 4, "tot_credits"},
        {2, 228, 4, "xmit_q"},
        {2, 232, 4, "xmit_q_hwm"},
        {2, 236, 2, "on_wire"},
        {2, 238, 2, "last_ack"},
        {2, 240, 8, "ach"},
        {0, 248, 16, "rkey"},
        {2, 264, 8, "atime"},
        {2, 272, 4, "dplx_sconno"},
        {2, 280, 8, "msgtot"},
        {2, 288, 8, "lastts"},
        {2, 296, 8, "retry"},
        {2, 304, 4, "as"},
        {2, 308, 4, "bs"},
        {2, 312, 4, "or"},
        {2, 316, 4, "backs"},
        {2, 320, 4, "lbacks"},
        {2, 328, 8, "acks"},
        {2, 336, 4, "drop_lowseq"},
        {2, 340, 4, "drop_highseq"},
    }},
    {17, {
        {2, 0, 8, "bytes_trans"},
        {2, 8, 8, "bytes_retrans"},
        {2, 16, 8, "bytes_rcvd"},
        {2, 24, 8, "bytes_dropped"},
        {2, 32, 8, "rdma_dropped"},
        {2, 40, 8, "rdma_retry_latency"},
        {2, 48, 8, "rdma_rd_latency"},
        {2, 56, 8, "rdma_rd_ops"},
        {2, 64, 8, "rdma_wr_latency"},
        {2, 72, 8, "rdma_wr_ops"},
    }},};

// Whole record sizes, with any padding after the last column: table 10 ends its last column at
// byte 443 but its record is 448 long. Lookups use at(), so a table added to kTables or to the gap
// list without an entry here throws.
const std::map<uint32_t, uint32_t> kRecordSize = {{10, 448}, {11, 232}, {12, 344}, {17, 80}};

// The length is bounded by the field because a name of the full 20 characters leaves no room for a
// NUL; a plain string constructor would read on into whatever follows.
std::string name_of(const zelvotbldef &d) {
  return std::string(d.name_zelvotbldef, strnlen(d.name_zelvotbldef, sizeof d.name_zelvotbldef));
}

struct Lookup {
  int rc;
  const zelvotbldef *t;
  uint64_t n;
};
// The outputs start as null and 0, so after a failure t must not be followed; callers check rc
// first. The call reports into c.err, which UnknownIdsAndNullOutputs relies on to see the record
// cleared.
Lookup lookup(Ctx &c, uint32_t id) {
  Lookup l{0, nullptr, 0};
  l.rc = zelvogettabledef(&c.err, c.ctx, id, &l.t, &l.n);
  return l;
}

}  // namespace

TEST(StatsTables, EveryRowAsDocumented) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    for (const Table &want : kTables) {
      SCOPED_TRACE(want.id);
      const Lookup l = lookup(c, want.id);
      ASSERT_EQ(l.rc, ZELVO_SUCC);
      // This has to be an ASSERT: the loop below indexes the library's table by the expected
      // count, and a shorter table would be read past its end.
      ASSERT_EQ(l.n, want.cols.size());
      EXPECT_EQ(zelvosz(want.id, nullptr, nullptr), kRecordSize.at(want.id));
      for (size_t i = 0; i < want.cols.size(); i++) {
        SCOPED_TRACE(i);
        const zelvotbldef &d = l.t[i];
        const Col &w = want.cols[i];
        EXPECT_EQ(d.kind_zelvotbldef, w.kind);
        EXPECT_EQ(d.offset_zelvotbldef, w.offset);
        EXPECT_EQ(d.size_zelvotbldef, w.size);
        EXPECT_EQ(name_of(d), w.name);
        // NUL-padded after the name, byte for byte.
        for (size_t k = std::strlen(w.name); k < ZELVO_COL_NAMELEN; k++)
          EXPECT_EQ(d.name_zelvotbldef[k], '\0') << k;
      }
    }
    // The 20-character name fills its field.
    const Lookup ctxt = lookup(c, 10);
    // Row 56, counted from 0, is the name without a terminator, so it is compared as 20 raw bytes
    // rather than as a C string.
    EXPECT_EQ(std::memcmp(ctxt.t[56].name_zelvotbldef, "rdma_failed_to_bcopy", 20), 0);
    // Three 4-byte numbers and the 20-byte name make 32, which leaves no padding between rows.
    EXPECT_EQ(sizeof(zelvotbldef), 32u);
  });
}

TEST(StatsTables, UncoveredBytes) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    struct Gap {
      uint32_t id;
      std::vector<std::pair<uint32_t, uint32_t>> ranges;   // first and last byte
    };
    // Each range lies between the end of one column and the start of the next, or after the last
    // one. In table 10, ospid covers 24 to 27 and the next column starts at 32, which leaves 28 to
    // 31. Table 17 has no holes at all.
    const Gap gaps[] = {
        {10, {{28, 31}, {196, 199}, {280, 327}, {444, 447}}},
        {11, {{152, 167}}},
        {12, {{28, 31}, {164, 167}, {204, 207}, {276, 279}, {324, 327}}},
        {17, {}},
    };
    for (const Gap &g : gaps) {
      SCOPED_TRACE(g.id);
      const Lookup l = lookup(c, g.id);
      ASSERT_EQ(l.rc, ZELVO_SUCC);
      // One flag for each byte of the record. Marking byte by byte finds two columns that overlap
      // as well as a column that runs past the record.
      std::vector<bool> covered(kRecordSize.at(g.id), false);
      for (uint64_t i = 0; i < l.n; i++)
        for (uint32_t b = 0; b < l.t[i].size_zelvotbldef; b++) {
          const uint32_t at = l.t[i].offset_zelvotbldef + b;
          // Stops before the flag is touched, since an offset outside the record would index past
          // the vector.
          ASSERT_LT(at, covered.size());
          EXPECT_FALSE(covered[at]) << "byte " << at << " in two columns";
          covered[at] = true;
        }
      // Starts from a fully covered record and clears the listed holes. Comparing the whole
      // vectors fails both for a hole that is not listed and for a listed byte that some column
      // covers.
      std::vector<bool> want(covered.size(), true);
      for (auto [lo, hi] : g.ranges)
        for (uint32_t b = lo; b <= hi; b++) want[b] = false;
      EXPECT_EQ(covered, want);
    }
  });
}

TEST(StatsTables, UnknownIdsAndNullOutputs) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    // An address that is only compared, never followed. Unlike null, it shows whether a failing
    // call wrote to the output, even if it wrote null.
    const zelvotbldef *const sentinel = reinterpret_cast<const zelvotbldef *>(0x1234);
    // The ids include direct neighbours of valid ones (13 after 12, 16 and 18 around 17) and both
    // ends of the 32-bit range.
    for (const uint32_t id : {0u, 13u, 18u, 1u, 16u, 0xffffffffu}) {
      SCOPED_TRACE(id);
      const zelvotbldef *t = sentinel;
      uint64_t n = 77;
      // Reset in each round, so that the location and code checked below come from this call and
      // not from the round before.
      c.err = zelvooserr{};
      EXPECT_EQ(zelvogettabledef(&c.err, c.ctx, id, &t, &n), ZELVO_FAIL);
      EXPECT_EQ(t, sentinel);
      EXPECT_EQ(n, 77u);
      // The location field keeps only the first 12 characters of the function name, here
      // "zelvogettabl".
      EXPECT_EQ(std::string(c.err.loc_zelvooserr), std::string("zelvogettabledef").substr(0, 12));
      EXPECT_NE(c.err.code_zelvooserr, 0u);
    }
    // A null output for a known id: refused, the other output untouched.
    const zelvotbldef *t = sentinel;
    uint64_t n = 77;
    c.err = zelvooserr{};
    EXPECT_EQ(zelvogettabledef(&c.err, c.ctx, 10, nullptr, &n), ZELVO_FAIL);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(std::string(c.err.loc_zelvooserr), std::string("zelvogettabledef").substr(0, 12));
    c.err = zelvooserr{};
    EXPECT_EQ(zelvogettabledef(&c.err, c.ctx, 11, &t, nullptr), ZELVO_FAIL);
    EXPECT_EQ(t, sentinel);
    EXPECT_EQ(std::string(c.err.loc_zelvooserr), std::string("zelvogettabledef").substr(0, 12));
    // The same address each time, and a success clears the record.
    for (const uint32_t id : {10u, 11u, 12u, 17u}) {
      // On the first pass c.err still holds the record of the refused call above, so the zero code
      // checked below shows that a successful call clears it.
      const Lookup a = lookup(c, id), b = lookup(c, id);
      EXPECT_EQ(a.t, b.t);
      EXPECT_EQ(a.n, b.n);
      EXPECT_EQ(c.err.code_zelvooserr, 0u);
    }
    EXPECT_NE(lookup(c, 10).t, lookup(c, 11).t);
  });
}

namespace {

// A client's reader: the columns of a record by name (a repeated name
// keeps every column, in table order).
struct Reader {
  // A multimap keeps entries with equal keys in the order they were inserted, so the four "ip"
  // columns of table 11 come back as offsets 48, 64, 80 and 96.
  std::multimap<std::string, zelvotbldef> cols;
  std::vector<std::string> order;
  // Borrowed, not copied: each read sees the record as it is at that moment. The record must
  // outlive the reader.
  const uint8_t *rec = nullptr;
  // Columns are added to those already held, so each table needs a fresh Reader; a second load
  // would mix two layouts under the same names. When the lookup fails, rec stays null and nothing
  // may be read.
  bool load(zelvoctx *ctx, uint32_t id, const void *record) {
    zelvooserr e{};
    const zelvotbldef *t = nullptr;
    uint64_t n = 0;
    if (zelvogettabledef(&e, ctx, id, &t, &n) != ZELVO_SUCC) return false;
    for (uint64_t i = 0; i < n; i++) {
      cols.emplace(name_of(t[i]), t[i]);
      order.push_back(name_of(t[i]));
    }
    rec = static_cast<const uint8_t *>(record);
    return true;
  }
  // An unknown name gives an empty vector. The callers that take element 0 use at(), so a misspelt
  // or missing column throws instead of reading a wrong offset.
  std::vector<zelvotbldef> all(const std::string &name) const {
    std::vector<zelvotbldef> v;
    auto [a, b] = cols.equal_range(name);
    for (auto i = a; i != b; ++i) v.push_back(i->second);
    return v;
  }
  // For columns of at most 8 bytes, as the copy goes into one uint64_t. Clearing v first widens
  // the shorter ones: the 2 bytes of port0 fill the low end and the other 6 stay zero.
  uint64_t num(const std::string &name) const {
    const zelvotbldef d = all(name).at(0);
    uint64_t v = 0;
    std::memcpy(&v, rec + d.offset_zelvotbldef, d.size_zelvotbldef);   // little-endian host
    return v;
  }
  // The size bounds the search for the NUL, so a value that fills its column is still read without
  // running into the next one.
  std::string text(const zelvotbldef &d) const {
    const char *p = reinterpret_cast<const char *>(rec + d.offset_zelvotbldef);
    return std::string(p, strnlen(p, d.size_zelvotbldef));
  }
  std::string text(const std::string &name) const { return text(all(name).at(0)); }
  // Copied with memcpy rather than read through a cast pointer, which needs no assumption about
  // the alignment of the record.
  const void *addr(const std::string &name) const {
    const void *p = nullptr;
    std::memcpy(&p, rec + all(name).at(0).offset_zelvotbldef, sizeof p);
    return p;
  }
};

// Bounds both the traffic loop and the closing handshake, so a silent peer ends in a numbered
// failure and not in a hang.
constexpr int kRounds = 600;
constexpr char kDone = 'D';
constexpr uint32_t kLen = 300;

// False on timeout, on a closed peer (read returns 0) and on a different byte, which is consumed
// all the same.
bool read_byte(int fd, char want, int ms) {
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, ms) != 1) return false;
  char ch = 0;
  return read(fd, &ch, 1) == 1 && ch == want;
}

// The step number becomes the result of side(), which the test expects to be 0; the text on stderr
// tells what was found, as a result can carry only the number.
int fail(int step, const std::string &what) {
  std::fprintf(stderr, "step %d: %s\n", step, what.c_str());
  return step;
}

// One side: a context, a port and a connection to the other side's port,
// each with a record of the client's; one message each way; then the three
// records are read through the tables. 0 when everything matched.
int side(int out, int in) {
  // The one key is expected back in all three records: context, port and connection.
  static uint8_t ukey[16] = {'u', 's', 'e', 'r', '-', 'k', 'e', 'y', 1, 2, 3, 4, 5, 6, 7, 8};
  // The records, requests, handle and port are declared before c and so are destroyed after it;
  // the context never outlives memory it was given. The non-zero fill exposes fields the library
  // fails to set: dtime, for one, must read 0 later.
  zelvomstat mstat;
  std::memset(&mstat, 0xa5, sizeof mstat);
  zelvorqh con{}, snd{}, rcv{};
  // An array of uint64_t gives the handle 8-byte alignment, and the trailing parentheses zero it.
  std::unique_ptr<uint64_t[]> cmem{new uint64_t[zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP) / 8]()};
  auto *cnh = reinterpret_cast<zelvocnh *>(cmem.get());
  zelvocstat cstat;
  std::memset(&cstat, 0x5a, sizeof cstat);
  zelvopstat pstat;
  std::memset(&pstat, 0x5a, sizeof pstat);
  std::unique_ptr<zelvot> pt{new zelvot{}};
  zelvoid pid{};
  // The kit's context, made again with the client's record and key.
  Ctx c;
  if (c.made) c.destroy();
  // Both arguments must be in place before create(), which is why the context the kit has already
  // made is destroyed first.
  c.args.mstat_zelvociniargs = &mstat;
  c.args.ukey_zelvociniargs = ukey;
  if (c.create() != 1) return fail(1, c.err.loc_zelvooserr);
  // A time of 0 reads as unset: the records' times start past it.
  zt_clock_past(c.ctx, 0);
  if (zelvopini_with_stats(&c.err, c.ctx, pt.get(), &pid, nullptr, nullptr, nullptr, &pstat, 0) != 1)
    return fail(2, c.err.loc_zelvooserr);
  // Both sides write their id before they read the other's, so neither waits for a peer that is
  // itself waiting. The raw struct can be sent because both ends run the same program.
  if (write(out, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) return fail(3, "write");
  zelvoid peer{};
  pollfd pf{in, POLLIN, 0};
  if (poll(&pf, 1, 5000) != 1 || read(in, &peer, sizeof peer) != static_cast<ssize_t>(sizeof peer))
    return fail(4, "read");
  // The connection's record goes in the connect extension, whose version 4
  // also names the handle's end (the context checks the handle's size).
  zelvoextcon cext{};
  cext.version_zelvoextcon = 4;
  cext.ptr_zelvoextcon = &cstat;
  // One past the last byte of the handle.
  cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP);
  zelvoext ext{};
  ext.kind_zelvoext = ZELVO_EXT_CON;
  ext.ptr_zelvoext = &cext;
  if (zelvocon(c.ctx, cnh, &peer, pt.get(), 0, &con, 0, 8192, &ext, 0) != 1)
    return fail(5, con.err_zelvorqh.loc_zelvooserr);
  {
    Reader r;
    // Read before the first zelvowait, while the connection cannot yet have been reported open.
    // The reader is local to this block; the later look at the same record loads a new one.
    if (!r.load(c.ctx, 12, &cstat)) return fail(6, "table 12");
    if (r.text("state") != "PENDING") return fail(7, r.text("state"));
  }
  std::vector<uint8_t> out_buf(kLen), in_buf(kLen, 0);
  // The values wrap at 256: index 84 gives 253 and index 85 gives 0. Both sides send this same
  // pattern, so what arrives can be compared with the side's own out_buf.
  for (uint32_t i = 0; i < kLen; i++) out_buf[i] = static_cast<uint8_t>(i * 3 + 1);
  zelvosegv ov{out_buf.data(), kLen}, iv{in_buf.data(), kLen};
  // Posted before the loop starts, so the buffer is waiting whenever the peer's message comes,
  // even if that is before this side's own connect completes.
  if (zelvovrcv(c.ctx, pt.get(), 1, &iv, 0, &rcv, nullptr, 0) != 1) return fail(8, "rcv");
  bool open = false, sent = false, got = false;
  // Each wait hands back at most one finished request, told apart by its address. The send can
  // only start once the connect has completed, while the receive may finish before or after it. A
  // failed send or receive leaves its flag false, and the loop then runs out into step 11.
  for (int i = 0; i < kRounds && !(sent && got); i++) {
    zelvorqh *r = nullptr;
    zelvowait(&c.err, c.ctx, nullptr, &r, 10, nullptr, 0);
    if (r == &con) {
      if (con.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return fail(9, "connect");
      open = true;
      if (zelvovsnd(c.ctx, cnh, 1, &ov, nullptr, &snd, nullptr, 0) != 1) return fail(10, "send");
    }
    if (r == &snd) sent = snd.rqs_zelvorqh.zelvorqsstatus == ZELVO_SUCC;
    if (r == &rcv) got = rcv.rqs_zelvorqh.zelvorqsstatus == ZELVO_SUCC;
    // Nothing finished, so pause 2 ms; otherwise the rounds could be used up before the peer has
    // answered.
    if (r == nullptr) poll(nullptr, 0, 2);
  }
  if (!open || !sent || !got) return fail(11, "no traffic");
  if (in_buf != out_buf) return fail(12, "data");

  // Context record.
  Reader m;
  if (!m.load(c.ctx, 10, &mstat)) return fail(20, "table 10");
  if (m.addr("ctxptr") != c.ctx) return fail(21, "ctxptr");
  if (m.num("ospid") != static_cast<uint64_t>(getpid())) return fail(22, "ospid");
  if (std::memcmp(&mstat.ctx_zelvomstat, ukey, 16) != 0) return fail(23, "ctx key");
  // Every fragment the context transmitted, its connect message among
  // them, counts in "sends" and "bytes_sent".
  if (m.num("sends") < 2) return fail(24, "sends " + std::to_string(m.num("sends")));
  // One fragment carries the 300 bytes of data and each other one at least 1 byte, so 2 sends need
  // 301 or more. A lower bound is used because the number and size of the other fragments are not
  // fixed.
  if (m.num("bytes_sent") < kLen + m.num("sends") - 1)
    return fail(25, "bytes_sent " + std::to_string(m.num("bytes_sent")));
  // Exact, unlike bytes_sent: only the peer's message counts here, not its connect message.
  if (m.num("bytes_rcv") != kLen) return fail(26, "bytes_rcv " + std::to_string(m.num("bytes_rcv")));
  if (m.num("snt_con_msg") < 1 || m.num("rcv_con_msg") < 1) return fail(27, "con msgs");

  // Port record.
  Reader p;
  if (!p.load(c.ctx, 11, &pstat)) return fail(30, "table 11");
  const std::vector<zelvotbldef> ips = p.all("ip");
  if (ips.size() != 4) return fail(31, "ip columns");
  const zelvoaggpid &ap = pid.aggpid_zelvoid;
  for (uint32_t i = 0; i < 4; i++) {
    char want[16];
    inet_ntop(AF_INET, &ap.ip_zelvoaggpid[i], want, sizeof want);
    if (p.text(ips[i]) != want) return fail(32, "ip " + std::to_string(i) + " " + p.text(ips[i]));
    // Compared as stored, without ntohs: the port record keeps the byte order of the port id. The
    // connection record's rem_port0 below is in host order. For port 4660 (0x1234) this column
    // reads 13330 (0x3412) on a little-endian host and rem_port0 reads 4660.
    if (p.num("port" + std::to_string(i)) != ap.port_zelvoaggpid[i]) return fail(33, "port");
  }
  if (p.num("ptno") != pid.ptno_zelvoid || p.num("pid") != static_cast<uint64_t>(getpid()))
    return fail(34, "ptno pid");
  if (std::memcmp(pstat.ctx_zelvopstat, ukey, 16) != 0) return fail(35, "port key");
  // The creation time can be told from unset only because the clock was moved past 0 above. The
  // deletion time must be 0 while the port lives.
  if (p.num("ctime") == 0 || p.num("dtime") != 0) return fail(36, "times");
  if (p.num("acpt") != 1 || p.num("ach") != 1) return fail(37, "acpt ach");

  // Connection record.
  Reader k;
  if (!k.load(c.ctx, 12, &cstat)) return fail(40, "table 12");
  if (k.text("state") != "OPEN") return fail(41, k.text("state"));
  if (k.addr("cnh") != cnh) return fail(42, "cnh");
  if (std::memcmp(cstat.key_zelvocstat, ukey, 16) != 0) return fail(43, "key");
  // Exactly the one zelvovsnd; the connect message, which the context record counts in its own
  // "sends", is left out here.
  if (k.num("sends") != 1) return fail(44, "sends");
  // The expected values come from the live handle, so the record must agree with the window's
  // current state and not just with its state at connect.
  if (k.num("sconno") != cnh->win_zelvocnh.sconno_zelvoswin) return fail(45, "sconno");
  if (k.num("tot_credits") != cnh->win_zelvocnh.tot_cdts_zelvoswin) return fail(46, "credits");
  // In this record ptno is the peer's port number and lptno, checked below, is this side's own.
  if (k.num("rem_pid") != peer.pid_zelvoid || k.num("ptno") != peer.ptno_zelvoid)
    return fail(47, "rem_pid ptno");
  if (k.num("errt") != 16) return fail(48, "errt");
  if (k.num("rem_port0") != ntohs(peer.aggpid_zelvoid.port_zelvoaggpid[0])) return fail(49, "rem_port0");
  if (k.text("rem_ip0") != "127.0.0.1") return fail(50, k.text("rem_ip0"));
  if (k.num("stime") == 0 || k.num("etime") < k.num("stime")) return fail(51, "stime etime");
  if (k.num("lptno") != pid.ptno_zelvoid) return fail(52, "lptno");
  if (k.num("bytes_sent") != kLen) return fail(53, "bytes_sent " + std::to_string(k.num("bytes_sent")));

  // Announces that this side has read its records, then keeps serving until the peer says the
  // same. Disconnecting earlier could change the connection while the peer is still checking its
  // "OPEN" state and its counts.
  if (write(out, &kDone, 1) != 1) return fail(60, "done");
  for (int i = 0; i < kRounds; i++) {
    c.wait(5);
    if (read_byte(in, kDone, 5)) {
      if (zelvodis(&c.err, c.ctx, cnh, nullptr, 0) != 1) return fail(61, "dis");
      // The record is the client's memory, so it can still be read after the disconnect, and must
      // show the final state.
      Reader d;
      d.load(c.ctx, 12, &cstat);
      if (d.text("state") != "CLOSED") return fail(62, d.text("state"));
      zelvopdel(&c.err, c.ctx, pt.get(), nullptr, 0);
      // p was loaded before the port was deleted and still points at pstat, so this reads the
      // deletion time just written, without a new load.
      if (p.num("dtime") == 0) return fail(63, "dtime");
      return 0;
    }
  }
  return fail(64, "peer not done");
}

}  // namespace

TEST(StatsTables, ClientReadsLiveRecordsByName) {
  ZT_NETNS({}, [&] {
    // Without this, writing to a side that has already failed and exited would kill the process;
    // now write returns an error and side() reports its step.
    signal(SIGPIPE, SIG_IGN);
    // Both processes run the same function, so each one connects, accepts, sends and receives, and
    // each checks its own three records.
    const zt_pair_result r = zt_run_pair(side, side);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.child, 0);
  });
}
