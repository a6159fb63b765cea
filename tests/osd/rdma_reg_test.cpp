// RDS memory keys over a scripted socket table (ordinary UDP sockets stand
// in for RDS ones): the kernel request of a registration, the two attempts
// and the failure count across calls, the traces and the first word they
// show, key release with its failures, and invalidation of every key.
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

using portkit::ip4;
using portkit::osenv;

namespace {

// Drives registration and release of RDMA memory keys with the kernel's answers dictated by a
// script. The keys fixture opens its ports, then puts mr_setsockopt in their context's function
// table; that hook logs each key request in g_mr and takes its answer from the errno queues there.
// A test fills the queues, calls the register, unregister or invalidate function, and compares the
// result, the error record, the logged requests and the trace lines. g_mr outlives the fixtures,
// so what one case leaves in it must be reset or cleared before the next counts its requests.
const zt_netns_opts kNs = portkit::netns({"127.0.0.2"});

// Location texts as the record keeps them (its field holds 12 characters).
std::string loc(const char *s) { return std::string(s).substr(0, 12); }

// Memory-key options answered from a script; the rest goes to the RDS
// stand-in table of the port kit.
struct mrscript {
  std::deque<int> getmr;   // errno of each RDS_GET_MR (0 or none left: success)
  std::deque<int> freemr;  // the same for RDS_FREE_MR
  std::vector<sszelvo_rds_get_mr_args> got;
  std::vector<sszelvo_rds_free_mr_args> freed;
  std::vector<int> fds;  // descriptor of each key request
  // Incremented before it is handed out, and only on success: after a reset the first key is
  // 0x5001, whatever failures came before it.
  uint64_t key = 0x5000;
};
mrscript g_mr;

// Uses up one errno per request. An empty queue means success, so a case lists answers only up to
// its last failure.
int take(std::deque<int> &q) {
  if (q.empty()) return 0;
  const int e = q.front();
  q.pop_front();
  return e;
}

// Has the plain setsockopt signature, which leaves no room for test state; hence the global g_mr.
// A request is logged before it is answered, so got.size() counts attempts, refused ones included,
// and not keys.
int mr_setsockopt(int fd, int level, int name, const void *v, socklen_t len) {
  if (level == portkit::kSolRds && name == SSZELVO_RDS_GET_MR) {
    EXPECT_EQ(len, sizeof(sszelvo_rds_get_mr_args));
    sszelvo_rds_get_mr_args a;
    std::memcpy(&a, v, sizeof a);
    g_mr.got.push_back(a);
    g_mr.fds.push_back(fd);
    if (const int e = take(g_mr.getmr); e != 0) {
      errno = e;
      return -1;
    }
    const uint64_t k = ++g_mr.key;
    // The key goes back through the address inside the request, not through the return value. On
    // the failure path above that memory stays untouched, so a zero key after a refusal was
    // written by the registration code itself.
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(a.cookie_addr)), &k, sizeof k);
    return 0;
  }
  // The cookie is not compared with the keys handed out. Tests can therefore release made-up
  // values such as 0xabc, or the same key several times.
  if (level == portkit::kSolRds && name == SSZELVO_RDS_FREE_MR) {
    EXPECT_EQ(len, sizeof(sszelvo_rds_free_mr_args));
    sszelvo_rds_free_mr_args a;
    std::memcpy(&a, v, sizeof a);
    g_mr.freed.push_back(a);
    g_mr.fds.push_back(fd);
    if (const int e = take(g_mr.freemr); e != 0) {
      errno = e;
      return -1;
    }
    return 0;
  }
  return portkit::rds_setsockopt(fd, level, name, v, len);
}

