// Memory keys and RDMA on the RDS stand-in library: a buffer owner and an
// initiator in two processes of one namespace. Writes and reads land byte
// for byte, use-once and read-only keys behave, released, invalidated and
// out-of-range keys end in the remote-error status, held transfers can be
// cancelled or dropped, congestion leaves the port alone, and every status
// reaches the completion pair through the receive path.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osdkit.h"
#include "portkit.h"
#include "rdskit.h"
#include "rdsnodekit.h"
#include "osd/proto.h"
#include "osd/port.h"
#include "osd/rdma.h"
#include "osd/recv.h"
#include "osd/send.h"

using portkit::g_done;
using portkit::ip4;

namespace {

// An OS context on the stand-in, with RDS loaded and completions collected.
struct node : rdsnodekit::node {
  // The true makes the base collect completions and empty g_done once RDS is loaded, so a test's
  // indexes into g_done start at 0. The result of that load stays in rds for the tests to check.
  explicit node(const char *setting = "") : rdsnodekit::node(setting, 0x53, true) {}

  // A zero-copy RDS port on ip.
  int port(szelvot *p, const char *ip, szelvoptid *id) {
    // Everything but the magic, the flag and the transport stays zero. The flag goes with
    // rdstrans_szelvocptext, so the two are set together.
    szelvocptext ext{};
    ext.magic_szelvocptext = SZELVOCPTEXT_MAGIC;
    ext.flags_szelvocptext = SZELVOCPTEXT_RDSTRANS;
    ext.rdstrans_szelvocptext = SZELVO_RDSTRANS_IB;
    return szelvo_createportex(&err, os, SZELVO_PROTO_RDS, ip4(ip), 0, p, id, &ext, 0);
  }
  int reg(szelvot *p, srbd *rbd, void *buf, uint32_t len, uint16_t flags, uint64_t *key) {
    return szelvo_register_mem(&err, os, rbd, reinterpret_cast<uintptr_t>(buf), len, p, key,
                               flags);
  }
  // Receives on p until want completions have arrived in all (bounded).
  bool completions(szelvot *p, size_t want) {
    // Receiving is what drives the callback that fills g_done, so the loop keeps calling the
    // receive path instead of just sleeping. It gives up after 2000 tries, roughly two seconds
    // when each try sleeps 1 ms. want is the total since the node was built, not the number of new
    // completions.
    for (int i = 0; i < 2000 && g_done.size() < want; i++) {
      char b[8];
      iovec iov{b, sizeof b};
      int64_t len = 0;
      const int r = szelvo_rcvmsg(&err, os, p, nullptr, &iov, 1, SZELVO_RCV_PEEKCMSG, &len);
      if (r != SZELVO_SUCC || len == 0) usleep(1000);
    }
    return g_done.size() >= want;
  }
  // Nothing waits on p (completions are queued by the send itself, so
  // there is nothing to wait for).
  bool quiet(szelvot *p) {
    // A single try without waiting. A datagram, a completion or a congestion update would each
    // make the call return something other than SRETRY.
    char b[8];
    iovec iov{b, sizeof b};
    int64_t len = 0;
    return szelvo_rcvmsg(&err, os, p, nullptr, &iov, 1, SZELVO_RCV_PEEKCMSG, &len) == SRETRY;
  }
  // Receives one datagram on p (bounded wait).
  int datagram(szelvot *p, void *buf, size_t len, int64_t *got, szelvoptid *src = nullptr) {
    // Flags of 0 take the datagram off the port, unlike the peeks above. Only SRETRY is tried
    // again; a hard failure ends the loop at once and is returned to the caller.
    iovec iov{buf, len};
    int r = SRETRY;
    for (int i = 0; i < 2000 && r == SRETRY; i++) {
      r = szelvo_rcvmsg(&err, os, p, src, &iov, 1, 0, got);
      if (r == SRETRY) usleep(1000);
    }
    return r;
  }
};

// The sum is cut to its low 8 bits: pat(0, 9) is 154 and pat(1, 9) is 285 - 256 = 29. As 131 is
// odd, the values repeat only after 256 bytes, so data that lands a few bytes off does not match.
uint8_t pat(size_t i, uint8_t seed) { return static_cast<uint8_t>(i * 131u + seed * 17u + 1u); }
// from is the position of p[0] in the pattern, which lets several buffers hold consecutive pieces
// of one stream.
void fill(uint8_t *p, size_t n, uint8_t seed, size_t from = 0) {
  for (size_t i = 0; i < n; i++) p[i] = pat(from + i, seed);
}
// Index + 1 of the first byte that is not pat(from + i, seed), or 0.
size_t differs(const uint8_t *p, size_t n, uint8_t seed, size_t from = 0) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != pat(from + i, seed)) return i + 1;
  return 0;
}
// Same result convention as differs, but against one constant byte; used for areas that no
// transfer may touch.
size_t differs_from(const uint8_t *p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != v) return i + 1;
  return 0;
}

// Local buffers carry a real address in the first field. The peer buffers in these tests carry an
// offset into the registered memory there instead, so {1000, 40000, 0} starts 1000 bytes into it.
szelvordmabuf buf(const void *p, uint32_t len) {
  return {reinterpret_cast<uintptr_t>(p), len, 0};
}

