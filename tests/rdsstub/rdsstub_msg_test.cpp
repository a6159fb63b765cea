// The RDS stand-in's messages: reliable in-order delivery between
// processes, poll, truncation, refusals, congestion and its updates, and
// destinations that are not there.
#include <map>
#include <string>

#include "rdskit.h"

using namespace rdskit;

namespace {

// Runs from an empty message to 1 MiB, the largest accepted: SendRefusals shows one byte more
// being refused.
constexpr size_t kSizes[] = {0, 1, 100, 4096, 32768, 32769, 70000, 1 << 20};
// Fifteen passes over the eight sizes.
constexpr int kPerSender = 120;

// Sizes repeat every eight messages, so message 9 is as long as message 1. Sender and receiver
// both work from the index, and no length has to be sent along.
size_t size_of(int i) { return kSizes[static_cast<size_t>(i) % (sizeof kSizes / sizeof kSizes[0])]; }

// The byte expected at j, cut to 8 bits: pattern(2, 3, 260) is 202 + 93 + 9 = 304, stored as 48.
// The period of 251 does not divide a page, so data shifted by 4096 bytes mismatches. Messages i
// and i + 8 have equal lengths but differ by 248 in every byte.
uint8_t pattern(int sender, int i, size_t j) {
  return static_cast<uint8_t>(sender * 101 + i * 31 + static_cast<int>(j % 251));
}

std::vector<uint8_t> message(int sender, int i) {
  std::vector<uint8_t> m(size_of(i));
  for (size_t j = 0; j < m.size(); j++) m[j] = pattern(sender, i, j);
  return m;
}

// Sends, waiting out congestion; bytes sent or -errno.
ssize_t send_patient(int fd, const sockaddr_in &to, const std::vector<uint8_t> &m) {
  // Starts as the congestion error so that the loop is entered. Any other result, success or
  // failure, ends it at once.
  ssize_t r = -ENOBUFS;
  for (int tries = 0; tries < 20000 && r == -ENOBUFS; tries++) {
    r = send_to(fd, to, m.data(), m.size());
    // Used as a short pause between tries, so its answer is ignored. When all tries are used up
    // the caller gets -ENOBUFS.
    if (r == -ENOBUFS) readable(fd, 1);
  }
  return r;
}

// A sender bound to ip that sends its kPerSender messages to `to`.
int run_sender(const char *ip, int sender, const sockaddr_in &to) {
  const int fd = rds_bound(ip, 0);
  // The return values tell the parent what failed: 2 for the bind, 3 for a send, 0 when all went
  // out.
  if (fd < 0) return 2;
  // The send buffer limits the size of a single message, and the largest here is 1 MiB. The FORCE
  // option may exceed the system's maximum but needs network administration rights.
  int big = 4 << 20;
  lib().setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  for (int i = 0; i < kPerSender; i++)
    if (send_patient(fd, to, message(sender, i)) != static_cast<ssize_t>(size_of(i))) return 3;
  lib().close(fd);
  return 0;
}

TEST(RdsStubMsg, DeliversEveryMessageWholeAndInOrderFromEachSender) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    sockaddr_in where{};
    // Bound before either sender starts, because a message to an address nobody has bound is
    // accepted and lost.
    const int rx = rds_bound("127.0.0.2", 7400, &where);
    ASSERT_GE(rx, 0);
    Peer other;
    ASSERT_TRUE(other.start([&](const Chan &) { return run_sender("127.0.0.3", 1, where); }));
    Peer second;
    ASSERT_TRUE(second.start([&](const Chan &) { return run_sender("127.0.0.4", 2, where); }));
    // The first lookup of an address creates its entry at 0.
    std::map<uint32_t, int> next;  // per source address: next index
    const std::map<uint32_t, int> senders = {{ip_of("127.0.0.3"), 1}, {ip_of("127.0.0.4"), 2}};
    // Has room beyond the largest message, so none is truncated and the flags must be 0.
    std::vector<uint8_t> buf((1 << 20) + 16);
    int got = 0;
    // Rounds that find nothing count too, so a lost message ends in a failed check and not in an
    // endless loop.
    for (int rounds = 0; got < 2 * kPerSender && rounds < 200000; rounds++) {
      // Every seventh round looks at the message before taking it.
      const bool peek = rounds % 7 == 0;
      Rcv r = recv_from(rx, buf.data(), buf.size(), peek ? MSG_PEEK : 0);
      if (r.n == -EAGAIN) {
        readable(rx, 100);
        continue;
      }
      ASSERT_GE(r.n, 0);
      ASSERT_EQ(r.namelen, sizeof(sockaddr_in));
      ASSERT_EQ(r.from.sin_family, AF_INET);
      ASSERT_EQ(r.flags, 0);
      ASSERT_EQ(r.ctllen, 0u);
      const auto s = senders.find(r.from.sin_addr.s_addr);
      ASSERT_NE(s, senders.end());
      // The index is what this sender should have sent next. A lost, doubled or reordered message
      // therefore fails on its size or its bytes. Order is checked per sender, and the two may
      // interleave freely.
      const int i = next[s->first];
      ASSERT_EQ(static_cast<size_t>(r.n), size_of(i)) << "sender " << s->second << " message " << i;
      for (size_t j = 0; j < static_cast<size_t>(r.n); j++)
        ASSERT_EQ(buf[j], pattern(s->second, i, j)) << "message " << i << " byte " << j;
      // The peeked message has been checked but is still queued. It is taken here, otherwise the
      // next round would meet it again under the following index.
      if (peek) {
        const Rcv again = recv_from(rx, buf.data(), buf.size());
        ASSERT_EQ(again.n, r.n);
        ASSERT_EQ(again.from.sin_port, r.from.sin_port);
      }
      next[s->first]++;
      got++;
    }
    EXPECT_EQ(got, 2 * kPerSender);
    EXPECT_EQ(other.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
    // Checked after both senders have ended, so a surplus message would already be waiting.
    EXPECT_FALSE(readable(rx, 0));
    // Peeks are not counted as received, or the number would be above 240.
    EXPECT_EQ(counts().received, static_cast<uint64_t>(2 * kPerSender));
    lib().close(rx);
  });
}

