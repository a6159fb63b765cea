// One RDMA over a scripted socket table (ordinary UDP sockets stand in for
// RDS ones): the control message and its local vectors, options, the data
// that travels with it, the refusal of too many local buffers, the result
// classes with the port bookkeeping and the repeated-error rule, the traces
// and the first word they show, and completions without a token.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "portkit.h"
#include "osd/rdma.h"
#include "osd/recv.h"
#include "osd/send.h"

using portkit::ip4;
using portkit::osenv;

namespace {

// Runs single RDMA transfers against a scripted sendmsg and checks what reaches the kernel and how
// its answers are handled. The rig fixture opens one RDS port and derives a destination record
// from it, then installs rdma_sendmsg, which copies each message into g_snd before answering from
// the errno queue there. Tests call rig::rdma and compare the copied control message, the result,
// the error state on port and context, and the traces. The last two tests turn to completions,
// which on_done collects in g_done. Both globals outlive a test, so they are emptied before use.
const zt_netns_opts kNs = portkit::netns({"127.0.0.2", "127.0.0.3"});

// What one sendmsg was given.
struct sent {
  sockaddr_in to{};
  size_t iovlen = 0;
  bool iov_null = false;
  std::string data;
  std::vector<uint8_t> ctl;
  std::vector<sszelvo_rds_iovec> local;  // the vectors the arguments point at
  int flags = 0;
};
struct sndscript {
  std::deque<int> errnos;  // of each sendmsg (0 or none left: sent)
  std::vector<sent> msgs;
};
sndscript g_snd;

// Everything is copied while the call runs, because the control buffer and the vectors behind
// local_vec_addr belong to the caller and may be gone when the test looks at them. The message is
// stored before the errno is taken, so refused sends are in g_snd.msgs too.
ssize_t rdma_sendmsg(int, const struct msghdr *m, int flags) {
  sent s;
  std::memcpy(&s.to, m->msg_name, sizeof s.to);
  s.iovlen = m->msg_iovlen;
  s.iov_null = m->msg_iov == nullptr;
  for (size_t i = 0; i < m->msg_iovlen; i++)
    s.data.append(static_cast<const char *>(m->msg_iov[i].iov_base), m->msg_iov[i].iov_len);
  const uint8_t *c = static_cast<const uint8_t *>(m->msg_control);
  s.ctl.assign(c, c + m->msg_controllen);
  if (m->msg_controllen >= SSZELVO_RDMA_CMSG_LEN) {
    sszelvo_rds_rdma_args a;
    // CMSG_LEN(0) is the aligned size of the header, hence the offset of the arguments in the
    // first control message.
    std::memcpy(&a, c + CMSG_LEN(0), sizeof a);
    const sszelvo_rds_iovec *v =
        reinterpret_cast<const sszelvo_rds_iovec *>(static_cast<uintptr_t>(a.local_vec_addr));
    for (uint64_t i = 0; i < a.nr_local && i < 64; i++) s.local.push_back(v[i]);
  }
  s.flags = flags;
  g_snd.msgs.push_back(s);
  if (!g_snd.errnos.empty()) {
    const int e = g_snd.errnos.front();
    g_snd.errnos.pop_front();
    if (e != 0) {
      errno = e;
      return -1;
    }
  }
  // As sendmsg does, this counts the data bytes only, so an RDMA without data returns 0 and still
  // has to be taken as sent.
  return static_cast<ssize_t>(s.data.size());
}

struct cmsgview {
  size_t len;
  int level, type;
  sszelvo_rds_rdma_args a;
};
cmsgview view(const sent &s) {
  cmsgview v{};
  // ASSERT cannot be used in a function that returns a value, so a wrong size is noted here and a
  // zeroed view returned before a short buffer is read.
  EXPECT_EQ(s.ctl.size(), SSZELVO_RDMA_CMSG_LEN);
  if (s.ctl.size() < SSZELVO_RDMA_CMSG_LEN) return v;
  cmsghdr h;
  std::memcpy(&h, s.ctl.data(), sizeof h);
  v.len = h.cmsg_len;
  v.level = h.cmsg_level;
  v.type = h.cmsg_type;
  std::memcpy(&v.a, s.ctl.data() + CMSG_LEN(0), sizeof v.a);
  return v;
}

struct rig {
  osenv e;
  portkit::rdsenv rds{e.os};
  szelvot p{}, far{};  // the RDS port, the peer's destination record
  szelvoptid id{};
  const szelvoptid farid{ip4("127.0.0.3"), htons(7001), 0};
  // The record far is derived from p, so the port has to exist first. The hook and the clear come
  // last and leave g_snd and the trace free of anything from port creation.
  rig() {
    EXPECT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_RDS, ip4("127.0.0.2"), &p, &id),
              SZELVO_SUCC);
    szelvo_id2pt(e.os, &farid, &p, &far);
    g_snd = sndscript{};
    e.os->lx_szelvoctx.cursf_sszelvoctx.sendmsg_f = rdma_sendmsg;
    e.clear();
  }
  ~rig() { szelvo_deleteport(&e.err, e.os, &p); }
  void trace(uint32_t flags, uint32_t level) {
    e.os->trcflags_szelvoctx = flags;
    e.os->trclevel_szelvoctx = level;
  }
  // The names change on the way: key ends up in the kernel argument called cookie and token in
  // user_token, while the traces print the token as cookie. With the defaults a trace reads cookie
  // 77 key beef.
  int rdma(const szelvot *dest, const std::vector<szelvordmabuf> &lcl, const szelvordmabuf &peer,
           uint32_t write, uint64_t token = 0x77, uint32_t opts = SZELVO_RDMA_NOTIFY,
           const iovec *data = nullptr, uint32_t ndata = 0, uint64_t key = 0xbeef) {
    return szelvo_do_rdma(&e.err, e.os, &p, dest, key, lcl.data(),
                          static_cast<uint32_t>(lcl.size()), &peer, data, ndata, write, token,
                          opts);
  }
};