// An OS context with one zero-copy RDS port (InfiniBand read back) and one
// that is not (TCP read back).
struct keys {
  osenv e;
  portkit::rdsenv rds{e.os};
  szelvot ib{}, tcp{};
  szelvoptid idib{}, idtcp{};
  // The order matters. The transport is read back while a port is created, so gettrans_value
  // changes between the two calls and gives only the second port the TCP answer. The scripted hook
  // goes in after both, so g_mr and the trace start without anything from the setup.
  keys() {
    EXPECT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_RDS, ip4("127.0.0.2"), &ib, &idib),
              SZELVO_SUCC);
    portkit::g_rds.gettrans_value = 2;
    EXPECT_EQ(szelvo_createport(&e.err, e.os, SZELVO_PROTO_RDS, ip4("127.0.0.2"), &tcp, &idtcp),
              SZELVO_SUCC);
    EXPECT_NE(ib.sock_szelvot.flags_sszelvosock & SSZELVOSOCK_ZCOPY, 0);
    EXPECT_EQ(tcp.sock_szelvot.flags_sszelvosock & SSZELVOSOCK_ZCOPY, 0);
    g_mr = mrscript{};
    e.os->lx_szelvoctx.cursf_sszelvoctx.setsockopt_f = mr_setsockopt;
    e.clear();
  }
  // The ports go first, while the OS context and the socket table are still alive: members are
  // destroyed only after this body.
  ~keys() {
    szelvo_deleteport(&e.err, e.os, &ib);
    szelvo_deleteport(&e.err, e.os, &tcp);
  }
  void trace(uint32_t flags, uint32_t level) {
    e.os->trcflags_szelvoctx = flags;
    e.os->trclevel_szelvoctx = level;
  }
  int reg(srbd *rbd, void *buf, uint32_t len, uint16_t flags, uint64_t *key) {
    return szelvo_register_mem(&e.err, e.os, rbd, reinterpret_cast<uintptr_t>(buf), len, &ib, key,
                               flags);
  }
};

std::string pstr(const void *p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// Kernel bit 0x1 is the inverse of SRBD_READONLY, and 0x8 follows SRBD_USEONCE: flags of 0 ask for
// 0x1, use-once gives 0x1 + 0x8 = 0x9, and use-once with read-only leaves 0x8. The descriptor
// keeps the caller's flags, not the kernel's.
TEST(RdmaReg, KernelRequestPerKeyFlags) {
  ZT_NETNS(kNs, [] {
    const struct {
      uint16_t flags;
      uint64_t kernel;
    } cases[] = {{0, 0x1}, {SRBD_READONLY, 0x0}, {SRBD_USEONCE, 0x9},
                 {SRBD_READONLY | SRBD_USEONCE, 0x8}};
    keys t;
    alignas(8) uint8_t buf[256] = {};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.flags);
      g_mr.got.clear();
      g_mr.fds.clear();
      srbd rbd;
      // The pattern makes a field that registration does not fill show up as 0xa5 bytes instead of
      // a plausible zero, which matters for state_srbd below.
      std::memset(&rbd, 0xa5, sizeof rbd);
      uint64_t key = 77;
      ASSERT_EQ(t.reg(&rbd, buf + 8, 200, c.flags, &key), SZELVO_SUCC);
      ASSERT_EQ(g_mr.got.size(), 1u);
      const sszelvo_rds_get_mr_args &a = g_mr.got[0];
      EXPECT_EQ(a.vec.addr, reinterpret_cast<uintptr_t>(buf + 8));
      EXPECT_EQ(a.vec.bytes, 200u);
      EXPECT_EQ(a.cookie_addr, reinterpret_cast<uintptr_t>(&rbd.key_srbd));
      EXPECT_EQ(a.flags, c.kernel);
      EXPECT_EQ(g_mr.fds[0], t.ib.sock_szelvot.fd_sszelvosock);
      EXPECT_EQ(rbd.va_srbd, reinterpret_cast<uintptr_t>(buf + 8));
      EXPECT_EQ(rbd.len_srbd, 200u);
      EXPECT_EQ(rbd.flags_srbd, c.flags);
      EXPECT_EQ(rbd.state_srbd, 0u);
      EXPECT_EQ(rbd.key_srbd, g_mr.key);
      EXPECT_EQ(key, g_mr.key);
      EXPECT_EQ(sszelvo_mr_flags(c.flags), c.kernel);
    }
  });
}

