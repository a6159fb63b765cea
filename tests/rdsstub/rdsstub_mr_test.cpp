// The RDS stand-in's memory registration: keys handed out and refused as
// the kernel does, release of one key and of all keys of a socket, the
// zero-copy probe, and injected registration failures.
#include <sys/mman.h>

#include <set>

#include "rdskit.h"

using namespace rdskit;

namespace {

// Owns one anonymous mapping for the length of a test. Its start is page-aligned, which the offset
// and page-count checks below rely on. It is used as a local and not copied, because the
// destructor unmaps.
struct Mapping {
  void *p = MAP_FAILED;
  size_t len = 0;
  Mapping(size_t n, int prot) : len(n) { p = mmap(nullptr, n, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
  ~Mapping() {
    if (p != MAP_FAILED) munmap(p, len);
  }
  char *at(size_t off) const { return static_cast<char *>(p) + off; }
};

// Passes the raw argument block and length, so a test can give a short length or an unreadable
// pointer. The result is 0 or a positive errno.
int reg_err(int fd, const void *args, socklen_t len) {
  return err_of(lib().setsockopt(fd, ZELVORDS_SOL, ZELVORDS_GET_MR, args, len));
}

TEST(RdsStubMr, KeysAreHandedOutAndRefusedAsTheKernelDoes) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    const int fd = rds_bound("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    // Large enough for the 2 MiB case, so that one is refused for its size and not for unmapped
    // memory.
    Mapping rw(4 << 20, PROT_READ | PROT_WRITE);
    Mapping ro(8192, PROT_READ);
    Mapping none(8192, PROT_NONE);
    ASSERT_NE(rw.p, MAP_FAILED);
    // Keys: never 0, all different, the buffer's offset in its page in the
    // high word as the kernel's cookies carry it.
    std::set<uint64_t> keys;
    // Buffer i starts in page i at offset i. For i = 3 that is byte 12291, which is offset 3 in
    // its page, so the key's high word must be 3.
    for (size_t i = 0; i < 50; i++) {
      int e;
      const uint64_t k = get_mr(fd, rw.at(i * 4096 + i), 100, i % 2 ? ZELVORDS_RDMA_READWRITE : 0, &e);
      ASSERT_EQ(e, 0);
      EXPECT_NE(static_cast<uint32_t>(k), 0u);
      EXPECT_EQ(k >> 32, i);
      keys.insert(k);
    }
    EXPECT_EQ(keys.size(), 50u);
    const int tcp = rds_socket();
    // The transport is chosen before the bind, since a bound socket already has one.
    ASSERT_EQ(set_int(tcp, ZELVORDS_SOL, ZELVORDS_TRANSPORT, ZELVORDS_TRANS_TCP), 0);
    ASSERT_EQ(bind_to(tcp, addr("127.0.0.1", 0)), 0);
    const int unbound = rds_socket();
    uint64_t key = 0;
    struct Case {
      const char *what;
      int fd;
      // cookie_addr is where the new key is to be written.
      uint64_t addr, len, cookie_addr;
      int err;
    };
    const uint64_t base = reinterpret_cast<uintptr_t>(rw.p);
    const uint64_t kaddr = reinterpret_cast<uintptr_t>(&key);
    // The size limit counts pages touched. 1 MiB and 4096 bytes cover 257 pages from an aligned
    // start and pass, but 258 when shifted by one byte, and fail. "wraps" ends at 89 after passing
    // 2^64. Read-only memory is refused because each case asks for READWRITE. A key address of 0
    // means that no key is written back, and the registration still counts.
    const Case cases[] = {
        {"unbound", unbound, base, 100, kaddr, ENOTCONN},
        {"tcp", tcp, base, 100, kaddr, EOPNOTSUPP},
        {"empty", fd, base, 0, kaddr, EINVAL},
        {"wraps", fd, UINT64_MAX - 10, 100, kaddr, EINVAL},
        {"over 4 GiB", fd, base, 1ull << 32, kaddr, EINVAL},
        {"2 MiB", fd, base, 2 << 20, kaddr, EMSGSIZE},
        {"1 MiB and a page, unaligned", fd, base + 1, (1 << 20) + 4096, kaddr, EMSGSIZE},
        {"1 MiB and a page", fd, base, (1 << 20) + 4096, kaddr, 0},
        {"unmapped", fd, reinterpret_cast<uintptr_t>(none.p), 100, kaddr, EFAULT},
        {"read-only memory", fd, reinterpret_cast<uintptr_t>(ro.p), 100, kaddr, EFAULT},
        {"bad key address", fd, base, 100, 8, EFAULT},
        {"no key address", fd, base, 100, 0, 0},
    };
    for (const Case &c : cases) {
      const uint64_t before = counts().registered;
      zelvords_get_mr_args a{{c.addr, c.len}, c.cookie_addr, ZELVORDS_RDMA_READWRITE};
      EXPECT_EQ(reg_err(c.fd, &a, sizeof a), c.err) << c.what;
      // A refusal must leave the count alone, including the one where just the key address is bad.
      EXPECT_EQ(counts().registered, before + (c.err == 0 ? 1 : 0)) << c.what;
    }
    zelvords_get_mr_args a{{base, 100}, kaddr, 0};
    // A length shorter than the struct gives EINVAL, while an unreadable struct of the right
    // length gives EFAULT.
    EXPECT_EQ(reg_err(fd, &a, 16), EINVAL);
    EXPECT_EQ(reg_err(fd, reinterpret_cast<void *>(8), sizeof a), EFAULT);
    lib().close(unbound);
    lib().close(tcp);
    lib().close(fd);
  });
}

TEST(RdsStubMr, ReleaseOneKeyOrEveryKeyOfTheSocket) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure(""), 0);
    // Both sockets register the same pieces of the same buffer, so what tells their keys apart is
    // the owning socket.
    const int a = rds_bound("127.0.0.1", 0);
    const int b = rds_bound("127.0.0.1", 0);
    std::vector<char> buf(1 << 16);
    int e;
    std::vector<uint64_t> ka, kb;
    for (int i = 0; i < 4; i++) {
      ka.push_back(get_mr(a, &buf[static_cast<size_t>(i) * 100], 100, 0, &e));
      kb.push_back(get_mr(b, &buf[static_cast<size_t>(i) * 100], 100, 0, &e));
    }
    EXPECT_EQ(free_mr(a, ka[0]), 0);
    EXPECT_EQ(free_mr(a, ka[0]), EINVAL);  // gone
    EXPECT_EQ(free_mr(a, kb[1]), EINVAL);  // another socket's
    EXPECT_EQ(free_mr(a, 0x7777), EINVAL);
    zelvords_free_mr_args short_args{ka[1], 0};
    EXPECT_EQ(err_of(lib().setsockopt(a, ZELVORDS_SOL, ZELVORDS_FREE_MR, &short_args, 8)), EINVAL);
    // Key 0: the zero-copy probe answers on InfiniBand only ...
    EXPECT_EQ(free_mr(a, 0), 0);
    EXPECT_EQ(free_mr(a, ka[1]), 0);  // ... and releases nothing
    // ... and with the invalidate flag releases every key of the socket.
    const uint64_t freed = counts().freed;
    EXPECT_EQ(free_mr(a, 0, ZELVORDS_RDMA_INVALIDATE), 0);
    // ka[0] and ka[1] were released one by one, which leaves ka[2] and ka[3] for this call.
    EXPECT_EQ(counts().freed, freed + 2);
    EXPECT_EQ(free_mr(a, ka[2]), EINVAL);
    EXPECT_EQ(free_mr(a, ka[3]), EINVAL);
    EXPECT_EQ(free_mr(b, kb[2]), 0);  // the other socket keeps its own
    const int tcp = rds_socket();
    ASSERT_EQ(set_int(tcp, ZELVORDS_SOL, ZELVORDS_TRANSPORT, ZELVORDS_TRANS_TCP), 0);
    ASSERT_EQ(bind_to(tcp, addr("127.0.0.1", 0)), 0);
    const int unbound = rds_socket();
    // Neither a TCP socket nor an unbound one gets a yes to the probe, and the invalidate flag
    // does not change the answer.
    for (const int fd : {tcp, unbound}) {
      EXPECT_EQ(free_mr(fd, 0), EINVAL);
      EXPECT_EQ(free_mr(fd, 0, ZELVORDS_RDMA_INVALIDATE), EINVAL);
    }
    // Closing releases what is left.
    const uint64_t before_close = counts().freed;
    lib().close(b);
    // kb[2] is already gone, so kb[0], kb[1] and kb[3] remain. The refused attempt to free kb[1]
    // through the other socket did not cost it anything.
    EXPECT_EQ(counts().freed, before_close + 3);
    lib().close(unbound);
    lib().close(tcp);
    lib().close(a);
  });
}