szelvordmabuf buf(const void *p, uint32_t len) {
  return {reinterpret_cast<uintptr_t>(p), len, 0};
}
std::string pstr(const void *p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// The kernel gets each local buffer as one vector, in the caller's order. The peer's length goes
// out as given: 4096 here, although the local buffers add up to 32 + 100 + 7 = 139.
TEST(RdmaXfer, ControlMessageAndLocalVectors) {
  ZT_NETNS(kNs, [] {
    rig t;
    uint8_t a[32], b[100], c[7];
    char h[] = "hdr", m[] = "msg!";
    iovec data[2] = {{h, 3}, {m, 4}};
    const szelvordmabuf peer{0x1000, 4096, 0};
    ASSERT_EQ(t.rdma(&t.far, {buf(a, 32), buf(b, 100), buf(c, 7)}, peer, 1, 0x1234,
                     SZELVO_RDMA_NOTIFY | SZELVO_RDMA_FENCE, data, 2, 0xfeedface),
              SZELVO_SUCC);
    ASSERT_EQ(g_snd.msgs.size(), 1u);
    const sent &s = g_snd.msgs[0];
    EXPECT_EQ(s.to.sin_addr.s_addr, t.farid.ip_szelvoptid);
    EXPECT_EQ(s.to.sin_port, t.farid.port_szelvoptid);
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(s.iovlen, 2u);
    EXPECT_EQ(s.data, "hdrmsg!");
    const cmsgview v = view(s);
    EXPECT_EQ(v.len, 72u);
    EXPECT_EQ(v.level, 276);
    EXPECT_EQ(v.type, 1);
    EXPECT_EQ(v.a.cookie, 0xfeedfaceu);
    EXPECT_EQ(v.a.remote_vec.addr, 0x1000u);
    EXPECT_EQ(v.a.remote_vec.bytes, 4096u);
    EXPECT_EQ(v.a.nr_local, 3u);
    // This is 0x1 for the write, plus 0x2 and 0x20 for the two options.
    EXPECT_EQ(v.a.flags, 0x23u);
    EXPECT_EQ(v.a.user_token, 0x1234u);
    ASSERT_EQ(s.local.size(), 3u);
    const void *want[] = {a, b, c};
    const uint64_t lens[] = {32, 100, 7};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(s.local[i].addr, reinterpret_cast<uintptr_t>(want[i]));
      EXPECT_EQ(s.local[i].bytes, lens[i]);
    }
    // Without a destination the port's own address is the peer.
    ASSERT_EQ(t.rdma(nullptr, {buf(a, 32)}, peer, 0), SZELVO_SUCC);
    EXPECT_EQ(g_snd.msgs[1].to.sin_addr.s_addr, t.id.ip_szelvoptid);
    EXPECT_EQ(g_snd.msgs[1].to.sin_port, t.id.port_szelvoptid);
  });
}

