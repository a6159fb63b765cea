// The RDS stand-in's held destinations: messages and RDMA waiting on the
// sender's queue, cancel (RDS_CANCEL_SENT_TO) with canceled completions,
// release by delivery or drop, the full sender's queue, and the kernel's
// reading of a long cancel option.
#include "rdskit.h"

using namespace rdskit;

namespace {

// The peer loop answers every op but QUIT with one Reply, so QUIT must be sent without ask(),
// which waits for an answer.
enum Op : int { RECV, NOTHING_WAITS, CHECK, QUIT };
struct Cmd {
  // A default-made Cmd ends the peer.
  int op = QUIT;
  uint8_t fill = 0;
};
struct Reply {
  int ok = 0;
  int64_t n = 0;
  // Zeroed and larger than the three bytes of "m1" with its terminator, so the text can be
  // compared as a C string.
  char data[8] = {};
};

const sockaddr_in kDst = addr("127.0.0.2", 7900);
constexpr size_t kMem = 256;

// The destination: a registered buffer, and answers about its queue.
int destination(const Chan &ch) {
  const int fd = rds_socket();
  // The bind comes before get_mr because registering on an unbound socket is refused with
  // ENOTCONN.
  PEER_CHECK(bind_to(fd, kDst) == 0);
  std::vector<uint8_t> mem(kMem, 0);
  int e = 0;
  const uint64_t key = get_mr(fd, mem.data(), mem.size(), ZELVORDS_RDMA_READWRITE, &e);
  PEER_CHECK(key != 0);
  // The key is the first thing on the channel, ahead of any command, and start() reads it in that
  // place.
  PEER_CHECK(ch.send(key));
  for (int n = 0; n < 500; n++) {
    Cmd c;
    PEER_CHECK(ch.recv(&c));
    Reply r;
    switch (c.op) {
      case RECV: {
        const Rcv got = recv_wait(fd, r.data, sizeof r.data);
        r.n = got.n;
        r.ok = got.n >= 0;
        break;
      }
      case NOTHING_WAITS:
        r.ok = !readable(fd, 0);
        break;
      case CHECK:
        // Every byte must match, so a write that landed in part fails as well.
        r.ok = std::all_of(mem.begin(), mem.end(), [&](uint8_t b) { return b == c.fill; });
        break;
      case QUIT:
        return 0;
    }
    PEER_CHECK(ch.send(r));
  }
  return 0;
}

class RdsStubHold : public ::testing::Test {
 protected:
  // Sends one command and waits for its one reply. If the channel fails, the Reply keeps its zeros
  // and the caller's own check fails too. EXPECT is used because ASSERT cannot return from a
  // function that has a result.
  Reply ask(Cmd c) {
    Reply r;
    EXPECT_TRUE(peer.chan().send(c));
    EXPECT_TRUE(peer.chan().recv(&r));
    return r;
  }
  // Takes the key off the channel before the first ask(), which would otherwise read it as a
  // reply. A failed ASSERT leaves this helper but not the test that called it.
  void start() {
    ASSERT_TRUE(peer.start(destination));
    ASSERT_TRUE(peer.chan().recv(&key));
  }
  void stop() {
    ASSERT_TRUE(peer.chan().send(Cmd{QUIT}));
    EXPECT_EQ(peer.finish(), 0);
  }
  // Every completion waiting on fd, in order.
  std::vector<zelvords_rdma_notify> completions(int fd) {
    std::vector<zelvords_rdma_notify> all;
    char c;
    for (Rcv r = recv_from(fd, &c, 1); r.n > 0 && !r.notes.empty(); r = recv_from(fd, &c, 1))
      all.insert(all.end(), r.notes.begin(), r.notes.end());
    return all;
  }
  // Writes kMem bytes of fill over the peer's whole buffer and asks for a completion carrying
  // token. A msg travels with its terminator, so "m2" gives a result of 3, which counts the
  // message and not the 256 bytes written. A second call refills src, so one held write at a time
  // is the limit.
  ssize_t write_rdma(int fd, uint64_t token, uint8_t fill, const char *msg = nullptr) {
    src.assign(kMem, fill);
    return rdma(fd, kDst, key, 0, kMem, {vec(src.data(), kMem)},
                ZELVORDS_RDMA_READWRITE | ZELVORDS_RDMA_NOTIFY_ME, token, msg, msg ? std::strlen(msg) + 1 : 0);
  }

