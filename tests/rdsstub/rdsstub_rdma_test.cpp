// The RDS stand-in's RDMA between two processes: writes and reads by key
// and offset with byte-exact results, read-only, use-once, stale and
// foreign keys, bounds, the checks of sendmsg, completions (first in line,
// consumed by a peek, counted in the result, cut to the control buffer),
// RDS_RECVERR, and forced completion statuses.
#include <sys/mman.h>

#include "rdskit.h"

using namespace rdskit;

namespace {

// The tests split kR into a 4000 and a 6000 byte buffer and read its last 100 bytes from offset
// 9900, so a new size means new numbers there.
constexpr size_t kW = 65536, kR = 10000, kO = 4096;

// 7 is odd, so the bytes repeat only after 256 positions and a transfer that lands a few bytes off
// shows up. With seed 3, position 40 gives 283, cut to 27.
uint8_t pat(size_t i, uint8_t seed) { return static_cast<uint8_t>(i * 7 + seed); }

// What the owner tells the initiator.
struct Keys {
  uint64_t w = 0;      // read/write, 64 KiB, zeroed
  uint64_t r = 0;      // read-only, pattern 3
  uint64_t once = 0;   // read/write, use once
  uint64_t stale = 0;  // released before use
};

// Commands to the owner.
enum Op : int { CHECK_W, RECV, NOTHING_WAITS, FREE_ONCE, CHECK_R, CLOSE, QUIT };
// Only CHECK_W reads off, len and seed. A Cmd left at its defaults is a QUIT and ends the owner.
struct Cmd {
  int op = QUIT;
  uint64_t off = 0, len = 0;
  uint8_t seed = 0;
};
// The meaning of n depends on the command: the received length for RECV, the result of free_mr for
// FREE_ONCE. port is in host order. data starts zeroed and limits a RECV to 16 bytes.
struct Reply {
  int ok = 0;
  int64_t n = 0;
  uint16_t port = 0;
  char data[16] = {};
};

// Fixed rather than picked at run time, because the initiator sends to it without being told the
// address.
const sockaddr_in kOwner = addr("127.0.0.2", 7800);

// The owner: registers its buffers and answers commands about them.
int owner(const Chan &ch) {
  const int fd = rds_socket();
  PEER_CHECK(bind_to(fd, kOwner) == 0);
  // The registrations below refer to the storage of these vectors, so none of them may be resized
  // or go out of scope while the initiator can still use the keys.
  std::vector<uint8_t> w(kW, 0), r(kR), once(kO, 0), stale(64);
  for (size_t i = 0; i < kR; i++) r[i] = pat(i, 3);
  Keys k;
  int e = 0;
  k.w = get_mr(fd, w.data(), w.size(), ZELVORDS_RDMA_READWRITE, &e);
  // Flags 0 leave out ZELVORDS_RDMA_READWRITE, which makes this key read-only.
  k.r = get_mr(fd, r.data(), r.size(), 0, &e);
  k.once = get_mr(fd, once.data(), once.size(), ZELVORDS_RDMA_READWRITE | ZELVORDS_RDMA_USE_ONCE, &e);
  k.stale = get_mr(fd, stale.data(), stale.size(), ZELVORDS_RDMA_READWRITE, &e);
  PEER_CHECK(k.w && k.r && k.once && k.stale);
  // Released before the keys are sent, so the initiator gets a key that was once valid and no
  // longer is.
  PEER_CHECK(free_mr(fd, k.stale) == 0);
  // Sent only after the bind and the registrations. The arrival of the keys therefore tells the
  // initiator that it can start; a message sent before the bind would be dropped.
  PEER_CHECK(ch.send(k));
  // The limit ends the process even if QUIT never comes. A test that needs more than 200 commands
  // has to raise it.
  for (int n = 0; n < 200; n++) {
    Cmd c;
    PEER_CHECK(ch.recv(&c));
    Reply rep;
    switch (c.op) {
      case CHECK_W: {
        // [off, off + len) holds the pattern of seed, everything else 0.
        rep.ok = 1;
        // The whole buffer is compared, so a stray byte outside the range fails too. With off
        // 5000, len 24000 and seed 9, w[5000] must be 9, w[5001] 16, and w[29000] 0 again. A len
        // of 0 demands zeros throughout.
        for (size_t i = 0; i < kW; i++) {
          const bool in = i >= c.off && i < c.off + c.len;
          if (w[i] != (in ? pat(i - c.off, c.seed) : 0)) rep.ok = 0;
        }
        // Clearing after the comparison gives the next CHECK_W a zeroed buffer, so each check
        // covers only what was written since the one before.
        std::fill(w.begin(), w.end(), 0);
        break;
      }
      case CHECK_R:
        rep.ok = 1;
        for (size_t i = 0; i < kR; i++)
          if (r[i] != pat(i, 3)) rep.ok = 0;
        break;
      case RECV: {
        const Rcv got = recv_wait(fd, rep.data, sizeof rep.data);
        rep.n = got.n;
        rep.port = ntohs(got.from.sin_port);
        // A length of 0 counts as success, because an RDMA sent without data arrives as an empty
        // message.
        rep.ok = got.n >= 0;
        break;
      }
      case NOTHING_WAITS:
        // The timeout of 0 looks at this moment only. That is enough since messages that are not
        // held are delivered during the send.
        rep.ok = !readable(fd, 0);
        break;
      case FREE_ONCE:
        // The result goes back unjudged; ok is 1 either way, so the test has to look at n.
        rep.n = free_mr(fd, k.once);
        rep.ok = 1;
        break;
      case CLOSE:
        // Commands that use the socket are of no use after this, while w and r stay in memory
        // until the process ends.
        rep.ok = lib().close(fd) == 0;
        break;
      case QUIT:
        // QUIT is the one command without a reply; the initiator waits for the exit status
        // instead.
        return 0;
    }
    PEER_CHECK(ch.send(rep));
  }
  return 0;
}

// Holds no state of its own; each test brings its Peer and Keys. The order is owner_up, then any
// number of ask calls, then owner_down, which collects the exit status.
class RdsStubRdma : public ::testing::Test {
 protected:
  // One command, one reply, in step. A failed exchange is recorded and the test goes on with a
  // default Reply, whose ok is 0. Not for QUIT, which is never answered.
  Reply ask(Peer &p, Cmd c) {
    Reply r;
    EXPECT_TRUE(p.chan().send(c));
    EXPECT_TRUE(p.chan().recv(&r));
    return r;
  }
  // The owner process started, its keys received: true when both worked.
  bool owner_up(Peer &p, Keys &k) { return p.start(owner) && p.chan().recv(&k); }
  // The owner told to quit: its exit status, -1 when it could not be told.
  int owner_down(Peer &p) { return p.chan().send(Cmd{QUIT}) ? p.finish() : -1; }
  // The one completion that the last operation queued.
  zelvords_rdma_notify completion(int fd) {
    char c;
    const Rcv r = recv_from(fd, &c, 1);
    // The result is the number of completions, not of bytes, so it is 1 whatever the size of the
    // buffer.
    EXPECT_EQ(r.n, 1);
    EXPECT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.namelen, 0u);
    // Nothing else may wait on the socket, so this helper fits only where exactly one completion
    // and no message is queued.
    EXPECT_FALSE(readable(fd, 0));
    // Status -1 equals none of the statuses the tests expect, so a missing completion also fails
    // the caller's comparison.
    return r.notes.empty() ? zelvords_rdma_notify{0, -1} : r.notes[0];
  }
};