// The kernel bits add up independently: a write gives 0x1, and options 0x1, 0x2 and 0x4 give 0x2,
// 0x40 and 0x20, so a write with 0x7 is 0x63. Option bit 0x8 has no kernel bit and is dropped
// without an error.
TEST(RdmaXfer, DirectionAndOptions) {
  const struct {
    uint32_t write, opts;
    uint64_t flags;
  } cases[] = {{0, 0, 0x0},   {1, 0, 0x1},   {0, 0x1, 0x2},  {1, 0x2, 0x41},
               {0, 0x4, 0x20}, {1, 0x7, 0x63}, {0, 0x8, 0x0}};
  for (const auto &c : cases)
    EXPECT_EQ(sszelvo_rdma_flags(c.write, c.opts), c.flags) << c.write << " " << c.opts;
}

TEST(RdmaXfer, EmptyDataSendsTheControlMessageAlone) {
  ZT_NETNS(kNs, [] {
    rig t;
    uint8_t a[8];
    char x[1];
    // Vectors of length 0 are left out, even when the caller passes two of them, so the kernel
    // sees a null vector list with count 0.
    iovec empty[2] = {{x, 0}, {x, 0}};
    ASSERT_EQ(t.rdma(&t.far, {buf(a, 8)}, {0, 8, 0}, 1, 1, 0, empty, 2), SZELVO_SUCC);
    ASSERT_EQ(g_snd.msgs.size(), 1u);
    EXPECT_EQ(g_snd.msgs[0].iovlen, 0u);
    EXPECT_TRUE(g_snd.msgs[0].iov_null);
    EXPECT_EQ(g_snd.msgs[0].ctl.size(), 72u);
  });
}

TEST(RdmaXfer, AtMostSixteenLocalBuffers) {
  ZT_NETNS(kNs, [] {
    rig t;
    uint8_t mem[17][4];
    std::vector<szelvordmabuf> v;
    for (auto &m : mem) v.push_back(buf(m, sizeof m));
    const szelvordmabuf peer{0, 68, 0};
    // Values that a send attempt would change: a success zeroes the port's error and a failure can
    // clear SZELVOT_WRITE. Finding both unchanged shows that the refusal came first.
    t.p.flags_szelvot |= SZELVOT_WRITE;
    t.p.lerr_szelvot = 3;
    const uint32_t seq = t.e.os->lx_szelvoctx.sndseq_sszelvoctx;
    EXPECT_EQ(t.rdma(&t.far, v, peer, 1), SFAIL);
    EXPECT_TRUE(g_snd.msgs.empty());
    EXPECT_EQ(t.e.err.code_zelvooserr, 1u);
    EXPECT_STREQ(t.e.err.op_zelvooserr, "rdma local buffers");
    EXPECT_EQ(t.e.err.oserrno_zelvooserr, static_cast<uint32_t>(EINVAL));
    EXPECT_STREQ(t.e.err.oi_zelvooserr, "17 local buffers for one RDMA, at most 16");
    // Nothing was attempted: the port and the send sequence are as they were.
    EXPECT_EQ(t.p.flags_szelvot & SZELVOT_WRITE, SZELVOT_WRITE);
    EXPECT_EQ(t.p.lerr_szelvot, 3u);
    EXPECT_EQ(t.e.os->lx_szelvoctx.sndseq_sszelvoctx, seq);
    // The kernel request alone refuses them too.
    EXPECT_EQ(sszelvo_rdma(&t.e.err, t.e.os, &t.p, &t.far, 1, v.data(), 17, &peer, nullptr, 0, 1,
                           1, 0),
              SFAIL);
    EXPECT_TRUE(g_snd.msgs.empty());

    // Sixteen is the last accepted count, and the check on index 15 shows that the final vector is
    // not cut off.
    v.pop_back();
    t.e.clear();
    ASSERT_EQ(t.rdma(&t.far, v, peer, 1), SZELVO_SUCC);
    ASSERT_EQ(g_snd.msgs.size(), 1u);
    ASSERT_EQ(g_snd.msgs[0].local.size(), 16u);
    EXPECT_EQ(g_snd.msgs[0].local[15].addr, reinterpret_cast<uintptr_t>(mem[15]));
    EXPECT_EQ(view(g_snd.msgs[0]).a.nr_local, 16u);
  });
}