// Errnos of successive RDS_GET_MR requests, in calls of two attempts at
// most, with the result of each call and the failure count after it.
struct RetryCase {
  const char *name;
  std::vector<int> errnos;
  std::vector<int> results;
  size_t attempts;
  uint32_t count;
  const char *op, *loc;  // the last call's record, or null: untouched
  int oserrno;
};

// EINTR and ENOMEM are counted and tried once more within the call; a second one ends the call
// with SRETRY. EAGAIN returns SRETRY at once and uncounted, and EFAULT and EPERM fail at once,
// uncounted too. The count lives in the OS context, so it runs on from call to call until a
// success clears it; when it reaches ten, the call returns SFAIL.
TEST(RdmaReg, AttemptsAndTheFailureCountAcrossCalls) {
  ZT_NETNS(kNs, [] {
    // In the tenth-in-a-row case each call spends two errnos, so the count goes 2, 4, 6, 8 and the
    // fifth call fails at 10. With the success in between it goes 2, 4, 5, then 0, 2, 4. Past the
    // limit the sixth call makes a single attempt, hence 11 requests, and the count stays at 10.
    const RetryCase cases[] = {
        {"again: at once", {EAGAIN}, {SRETRY}, 1, 0, nullptr, nullptr, 0},
        {"interrupted, then registered", {EINTR, 0}, {SZELVO_SUCC}, 2, 0, nullptr, nullptr, 0},
        {"no memory twice", {ENOMEM, ENOMEM}, {SRETRY}, 2, 2, nullptr, nullptr, 0},
        {"interrupted, then again", {EINTR, EAGAIN}, {SRETRY}, 2, 1, nullptr, nullptr, 0},
        {"hard error", {EFAULT}, {SFAIL}, 1, 0, "rds_get_mr", "szelvozprp", EFAULT},
        {"interrupted, then a hard error", {EINTR, EPERM}, {SFAIL}, 2, 1, "rds_get_mr",
         "szelvozprp", EPERM},
        {"the tenth in a row over five calls",
         std::vector<int>(10, EINTR),
         {SRETRY, SRETRY, SRETRY, SRETRY, SFAIL},
         10,
         10,
         "rds_get_mr",
         "szelvozprp_retry",
         EINTR},
        {"a success in between resets the count",
         {EINTR, EINTR, EINTR, EINTR, EINTR, 0, EINTR, EINTR, ENOMEM, ENOMEM},
         {SRETRY, SRETRY, SZELVO_SUCC, SRETRY, SRETRY},
         10,
         4,
         nullptr,
         nullptr,
         0},
        {"past the limit every such failure is hard",
         std::vector<int>(11, ENOMEM),
         {SRETRY, SRETRY, SRETRY, SRETRY, SFAIL, SFAIL},
         11,
         10,
         "rds_get_mr",
         "szelvozprp_retry",
         ENOMEM},
    };
    keys t;
    uint8_t buf[64] = {};
    for (const RetryCase &c : cases) {
      SCOPED_TRACE(c.name);
      g_mr = mrscript{};
      g_mr.getmr.assign(c.errnos.begin(), c.errnos.end());
      // The cases share one OS context, so the count left by the previous case has to go.
      t.e.os->lx_szelvoctx.mrfail_sszelvoctx = 0;
      for (size_t i = 0; i < c.results.size(); i++) {
        std::memset(&t.e.err, 0, sizeof t.e.err);
        srbd rbd;
        uint64_t key = 5;
        EXPECT_EQ(t.reg(&rbd, buf, sizeof buf, 0, &key), c.results[i]) << "call " << i;
        // Either way the output is overwritten: a failed call replaces the initial 5 with 0, so no
        // caller is left with a stale key.
        EXPECT_EQ(key, c.results[i] == SZELVO_SUCC ? rbd.key_srbd : 0u);
        if (c.results[i] != SZELVO_SUCC) {
          EXPECT_EQ(rbd.key_srbd, 0u);
        }
      }
      EXPECT_EQ(g_mr.got.size(), c.attempts);
      EXPECT_EQ(t.e.os->lx_szelvoctx.mrfail_sszelvoctx, c.count);
      if (c.op == nullptr) {
        EXPECT_EQ(t.e.err.code_zelvooserr, 0u);
      } else {
        EXPECT_EQ(t.e.err.code_zelvooserr, 1u);
        EXPECT_STREQ(t.e.err.op_zelvooserr, c.op);
        // Cut to 12 characters, szelvozprp_retry becomes szelvozprp_r, which still tells the
        // exhausted count from a hard error's szelvozprp.
        EXPECT_EQ(t.e.err.loc_zelvooserr, loc(c.loc));
        EXPECT_EQ(t.e.err.oserrno_zelvooserr, static_cast<uint32_t>(c.oserrno));
      }
    }
  });
}