  Peer peer;
  uint64_t key = 0;
  // A member and not a local, so the source bytes outlive write_rdma() while the write is held.
  std::vector<uint8_t> src;
};

TEST_F(RdsStubHold, HeldMessagesWaitUntilCanceledDroppedOrDelivered) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    start();
    const int fd = rds_bound("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    const uint32_t ip = kDst.sin_addr.s_addr;
    struct Case {
      const char *what;
      uint16_t hold_port;  // network order; 0 holds every port of the address
      int how;             // 0 cancel, else ZELVORDS_DROP or ZELVORDS_DELIVER + 1
      int32_t status;
    };
    const Case cases[] = {
        {"cancel", kDst.sin_port, 0, ZELVORDS_RDMA_CANCELED},
        {"drop", kDst.sin_port, ZELVORDS_DROP + 1, ZELVORDS_RDMA_DROPPED},
        {"deliver", kDst.sin_port, ZELVORDS_DELIVER + 1, ZELVORDS_RDMA_SUCCESS},
        {"deliver, every port held", 0, ZELVORDS_DELIVER + 1, ZELVORDS_RDMA_SUCCESS},
    };
    // What the peer's buffer holds now. It moves on only when a write is delivered: it is 0
    // through cancel and drop, 1 after the first delivery and 2 after the second.
    uint8_t fill = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(lib().hold(ip, c.hold_port), 0);
      // One more than the present content, so a write that slipped through would show in CHECK.
      const uint8_t f = static_cast<uint8_t>(fill + 1);
      // The RDMA goes between two plain messages to show that both kinds keep their order in one
      // queue.
      ASSERT_EQ(send_to(fd, kDst, "m1", 3), 3);
      ASSERT_EQ(write_rdma(fd, 70, f, "m2"), 3);
      ASSERT_EQ(send_to(fd, kDst, "m3", 3), 3);
      // Nothing has left; nothing has completed.
      EXPECT_EQ(ask({NOTHING_WAITS}).ok, 1);
      EXPECT_FALSE(readable(fd, 0));
      EXPECT_EQ(ask({CHECK, fill}).ok, 1);
      if (c.how == 0) {
        EXPECT_EQ(cancel_to(fd, kDst), 0);
        // The cancel has emptied the queue, so this finds 0 messages. The call is still needed to
        // lift the hold before the next case sets its own.
        EXPECT_EQ(lib().release(ip, c.hold_port, ZELVORDS_DELIVER), 0);
      } else {
        // Subtracting 1 undoes the shift that kept 0 free for cancel. The 3 counts both plain
        // messages and the RDMA with its message.
        EXPECT_EQ(lib().release(ip, c.hold_port, c.how - 1), 3);
      }
      const std::vector<zelvords_rdma_notify> n = completions(fd);
      // One completion for three sends, since the write alone asked to be notified.
      ASSERT_EQ(n.size(), 1u);
      EXPECT_EQ(n[0].user_token, 70u);
      EXPECT_EQ(n[0].status, c.status);
      if (c.status == ZELVORDS_RDMA_SUCCESS) {
        // Each ask takes the next message, so the loop also proves the sending order.
        for (const char *m : {"m1", "m2", "m3"}) EXPECT_STREQ(ask({RECV}).data, m);
        fill = f;
      }
      EXPECT_EQ(ask({NOTHING_WAITS}).ok, 1);
      EXPECT_EQ(ask({CHECK, fill}).ok, 1);
    }
    const zelvords_counts k = counts();
    // Four cases of three sends give 12 held. One case cancels its 3, one drops its 3, and the two
    // deliveries make up the 6 released.
    EXPECT_EQ(k.held, 12u);
    EXPECT_EQ(k.canceled, 3u);
    EXPECT_EQ(k.dropped, 3u);
    EXPECT_EQ(k.released, 6u);
    // Sending goes straight out again.
    ASSERT_EQ(send_to(fd, kDst, "m4", 3), 3);
    EXPECT_STREQ(ask({RECV}).data, "m4");
    lib().close(fd);
    stop();
  });
}