// Result classes and what they leave on the port and the OS context.
TEST(RdmaXfer, ResultsAndPortBookkeeping) {
  // Every case starts with SZELVOT_WRITE set and 9 as both last errors, so a 9 afterwards means
  // untouched. The context takes the errno each time, 0 on success. The port does too, and loses
  // SZELVOT_WRITE on an error, except when the congestion is at another destination: ENOBUFS there
  // says nothing about this port, which stays writable with its old error.
  ZT_NETNS(kNs, [] {
    const struct {
      const char *name;
      int err;
      bool own;  // through the port's own record
      int result;
      bool write_kept;
      uint32_t lerr;  // the port's afterwards
    } cases[] = {
        {"sent", 0, false, SZELVO_SUCC, true, 0},
        {"congested elsewhere", ENOBUFS, false, SCONGESTED, true, 9},
        {"congested at the port itself", ENOBUFS, true, SCONGESTED, false, ENOBUFS},
        {"unreachable", ENETUNREACH, false, SRETRY, false, ENETUNREACH},
        {"broken", EFAULT, false, SFAIL, false, EFAULT},
    };
    rig t;
    uint8_t a[16];
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      g_snd = sndscript{};
      g_snd.errnos = {c.err};
      t.e.clear();
      t.p.flags_szelvot |= SZELVOT_WRITE;
      t.p.lerr_szelvot = 9;
      t.e.os->lerr_szelvoctx = 9;
      EXPECT_EQ(t.rdma(c.own ? nullptr : &t.far, {buf(a, 16)}, {0, 16, 0}, 1), c.result);
      EXPECT_EQ((t.p.flags_szelvot & SZELVOT_WRITE) != 0, c.write_kept);
      EXPECT_EQ(t.p.lerr_szelvot, c.lerr);
      EXPECT_EQ(t.e.os->lerr_szelvoctx, static_cast<uint32_t>(c.err));
      if (c.err != 0) {
        // Congestion and retry fill the error record too, so a caller has to go by the result and
        // not by whether the record is filled.
        EXPECT_STREQ(t.e.err.op_zelvooserr, "sendmsg");
        EXPECT_STREQ(t.e.err.loc_zelvooserr, "szelvozcp2");
        EXPECT_EQ(t.e.err.oserrno_zelvooserr, static_cast<uint32_t>(c.err));
      } else {
        EXPECT_EQ(t.e.err.code_zelvooserr, 0u);
      }
    }
  });
}

