// Self-test hooks of the external-descriptor interface, reached through
// the generic symbol entry point that attribute query code 89 hands out:
// a whole run, reads of what is waiting, unknown operations and symbol
// types, records without a socket and a failed creation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "post_kit.h"
#include "transfer/extfd.h"

using namespace postkit;

namespace {

using gensym_fn = int (*)(zelvooserr *, zelvoctx *, uint32_t, uint32_t, void *, void *);

// The query gets the address of sym through its argument field and stores the entry point there. A
// result other than 1 gives back null, so a test should check fn before its first call.
gensym_fn gensym() {
  void *sym = nullptr;
  zelvoqryext s{};
  s.tag_zelvoqryext = ZELVO_QRY_SYM;
  s.arg_zelvoqryext = &sym;
  zelvooserr err{};
  if (zelvoqry(&err, 89, &s, sizeof s) != 1) return nullptr;
  return reinterpret_cast<gensym_fn>(sym);
}

// Holds a reference to the Ctx, so it must not outlive it, and resolves fn as it is built. Every
// op call passes symbol type 1, and code picks the operation: 1 creates the socket, 2 sends, 3
// reads what is waiting, 4 frees. The record carries the socket from one call to the next.
struct Hooks {
  Ctx &c;
  gensym_fn fn = gensym();
  int op(uint32_t code, zelvounitrec *rec) { return fn(&c.err, c.ctx, 1, code, rec, nullptr); }
};

// The address is in network byte order. The port stays zero so that the system picks one, and
// protocol 2 comes out as UDP on the created socket.
zelvounitrec udp_record() {
  zelvounitrec r{};
  r.ip_zelvounitrec = htonl(INADDR_LOOPBACK);
  r.proto_zelvounitrec = 2;
  return r;
}

TEST(ExtFdSelfTest, WholeRun) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Hooks k{c};
    ASSERT_NE(k.fn, nullptr);
    zelvounitrec rec = udp_record();
    ASSERT_EQ(k.op(1, &rec), 1);
    ASSERT_NE(rec.ospt_zelvounitrec, nullptr);
    EXPECT_EQ(rec.fd_zelvounitrec,
              static_cast<uint32_t>(rec.ospt_zelvounitrec->sock_szelvot.fd_sszelvosock));
    EXPECT_EQ(rec.bound_zelvounitrec.ip_szelvoptid, htonl(INADDR_LOOPBACK));
    EXPECT_NE(rec.bound_zelvounitrec.port_szelvoptid, 0) << "the port the system chose";
    EXPECT_EQ(rec.ospt_zelvounitrec->sock_szelvot.proto_sszelvosock, SZELVO_PROTO_UDP);
    char want[96];
    // The port is kept in network byte order, hence ntohs before it is printed.
    std::snprintf(want, sizeof want, "extfd.get pid %d fd %d 127.0.0.1:%d proto 2 (rval = 1)",
                  static_cast<int>(getpid()), static_cast<int>(rec.fd_zelvounitrec),
                  static_cast<int>(ntohs(rec.bound_zelvounitrec.port_szelvoptid)));
    // The full text matches one line because the redacted twin differs in its details; the bare
    // prefix matches both.
    EXPECT_EQ(c.lines(want), 1u) << want;
    EXPECT_EQ(c.lines("extfd.get pid"), 2u) << "with its redacted twin";

    uint64_t h = 0;
    // The self-test socket becomes an external descriptor of the same context, so the datagram
    // sent by operation 2 arrives on a polled descriptor and ends the wait.
    ASSERT_EQ(zelvoi_fd_register(&c.err, c.ctx, static_cast<int32_t>(rec.fd_zelvounitrec),
                                 ZELVO_EFD_READ, &h),
              1);
    EXPECT_EQ(k.op(2, &rec), 1);
    EXPECT_EQ(c.lines("extfd.send "), 2u);
    EXPECT_EQ(c.wait_blocking(20000), ZELVO_POSTED);
    uint32_t ev = 0;
    EXPECT_EQ(zelvoi_fd_check(&c.err, c.ctx, h, &ev), 1);
    EXPECT_EQ(ev, ZELVO_EFD_READABLE);
    EXPECT_EQ(k.op(3, &rec), 1);
    EXPECT_EQ(c.lines("(rval 1 RECVD)"), 1u);
    // Unregister while the descriptor is still open: operation 4 closes it, and the system may
    // then give the same number to another file.
    EXPECT_EQ(zelvoi_fd_unregister(&c.err, c.ctx, h), 1);
    // Counted right before the free, so the difference of one can only be the socket.
    const int fds = zt_count_fds();
    EXPECT_EQ(k.op(4, &rec), 1);
    EXPECT_EQ(zt_count_fds(), fds - 1) << "the socket is closed";
    EXPECT_EQ(rec.fd_zelvounitrec, 0xFFFFFFFFu);
    EXPECT_EQ(rec.ospt_zelvounitrec, nullptr);
    EXPECT_EQ(c.lines("extfd.free "), 1u);
    const zt_tagcount got = c.client.tag_prefix("zelvomem:unitextfd:");
    EXPECT_EQ(got.allocs, 1u);
    EXPECT_EQ(got.frees, 1u);
  });
}