TEST_F(RdsStubHold, FullSendersQueueRefusesWithEagain) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    start();
    const int fd = rds_bound("127.0.0.1", 0);
    ASSERT_EQ(set_int(fd, SOL_SOCKET, SO_SNDBUF, 8192), 0);  // a queue of 8192 bytes
    ASSERT_EQ(lib().hold(kDst.sin_addr.s_addr, kDst.sin_port), 0);
    std::vector<uint8_t> m(3000, 1);
    int sent = 0;
    ssize_t r = 0;
    // The break skips the increment, so sent counts accepted messages and r keeps the refusal. The
    // bound of 10 ends the loop if no refusal comes.
    for (; sent < 10; sent++)
      if ((r = send_to(fd, kDst, m.data(), m.size())) != 3000) break;
    EXPECT_EQ(r, -EAGAIN);
    EXPECT_EQ(sent, 3);  // 6000 queued bytes leave room, 9000 do not
    // The whole queue is full, whatever the destination.
    sockaddr_in other{};
    const int o = rds_bound("127.0.0.1", 0, &other);
    EXPECT_EQ(send_to(fd, other, "x", 1), -EAGAIN);
    // One refusal ended the loop and the other was the send to the second address.
    EXPECT_EQ(counts().queue_full, 2u);
    // Canceling takes the 9000 bytes off the queue, which is why the same send to the other
    // address now passes.
    EXPECT_EQ(cancel_to(fd, kDst, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(send_to(fd, other, "x", 1), 1);
    EXPECT_EQ(ask({NOTHING_WAITS}).ok, 1);
    // Closing a socket with held messages drops them quietly.
    ASSERT_EQ(send_to(fd, kDst, m.data(), m.size()), 3000);
    lib().close(fd);
    // Nothing is left to hand over after the close, although the hold itself was still in place.
    EXPECT_EQ(lib().release(kDst.sin_addr.s_addr, kDst.sin_port, ZELVORDS_DELIVER), 0);
    EXPECT_EQ(ask({NOTHING_WAITS}).ok, 1);
    lib().close(o);
    stop();
  });
}

TEST_F(RdsStubHold, CancelOptionAsOldAndNewKernelsReadIt) {
  ZT_NETNS(netns(), [&] {
    start();
    const uint32_t ip = kDst.sin_addr.s_addr;
    struct Case {
      const char *spec;
      socklen_t len;
      uint64_t canceled;
    };
    // Linux 4.19 and later read 28 bytes or more as an IPv6 address, so an
    // IPv4 address in a 128-byte option matches nothing there.
    const Case cases[] = {{"", 128, 1}, {"", 16, 1}, {"strictcancel", 128, 0}, {"strictcancel", 27, 1}};
    for (const Case &c : cases) {
      // Configuring anew also starts the counters from zero, so each case can compare canceled
      // with an absolute number: the second case expects 1 and not 2.
      ASSERT_EQ(lib().configure(c.spec), 0);
      const int fd = rds_bound("127.0.0.1", 0);
      ASSERT_EQ(lib().hold(ip, kDst.sin_port), 0);
      ASSERT_EQ(send_to(fd, kDst, "c", 2), 2);
      EXPECT_EQ(cancel_to(fd, kDst, c.len), 0);
      EXPECT_EQ(counts().canceled, c.canceled) << c.spec << " " << c.len;
      // Another destination's messages stay.
      EXPECT_EQ(cancel_to(fd, addr("127.0.0.2", 7901), c.len), 0);
      // A message that survived both cancels is the one released here. Had the second cancel
      // touched it, the strict 128-byte case would return 0.
      EXPECT_EQ(lib().release(ip, kDst.sin_port, ZELVORDS_DELIVER), c.canceled == 1 ? 0 : 1);
      // The survivor has to be taken off the peer's queue, or the check below and the next case
      // would find it.
      if (c.canceled == 0) {
        EXPECT_STREQ(ask({RECV}).data, "c");
      }
      EXPECT_EQ(ask({NOTHING_WAITS}).ok, 1);
      lib().close(fd);
    }
    // What the kernel refuses.
    ASSERT_EQ(lib().configure(""), 0);
    const int unbound = rds_socket();
    EXPECT_EQ(cancel_to(unbound, kDst), ENOTCONN);
    const int fd = rds_bound("127.0.0.1", 0);
    // Eight bytes cannot hold a sockaddr_in, which takes 16.
    EXPECT_EQ(cancel_to(fd, kDst, 8), EINVAL);
    lib().close(fd);
    lib().close(unbound);
    stop();
  });
}

}  // namespace