// A send that ends in SRETRY is traced unless its errno equals the port's last error or one the
// caller reported at the same send sequence; SFAIL ignores both. A traced failure gives two lines,
// one clear and one redacted, hence the counts of 2.
TEST(RdmaXfer, RepeatedErrorsAreTracedOnceAndHardFailuresAlways) {
  ZT_NETNS(kNs, [] {
    rig t;
    uint8_t a[16];
    const char *kFail = "SZELVO_PERFORMZCPY: sendmsg failed";
    // Clears the trace just before the transfer, so the counts after a call cover that call alone.
    auto once = [&](int err, bool reported_before = false) {
      g_snd.errnos = {err};
      if (reported_before) szelvo_snd_reported(t.e.os, static_cast<uint32_t>(err));
      t.e.clear();
      return t.rdma(&t.far, {buf(a, 16), buf(a + 8, 8)}, {0x40, 16, 0}, 0, 0x99);
    };
    EXPECT_EQ(once(ENETUNREACH), SRETRY);
    EXPECT_EQ(t.e.lines("SZELVO_PERFORMZCPY: sendmsg failed: (errno 101) - dest [127.0.0.3:7001 - "
                        "fd ",
                        7),
              1u);
    EXPECT_EQ(t.e.lines("] RD rval 3\n", 7), 1u);
    EXPECT_EQ(t.e.lines("(errno 101) - dest [R:", 9), 1u);
    EXPECT_EQ(t.e.lines("(redacted):7001 - fd ", 9), 1u);
    EXPECT_EQ(t.e.lines("SZELVO_DO_RDMA"), 0u);
    // The same errno on the port again: not traced.
    EXPECT_EQ(once(ENETUNREACH), SRETRY);
    EXPECT_EQ(t.e.lines(kFail), 0u);
    // Another errno is news.
    EXPECT_EQ(once(EHOSTUNREACH), SRETRY);
    EXPECT_EQ(t.e.lines(kFail), 2u);
    // An errno the caller has reported already at this send sequence.
    t.p.lerr_szelvot = 0;
    EXPECT_EQ(once(EHOSTUNREACH, true), SRETRY);
    EXPECT_EQ(t.e.lines(kFail), 0u);
    EXPECT_EQ(t.e.os->lx_szelvoctx.preverr_sszelvoctx, 0u);  // taken once
    // A report from an older send sequence does not count.
    t.p.lerr_szelvot = 0;
    szelvo_snd_reported(t.e.os, EHOSTUNREACH);
    t.e.os->lx_szelvoctx.sndseq_sszelvoctx++;
    g_snd.errnos = {EHOSTUNREACH};
    t.e.clear();
    EXPECT_EQ(t.rdma(&t.far, {buf(a, 16)}, {0x40, 16, 0}, 0), SRETRY);
    EXPECT_EQ(t.e.lines(kFail), 2u);
    // A hard failure is traced whatever came before, with its buffers.
    EXPECT_EQ(once(EFAULT), SFAIL);
    // By now both reasons for silence hold: the port's last error is EFAULT from the call before,
    // and the caller has reported it. The line still comes out.
    EXPECT_EQ(once(EFAULT, true), SFAIL);
    EXPECT_EQ(t.e.lines(kFail), 2u);
    EXPECT_EQ(t.e.lines("SZELVO_DO_RDMA: send buffer\n", 10), 1u);
    EXPECT_EQ(t.e.lines(("   buf[0] = " + pstr(a) + "[16]\n").c_str(), 9), 1u);
    EXPECT_EQ(t.e.lines(("   buf[1] = " + pstr(a + 8) + "[8]\n").c_str(), 9), 1u);
    EXPECT_EQ(t.e.lines(("  RDMA args: lva " + pstr(a) +
                         " byte 0 va 0x40 len 16 cookie 99 key beef\n")
                            .c_str(),
                        9),
              1u);
    // Error lines need the error category.
    t.trace(0x200, 9);
    EXPECT_EQ(once(EFAULT), SFAIL);
    EXPECT_EQ(t.e.lines(kFail), 0u);
    EXPECT_EQ(t.e.lines("zcpy RDMA"), 2u);
  });
}