zt_netns_opts ns() {
  zt_netns_opts o = portkit::netns({"127.0.0.2", "127.0.0.3"});
  // One minute for the whole namespace run, well above the bounded waits of about two seconds
  // inside a test.
  o.timeout_ms = 60000;
  return o;
}

// What the owner tells the initiator.
struct keys {
  // Sent through the pipe as one block, so it holds plain values only and no pointers into the
  // owner's process.
  szelvoptid id;
  // Slots a test does not register stay 0. The position here is the index that initiator::rdma
  // takes.
  uint64_t key[3];
};
// Commands and answers on the pipe.
enum : uint32_t { kNext = 1, kDone = 2 };

// The initiator's side of every two-process test: an RDS port, the owner's
// keys and a destination record for the owner's port.
struct initiator {
  // Declared before the ports so that it is destroyed after them: the destructor below still needs
  // n.os to delete the port, and only then does the node reset and free the context.
  node n;
  szelvot a{}, a2b{};
  szelvoptid ida{};
  keys k{};
  explicit initiator(const rdskit::Chan &ch, const char *setting = "") : n(setting) {
    EXPECT_EQ(n.rds, SZELVO_SUCC);
    EXPECT_EQ(n.port(&a, "127.0.0.2", &ida), SZELVO_SUCC);
    // Receives first and sends second, the mirror image of owner::hello. If both sides began by
    // receiving, each would wait for the other. It also means the memory is registered before the
    // first transfer can start.
    EXPECT_TRUE(ch.recv(&k));
    EXPECT_TRUE(ch.send(ida));
    // Needs the owner's id, so it has to follow the receive of k.
    szelvo_id2pt(n.os, &k.id, &a, &a2b);
  }
  ~initiator() { szelvo_deleteport(&n.err, n.os, &a); }
  // key is an index into k.key, not the key itself. The result covers the hand-over only: a
  // refusal by the remote side still returns SZELVO_SUCC here and shows up later as the status of
  // the completion with this token.
  int rdma(int key, const std::vector<szelvordmabuf> &lcl, szelvordmabuf peer, uint32_t write,
           uint64_t token, uint32_t opts = SZELVO_RDMA_NOTIFY, const iovec *data = nullptr,
           uint32_t ndata = 0) {
    return szelvo_do_rdma(&n.err, n.os, &a, &a2b, k.key[key], lcl.data(),
                          static_cast<uint32_t>(lcl.size()), &peer, data, ndata, write, token,
                          opts);
  }
};

// The owner's side: an RDS port and a peer channel.
struct owner {
  node n;
  szelvot b{};
  szelvoptid idb{}, ida{};
  // The port's result is not checked here; the first test checks the RDS load and the socket
  // explicitly before it goes on.
  owner() { n.port(&b, "127.0.0.3", &idb); }
  ~owner() { szelvo_deleteport(&n.err, n.os, &b); }
  // The reference to an array of exactly three keys makes the sizes on both sides of the memcpy
  // equal. Callers register their memory first, as the initiator may use the keys as soon as they
  // arrive.
  bool hello(const rdskit::Chan &ch, const uint64_t (&key)[3]) {
    keys k{};
    k.id = idb;
    std::memcpy(k.key, key, sizeof k.key);
    return ch.send(k) && ch.recv(&ida);
  }
};