TEST(RdsStubMsg, PollSeesExactlyWhatWaits) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    sockaddr_in ta{}, tb{};
    const int a = rds_bound("127.0.0.1", 0, &ta);
    const int b = rds_bound("127.0.0.1", 0, &tb);
    const int unbound = rds_socket();
    EXPECT_FALSE(readable(b, 0));
    // An unbound socket polls as empty, and reading it gives -EAGAIN and not an error about the
    // missing address.
    EXPECT_FALSE(readable(unbound, 0));
    char c = 0;
    EXPECT_EQ(recv_from(unbound, &c, 1).n, -EAGAIN);
    // The lengths 1, 2 and 3 serve as sequence numbers for the loop below.
    for (int n = 1; n <= 3; n++) ASSERT_EQ(send_to(a, tb, "abc", static_cast<size_t>(n)), n);
    for (int n = 1; n <= 3; n++) {
      ASSERT_TRUE(readable(b, 0));
      char buf[8];
      // A peek must leave both the message and the poll state as they were.
      EXPECT_EQ(recv_from(b, buf, sizeof buf, MSG_PEEK).n, n);
      EXPECT_TRUE(readable(b, 0));
      const Rcv r = recv_from(b, buf, sizeof buf);
      EXPECT_EQ(r.n, n);
      EXPECT_EQ(r.from.sin_port, ta.sin_port);
    }
    EXPECT_FALSE(readable(b, 0));
    EXPECT_EQ(recv_from(b, &c, 1).n, -EAGAIN);
    lib().close(unbound);
    lib().close(a);
    lib().close(b);
  });
}

TEST(RdsStubMsg, TruncatesAsTheKernelDoes) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    for (const size_t len : {size_t{100}, size_t{50000}}) {
      sockaddr_in t{};
      // The socket sends to its own address, so one descriptor is enough.
      const int fd = rds_bound("127.0.0.1", 0, &t);
      std::vector<uint8_t> big(len, 0x5a);
      ASSERT_EQ(send_to(fd, t, big.data(), len), static_cast<ssize_t>(len));
      ASSERT_EQ(send_to(fd, t, big.data(), len), static_cast<ssize_t>(len));
      char buf[10] = {};
      // Without the flag the result is the number of bytes copied, and MSG_TRUNC in the returned
      // flags is the sign of a cut.
      Rcv r = recv_from(fd, buf, sizeof buf);
      EXPECT_EQ(r.n, 10) << len;
      EXPECT_EQ(r.flags, MSG_TRUNC) << len;
      EXPECT_EQ(buf[9], 0x5a);
      // With MSG_TRUNC passed in, the result is the full length, 100 or 50000, although 10 bytes
      // are copied.
      r = recv_from(fd, buf, sizeof buf, MSG_TRUNC);
      EXPECT_EQ(r.n, static_cast<ssize_t>(len));
      EXPECT_EQ(r.flags, MSG_TRUNC);
      EXPECT_FALSE(readable(fd, 0));  // both were taken whole
      lib().close(fd);
    }
  });
}