// The check for SSZELVOSOCK_ZCOPY comes before the kernel: g_mr stays empty and the record has
// errno 0, since no system call failed. Unregistering and invalidating report the same location,
// and the invalidation still traces its summary with rval 2.
TEST(RdmaReg, PortsWithoutZeroCopyAreRefused) {
  ZT_NETNS(kNs, [] {
    keys t;
    uint8_t buf[16] = {};
    srbd rbd{};
    uint64_t key = 9;
    EXPECT_EQ(szelvo_register_mem(&t.e.err, t.e.os, &rbd, reinterpret_cast<uintptr_t>(buf),
                                  sizeof buf, &t.tcp, &key, 0),
              SFAIL);
    EXPECT_EQ(key, 0u);
    EXPECT_STREQ(t.e.err.op_zelvooserr, "not zcpy port");
    EXPECT_EQ(t.e.err.loc_zelvooserr, loc("szelvo_setupzcpy"));
    EXPECT_EQ(t.e.err.oserrno_zelvooserr, 0u);

    std::memset(&t.e.err, 0, sizeof t.e.err);
    rbd.key_srbd = 0x77;
    EXPECT_EQ(szelvo_unregister_mem(&t.e.err, t.e.os, &rbd, &t.tcp, 0x77), SFAIL);
    EXPECT_STREQ(t.e.err.op_zelvooserr, "not zcpy port");
    EXPECT_EQ(t.e.err.loc_zelvooserr, loc("szelvo_releasezcpy"));
    std::memset(&t.e.err, 0, sizeof t.e.err);
    EXPECT_EQ(szelvo_invalidate_keys(&t.e.err, t.e.os, &t.tcp), SFAIL);
    EXPECT_EQ(t.e.err.loc_zelvooserr, loc("szelvo_releasezcpy"));
    EXPECT_TRUE(g_mr.got.empty());
    EXPECT_TRUE(g_mr.freed.empty());
    EXPECT_EQ(t.e.lines("invalidate keys rval(2) errno(0)\n", 9), 1u);

    // A destination record reaches the kernel through its local port.
    szelvot dest;
    const szelvoptid far{ip4("127.0.0.9"), htons(99), 0};
    szelvo_id2pt(t.e.os, &far, &t.ib, &dest);
    // With its own flags cleared the record cannot pass the zero-copy check itself, so success
    // shows that flags and descriptor are taken from the local port.
    dest.sock_szelvot.flags_sszelvosock = 0;
    EXPECT_EQ(szelvo_register_mem(&t.e.err, t.e.os, &rbd, reinterpret_cast<uintptr_t>(buf),
                                  sizeof buf, &dest, &key, 0),
              SZELVO_SUCC);
    EXPECT_EQ(g_mr.fds.back(), t.ib.sock_szelvot.fd_sszelvosock);
  });
}