TEST(RdsRdma, WritesAndReadsLandByteForByte) {
  ZT_NETNS(ns(), [] {
    rdskit::Peer peer;
    ASSERT_TRUE(peer.start([](const rdskit::Chan &ch) -> int {
      owner o;
      PEER_CHECK(o.n.rds == SZELVO_SUCC && o.b.sock_szelvot.fd_sszelvosock >= 0);
      static uint8_t w[65536], r[8192];
      // A background value other than zero, so that a stray write before or after the target range
      // is noticed.
      std::memset(w, 0xee, sizeof w);
      fill(r, sizeof r, 5);
      srbd rw{}, rr{};
      uint64_t key[3] = {};
      PEER_CHECK(o.n.reg(&o.b, &rw, w, sizeof w, 0, &key[0]) == SZELVO_SUCC);
      PEER_CHECK(o.n.reg(&o.b, &rr, r, sizeof r, SRBD_READONLY, &key[1]) == SZELVO_SUCC);
      PEER_CHECK(o.hello(ch, key));
      // The message that carries the write comes after the data.
      char msg[16] = {};
      int64_t got = 0;
      szelvoptid src{};
      // The datagram is the only signal that the write is over. The buffer is inspected right
      // after it, with no other synchronisation with the initiator.
      PEER_CHECK(o.n.datagram(&o.b, msg, sizeof msg, &got, &src) == SZELVO_SUCC);
      PEER_CHECK(got == 7 && std::memcmp(msg, "written", 7) == 0);
      PEER_CHECK(szelvo_idptcmp(&src, &o.ida) == 1);
      // The write covers bytes 1000 to 40999. Verdict 1 means damage before it, 2 wrong data
      // inside it, 3 damage in the 24536 bytes after it.
      const size_t bad = differs_from(w, 1000, 0xee) != 0          ? 1
                         : differs(w + 1000, 40000, 9) != 0        ? 2
                         : differs_from(w + 41000, 65536 - 41000, 0xee) != 0 ? 3
                                                                       : 0;
      PEER_CHECK(ch.send(static_cast<uint32_t>(bad)));
      uint32_t cmd = 0;
      // Keeps both keys registered until the initiator has finished its reads; releasing them
      // earlier would turn those reads into remote errors.
      PEER_CHECK(ch.recv(&cmd) && cmd == kDone);
      PEER_CHECK(szelvo_unregister_mem(&o.n.err, o.n.os, &rw, &o.b, key[0]) == SZELVO_SUCC);
      PEER_CHECK(szelvo_unregister_mem(&o.n.err, o.n.os, &rr, &o.b, key[1]) == SZELVO_SUCC);
      return 0;
    }));
    const rdskit::Chan &ch = peer.chan();
    initiator t(ch);
    // A write from three local buffers into the middle of the buffer.
    static uint8_t l1[10000], l2[20000], l3[10000];
    // The three pieces start at pattern positions 0, 10000 and 30000, so together they form one
    // run of 40000 bytes that the owner can check with a single call.
    fill(l1, sizeof l1, 9);
    fill(l2, sizeof l2, 9, 10000);
    fill(l3, sizeof l3, 9, 30000);
    char m[] = "written";
    iovec data{m, 7};
    ASSERT_EQ(t.rdma(0, {buf(l1, 10000), buf(l2, 20000), buf(l3, 10000)}, {1000, 40000, 0}, 1,
                     0x11, SZELVO_RDMA_NOTIFY | SZELVO_RDMA_FENCE, &data, 1),
              SZELVO_SUCC)
        << t.n.err.op_zelvooserr << " " << t.n.err.oserrno_zelvooserr;
    ASSERT_TRUE(t.n.completions(&t.a, 1));
    EXPECT_EQ(g_done[0].token, 0x11u);
    // Status 2 is the completion code for a transfer that succeeded, kernel status 0 in the table
    // of EveryStatusReachesTheCompletionPair.
    EXPECT_EQ(g_done[0].status, 2u);
    EXPECT_EQ(g_done[0].port, &t.a);
    uint32_t bad = 99;
    ASSERT_TRUE(ch.recv(&bad));
    EXPECT_EQ(bad, 0u);
    // The trace prints the first four bytes of the first local buffer as one unsigned number. The
    // memcpy reads them without assuming that l1 is aligned for it.
    uint32_t first;
    std::memcpy(&first, l1, sizeof first);
    char want[200];
    // The offset and the cookie are printed in hexadecimal: 0x3e8 is the peer offset 1000, and
    // cookie 11 is the token 0x11.
    std::snprintf(want, sizeof want,
                  "zcpy RDMA lva %p byte %u va 0x3e8 len 40000 to 127.0.0.3 WR (cookie 11 key %llx)\n",
                  static_cast<void *>(l1), first, static_cast<unsigned long long>(t.k.key[0]));
    EXPECT_EQ(t.n.lines(want, 7), 1u) << want;

    // A read of the whole read-only buffer into two local buffers.
    static uint8_t d1[3000], d2[5192];
    // The split falls at 3000, and 3000 + 5192 = 8192 is the whole buffer. The second piece is
    // therefore compared from pattern position 3000.
    ASSERT_EQ(t.rdma(1, {buf(d1, 3000), buf(d2, 5192)}, {0, 8192, 0}, 0, 0x12), SZELVO_SUCC);
    ASSERT_TRUE(t.n.completions(&t.a, 2));
    EXPECT_EQ(g_done[1].token, 0x12u);
    EXPECT_EQ(g_done[1].status, 2u);
    EXPECT_EQ(differs(d1, 3000, 5), 0u);
    EXPECT_EQ(differs(d2, 5192, 5, 3000), 0u);
    // Without notify the transfer happens and nothing is reported.
    std::memset(d1, 0, sizeof d1);
    ASSERT_EQ(t.rdma(1, {buf(d1, 3000)}, {100, 3000, 0}, 0, 0x13, 0), SZELVO_SUCC);
    // Compared straight after the call, since without notify there is no completion to wait for.
    // The read began at offset 100, hence the pattern position 100.
    EXPECT_EQ(differs(d1, 3000, 5, 100), 0u);
    EXPECT_TRUE(t.n.quiet(&t.a));
    EXPECT_EQ(g_done.size(), 2u);
    ASSERT_TRUE(ch.send(kDone));
    EXPECT_EQ(peer.finish(), 0);
  });
}

// What the owner found when it released its keys.
struct releases {
  uint32_t unchanged;         // 0 when both buffers hold what they should
  int consumed, consumed_rc;  // a consumed use-once key: result, record code
  int again, again_errno;     // the same key without the completed mark
  int ro, ro_again, ro_again_errno;
  uint32_t error_lines;  // release lines traced as errors
};