TEST(ExtFdSelfTest, CheckReadsWhatIsWaiting) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Hooks k{c};
    zelvounitrec rec = udp_record();
    ASSERT_EQ(k.op(1, &rec), 1);
    EXPECT_EQ(k.op(3, &rec), 3) << "nothing to read";
    EXPECT_EQ(c.lines("extfd.recv "), 1u);
    EXPECT_EQ(c.lines(" ( rval 3 )"), 0u);
    // The text follows the number after a space, so an empty one leaves "(rval 3 )" where a read
    // datagram leaves "(rval 1 RECVD)".
    EXPECT_EQ(c.lines("(rval 3 )"), 1u) << "an empty text";
    EXPECT_EQ(k.op(2, &rec), 1);
    EXPECT_EQ(k.op(2, &rec), 1);
    // One check reads on until the socket is empty: two sends give two RECVD lines, and the next
    // check returns 3.
    EXPECT_EQ(k.op(3, &rec), 1);
    EXPECT_EQ(c.lines("RECVD"), 2u);
    EXPECT_EQ(k.op(3, &rec), 3);
    EXPECT_EQ(k.op(4, &rec), 1);
  });
}

TEST(ExtFdSelfTest, OneCheckReadsAtMost1024Datagrams) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Hooks k{c};
    zelvounitrec rec = udp_record();
    ASSERT_EQ(k.op(1, &rec), 1);
    const int fd = static_cast<int>(rec.fd_zelvounitrec);
    const int big = 8 << 20;
    // UDP drops datagrams without an error when the receive buffer is full, so 1030 of them need a
    // large one. The FORCE variant may exceed the system limit but needs the network admin
    // capability.
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
    for (int i = 0; i < 1030; i++) ASSERT_EQ(k.op(2, &rec), 1);
    EXPECT_EQ(k.op(3, &rec), 1);
    EXPECT_EQ(c.lines("RECVD"), 1024u);
    EXPECT_EQ(k.op(3, &rec), 1);
    // The line count adds up over both checks: 1024 from the first and the remaining 6 from the
    // second.
    EXPECT_EQ(c.lines("RECVD"), 1030u);
    EXPECT_EQ(k.op(3, &rec), 3);
    EXPECT_EQ(k.op(4, &rec), 1);
  });
}

TEST(ExtFdSelfTest, UnknownOperationsRecordsWithoutSocketAndFailedGet) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    Hooks k{c};
    zelvounitrec rec = udp_record();
    EXPECT_EQ(k.op(5, &rec), 0);
    EXPECT_STREQ(c.err.op_zelvooserr, "type");
    EXPECT_STREQ(c.err.loc_zelvooserr, "zelvounit");
    EXPECT_STREQ(c.err.oi_zelvooserr, "unknown symbol type 5");
    // Cleared so that the next comparisons can't pass on text left by the call before.
    c.err = {};
    EXPECT_EQ(k.fn(&c.err, c.ctx, 2, 1, &rec, nullptr), 0);
    EXPECT_STREQ(c.err.loc_zelvooserr, "zelvosym");
    EXPECT_STREQ(c.err.oi_zelvooserr, "unknown symbol type 2");
    EXPECT_EQ(k.fn(&c.err, nullptr, 1, 1, &rec, nullptr), 2) << "the frame checks the context";

    // Before a get and after a free there is no socket to use.
    const int fds = zt_count_fds();
    EXPECT_EQ(k.op(2, &rec), 2);
    EXPECT_EQ(k.op(3, &rec), 2);
    // Freeing is harmless on a record without a socket: it returns 1 and sets the descriptor to
    // all ones, whereas send and check return 2.
    EXPECT_EQ(k.op(4, &rec), 1);
    EXPECT_EQ(rec.fd_zelvounitrec, 0xFFFFFFFFu);
    ASSERT_EQ(k.op(1, &rec), 1);
    ASSERT_EQ(k.op(4, &rec), 1);
    EXPECT_EQ(k.op(2, &rec), 2);
    EXPECT_EQ(k.op(3, &rec), 2);
    EXPECT_EQ(k.op(4, &rec), 1);
    EXPECT_EQ(zt_count_fds(), fds);

    // A protocol the OS layer does not know: nothing is kept.
    zelvounitrec bad = udp_record();
    bad.proto_zelvounitrec = 9;
    EXPECT_EQ(k.op(1, &bad), 2);
    EXPECT_EQ(bad.ospt_zelvounitrec, nullptr);
    EXPECT_EQ(c.lines("proto 9 (rval = "), 2u);
    const zt_tagcount got = c.client.tag_prefix("zelvomem:unitextfd:");
    // Compared with each other and not with fixed numbers, since the successful get above counts
    // too.
    EXPECT_EQ(got.allocs, got.frees);
    EXPECT_EQ(zt_count_fds(), fds);
  });
}

}  // namespace