// Each transfer is followed by completion() and by one RECV. Skipping the RECV would leave the
// message on the owner's queue, and the next RECV would take the wrong one.
TEST_F(RdsStubRdma, WritesAndReadsByKeyAndOffsetByteForByte) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    Peer p;
    Keys k;
    ASSERT_TRUE(owner_up(p, k));
    sockaddr_in me{};
    const int fd = rds_bound("127.0.0.1", 0, &me);
    ASSERT_GE(fd, 0);
    // Without this flag a successful operation reports nothing and completion() would find an
    // empty queue.
    constexpr uint64_t kNotify = ZELVORDS_RDMA_NOTIFY_ME;
    // A write gathered from three buffers, with its message.
    std::vector<uint8_t> src(24000);
    for (size_t i = 0; i < src.size(); i++) src[i] = pat(i, 9);
    // The pieces land back to back from remote offset 5000: the second starts at 6000, the third
    // at 26000, and the last byte goes to 28999.
    const std::vector<zelvords_iovec> three = {vec(&src[0], 1000), vec(&src[1000], 20000),
                                               vec(&src[21000], 3000)};
    // The result counts the message, "hdr" with its terminating zero, and not the 24000 bytes
    // moved by RDMA.
    ASSERT_EQ(rdma(fd, kOwner, k.w, 5000, 24000, three, ZELVORDS_RDMA_READWRITE | kNotify, 11, "hdr", 4), 4);
    zelvords_rdma_notify n = completion(fd);
    EXPECT_EQ(n.user_token, 11u);
    EXPECT_EQ(n.status, ZELVORDS_RDMA_SUCCESS);
    Reply r = ask(p, {RECV});
    EXPECT_EQ(r.n, 4);
    EXPECT_STREQ(r.data, "hdr");
    EXPECT_EQ(r.port, ntohs(me.sin_port));
    EXPECT_EQ(ask(p, {CHECK_W, 5000, 24000, 9}).ok, 1);
    // A read scattered into two buffers; without data the message is empty.
    std::vector<uint8_t> a(4000), b(6000);
    // Leaving out ZELVORDS_RDMA_READWRITE makes the operation a read. The two buffers add up to
    // exactly kR.
    ASSERT_EQ(rdma(fd, kOwner, k.r, 0, kR, {vec(a.data(), a.size()), vec(b.data(), b.size())}, kNotify, 12), 0);
    n = completion(fd);
    EXPECT_EQ(n.user_token, 12u);
    EXPECT_EQ(n.status, ZELVORDS_RDMA_SUCCESS);
    for (size_t i = 0; i < kR; i++) ASSERT_EQ(i < 4000 ? a[i] : b[i - 4000], pat(i, 3)) << i;
    EXPECT_EQ(ask(p, {RECV}).n, 0);
    // Part of a buffer, at an offset; the remote length may exceed the local.
    std::vector<uint8_t> part(100);
    // 9900 + 100 is exactly kR, the last range that is still within bounds.
    ASSERT_EQ(rdma(fd, kOwner, k.r, 9900, 100, {vec(part.data(), 100)}, kNotify, 13), 0);
    EXPECT_EQ(completion(fd).status, ZELVORDS_RDMA_SUCCESS);
    for (size_t i = 0; i < 100; i++) ASSERT_EQ(part[i], pat(9900 + i, 3));
    EXPECT_EQ(ask(p, {RECV}).n, 0);
    // The remote range is the full 64 KiB but only 10 local bytes exist, so 10 bytes move and the
    // rest of w must stay zero.
    ASSERT_EQ(rdma(fd, kOwner, k.w, 0, kW, {vec(src.data(), 10)}, ZELVORDS_RDMA_READWRITE | kNotify, 14), 0);
    EXPECT_EQ(completion(fd).status, ZELVORDS_RDMA_SUCCESS);
    EXPECT_EQ(ask(p, {RECV}).n, 0);
    EXPECT_EQ(ask(p, {CHECK_W, 0, 10, 9}).ok, 1);
    // The counter follows the local lengths: the last write adds 10, not 65536, for a total of
    // 34110.
    EXPECT_EQ(counts().rdma_bytes, 24000u + kR + 100u + 10u);
    EXPECT_EQ(owner_down(p), 0);
    lib().close(fd);
  });
}