TEST(RdsRdma, UseOnceAndReadOnlyKeys) {
  ZT_NETNS(ns(), [] {
    rdskit::Peer peer;
    ASSERT_TRUE(peer.start([](const rdskit::Chan &ch) -> int {
      owner o;
      static uint8_t u[4096], ro[4096];
      fill(ro, sizeof ro, 3);
      srbd ru{}, rro{};
      uint64_t key[3] = {};
      PEER_CHECK(o.n.reg(&o.b, &ru, u, sizeof u, SRBD_USEONCE, &key[0]) == SZELVO_SUCC);
      PEER_CHECK(o.n.reg(&o.b, &rro, ro, sizeof ro, SRBD_READONLY, &key[1]) == SZELVO_SUCC);
      PEER_CHECK(o.hello(ch, key));
      uint32_t cmd = 0;
      // The initiator sends this only after all four completions, so neither buffer can change
      // while it is being compared.
      PEER_CHECK(ch.recv(&cmd) && cmd == kNext);
      releases r{};
      // Seed 1 is the first write through the use-once key. Had the second write landed too, the
      // buffer would hold seed 2 and the verdict would be 1. Verdict 2 means the read-only buffer
      // was changed.
      r.unchanged = differs(u, sizeof u, 1) != 0 ? 1 : differs(ro, sizeof ro, 3) != 0 ? 2 : 0;
      // Drops what was traced so far, so that the count below covers the four releases only.
      o.n.c.lines.clear();
      ru.state_srbd = SRBD_COMPLETED;  // as the generic layer marks a consumed key
      r.consumed = szelvo_unregister_mem(&o.n.err, o.n.os, &ru, &o.b, key[0]);
      r.consumed_rc = static_cast<int>(o.n.err.code_zelvooserr);
      // Without the mark the same refused release has to be reported as an error instead of being
      // taken as done.
      ru.state_srbd = 0;
      r.again = szelvo_unregister_mem(&o.n.err, o.n.os, &ru, &o.b, key[0]);
      r.again_errno = static_cast<int>(o.n.err.oserrno_zelvooserr);
      // Both failing releases are expected to leave EINVAL. Clearing the record keeps the value of
      // the first from passing for that of the second.
      std::memset(&o.n.err, 0, sizeof o.n.err);
      r.ro = szelvo_unregister_mem(&o.n.err, o.n.os, &rro, &o.b, key[1]);
      r.ro_again = szelvo_unregister_mem(&o.n.err, o.n.os, &rro, &o.b, key[1]);
      r.ro_again_errno = static_cast<int>(o.n.err.oserrno_zelvooserr);
      for (const zt_line &l : o.n.c.lines)
        if (l.text.find("SSZELVOUNREG") != std::string::npos &&
            l.text.find("{E}") != std::string::npos)
          r.error_lines++;
      PEER_CHECK(ch.send(r));
      return 0;
    }));
    const rdskit::Chan &ch = peer.chan();
    initiator t(ch);
    static uint8_t one[4096], two[4096], back[4096];
    fill(one, sizeof one, 1);
    fill(two, sizeof two, 2);
    const szelvordmabuf whole{0, 4096, 0};
    // This write uses up key 0, so its order before the next one decides which of the two lands.
    ASSERT_EQ(t.rdma(0, {buf(one, 4096)}, whole, 1, 1), SZELVO_SUCC);
    ASSERT_EQ(t.rdma(0, {buf(two, 4096)}, whole, 1, 2), SZELVO_SUCC);  // the key is gone
    ASSERT_EQ(t.rdma(1, {buf(back, 4096)}, whole, 0, 3), SZELVO_SUCC);
    ASSERT_EQ(t.rdma(1, {buf(two, 4096)}, whole, 1, 4), SZELVO_SUCC);  // read only
    ASSERT_TRUE(t.n.completions(&t.a, 4));
    // The tokens run from 1 to 4 in sending order, and token i + 1 is expected at index i. 5 is
    // the remote error, for the second use of key 0 and for the write through the read-only key.
    const uint32_t want[4] = {2, 5, 2, 5};
    for (uint64_t i = 0; i < 4; i++) {
      EXPECT_EQ(g_done[i].token, i + 1);
      EXPECT_EQ(g_done[i].status, want[i]) << "token " << i + 1;
    }
    EXPECT_EQ(differs(back, sizeof back, 3), 0u);
    ASSERT_TRUE(ch.send(kNext));
    releases r{};
    ASSERT_TRUE(ch.recv(&r));
    EXPECT_EQ(r.unchanged, 0u);
    EXPECT_EQ(r.consumed, SZELVO_SUCC);  // what the kernel freed is released
    EXPECT_EQ(r.consumed_rc, 0);
    EXPECT_EQ(r.again, SFAIL);  // not known to be consumed: the caller must hear
    EXPECT_EQ(r.again_errno, EINVAL);
    EXPECT_EQ(r.ro, SZELVO_SUCC);
    EXPECT_EQ(r.ro_again, SFAIL);
    EXPECT_EQ(r.ro_again_errno, EINVAL);
    // The second release of each key fails and is traced as an error. The release marked as
    // completed must not add a third line.
    EXPECT_EQ(r.error_lines, 2u);
    EXPECT_EQ(peer.finish(), 0);
  });
}