TEST(RdsStubMsg, SendRefusals) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    sockaddr_in self{};
    const int fd = rds_bound("127.0.0.1", 0, &self);
    ASSERT_EQ(set_int(fd, SOL_SOCKET, SO_SNDBUF, 65536), 0);  // half of it per message
    const int unbound = rds_socket();
    sockaddr_in sink{};
    // Keeps accepted large messages off fd's own queue, which must be empty for the check after
    // the table.
    const int sinkfd = rds_bound("127.0.0.1", 0, &sink);  // takes the large ones
    std::vector<uint8_t> big((1 << 20) + 1);
    char x = 1;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    struct Case {
      const char *what;
      int fd;
      const void *name;
      socklen_t namelen;
      const void *data;
      size_t len;
      int flags;
      int err;
    };
    const sockaddr_in any = addr("0.0.0.0", 9), mc = addr("224.0.0.1", 9);
    // The two sizes 65536 and 65537 sit on either side of the per-message limit. Address 16 is
    // unreadable and is tried with a short and a long length. Both send to a bound address, so the
    // refusal comes from the data.
    const Case cases[] = {
        {"unbound", unbound, &self, sizeof self, &x, 1, 0, ENOTCONN},
        {"no name", fd, nullptr, 0, &x, 1, 0, ENOTCONN},
        {"short name", fd, &self, 8, &x, 1, 0, EINVAL},
        {"any", fd, &any, sizeof any, &x, 1, 0, EINVAL},
        {"multicast", fd, &mc, sizeof mc, &x, 1, 0, EINVAL},
        {"inet6", fd, &v6, sizeof v6, &x, 1, 0, EAFNOSUPPORT},
        {"flags", fd, &self, sizeof self, &x, 1, MSG_NOSIGNAL, EOPNOTSUPP},
        {"over half the send buffer", fd, &sink, sizeof sink, big.data(), 65537, 0, EMSGSIZE},
        {"bad data", fd, &self, sizeof self, reinterpret_cast<void *>(16), 8, 0, EFAULT},
        {"bad large data", fd, &sink, sizeof sink, reinterpret_cast<void *>(16), 40000, 0, EFAULT},
        {"half the send buffer", fd, &sink, sizeof sink, big.data(), 65536, 0, 0},
    };
    for (const Case &c : cases) {
      // The headers take non-const pointers. Building them by hand lets a case leave out the name
      // or shorten it.
      iovec iov{const_cast<void *>(c.data), c.len};
      msghdr m{};
      m.msg_name = const_cast<void *>(c.name);
      m.msg_namelen = c.namelen;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      const ssize_t r = lib().sendmsg(c.fd, &m, c.flags);
      if (c.err == 0) {
        EXPECT_EQ(r, static_cast<ssize_t>(c.len)) << c.what;
      } else {
        EXPECT_EQ(r, -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
      }
    }
    // Over 1 MiB whatever the buffer.
    const int wide = rds_bound("127.0.0.1", 0);
    // Eight MiB takes the send buffer out of play and leaves the fixed limit: 1 MiB and one byte
    // is refused, exactly 1 MiB passes.
    int huge = 8 << 20;
    ASSERT_EQ(lib().setsockopt(wide, SOL_SOCKET, SO_SNDBUFFORCE, &huge, sizeof huge), 0);
    EXPECT_EQ(send_to(wide, sink, big.data(), big.size()), -EMSGSIZE);
    EXPECT_EQ(send_to(wide, sink, big.data(), big.size() - 1), static_cast<ssize_t>(big.size() - 1));
    EXPECT_FALSE(readable(fd, 0));  // nothing refused reached the queue
    // Control messages: another type at the RDS level is refused, another
    // level passed over.
    alignas(cmsghdr) unsigned char ctl[CMSG_SPACE(8)] = {};
    cmsghdr *cm = reinterpret_cast<cmsghdr *>(ctl);
    cm->cmsg_len = CMSG_LEN(8);
    cm->cmsg_level = ZELVORDS_SOL;
    cm->cmsg_type = 2;
    EXPECT_EQ(send_to(fd, self, &x, 1, ctl, sizeof ctl), -EINVAL);
    cm->cmsg_level = SOL_IP;
    // This one does arrive on fd's own queue, so it has to follow the check that the queue is
    // empty.
    EXPECT_EQ(send_to(fd, self, &x, 1, ctl, sizeof ctl), 1);
    // Claims more bytes than the control buffer has. That is refused even at a level whose
    // contents are passed over.
    cm->cmsg_len = sizeof ctl + 8;
    EXPECT_EQ(send_to(fd, self, &x, 1, ctl, sizeof ctl), -EINVAL);
    // Nothing bound there: accepted and lost, as on the wire.
    const uint64_t lost = counts().no_socket;
    EXPECT_EQ(send_to(fd, addr("127.0.0.9", 4444), &x, 1), 1);
    EXPECT_EQ(counts().no_socket, lost + 1);
    lib().close(wide);
    lib().close(sinkfd);
    lib().close(unbound);
    lib().close(fd);
  });
}