// A bad key or range is not an error of sendmsg: the send is accepted and the failure arrives as
// the status of the completion.
TEST_F(RdsStubRdma, KeysThatDoNotAllowItCompleteWithRemoteError) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    Peer p;
    Keys k;
    ASSERT_TRUE(owner_up(p, k));
    const int fd = rds_bound("127.0.0.1", 0);
    // Filled with a non-zero byte so that anything written by mistake is visible to CHECK_W, which
    // expects zeros.
    std::vector<uint8_t> src(kW + 100, 0xee);
    const uint64_t kWr = ZELVORDS_RDMA_READWRITE | ZELVORDS_RDMA_NOTIFY_ME;
    struct Case {
      const char *what;
      uint64_t key, off, rlen, llen, flags;
    };
    // 65526, so a write of 20 bytes from here would end 10 bytes beyond the buffer.
    const uint64_t near_end = kW - 10;
    // UINT64_MAX - 4 plus 10 wraps round to 5, which a plain check of the sum would accept. The
    // last case adds 4000 to the upper half of the key: 62000 + 1000 is within 65536, but with
    // 4000 more it is not.
    const Case cases[] = {
        {"write to read-only", k.r, 0, kR, 10, kWr},
        {"write past the end", k.w, near_end, 20, 20, kWr},
        {"read past the end", k.r, kR, 1, 1, ZELVORDS_RDMA_NOTIFY_ME},
        {"offset that wraps", k.w, UINT64_MAX - 4, 10, 10, kWr},
        {"released key", k.stale, 0, 10, 10, kWr},
        {"unknown key", 0x123457, 0, 10, 10, kWr},
        {"key 0", 0, 0, 10, 10, kWr},
        {"key with a foreign offset", k.w + (4000ull << 32), 62000, 1000, 1000, kWr},
    };
    for (const Case &c : cases) {
      ASSERT_EQ(rdma(fd, kOwner, c.key, c.off, c.rlen, {vec(src.data(), c.llen)}, c.flags, 21, "m", 1), 1)
          << c.what;
      const zelvords_rdma_notify n = completion(fd);
      EXPECT_EQ(n.status, ZELVORDS_RDMA_REMOTE_ERROR) << c.what;
      EXPECT_EQ(n.user_token, 21u) << c.what;
      // The message goes down with its RDMA, and nothing was written.
      EXPECT_EQ(ask(p, {NOTHING_WAITS}).ok, 1) << c.what;
      EXPECT_EQ(ask(p, {CHECK_W, 0, 0, 0}).ok, 1) << c.what;
    }
    EXPECT_EQ(ask(p, {CHECK_R}).ok, 1);
    // A use-once key serves once; the owner then finds it gone.
    for (const int32_t want : {ZELVORDS_RDMA_SUCCESS, ZELVORDS_RDMA_REMOTE_ERROR}) {
      // The same request is sent twice. The first consumes the key although it copies only 100 of
      // the 4096 bytes; the second finds no key.
      ASSERT_EQ(rdma(fd, kOwner, k.once, 0, kO, {vec(src.data(), 100)}, kWr, 22), 0);
      EXPECT_EQ(completion(fd).status, want);
    }
    // One RECV for two sends, because only the successful one delivered its empty message.
    EXPECT_EQ(ask(p, {RECV}).n, 0);
    EXPECT_EQ(ask(p, {FREE_ONCE}).n, EINVAL);
    // A socket closed takes its keys with it.
    EXPECT_EQ(ask(p, {CLOSE}).ok, 1);
    // The owner process still runs and w is still in its memory, so it is the closing of the
    // socket that makes the key fail.
    ASSERT_EQ(rdma(fd, kOwner, k.w, 0, 10, {vec(src.data(), 10)}, kWr, 23), 0);
    EXPECT_EQ(completion(fd).status, ZELVORDS_RDMA_REMOTE_ERROR);
    // The eight cases, the second use of the use-once key and the write after the close make 10.
    EXPECT_EQ(counts().rdma_failed, 10u);
    EXPECT_EQ(owner_down(p), 0);
    lib().close(fd);
  });
}