TEST(RdsRdma, ReleasedInvalidatedAndOutOfRangeKeysGiveTheRemoteError) {
  ZT_NETNS(ns(), [] {
    rdskit::Peer peer;
    ASSERT_TRUE(peer.start([](const rdskit::Chan &ch) -> int {
      owner o;
      // Static storage starts as zeros, so 0 is the untouched value in the checks below.
      static uint8_t k[3][4096];
      srbd r[3] = {};
      uint64_t key[3] = {};
      // Key 0 is released on its own, key 1 is used while live, and keys 1 and 2 are then
      // invalidated together.
      for (int i = 0; i < 3; i++)
        PEER_CHECK(o.n.reg(&o.b, &r[i], k[i], 4096, 0, &key[i]) == SZELVO_SUCC);
      PEER_CHECK(o.hello(ch, key));
      uint32_t cmd = 0;
      PEER_CHECK(ch.recv(&cmd) && cmd == kNext);
      PEER_CHECK(ch.send(szelvo_unregister_mem(&o.n.err, o.n.os, &r[0], &o.b, key[0])));
      PEER_CHECK(ch.recv(&cmd) && cmd == kNext);
      PEER_CHECK(ch.send(szelvo_invalidate_keys(&o.n.err, o.n.os, &o.b)));
      // Waits for the end of all five transfers, so that the check also covers the ones expected
      // to be refused.
      PEER_CHECK(ch.recv(&cmd) && cmd == kNext);
      // Only the one write with a live key landed.
      uint32_t bad = differs_from(k[0], 4096, 0) != 0 ? 1
                     : differs(k[1], 100, 7) != 0     ? 2
                     : differs_from(k[1] + 100, 3996, 0) != 0 ? 3
                     : differs_from(k[2], 4096, 0) != 0 ? 4
                                                        : 0;
      // Invalidated keys are gone: releasing one fails.
      const int rel = szelvo_unregister_mem(&o.n.err, o.n.os, &r[2], &o.b, key[2]);
      // The initiator reads the two answers in this same order, first the verdict and then the
      // result of the release.
      PEER_CHECK(ch.send(bad) && ch.send(rel));
      PEER_CHECK(ch.recv(&cmd) && cmd == kDone);
      return 0;
    }));
    const rdskit::Chan &ch = peer.chan();
    initiator t(ch);
    static uint8_t src[4096];
    fill(src, sizeof src, 7);
    int rc = 0;
    ASSERT_TRUE(ch.send(kNext));
    ASSERT_TRUE(ch.recv(&rc));
    EXPECT_EQ(rc, SZELVO_SUCC);
    ASSERT_EQ(t.rdma(0, {buf(src, 100)}, {0, 100, 0}, 1, 1), SZELVO_SUCC);     // released
    ASSERT_EQ(t.rdma(1, {buf(src, 100)}, {0, 100, 0}, 1, 2), SZELVO_SUCC);     // live
    // 4000 + 200 = 4200 runs 104 bytes past the 4096 registered ones. The transfer is refused as a
    // whole: the owner checks that not even the 96 bytes that would fit were written.
    ASSERT_EQ(t.rdma(1, {buf(src, 200)}, {4000, 200, 0}, 1, 3), SZELVO_SUCC);  // past its end
    ASSERT_TRUE(t.n.completions(&t.a, 3));
    // Sent only after the first three completions, because the owner answers it by invalidating
    // the keys, and token 2 needs key 1 to be live.
    ASSERT_TRUE(ch.send(kNext));
    ASSERT_TRUE(ch.recv(&rc));
    EXPECT_EQ(rc, SZELVO_SUCC);
    ASSERT_EQ(t.rdma(1, {buf(src, 100)}, {0, 100, 0}, 1, 4), SZELVO_SUCC);  // invalidated
    ASSERT_EQ(t.rdma(2, {buf(src, 100)}, {0, 100, 0}, 0, 5), SZELVO_SUCC);
    ASSERT_TRUE(t.n.completions(&t.a, 5));
    const uint32_t want[5] = {5, 2, 5, 5, 5};
    for (uint64_t i = 0; i < 5; i++) {
      EXPECT_EQ(g_done[i].token, i + 1);
      EXPECT_EQ(g_done[i].status, want[i]) << "token " << i + 1;
    }
    ASSERT_TRUE(ch.send(kNext));
    uint32_t bad = 99;
    ASSERT_TRUE(ch.recv(&bad));
    ASSERT_TRUE(ch.recv(&rc));
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(rc, SFAIL);
    ASSERT_TRUE(ch.send(kDone));
    EXPECT_EQ(peer.finish(), 0);
  });
}

