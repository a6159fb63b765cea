// The batched receive over real sockets through the fault library: a read
// takes several datagrams in one call, the others wait in the stage and are
// served in their order with their senders, peeks and reads of every size
// stay exact, the read that found the socket empty clears READ with its
// last datagram, a poll sees staged datagrams, and a fault on one datagram
// of a batch reaches that datagram's read only.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "portkit.h"
#include "osd/poll.h"
#include "osd/recv.h"
#include "osd/recv_stage.h"
#include "osd/send.h"

using portkit::osenv;

namespace {

const zt_netns_opts kNs = portkit::netns({"127.0.0.2", "127.0.0.3"});

// The largest UDP payload of an IPv4 datagram of 65535 bytes.
constexpr size_t kMaxDgram = 65535 - 20 - 8;

uint8_t pattern(size_t dgram, size_t i) { return static_cast<uint8_t>(dgram * 31 + i * 7 + 1); }

struct pair {
  szelvot a, b, a2b;
  szelvoptid ida, idb;
  void make(osenv &e) {
    e.port(&a, "127.0.0.2", &ida);
    e.port(&b, "127.0.0.3", &idb);
    szelvo_id2pt(e.os, &idb, &a, &a2b);
    // Room for every datagram the tests queue at once.
    const int big = 8 << 20;
    setsockopt(b.sock_szelvot.fd_sszelvosock, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  }
  void drop(osenv &e) {
    szelvo_deleteport(&e.err, e.os, &a);
    szelvo_deleteport(&e.err, e.os, &b);
  }
  // Sends datagrams of the given sizes from a to b and lets them arrive.
  void queue(osenv &e, const std::vector<size_t> &sizes, size_t first = 0) {
    for (size_t d = 0; d < sizes.size(); d++) {
      std::vector<uint8_t> buf(sizes[d]);
      for (size_t i = 0; i < buf.size(); i++) buf[i] = pattern(first + d, i);
      iovec iov{buf.data(), buf.size()};
      ASSERT_EQ(szelvo_sndmsg(&e.err, e.os, &a, &a2b, &iov, 1), SZELVO_SUCC) << d;
    }
    usleep(20000);
    b.flags_szelvot = SZELVOT_READ;
  }
};

// How one datagram is read: peeked headers first, straight into a buffer
// that holds it, or into a buffer shorter than it.
enum class Mode { Peek, Whole, Short };

// Reads one datagram as mode says and checks it byte for byte.
void read_check(osenv &e, pair &pr, Mode mode, size_t dgram, size_t size) {
  SCOPED_TRACE(dgram);
  std::vector<uint8_t> in(kMaxDgram + 1, 0xee);
  szelvoptid src{};
  int64_t got = 0;
  if (mode == Mode::Peek) {
    iovec h{in.data(), 104};
    ASSERT_EQ(szelvo_rcvmsg(&e.err, e.os, &pr.b, &src, &h, 1, SZELVO_RCV_PEEK, &got), SZELVO_SUCC);
    EXPECT_EQ(got, static_cast<int64_t>(size));
    for (size_t i = 0; i < std::min<size_t>(size, 104); i++) ASSERT_EQ(in[i], pattern(dgram, i));
    EXPECT_NE(pr.b.flags_szelvot & SZELVOT_READ, 0) << "a peek leaves the datagram";
    std::fill(in.begin(), in.end(), 0xee);
  }
  const size_t room = mode == Mode::Short ? 16 : in.size();
  // Two buffers, the split inside the datagram where it is long enough.
  iovec v[2] = {{in.data(), std::min<size_t>(room, 10)}, {in.data() + 10, room - 10}};
  ASSERT_EQ(szelvo_rcvmsg(&e.err, e.os, &pr.b, &src, v, 2, 0, &got), SZELVO_SUCC);
  EXPECT_EQ(got, static_cast<int64_t>(size)) << "the datagram's own size";
  const size_t kept = std::min(size, room);
  for (size_t i = 0; i < kept; i++) ASSERT_EQ(in[i], pattern(dgram, i)) << i;
  EXPECT_EQ(in[kept], 0xee) << "nothing past the datagram";
  EXPECT_EQ(src.ip_szelvoptid, pr.ida.ip_szelvoptid);
  EXPECT_EQ(src.port_szelvoptid, pr.ida.port_szelvoptid);
}

TEST(RecvStage, BatchedReadsKeepOrderSizesAndSenders) {
  ZT_NETNS(kNs, [] {
    const std::vector<size_t> sizes = {1,   104,       8192, 3,  kMaxDgram, 500, 104,
                                       200, kMaxDgram, 60,   77, 9000,      104, 32768};
    const Mode modes[] = {Mode::Whole, Mode::Peek, Mode::Short};
    for (const Mode mode : modes) {
      SCOPED_TRACE(static_cast<int>(mode));
      osenv e({.faults = true, .spec = "seed=1"});
      pair pr;
      pr.make(e);
      pr.queue(e, sizes);
      const zelvofault_counts before = e.counts();
      szelvo_rcv_batch(e.os, 1000);
      for (size_t d = 0; d < sizes.size(); d++) {
        ASSERT_NE(pr.b.flags_szelvot & SZELVOT_READ, 0) << "datagram " << d << " still to come";
        // Mixed modes within one run as well: every third read is whole.
        read_check(e, pr, d % 3 == 2 ? Mode::Whole : mode, d, sizes[d]);
      }
      EXPECT_EQ(pr.b.flags_szelvot & SZELVOT_READ, 0) << "the last read knew the socket empty";
      szelvo_rcv_batch(e.os, 0);
      const zelvofault_counts after = e.counts();
      // Reads of the socket: the batched calls, and the peeks of datagrams
      // not staged yet; none found the socket empty.
      const uint64_t batched = after.calls[12] - before.calls[12];
      const uint64_t single = after.calls[10] - before.calls[10];
      EXPECT_GE(batched, 2u);
      EXPECT_LE(batched, mode == Mode::Peek ? 6u : 3u);
      EXPECT_LE(single, mode == Mode::Peek ? 6u : 0u);
      EXPECT_EQ(e.os->lx_szelvoctx.rcverr_sszelvoctx, 0u) << "no read came back empty";
      char c;
      EXPECT_LT(recv(pr.b.sock_szelvot.fd_sszelvosock, &c, 1, MSG_DONTWAIT), 0);
      pr.drop(e);
    }
  });
}

TEST(RecvStage, OneDatagramPerCallWithoutABatch) {
  ZT_NETNS(kNs, [] {
    osenv e({.faults = true, .spec = "seed=1"});
    pair pr;
    pr.make(e);
    pr.queue(e, {10, 20, 30});
    for (size_t d = 0; d < 3; d++) read_check(e, pr, Mode::Whole, d, 10 * (d + 1));
    EXPECT_NE(pr.b.flags_szelvot & SZELVOT_READ, 0) << "one at a time cannot know";
    char buf[8];
    iovec iov{buf, sizeof buf};
    EXPECT_EQ(szelvo_rcvmsg(&e.err, e.os, &pr.b, nullptr, &iov, 1, 0, nullptr), SRETRY);
    EXPECT_EQ(pr.b.flags_szelvot & SZELVOT_READ, 0);
    EXPECT_EQ(e.counts().calls[12], 0u);
    pr.drop(e);
  });
}

TEST(RecvStage, BudgetBoundsTheBatchAndPollSeesTheStage) {
  ZT_NETNS(kNs, [] {
    osenv e({.faults = true, .spec = "seed=1"});
    pair pr;
    pr.make(e);
    pr.queue(e, {5, 6, 7, 8, 9});
    // A budget of 3 takes three datagrams: two wait in the stage.
    szelvo_rcv_batch(e.os, 3);
    read_check(e, pr, Mode::Whole, 0, 5);
    szelvo_rcv_batch(e.os, 0);
    EXPECT_EQ(e.os->lx_szelvoctx.stage_sszelvoctx->n_szelvostage, 2u);
    EXPECT_EQ(szelvo_rcv_staged(e.os, &pr.b.sock_szelvot), 1);
    EXPECT_EQ(szelvo_rcv_staged(e.os, &pr.a.sock_szelvot), 0);
    // The poll reports the port readable at once, and the reads go on in
    // order: staged ones first, then the kernel's.
    szelvot *ports[] = {&pr.b};
    pr.b.flags_szelvot = SZELVOT_READPENDING;
    EXPECT_EQ(szelvo_selectex(&e.err, e.os, ports, 1, 10000, nullptr, 0), SZELVO_SUCC);
    EXPECT_NE(pr.b.flags_szelvot & SZELVOT_READ, 0);
    for (size_t d = 1; d < 5; d++) read_check(e, pr, d % 2 != 0 ? Mode::Peek : Mode::Whole, d, 5 + d);
    EXPECT_EQ(e.os->lx_szelvoctx.stage_sszelvoctx->n_szelvostage, 0u);
    // A closed socket leaves nothing staged behind.
    pr.queue(e, {1, 2, 3}, 10);
    szelvo_rcv_batch(e.os, 8);
    read_check(e, pr, Mode::Whole, 10, 1);
    EXPECT_EQ(e.os->lx_szelvoctx.stage_sszelvoctx->n_szelvostage, 2u);
    EXPECT_EQ(pr.b.flags_szelvot & SZELVOT_READ, SZELVOT_READ);
    szelvo_rcv_batch(e.os, 0);
    pr.drop(e);
    EXPECT_EQ(e.os->lx_szelvoctx.stage_sszelvoctx->n_szelvostage, 0u);
  });
}

TEST(RecvStage, AFaultInABatchReachesOnlyItsDatagram) {
  ZT_NETNS(kNs, [] {
    osenv e({.faults = true, .spec = "seed=1"});
    pair pr;
    pr.make(e);
    // The 2nd datagram is dropped on receipt, the 5th read fails.
    e.faults("drop:dir=recv,nth=2;fail:call=recvmsg,errno=EIO,nth=5");
    pr.queue(e, {11, 12, 13, 14, 15, 16, 17});
    szelvo_rcv_batch(e.os, 100);
    // Reads 1..4 take datagrams 0, 2, 3, 4 (1 is gone); read 5 fails.
    for (size_t d : {0u, 2u, 3u, 4u}) read_check(e, pr, Mode::Whole, d, 11 + d);
    char buf[32];
    iovec iov{buf, sizeof buf};
    e.clear();
    EXPECT_EQ(szelvo_rcvmsg(&e.err, e.os, &pr.b, nullptr, &iov, 1, 0, nullptr), SFAIL);
    EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(EIO));
    // The failed read took nothing: the rest come in order.
    pr.b.flags_szelvot |= SZELVOT_READ;
    for (size_t d : {5u, 6u}) read_check(e, pr, Mode::Whole, d, 11 + d);
    EXPECT_EQ(pr.b.flags_szelvot & SZELVOT_READ, 0);
    const zelvofault_counts k = e.counts();
    EXPECT_EQ(k.dropped[ZELVOFAULT_RECV], 1u);
    EXPECT_EQ(k.failed[10], 1u);
    szelvo_rcv_batch(e.os, 0);
    pr.drop(e);
  });
}

}  // namespace