TEST_F(RdsStubRdma, SendmsgChecksTheArgumentsAndLocalBuffers) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    Peer p;
    Keys k;
    ASSERT_TRUE(owner_up(p, k));
    const int fd = rds_bound("127.0.0.1", 0);
    std::vector<uint8_t> buf(4096);
    // A readable page of zeros that cannot be written: good as the source of a write, bad as the
    // target of a read.
    void *ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ro, MAP_FAILED);
    const uint64_t kWr = ZELVORDS_RDMA_READWRITE | ZELVORDS_RDMA_NOTIFY_ME;
    // One entry above the limit, all naming the same byte. The total of 1025 bytes stays below the
    // remote length of 100000, so only the number of entries is wrong.
    std::vector<zelvords_iovec> many(ZELVORDS_MAX_LOCAL + 1, vec(buf.data(), 1));
    struct Case {
      const char *what;
      std::vector<zelvords_iovec> local;
      uint64_t rlen, flags;
      int err;
    };
    const Case cases[] = {
        {"no local buffers", {}, 100, kWr, EINVAL},
        {"empty local buffer", {vec(buf.data(), 10), vec(buf.data(), 0)}, 100, kWr, EINVAL},
        {"more than the remote length", {vec(buf.data(), 101)}, 100, kWr, EINVAL},
        {"too many local buffers", many, 100000, kWr, EMSGSIZE},
        {"unmapped local buffer", {vec(reinterpret_cast<void *>(4096), 10)}, 100, kWr, EFAULT},
        {"read into read-only memory", {vec(ro, 10)}, 100, ZELVORDS_RDMA_NOTIFY_ME, EFAULT},
        {"write from read-only memory", {vec(ro, 10)}, 100, kWr, 0},
    };
    for (const Case &c : cases) {
      const ssize_t r = rdma(fd, kOwner, k.w, 0, c.rlen, c.local, c.flags, 31);
      // A refused call gives the negative errno. An accepted one gives 0, as no message data goes
      // with it.
      EXPECT_EQ(r, c.err == 0 ? 0 : -c.err) << c.what;
      if (c.err == 0) {
        EXPECT_EQ(completion(fd).status, ZELVORDS_RDMA_SUCCESS) << c.what;
        EXPECT_EQ(ask(p, {RECV}).n, 0) << c.what;
      }
      // A refused operation must not queue a completion either; for the accepted case the queue
      // was emptied just above.
      EXPECT_FALSE(readable(fd, 0)) << c.what;
    }
    // A bad local list; two RDMA control messages; TCP sockets.
    alignas(cmsghdr) unsigned char ctl[2 * CMSG_SPACE(sizeof(zelvords_rdma_args))] = {};
    zelvords_rdma_args a{};
    a.cookie = k.w;
    a.remote_vec = {0, 100};
    // Here the address of the list itself cannot be read, unlike the table above, where the list
    // is fine and an entry is bad.
    a.local_vec_addr = 8;
    a.nr_local = 1;
    // Serves only to let CMSG_FIRSTHDR find the header inside ctl; send_to gets ctl and its length
    // directly.
    msghdr m{};
    m.msg_control = ctl;
    m.msg_controllen = CMSG_SPACE(sizeof a);
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_len = CMSG_LEN(sizeof a);
    c->cmsg_level = ZELVORDS_SOL;
    c->cmsg_type = ZELVORDS_CMSG_RDMA_ARGS;
    std::memcpy(CMSG_DATA(c), &a, sizeof a);
    EXPECT_EQ(send_to(fd, kOwner, nullptr, 0, ctl, CMSG_SPACE(sizeof a)), -EFAULT);
    zelvords_iovec good = vec(buf.data(), 10);
    a.local_vec_addr = reinterpret_cast<uintptr_t>(&good);
    // ctl holds a copy of the arguments, so a change to a has no effect until it is copied in
    // again.
    std::memcpy(CMSG_DATA(c), &a, sizeof a);
    // Copies header and padding as well, which gives two complete, valid control messages. Only
    // their number is left to object to.
    std::memcpy(ctl + CMSG_SPACE(sizeof a), ctl, CMSG_SPACE(sizeof a));
    EXPECT_EQ(send_to(fd, kOwner, nullptr, 0, ctl, sizeof ctl), -EINVAL);
    // Cuts the announced data from 56 to 48 bytes, too short for the structure.
    c->cmsg_len = CMSG_LEN(sizeof a - 8);
    EXPECT_EQ(send_to(fd, kOwner, nullptr, 0, ctl, CMSG_SPACE(sizeof a)), -EINVAL);
    const int tcp = rds_socket();
    // The transport has to be chosen before the bind; RDMA exists on InfiniBand sockets only.
    ASSERT_EQ(set_int(tcp, ZELVORDS_SOL, ZELVORDS_TRANSPORT, ZELVORDS_TRANS_TCP), 0);
    ASSERT_EQ(bind_to(tcp, addr("127.0.0.1", 0)), 0);
    EXPECT_EQ(rdma(tcp, kOwner, k.w, 0, 10, {vec(buf.data(), 10)}, kWr, 32), -EOPNOTSUPP);
    EXPECT_EQ(ask(p, {NOTHING_WAITS}).ok, 1);
    EXPECT_EQ(ask(p, {CHECK_W, 0, 0, 0}).ok, 1);  // only zeros were written
    EXPECT_EQ(owner_down(p), 0);
    munmap(ro, 4096);
    lib().close(tcp);
    lib().close(fd);
  });
}