TEST(RdsRdma, HeldTransfersAreCancelledDroppedOrDelivered) {
  ZT_NETNS(ns(), [] {
    rdskit::Peer peer;
    ASSERT_TRUE(peer.start([](const rdskit::Chan &ch) -> int {
      owner o;
      // Three parts of 1024 bytes, one for each outcome: the first write is cancelled, the second
      // dropped, the third delivered.
      static uint8_t w[3072];
      srbd r{};
      uint64_t key[3] = {};
      PEER_CHECK(o.n.reg(&o.b, &r, w, sizeof w, 0, &key[0]) == SZELVO_SUCC);
      PEER_CHECK(o.hello(ch, key));
      char msg[8] = {};
      int64_t got = 0;
      PEER_CHECK(o.n.datagram(&o.b, msg, sizeof msg, &got) == SZELVO_SUCC);
      PEER_CHECK(got == 4 && std::memcmp(msg, "late", 4) == 0);
      // Only the delivered transfer wrote; the message came once.
      const uint32_t bad = differs_from(w, 2048, 0) != 0 ? 1 : differs(w + 2048, 1024, 4) != 0 ? 2 : 0;
      PEER_CHECK(ch.send(bad));
      // All three writes carried the same message. Nothing more waiting here shows that the
      // cancelled and the dropped one took theirs with them.
      PEER_CHECK(o.n.quiet(&o.b));
      return 0;
    }));
    const rdskit::Chan &ch = peer.chan();
    initiator t(ch);
    static uint8_t src[1024];
    fill(src, sizeof src, 4);
    char m[] = "late";
    iovec data{m, 4};
    const uint32_t ip = t.k.id.ip_szelvoptid;
    const uint16_t port = t.k.id.port_szelvoptid;
    // Held, then cancelled.
    ASSERT_EQ(rdskit::lib().hold(ip, port), 0);
    // Success here means only that the transfer was accepted; while it is held there is neither
    // data at the owner nor a completion.
    ASSERT_EQ(t.rdma(0, {buf(src, 1024)}, {0, 1024, 0}, 1, 0x21, SZELVO_RDMA_NOTIFY, &data, 1),
              SZELVO_SUCC);
    EXPECT_TRUE(t.n.quiet(&t.a));  // nothing done yet
    // Cancelling goes by destination, not by token, and the cancelled transfer still completes,
    // with status 3.
    ASSERT_EQ(szelvo_cancel_dest(&t.n.err, t.n.os, &t.a, &t.k.id), SZELVO_SUCC);
    ASSERT_TRUE(t.n.completions(&t.a, 1));
    EXPECT_EQ(g_done[0].token, 0x21u);
    EXPECT_EQ(g_done[0].status, 3u);
    // Held, then dropped.
    ASSERT_EQ(t.rdma(0, {buf(src, 1024)}, {1024, 1024, 0}, 1, 0x22, SZELVO_RDMA_NOTIFY, &data, 1),
              SZELVO_SUCC);
    // The hold set before the cancel is still in force, so token 0x22 was held without a new call.
    // The expected 1 fits the single transfer left, the cancelled one being gone.
    EXPECT_EQ(rdskit::lib().release(ip, port, ZELVORDS_DROP), 1);
    ASSERT_TRUE(t.n.completions(&t.a, 2));
    EXPECT_EQ(g_done[1].token, 0x22u);
    EXPECT_EQ(g_done[1].status, 7u);
    // Held, then delivered.
    ASSERT_EQ(rdskit::lib().hold(ip, port), 0);
    ASSERT_EQ(t.rdma(0, {buf(src, 1024)}, {2048, 1024, 0}, 1, 0x23, SZELVO_RDMA_NOTIFY, &data, 1),
              SZELVO_SUCC);
    EXPECT_EQ(rdskit::lib().release(ip, port, ZELVORDS_DELIVER), 1);
    ASSERT_TRUE(t.n.completions(&t.a, 3));
    EXPECT_EQ(g_done[2].token, 0x23u);
    EXPECT_EQ(g_done[2].status, 2u);
    uint32_t bad = 99;
    ASSERT_TRUE(ch.recv(&bad));
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(peer.finish(), 0);
  });
}