TEST(RdsStubMsg, CongestedDestinationRefusesAndTellsMonitoringSenders) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    constexpr int kRcv = 20000;  // SO_RCVBUF: congested beyond this many queued bytes
    constexpr size_t kLen = 4000;
    const sockaddr_in dst = addr("127.0.0.2", 7500);
    Peer rx;
    ASSERT_TRUE(rx.start([&](const Chan &ch) {
      const int fd = rds_socket();
      PEER_CHECK(set_int(fd, SOL_SOCKET, SO_RCVBUF, kRcv) == 0);
      PEER_CHECK(bind_to(fd, dst) == 0);
      // Tells the test that the address is bound. A message sent earlier would be lost and upset
      // the counts.
      PEER_CHECK(ch.send(1));
      for (int round = 0; round < 2; round++) {
        // The test says how many messages to drain. Taking exactly that many and then finding the
        // queue empty shows that the refused sends left nothing behind.
        int want = 0;
        PEER_CHECK(ch.recv(&want));
        std::vector<uint8_t> buf(kLen);
        for (int i = 0; i < want; i++) PEER_CHECK(recv_wait(fd, buf.data(), buf.size()).n == static_cast<ssize_t>(kLen));
        PEER_CHECK(!readable(fd, 0));
        PEER_CHECK(ch.send(want));
      }
      return 0;
    }));
    int ready = 0;
    ASSERT_TRUE(rx.chan().recv(&ready));
    std::vector<uint8_t> m(kLen, 7);
    int queued = 0;  // messages on the peer's queue from the round before
    for (const bool monitor : {true, false}) {
      SCOPED_TRACE(monitor);
      const int fd = rds_bound("127.0.0.1", 0);
      if (monitor) {
        ASSERT_EQ(set_int(fd, ZELVORDS_SOL, ZELVORDS_CONG_MONITOR, 1), 0);
      }
      int sent = 0;
      ssize_t r = 0;
      // The limit is compared with what is already queued. Five messages make 20000, so the sixth
      // is accepted and brings it to 24000, and the seventh is refused. In the second round one
      // message is left over, and five new ones reach the same point.
      for (; sent < 100; sent++)
        if ((r = send_to(fd, dst, m.data(), m.size())) != static_cast<ssize_t>(kLen)) break;
      EXPECT_EQ(r, -ENOBUFS);
      // 5 * 4000 queued bytes are not beyond the limit, 6 * 4000 are.
      EXPECT_EQ(queued + sent, 6);
      // Trying again while congested is refused again, and still leads to a single update for the
      // monitoring socket.
      EXPECT_EQ(send_to(fd, dst, m.data(), m.size()), -ENOBUFS);
      ASSERT_TRUE(rx.chan().send(queued + sent));
      int drained = 0;
      ASSERT_TRUE(rx.chan().recv(&drained));
      // The update is on our queue before the peer answers.
      EXPECT_EQ(readable(fd, 0), monitor);
      if (monitor) {
        char c;
        const Rcv u = recv_from(fd, &c, 1);
        // An update arrives as an empty receive without a sender's name, and its content is in the
        // control data.
        EXPECT_EQ(u.n, 0);
        ASSERT_EQ(u.cong.size(), 1u);
        // Ports share 64 bits by remainder: 7500 % 64 is 12, so bit 12 is set.
        EXPECT_EQ(u.cong[0], 1ull << (7500 % 64));
        EXPECT_EQ(u.namelen, 0u);
        EXPECT_FALSE(readable(fd, 0));
      }
      EXPECT_EQ(send_to(fd, dst, m.data(), m.size()), static_cast<ssize_t>(kLen));
      // The send above stays on the peer's queue and counts towards the next round's six.
      queued = 1;
      lib().close(fd);
    }
    // The round without monitoring adds none.
    EXPECT_EQ(counts().cong_updates, 1u);
    EXPECT_EQ(rx.finish(), 0);
  });
}