// Both sockets belong to this process, so no owner is needed and the keys can be used directly.
TEST_F(RdsStubRdma, CompletionsComeFirstAndPeekConsumesThem) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    sockaddr_in ta{}, tb{};
    const int a = rds_bound("127.0.0.1", 0, &ta);
    const int b = rds_bound("127.0.0.2", 0, &tb);
    std::vector<uint8_t> mem(4096), src(64, 1);
    int e;
    const uint64_t key = get_mr(b, mem.data(), mem.size(), ZELVORDS_RDMA_READWRITE, &e);
    ASSERT_NE(key, 0u);
    const uint64_t kWr = ZELVORDS_RDMA_READWRITE | ZELVORDS_RDMA_NOTIFY_ME;
    // A message waits on a's queue before three completions.
    ASSERT_EQ(send_to(b, ta, "data", 4), 4);
    // Each write also puts an empty message on b's queue; these stay there until the loop at the
    // end takes them.
    for (uint64_t t = 1; t <= 3; t++) ASSERT_EQ(rdma(a, tb, key, 0, 64, {vec(src.data(), 64)}, kWr, t), 0);
    char buf[8] = {};
    Rcv r = recv_from(a, buf, sizeof buf, MSG_PEEK);
    EXPECT_EQ(r.n, 3);
    ASSERT_EQ(r.notes.size(), 3u);
    for (uint64_t t = 1; t <= 3; t++) {
      EXPECT_EQ(r.notes[t - 1].user_token, t);
      EXPECT_EQ(r.notes[t - 1].status, ZELVORDS_RDMA_SUCCESS);
    }
    // A zelvords_rdma_notify takes 16 bytes, so with 64-bit headers each completion needs 32 and
    // three need 96.
    EXPECT_EQ(r.ctllen, 3 * CMSG_SPACE(sizeof(zelvords_rdma_notify)));
    EXPECT_EQ(r.namelen, 0u);
    // The peek took them; the message is next.
    r = recv_from(a, buf, sizeof buf, MSG_PEEK);
    EXPECT_EQ(r.n, 4);
    EXPECT_TRUE(r.notes.empty());
    r = recv_from(a, buf, sizeof buf);
    EXPECT_EQ(r.n, 4);
    EXPECT_EQ(r.from.sin_port, tb.sin_port);
    EXPECT_FALSE(readable(a, 0));
    // Control buffers that hold fewer: as many as fit, else one cut off.
    struct Case {
      size_t ctlcap;
      ssize_t n;
      int flags;
      size_t notes;
    };
    // Two completions wait in each round. Room for one returns one, and 8 spare bytes after two do
    // no harm. CMSG_LEN(8) holds a header but only half the structure, so nothing usable arrives
    // and MSG_CTRUNC is set.
    for (const Case c : {Case{CMSG_SPACE(16), 1, 0, 1}, Case{2 * CMSG_SPACE(16) + 8, 2, 0, 2},
                         Case{CMSG_LEN(8), 1, MSG_CTRUNC, 0}, Case{0, 1, MSG_CTRUNC, 0}}) {
      for (uint64_t t = 1; t <= 2; t++) ASSERT_EQ(rdma(a, tb, key, 0, 64, {vec(src.data(), 64)}, kWr, t), 0);
      r = recv_from(a, buf, sizeof buf, 0, c.ctlcap);
      EXPECT_EQ(r.n, c.n) << c.ctlcap;
      EXPECT_EQ(r.flags, c.flags) << c.ctlcap;
      EXPECT_EQ(r.notes.size(), c.notes) << c.ctlcap;
      // Takes what the small buffer left behind, so the next round starts with an empty queue.
      while (recv_from(a, buf, sizeof buf).n > 0) {
      }
      EXPECT_FALSE(readable(a, 0)) << c.ctlcap;
    }
    // Without the notify flag only failures are told, and only with
    // RDS_RECVERR.
    ASSERT_EQ(rdma(a, tb, key, 0, 64, {vec(src.data(), 64)}, ZELVORDS_RDMA_READWRITE, 40), 0);
    // Flipping one bit of the key gives one that is expected to fail. With neither the notify flag
    // nor RDS_RECVERR set, that failure goes unreported.
    ASSERT_EQ(rdma(a, tb, key ^ 0x10000, 0, 64, {vec(src.data(), 64)}, ZELVORDS_RDMA_READWRITE, 41), 0);
    EXPECT_FALSE(readable(a, 0));
    ASSERT_EQ(set_int(a, ZELVORDS_SOL, ZELVORDS_RECVERR, 1), 0);
    ASSERT_EQ(rdma(a, tb, key, 0, 64, {vec(src.data(), 64)}, ZELVORDS_RDMA_READWRITE, 42), 0);
    EXPECT_FALSE(readable(a, 0));
    ASSERT_EQ(rdma(a, tb, key ^ 0x10000, 0, 64, {vec(src.data(), 64)}, ZELVORDS_RDMA_READWRITE, 43), 0);
    const zelvords_rdma_notify n = completion(a);
    EXPECT_EQ(n.user_token, 43u);
    EXPECT_EQ(n.status, ZELVORDS_RDMA_REMOTE_ERROR);
    // The messages here are empty and return 0, so the loop must go on at 0, unlike the one above
    // that counts completions.
    while (recv_from(b, buf, sizeof buf).n >= 0) {
    }
    lib().close(a);
    lib().close(b);
  });
}