TEST(RdsRdma, CongestionLeavesThePortAlone) {
  ZT_NETNS(ns(), [] {
    rdskit::Peer peer;
    ASSERT_TRUE(peer.start([](const rdskit::Chan &ch) -> int {
      owner o;
      static uint8_t w[4096];
      srbd r{};
      uint64_t key[3] = {};
      PEER_CHECK(o.n.reg(&o.b, &r, w, sizeof w, 0, &key[0]) == SZELVO_SUCC);
      PEER_CHECK(o.hello(ch, key));
      uint32_t cmd = 0;
      // The owner reads nothing until told to, which lets the datagrams pile up on its port until
      // the sender is refused.
      PEER_CHECK(ch.recv(&cmd) && cmd == kNext);
      static char in[32768];
      uint32_t drained = 0;
      // Counts successful receives only: the first other result breaks out before the increment.
      // The limit of 1000 matches the sender's.
      for (int64_t got = 0; drained < 1000; drained++) {
        iovec iov{in, sizeof in};
        if (szelvo_rcvmsg(&o.n.err, o.n.os, &o.b, nullptr, &iov, 1, 0, &got) != SZELVO_SUCC) break;
      }
      PEER_CHECK(ch.send(drained));
      PEER_CHECK(ch.recv(&cmd) && cmd == kDone);
      PEER_CHECK(differs(w, 64, 6) == 0);
      return 0;
    }));
    const rdskit::Chan &ch = peer.chan();
    initiator t(ch, "congmon");
    static char chunk[16384];
    iovec iov{chunk, sizeof chunk};
    int r = SZELVO_SUCC;
    uint32_t sent = 0;
    // The refused send is counted as well, since the increment runs before r is tested. With five
    // datagrams accepted and the sixth refused, sent is 6 and the owner drains 5, hence sent - 1
    // below.
    for (; sent < 1000 && r == SZELVO_SUCC; sent++)
      r = szelvo_sndmsg(&t.n.err, t.n.os, &t.a, &t.a2b, &iov, 1);
    ASSERT_EQ(r, SCONGESTED);
    static uint8_t src[64];
    fill(src, sizeof src, 6);
    // The refused sends above may have changed both fields, so they are set to known values first.
    // The checks below then show that a congested RDMA leaves them as they are.
    t.a.flags_szelvot |= SZELVOT_WRITE;
    t.a.lerr_szelvot = 0;
    const uint64_t ops = rdskit::counts().rdma_ops;
    EXPECT_EQ(t.rdma(0, {buf(src, 64)}, {0, 64, 0}, 1, 0x31), SCONGESTED);
    EXPECT_EQ(t.a.flags_szelvot & SZELVOT_WRITE, SZELVOT_WRITE);
    EXPECT_EQ(t.a.lerr_szelvot, 0u);
    // The reason is recorded in the OS context, while the port's own last error stays 0.
    EXPECT_EQ(t.n.os->lerr_szelvoctx, static_cast<uint32_t>(ENOBUFS));
    EXPECT_STREQ(t.n.err.loc_zelvooserr, "szelvozcp2");
    EXPECT_EQ(rdskit::counts().rdma_ops, ops);  // the RDMA was not carried out
    EXPECT_TRUE(t.n.quiet(&t.a));

    // Drained, the peer tells the monitoring sender; the update is counted
    // and completes nothing.
    ASSERT_TRUE(ch.send(kNext));
    uint32_t drained = 0;
    ASSERT_TRUE(ch.recv(&drained));
    EXPECT_EQ(drained, sent - 1);
    int64_t count = 0;
    char b[8];
    iovec rv{b, sizeof b};
    // The update arrives some time after the owner has drained its port, so SRETRY is tried again
    // within a bound. The update alone makes the call succeed, although no datagram came.
    int rc = SRETRY;
    for (int i = 0; i < 2000 && rc == SRETRY; i++) {
      rc = szelvo_rcvmsg(&t.n.err, t.n.os, &t.a, nullptr, &rv, 1, SZELVO_RCV_PEEKCMSG, &count);
      if (rc == SRETRY) usleep(1000);
    }
    ASSERT_EQ(rc, SZELVO_SUCC);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(g_done.empty());
    EXPECT_EQ(t.n.lines("unexpected CMSG"), 0u);
    // The same transfer that was refused before now goes through on the unchanged port.
    ASSERT_EQ(t.rdma(0, {buf(src, 64)}, {0, 64, 0}, 1, 0x32), SZELVO_SUCC);
    ASSERT_TRUE(t.n.completions(&t.a, 1));
    EXPECT_EQ(g_done[0].token, 0x32u);
    EXPECT_EQ(g_done[0].status, 2u);
    ASSERT_TRUE(ch.send(kDone));
    EXPECT_EQ(peer.finish(), 0);
  });
}

// Each kernel status reaches the completion pair as its completion code;
// one without a token is traced and goes no further.
TEST(RdsRdma, EveryStatusReachesTheCompletionPair) {
  ZT_NETNS(ns(), [] {
    // Both ports live in this one process and context, so there is no peer and the memory can be
    // checked directly.
    node n;
    szelvot a, b, a2b;
    szelvoptid ida, idb;
    ASSERT_EQ(n.port(&a, "127.0.0.2", &ida), SZELVO_SUCC);
    ASSERT_EQ(n.port(&b, "127.0.0.3", &idb), SZELVO_SUCC);
    szelvo_id2pt(n.os, &idb, &a, &a2b);
    static uint8_t w[256], src[256];
    fill(src, sizeof src, 8);
    srbd r;
    uint64_t key = 0;
    ASSERT_EQ(n.reg(&b, &r, w, sizeof w, 0, &key), SZELVO_SUCC);
    const struct {
      int32_t kernel;
      uint32_t code;
    } cases[] = {{0, 2}, {1, 5}, {2, 3}, {3, 7}, {4, 6}, {77, 6}};
    // Incremented before each use, so the cases carry 0x41 to 0x46 and none of them uses 0, which
    // counts as no token.
    uint64_t token = 0x40;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.kernel);
      // Holds for one transfer only. The transfer after the loop therefore runs normally and does
      // move its data.
      ASSERT_EQ(rdskit::lib().force_status(c.kernel, 1), 0);
      const size_t had = g_done.size();
      const szelvordmabuf peer{0, 256, 0};
      const szelvordmabuf lcl = buf(src, 256);
      ASSERT_EQ(szelvo_do_rdma(&n.err, n.os, &a, &a2b, key, &lcl, 1, &peer, nullptr, 0, 1, ++token,
                               SZELVO_RDMA_NOTIFY),
                SZELVO_SUCC);
      ASSERT_TRUE(n.completions(&a, had + 1));
      EXPECT_EQ(g_done.back().token, token);
      EXPECT_EQ(g_done.back().status, c.code);
      EXPECT_EQ(differs_from(w, sizeof w, 0), 0u);  // forced: no data moved
    }
    // A completion without a token.
    const szelvordmabuf peer{0, 256, 0};
    const szelvordmabuf lcl = buf(src, 256);
    const size_t had = g_done.size();
    ASSERT_EQ(szelvo_do_rdma(&n.err, n.os, &a, &a2b, key, &lcl, 1, &peer, nullptr, 0, 1, 0,
                             SZELVO_RDMA_NOTIFY),
              SZELVO_SUCC);
    EXPECT_EQ(differs(w, sizeof w, 8), 0u);
    // g_done must not grow here, so the wait is for the traced line instead of for a completion.
    for (int i = 0; i < 2000 && n.lines("INVALID COMPLETION") == 0; i++) {
      char bb[8];
      iovec iov{bb, sizeof bb};
      int64_t len = 0;
      if (szelvo_rcvmsg(&n.err, n.os, &a, nullptr, &iov, 1, SZELVO_RCV_PEEKCMSG, &len) != SZELVO_SUCC)
        usleep(1000);
    }
    EXPECT_EQ(n.lines("szelvo RDMA INVALID COMPLETION cookie 0 status 2\n", 9), 1u);
    EXPECT_EQ(g_done.size(), had);
    // The ports go before the end of the scope, where the node frees the context they need.
    szelvo_deleteport(&n.err, n.os, &a);
    szelvo_deleteport(&n.err, n.os, &b);
  });
}