TEST(RdsStubMsg, MonitorAllSetting) {
  ZT_NETNS(netns(), [&] {
    // Every socket gets updates under this setting, so tx does not set ZELVORDS_CONG_MONITOR
    // itself.
    ASSERT_EQ(lib().configure("congmon"), 0);
    sockaddr_in dt{};
    const int rx = rds_socket();
    // A single message of 3000 bytes is beyond this limit. It is accepted because the queue is
    // still empty, and the second one meets the congestion.
    ASSERT_EQ(set_int(rx, SOL_SOCKET, SO_RCVBUF, 2048), 0);
    ASSERT_EQ(bind_to(rx, addr("127.0.0.2", 7600)), 0);
    socklen_t len = sizeof dt;
    lib().getsockname(rx, reinterpret_cast<sockaddr *>(&dt), &len);
    const int tx = rds_bound("127.0.0.1", 0);
    std::vector<uint8_t> m(3000);
    ASSERT_EQ(send_to(tx, dt, m.data(), m.size()), 3000);
    ASSERT_EQ(send_to(tx, dt, m.data(), m.size()), -ENOBUFS);
    char c;
    // Draining the queue ends the congestion and puts the update on tx's queue, so it must come
    // before the read from tx.
    ASSERT_EQ(recv_from(rx, m.data(), m.size()).n, 3000);
    const Rcv u = recv_from(tx, &c, 1);
    EXPECT_EQ(u.n, 0);
    ASSERT_EQ(u.cong.size(), 1u);
    // 7600 % 64 is 48.
    EXPECT_EQ(u.cong[0], 1ull << (7600 % 64));
    lib().close(tx);
    lib().close(rx);
    // Turns the setting off again.
    ASSERT_EQ(lib().configure(""), 0);
  });
}

TEST(RdsStubMsg, DestinationThatWentAwayLosesMessagesQuietly) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    const sockaddr_in dst = addr("127.0.0.2", 7700);
    const int tx = rds_bound("127.0.0.1", 0);
    ASSERT_GE(tx, 0);
    // The second round binds the same address in a new process, which works only if the first
    // owner's claim ended with it.
    for (int round = 0; round < 2; round++) {
      Peer p;
      ASSERT_TRUE(p.start([&](const Chan &ch) {
        const int fd = rds_socket();
        PEER_CHECK(bind_to(fd, dst) == 0);
        PEER_CHECK(ch.send(1));
        char c;
        PEER_CHECK(recv_wait(fd, &c, 1).n == 1);
        PEER_CHECK(ch.send(c));
        // Holds the process and its socket until the test has its echo. The socket is left to
        // process exit, which is the way of disappearing tested here.
        int bye = 0;
        PEER_CHECK(ch.recv(&bye));
        return 0;
      }));
      int ready = 0;
      ASSERT_TRUE(p.chan().recv(&ready));
      // A different letter per round, so an echo from the earlier round would be noticed.
      const char c = static_cast<char>('a' + round);
      ASSERT_EQ(send_to(tx, dst, &c, 1), 1);
      char back = 0;
      ASSERT_TRUE(p.chan().recv(&back));
      EXPECT_EQ(back, c);
      ASSERT_TRUE(p.chan().send(1));
      // Waiting for the exit comes before the next send. Until then the address still has an owner
      // and the message would not count as lost.
      EXPECT_EQ(p.finish(), 0);
      // Gone with its process: the next message is dropped, and a new owner
      // of the address (next round) is found again.
      const uint64_t lost = counts().no_socket;
      EXPECT_EQ(send_to(tx, dst, &c, 1), 1);
      EXPECT_EQ(counts().no_socket, lost + 1);
    }
    lib().close(tx);
  });
}

}  // namespace