TEST_F(RdsStubRdma, ForcedStatusesReplaceTheOutcome) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    Peer p;
    Keys k;
    ASSERT_TRUE(owner_up(p, k));
    const int fd = rds_bound("127.0.0.1", 0);
    std::vector<uint8_t> src(100);
    for (size_t i = 0; i < src.size(); i++) src[i] = pat(i, 5);
    const uint64_t kWr = ZELVORDS_RDMA_READWRITE | ZELVORDS_RDMA_NOTIFY_ME;
    struct Case {
      int32_t status;
      uint32_t count;
      uint64_t key;
      bool message;  // the message goes with a forced success only
    };
    // 77 is not among the named statuses and must come back unchanged. The last case forces
    // success on a made-up key, which shows that the key plays no part in a forced outcome.
    const Case cases[] = {{ZELVORDS_RDMA_REMOTE_ERROR, 1, k.w, false},
                          {ZELVORDS_RDMA_CANCELED, 2, k.w, false},
                          {ZELVORDS_RDMA_DROPPED, 1, k.w, false},
                          {77, 1, k.w, false},
                          {ZELVORDS_RDMA_SUCCESS, 1, 0x4242, true}};
    for (const Case &c : cases) {
      ASSERT_EQ(lib().force_status(c.status, c.count), 0);
      // Runs once more than count, so the last round shows that the forcing has ended. With count
      // 2, rounds 0 and 1 are forced and round 2 is real.
      for (uint32_t i = 0; i <= c.count; i++) {
        const bool forced = i < c.count;
        ASSERT_EQ(rdma(fd, kOwner, forced ? c.key : k.w, 0, 100, {vec(src.data(), 100)}, kWr, 50 + i, "f", 1), 1);
        EXPECT_EQ(completion(fd).status, forced ? c.status : ZELVORDS_RDMA_SUCCESS) << c.status;
        const bool msg = forced ? c.message : true;
        if (msg) {
          EXPECT_EQ(ask(p, {RECV}).n, 1) << c.status;
        }
        EXPECT_EQ(ask(p, {NOTHING_WAITS}).ok, 1) << c.status;
        // Forced: no data moved.
        EXPECT_EQ(ask(p, {CHECK_W, 0, forced ? 0u : 100u, 5}).ok, 1) << c.status << " " << i;
      }
    }
    // This also clears the counters, so the forced count checked below covers only the three
    // operations of the loop.
    ASSERT_EQ(lib().configure("status=dropped,count=all"), 0);
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(rdma(fd, kOwner, k.w, 0, 100, {vec(src.data(), 100)}, kWr, 60), 0);
      EXPECT_EQ(completion(fd).status, ZELVORDS_RDMA_DROPPED);
    }
    EXPECT_EQ(counts().forced, 3u);
    // A count of 0 ends the forcing that count=all would otherwise continue for good.
    ASSERT_EQ(lib().force_status(0, 0), 0);
    ASSERT_EQ(rdma(fd, kOwner, k.w, 0, 100, {vec(src.data(), 100)}, kWr, 61), 0);
    EXPECT_EQ(completion(fd).status, ZELVORDS_RDMA_SUCCESS);
    EXPECT_EQ(ask(p, {RECV}).n, 0);
    EXPECT_EQ(owner_down(p), 0);
    lib().close(fd);
  });
}

}  // namespace