TEST(RdsStubMr, InjectedRegistrationFailures) {
  ZT_NETNS(netns(), [&] {
    ASSERT_EQ(lib().configure("getmr=EAGAIN,count=2"), 0);
    const int fd = rds_bound("127.0.0.1", 0);
    std::vector<char> buf(4096);
    int e;
    // The two injected failures come first and the third call succeeds. A failed get_mr returns 0,
    // which is no valid key, and leaves the errno in e.
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(get_mr(fd, buf.data(), 64, 0, &e), 0u);
      EXPECT_EQ(e, EAGAIN);
    }
    EXPECT_NE(get_mr(fd, buf.data(), 64, 0, &e), 0u);
    struct Case {
      int err;
      uint32_t count;
      int calls;  // failing calls seen before the first success (of 6)
    };
    // A count of 3 fails three calls and lets the fourth through, ZELVORDS_ALWAYS fails all six,
    // and a count of 0 injects nothing.
    for (const Case c : {Case{EINTR, 3, 3}, Case{ENOMEM, ZELVORDS_ALWAYS, 6}, Case{EPERM, 0, 0}}) {
      ASSERT_EQ(lib().fail_get_mr(c.err, c.count), 0);
      int failed = 0;
      for (int i = 0; i < 6; i++) {
        if (get_mr(fd, buf.data(), 64, 0, &e) != 0) break;
        EXPECT_EQ(e, c.err);
        failed++;
      }
      EXPECT_EQ(failed, c.calls) << c.err;
      // Clears the injection. Without this the ZELVORDS_ALWAYS case would leak into the next one.
      ASSERT_EQ(lib().fail_get_mr(0, 0), 0);
    }
    EXPECT_NE(get_mr(fd, buf.data(), 64, 0, &e), 0u);
    // Two from the configured spec, three EINTR and six ENOMEM. The EPERM case adds none.
    EXPECT_EQ(counts().get_mr_failed, 2u + 3u + 6u);
    // A negative errno is refused.
    EXPECT_EQ(lib().fail_get_mr(-1, 1), -1);
    lib().close(fd);
  });
}

}  // namespace