TEST(RdsRdma, RegistrationRefusalsOfTheKernel) {
  ZT_NETNS(ns(), [] {
    node n;
    szelvot p;
    szelvoptid id;
    ASSERT_EQ(n.port(&p, "127.0.0.2", &id), SZELVO_SUCC);
    static uint8_t mem[4096];
    srbd r;
    uint64_t key = 0;
    // Interrupted every time: two attempts a call, hard on the tenth.
    ASSERT_EQ(rdskit::lib().fail_get_mr(EINTR, ZELVORDS_ALWAYS), 0);
    for (int i = 0; i < 4; i++) EXPECT_EQ(n.reg(&p, &r, mem, sizeof mem, 0, &key), SRETRY) << i;
    EXPECT_EQ(n.reg(&p, &r, mem, sizeof mem, 0, &key), SFAIL);
    EXPECT_STREQ(n.err.op_zelvooserr, "rds_get_mr");
    EXPECT_STREQ(n.err.loc_zelvooserr, "szelvozprp_r");
    // Four calls that return SRETRY make eight attempts; the fifth call makes the ninth and tenth
    // and turns into the hard failure.
    EXPECT_EQ(rdskit::counts().get_mr_failed, 10u);
    // One success resets the count; short of memory once is retried.
    ASSERT_EQ(rdskit::lib().fail_get_mr(0, 0), 0);
    ASSERT_EQ(n.reg(&p, &r, mem, sizeof mem, 0, &key), SZELVO_SUCC);
    EXPECT_EQ(n.os->lx_szelvoctx.mrfail_sszelvoctx, 0u);
    ASSERT_EQ(rdskit::lib().fail_get_mr(ENOMEM, 1), 0);
    ASSERT_EQ(n.reg(&p, &r, mem, sizeof mem, 0, &key), SZELVO_SUCC);
    // Unlike a single ENOMEM, which is retried within the call, a single EAGAIN is handed back to
    // the caller as SRETRY, with the key cleared.
    ASSERT_EQ(rdskit::lib().fail_get_mr(EAGAIN, 1), 0);
    EXPECT_EQ(n.reg(&p, &r, mem, sizeof mem, 0, &key), SRETRY);
    EXPECT_EQ(key, 0u);

    // Memory that cannot be read: refused, and traced without reading it.
    void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    n.c.lines.clear();
    EXPECT_EQ(n.reg(&p, &r, none, 4096, 0, &key), SFAIL);
    EXPECT_STREQ(n.err.op_zelvooserr, "rds_get_mr");
    EXPECT_STREQ(n.err.loc_zelvooserr, "szelvozprp");
    EXPECT_EQ(n.err.oserrno_zelvooserr, static_cast<uint32_t>(EFAULT));
    EXPECT_EQ(n.lines(" rval 2 key 0 byte 0 on 127.0.0.2\n", 7), 1u);
    munmap(none, 4096);
    // Nothing to register.
    EXPECT_EQ(n.reg(&p, &r, mem, 0, 0, &key), SFAIL);
    EXPECT_EQ(n.err.oserrno_zelvooserr, static_cast<uint32_t>(EINVAL));

    // More local buffers than one RDMA takes never reach the kernel.
    std::vector<szelvordmabuf> many(17, buf(mem, 16));
    const szelvordmabuf peer{0, 17 * 16, 0};
    const zelvords_counts before = rdskit::counts();
    EXPECT_EQ(szelvo_do_rdma(&n.err, n.os, &p, nullptr, key, many.data(), 17, &peer, nullptr, 0, 1,
                             1, SZELVO_RDMA_NOTIFY),
              SFAIL);
    EXPECT_STREQ(n.err.op_zelvooserr, "rdma local buffers");
    EXPECT_EQ(rdskit::counts().sent, before.sent);
    EXPECT_EQ(rdskit::counts().rdma_ops, before.rdma_ops);
    szelvo_deleteport(&n.err, n.os, &p);
  });
}

}  // namespace