// A registration is traced under 0x100 from level 2, one that did not succeed under 0x1 or 0x100
// from level 3. The word is printed only for a registered buffer of at least 4 bytes; otherwise it
// is 0. The rval is the return code: 1 success, 2 failure, 3 retry.
TEST(RdmaReg, SetupTraceShowsTheFirstWordOfARegisteredBufferOnly) {
  ZT_NETNS(kNs, [] {
    keys t;
    alignas(4) uint8_t buf[8];
    // Copied in as a whole word, so the trace shows 0x01020304 as decimal 16909060 on either byte
    // order.
    const uint32_t word = 0x01020304;
    std::memcpy(buf, &word, sizeof word);
    const std::string va = pstr(buf);
    const struct {
      const char *name;
      int err;          // of the one attempt
      uint32_t len;
      uint32_t flags, level;
      bool traced;
      std::string line;  // expected clear line (label 7)
    } cases[] = {
        {"registered", 0, 8, 0x100, 2, true,
         "setup RDMA va " + va + " len 8 keyflags 0x2 rval 1 key 5001 byte 16909060 on 127.0.0.2\n"},
        {"registered, too short for a word", 0, 3, 0x100, 2, true,
         "setup RDMA va " + va + " len 3 keyflags 0x2 rval 1 key 5001 byte 0 on 127.0.0.2\n"},
        {"registered, level too low", 0, 8, 0x100, 1, false, ""},
        {"registered, error lines only", 0, 8, 0x1, 9, false, ""},
        {"refused: the buffer is not read", EFAULT, 8, 0x1, 3, true,
         "setup RDMA va " + va + " len 8 keyflags 0x2 rval 2 key 0 byte 0 on 127.0.0.2\n"},
        {"refused under the data category", EPERM, 8, 0x100, 3, true,
         "setup RDMA va " + va + " len 8 keyflags 0x2 rval 2 key 0 byte 0 on 127.0.0.2\n"},
        {"refused, level too low", EFAULT, 8, 0x101, 2, false, ""},
        {"try again", EAGAIN, 8, 0x1, 3, true,
         "setup RDMA va " + va + " len 8 keyflags 0x2 rval 3 key 0 byte 0 on 127.0.0.2\n"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      g_mr = mrscript{};
      g_mr.getmr = {c.err};
      t.e.clear();
      t.trace(c.flags, c.level);
      srbd rbd;
      uint64_t key;
      t.reg(&rbd, buf, c.len, SRBD_USEONCE, &key);
      EXPECT_EQ(t.e.lines("setup RDMA"), c.traced ? 2u : 0u);
      if (c.traced) {
        EXPECT_EQ(t.e.lines(c.line.c_str(), 7), 1u) << c.line;
        // An event gives two lines: the clear one under label 7, and a twin under label 9 that has
        // the same text up to the address, then R: and a redacted part.
        std::string twin = c.line.substr(0, c.line.find(" on ")) + " on R:";
        EXPECT_EQ(t.e.lines(twin.c_str(), 9), 1u);
        EXPECT_EQ(t.e.lines("(redacted)\n", 9), 1u);
      }
    }
    // A failed registration of memory that cannot be read traces without
    // touching it.
    g_mr = mrscript{};
    g_mr.getmr = {EFAULT};
    t.e.clear();
    // Every category and a high level, so that the trace line is really built; reading address
    // 0x10 for the word would crash the test.
    t.trace(0xffffffffu, 9);
    srbd rbd;
    uint64_t key;
    EXPECT_EQ(szelvo_register_mem(&t.e.err, t.e.os, &rbd, 0x10, 64, &t.ib, &key, 0), SFAIL);
    EXPECT_EQ(t.e.lines("setup RDMA va 0x10 len 64 keyflags 0x0 rval 2 key 0 byte 0 on", 7), 1u);
  });
}

// Release sends just the key: SRBD_USEONCE and SRBD_READONLY do not reach the kernel flags, which
// stay 0, and only appear in the trace as 0x3. A call of szelvo_unregister_mem traces the request
// and then a summary.
TEST(RdmaReg, ReleaseTracesItsRequest) {
  ZT_NETNS(kNs, [] {
    keys t;
    uint8_t buf[64];
    const int fd = t.ib.sock_szelvot.fd_sszelvosock;
    srbd rbd;
    uint64_t key;
    ASSERT_EQ(t.reg(&rbd, buf, sizeof buf, SRBD_USEONCE | SRBD_READONLY, &key), SZELVO_SUCC);
    rbd.state_srbd = SRBD_COMPLETED;
    t.e.clear();
    ASSERT_EQ(szelvo_unregister_mem(&t.e.err, t.e.os, &rbd, &t.ib, key), SZELVO_SUCC);
    ASSERT_EQ(g_mr.freed.size(), 1u);
    EXPECT_EQ(g_mr.freed[0].cookie, key);
    EXPECT_EQ(g_mr.freed[0].flags, 0u);
    EXPECT_EQ(g_mr.fds.back(), fd);
    char want[400];
    std::snprintf(want, sizeof want,
                  "SSZELVOUNREG: setsockopt: srbd(%p)=[%p(len=64)][useonce readonly (0x3)]"
                  "[completed (0x1)] sock: %d sol_rds: 276 key: 0x%llx flags: 0x0 ret: 0 "
                  "errno: 0\n",
                  static_cast<void *>(&rbd), static_cast<void *>(buf), fd,
                  static_cast<unsigned long long>(key));
    EXPECT_EQ(t.e.lines(want, 9), 1u) << want;
    std::snprintf(want, sizeof want, "released RDMA key %llx rval(1) errno(0) \n",
                  static_cast<unsigned long long>(key));
    EXPECT_EQ(t.e.lines(want, 9), 1u);

    // Without a descriptor, a bare one holds the key.
    t.e.clear();
    ASSERT_EQ(szelvo_unregister_mem(&t.e.err, t.e.os, nullptr, &t.ib, 0xabc), SZELVO_SUCC);
    EXPECT_EQ(g_mr.freed.back().cookie, 0xabcu);
    EXPECT_EQ(g_mr.freed.back().flags, 0u);
    EXPECT_EQ(t.e.lines("=[(nil)(len=0)][(0x0)][(0x0)] sock: "), 1u);
    EXPECT_EQ(t.e.lines("released RDMA key abc rval(1) errno(0) \n"), 1u);

    // The kernel request alone, with nothing to describe.
    t.e.clear();
    ASSERT_EQ(sszelvo_unregister_mem(&t.e.err, t.e.os, nullptr, &t.ib, 0), SZELVO_SUCC);
    EXPECT_EQ(g_mr.freed.back().cookie, 0u);
    EXPECT_EQ(t.e.lines("SSZELVOUNREG: setsockopt: no srbd! sock: "), 1u);

    // Every key of the socket.
    t.e.clear();
    // Cookie 0 was also sent just above; here the flag SSZELVO_RDS_RDMA_INVALIDATE, 0x4, is what
    // turns the request into one for the whole socket.
    ASSERT_EQ(szelvo_invalidate_keys(&t.e.err, t.e.os, &t.ib), SZELVO_SUCC);
    EXPECT_EQ(g_mr.freed.back().cookie, 0u);
    EXPECT_EQ(g_mr.freed.back().flags, SSZELVO_RDS_RDMA_INVALIDATE);
    std::snprintf(want, sizeof want,
                  "SSZELVOUNREG: setsockopt: invalidate(%p) sock: %d sol_rds: 276 key: 0x0 flags: "
                  "0x4 ret: 0 errno: 0\n",
                  static_cast<void *>(&t.ib), fd);
    EXPECT_EQ(t.e.lines(want, 9), 1u) << want;
    EXPECT_EQ(t.e.lines("invalidate keys rval(1) errno(0)\n", 9), 1u);

    // Release lines are of category 0x4 at level 3, the summaries of the
    // data category at level 2.
    t.e.clear();
    t.trace(0x4, 3);
    szelvo_unregister_mem(&t.e.err, t.e.os, &rbd, &t.ib, key);
    EXPECT_EQ(t.e.lines("SSZELVOUNREG"), 1u);
    EXPECT_EQ(t.e.lines("released RDMA key"), 0u);
    // There is no clear in between, so the counts run on: SSZELVOUNREG stays at the 1 from before
    // because level 2 is too low for it, although 0x4 is still set.
    t.trace(0x104, 2);
    szelvo_unregister_mem(&t.e.err, t.e.os, &rbd, &t.ib, key);
    EXPECT_EQ(t.e.lines("SSZELVOUNREG"), 1u);
    EXPECT_EQ(t.e.lines("released RDMA key"), 1u);
  });
}

// A release the kernel refuses is a failure (the key may still be live),
// unless it is the consumed use-once key the kernel has freed already.
TEST(RdmaReg, RefusedReleases) {
  ZT_NETNS(kNs, [] {
    // Only EINVAL on a key that is both SRBD_USEONCE and SRBD_COMPLETED counts as released. Drop
    // either condition, or change the errno to EBADF, and the call fails with the kernel's errno
    // in the record.
    const struct {
      const char *name;
      uint16_t flags, state;
      bool invalidate;
      int err;
      int result;
    } cases[] = {
        {"plain key", 0, 0, false, EINVAL, SFAIL},
        {"use-once key not yet consumed", SRBD_USEONCE, 0, false, EINVAL, SFAIL},
        {"consumed use-once key", SRBD_USEONCE, SRBD_COMPLETED, false, EINVAL, SZELVO_SUCC},
        {"consumed use-once key, another error", SRBD_USEONCE, SRBD_COMPLETED, false, EBADF, SFAIL},
        {"completed reusable key", 0, SRBD_COMPLETED, false, EINVAL, SFAIL},
        {"invalidation", 0, 0, true, EINVAL, SFAIL},
    };
    keys t;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      g_mr = mrscript{};
      g_mr.freemr = {c.err};
      t.e.clear();
      t.trace(0x1, 1);  // error lines only
      srbd rbd{};
      rbd.key_srbd = 0x321;
      rbd.flags_srbd = c.flags;
      rbd.state_srbd = c.state;
      const int r = c.invalidate ? szelvo_invalidate_keys(&t.e.err, t.e.os, &t.ib)
                                 : szelvo_unregister_mem(&t.e.err, t.e.os, &rbd, &t.ib, 0x321);
      EXPECT_EQ(r, c.result);
      ASSERT_EQ(g_mr.freed.size(), 1u);
      if (c.result == SFAIL) {
        EXPECT_EQ(t.e.err.code_zelvooserr, 1u);
        EXPECT_STREQ(t.e.err.op_zelvooserr, "rds_free_mr");
        EXPECT_EQ(t.e.err.loc_zelvooserr, loc("szelvozunpr"));
        EXPECT_EQ(t.e.err.oserrno_zelvooserr, static_cast<uint32_t>(c.err));
        char want[64];
        std::snprintf(want, sizeof want, " ret: -1 errno: %d\n", c.err);
        EXPECT_EQ(t.e.lines(want, 9), 1u);
      } else {
        EXPECT_EQ(t.e.err.code_zelvooserr, 0u);
        EXPECT_EQ(t.e.lines("SSZELVOUNREG"), 0u);  // traced at level 3 only
      }
      // The summaries tell the caller's result.
      t.trace(0x100, 2);
      t.e.clear();
      // The first release used up the scripted errno; without a new one this second release would
      // succeed.
      g_mr.freemr = {c.err};
      if (c.invalidate) {
        szelvo_invalidate_keys(&t.e.err, t.e.os, &t.ib);
      } else {
        szelvo_unregister_mem(&t.e.err, t.e.os, &rbd, &t.ib, 0x321);
      }
      char want[80];
      // When EINVAL is forgiven the summary shows rval(1) errno(0), so the kernel's refusal leaves
      // no mark there; a real failure with EBADF reads rval(2) errno(9).
      if (c.invalidate)
        std::snprintf(want, sizeof want, "invalidate keys rval(%d) errno(%d)\n", c.result,
                      c.result == SFAIL ? c.err : 0);
      else
        std::snprintf(want, sizeof want, "released RDMA key 321 rval(%d) errno(%d) \n", c.result,
                      c.result == SFAIL ? c.err : 0);
      EXPECT_EQ(t.e.lines(want, 9), 1u) << want;
    }
  });
}

}  // namespace