// The printed len is the peer's, 8 in each case, while the local length decides whether the word
// is read: 4 bytes suffice, 3 give byte 0. A failed or retried transfer shows 0 as well, but is
// still traced at level 2.
TEST(RdmaXfer, TransferTraceShowsTheFirstWordOfASentTransferOnly) {
  ZT_NETNS(kNs, [] {
    rig t;
    alignas(4) uint8_t a[8];
    // In decimal this is 168496141, the value the trace has to show when the word was read.
    const uint32_t word = 0xa0b0c0d;
    std::memcpy(a, &word, sizeof word);
    const std::string lva = pstr(a);
    const struct {
      const char *name;
      int err;
      uint32_t len, write;
      uint32_t flags, level;
      std::string line;  // expected clear line, or empty: none
    } cases[] = {
        {"written", 0, 8, 1, 0x200, 2,
         "zcpy RDMA lva " + lva + " byte 168496141 va 0x800 len 8 to 127.0.0.3 WR (cookie 77 "
         "key beef)\n"},
        {"read", 0, 4, 0, 0x200, 2,
         "zcpy RDMA lva " + lva + " byte 168496141 va 0x800 len 8 to 127.0.0.3 RD (cookie 77 "
         "key beef)\n"},
        {"too short for a word", 0, 3, 1, 0x200, 2,
         "zcpy RDMA lva " + lva + " byte 0 va 0x800 len 8 to 127.0.0.3 WR"},
        {"failed", EFAULT, 8, 1, 0x200, 2,
         "zcpy RDMA lva " + lva + " byte 0 va 0x800 len 8 to 127.0.0.3 WR"},
        {"retry", ENETDOWN, 8, 0, 0x200, 2,
         "zcpy RDMA lva " + lva + " byte 0 va 0x800 len 8 to 127.0.0.3 RD"},
        {"level too low", 0, 8, 1, 0x200, 1, ""},
        {"other categories", 0, 8, 1, 0x101, 9, ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      g_snd = sndscript{};
      g_snd.errnos = {c.err};
      t.e.clear();
      t.trace(c.flags, c.level);
      t.rdma(&t.far, {buf(a, c.len)}, {0x800, 8, 0}, c.write);
      if (c.line.empty()) {
        EXPECT_EQ(t.e.lines("zcpy RDMA"), 0u);
        continue;
      }
      EXPECT_EQ(t.e.lines("zcpy RDMA"), 2u);
      EXPECT_EQ(t.e.lines(c.line.c_str(), 7), 1u) << c.line;
      const std::string twin = c.line.substr(0, c.line.find(" to ")) + " to R:";
      EXPECT_EQ(t.e.lines(twin.c_str(), 9), 1u);
      EXPECT_EQ(t.e.lines("(redacted) ", 9), 1u);
    }
    // No local buffer at all: nothing to show and nothing read.
    g_snd = sndscript{};
    t.e.clear();
    t.trace(0xffffffffu, 9);
    EXPECT_EQ(t.rdma(&t.far, {}, {0x800, 8, 0}, 1), SZELVO_SUCC);
    EXPECT_EQ(t.e.lines("zcpy RDMA lva (nil) byte 0 va 0x800", 7), 1u);
    EXPECT_EQ(view(g_snd.msgs[0]).a.nr_local, 0u);
    EXPECT_EQ(view(g_snd.msgs[0]).a.local_vec_addr, 0u);
  });
}

struct done {
  void *hdl;
  szelvot *port;
  uint64_t token;
  uint32_t status, spare;
};
std::vector<done> g_done;
void on_done(void *hdl, szelvot *port, uint64_t token, uint32_t status, uint32_t spare) {
  g_done.push_back({hdl, port, token, status, spare});
}

TEST(RdmaXfer, CompletionsWithoutATokenGoNoFurther) {
  osenv e;
  int hdl = 0;
  szelvot port{};
  g_done.clear();
  e.os->rdmadone_szelvoctx = {on_done, &hdl};
  // The status passes through unchanged here. The 1 and the 4 that follow it do not reach the
  // callback, which gets 0 in its last argument.
  szelvo_rdma_done(e.os, &port, 0x42, 5, 1, 4);
  ASSERT_EQ(g_done.size(), 1u);
  EXPECT_EQ(g_done[0].hdl, &hdl);
  EXPECT_EQ(g_done[0].port, &port);
  EXPECT_EQ(g_done[0].token, 0x42u);
  EXPECT_EQ(g_done[0].status, 5u);
  EXPECT_EQ(g_done[0].spare, 0u);
  EXPECT_EQ(e.lines("INVALID COMPLETION"), 0u);

  szelvo_rdma_done(e.os, &port, 0, 2, 0, 4);
  EXPECT_EQ(g_done.size(), 1u);
  EXPECT_EQ(e.lines("szelvo RDMA INVALID COMPLETION cookie 0 status 2\n", 9), 1u);
  // The log is not cleared, so a count still at 1 means that category 0x2 does not let the second
  // line out.
  e.os->trcflags_szelvoctx = 0x2;
  szelvo_rdma_done(e.os, &port, 0, 2, 0, 4);
  EXPECT_EQ(e.lines("INVALID COMPLETION"), 1u);
  // No completion pair: dropped quietly.
  e.os->rdmadone_szelvoctx = {nullptr, nullptr};
  szelvo_rdma_done(e.os, &port, 7, 2, 0, 4);
  EXPECT_EQ(g_done.size(), 1u);
}

// The receive path hands status messages to the same function.
TEST(RdmaXfer, ReceivedStatusWithoutATokenIsDropped) {
  ZT_NETNS(kNs, [] {
    osenv e;
    portkit::rdsenv rds(e.os);
    g_done.clear();
    e.os->rdmadone_szelvoctx = {on_done, nullptr};
    szelvot r, u, u2r;
    szelvoptid idr, idu;
    ASSERT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_RDS, ip4("127.0.0.2"), &r, &idr),
              SZELVO_SUCC);
    e.port(&u, "127.0.0.3", &idu);
    szelvo_id2pt(e.os, &idr, &u, &u2r);
    char b[4] = "rds";
    iovec iov{b, sizeof b};
    ASSERT_EQ(szelvo_sndmsg(&e.err, e.os, &u, &u2r, &iov, 1), SZELVO_SUCC);
    // The message with token 0 is queued first, so the second one also shows that a dropped
    // completion does not end the walk over the control messages.
    for (uint64_t token : {uint64_t{0}, uint64_t{0x31}}) {
      const size_t at = portkit::g_rds.cmsgs.size();
      struct {
        uint64_t token;
        int32_t status, pad;
      } body{token, 1, 0};
      // CMSG_SPACE includes the padding after the body, so the next header starts where a walk
      // with CMSG_NXTHDR looks for it; cmsg_len holds the unpadded length.
      portkit::g_rds.cmsgs.resize(at + CMSG_SPACE(sizeof body), 0);
      cmsghdr h{};
      h.cmsg_len = CMSG_LEN(sizeof body);
      h.cmsg_level = portkit::kSolRds;
      h.cmsg_type = 4;
      std::memcpy(portkit::g_rds.cmsgs.data() + at, &h, sizeof h);
      std::memcpy(portkit::g_rds.cmsgs.data() + at + CMSG_LEN(0), &body, sizeof body);
    }
    char in[8];
    iovec rv{in, sizeof in};
    int64_t len = 0;
    int rc = SRETRY;
    // The datagram may not be there at the first look, so SRETRY is repeated for up to 500 rounds
    // with a sleep of a millisecond.
    for (int i = 0; i < 500 && rc == SRETRY; i++) {
      rc = szelvo_rcvmsg(&e.err, e.os, &r, nullptr, &rv, 1, SZELVO_RCV_PEEKCMSG, &len);
      if (rc == SRETRY) usleep(1000);
    }
    ASSERT_EQ(rc, SZELVO_SUCC);
    // This matches the two status messages queued above, not the 4 bytes of the datagram.
    EXPECT_EQ(len, 2);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].token, 0x31u);
    // The receive path translates the status: the 1 in the message body arrives as 5.
    EXPECT_EQ(g_done[0].status, 5u);
    EXPECT_EQ(g_done[0].port, &r);
    EXPECT_EQ(e.lines("szelvo RDMA INVALID COMPLETION cookie 0 status 5\n", 9), 1u);
    szelvo_deleteport(&e.err, e.os, &r);
    szelvo_deleteport(&e.err, e.os, &u);
  });
}

}  // namespace
