// Loss soak: seeded messages of mixed sizes (empty to the largest, one and
// several fragments) from one process to another under loss, duplication
// and reordering of data and acknowledgements in both directions, injected
// by the fault library. Every message must arrive exactly once, in order and
// byte-exact, and every send must complete with success.
//
// ZELVO_SOAK_MSGS sets the message count (default 3000), ZELVO_SOAK_SEED
// the seed (default 1), ZELVO_SOAK_POSTING when the receiver posts its
// receives: "before" the sender connects (default), "after" the
// connection is open (its accept served on a port without receives, its
// first data finding none), or "one" receive at a time once it is open
// (the sender then keeps one send in flight).
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo.h"
#include "zelvo_wire.h"
#include "zelvo_test.h"
#include "zelvofault.h"
#include "../common/payload.h"

namespace {

constexpr uint32_t kLinkMtu = ZELVOCON_LINKMTU;
constexpr uint32_t kMaxMsg = ZELVO_ATTR_DGRAM_MTU_MAX;  // the largest message
constexpr uint32_t kFragSz = 32768;  // a fragment at lo's MTU with fragments that fit the link
constexpr int kInFlight = 4;         // sends outstanding at once
constexpr int kRcvs = 8;             // receives posted at once
constexpr int kStallMs = 30000;      // no progress for this long fails the run
constexpr uint32_t kProgressEvery = 1000;  // sends between two progress lines

// Faults of both processes: every datagram of either direction, data and
// acknowledgements alike, is dropped, duplicated or held back.
constexpr const char *kFaults =
    "drop:rate=0.10;dup:rate=0.03;reorder:rate=0.03,ms=5;delay:kind=ack,rate=0.03,ms=3";

uint32_t env_u32(const char *name, uint32_t dflt) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : dflt;
}

using ztpayload::mix;

// Size of message i: empty, tiny, around a fragment's edge, several
// fragments and the largest all come up.
uint32_t msg_size(uint32_t seed, uint32_t i) {
  const uint64_t r = mix((static_cast<uint64_t>(seed) << 32) | i);
  switch (r % 8) {
    case 0: return 0;
    case 1: return static_cast<uint32_t>(r >> 8) % 16;
    case 2: return kFragSz - 1 + static_cast<uint32_t>(r >> 8) % 3;
    case 3: return kMaxMsg;
    default: return static_cast<uint32_t>(r >> 8) % (kMaxMsg + 1);
  }
}

// Payload of message i: the shared seeded contents of its size.
void fill(uint32_t seed, uint32_t i, std::vector<uint8_t> &b) {
  b.resize(msg_size(seed, i));
  ztpayload::fill(seed, i, b.data(), b.size());
}

enum class Posting { kBefore, kAfter, kOne };

Posting env_posting() {
  const char *v = std::getenv("ZELVO_SOAK_POSTING");
  const std::string p = v != nullptr ? v : "";
  return p == "after" ? Posting::kAfter : p == "one" ? Posting::kOne : Posting::kBefore;
}

int ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - t)
                              .count());
}

void *client_mem(uint32_t kind, zelvoctx *ctx, size_t *sizep = nullptr) {
  zelvoextsz ext{};
  ext.kind_zelvoextsz = ZELVO_EXT_SIZE;
  ext.ctxp_zelvoextsz = ZELVO_EXT_CTXNAMED;
  ext.ctx_zelvoextsz = ctx;
  const size_t size = zelvosz(kind, ctx != nullptr ? &ext : nullptr, nullptr);
  if (sizep != nullptr) *sizep = size;
  void *p = std::aligned_alloc(64, (size + 63) / 64 * 64);
  if (p != nullptr) std::memset(p, 0, (size + 63) / 64 * 64);
  return p;
}

uint32_t status_of(zelvorqh *r, uint64_t *len = nullptr) {
  zelvorqs s{};
  if (zelvorqhi(r, &s, nullptr, 0) != ZELVO_SUCC) return 0;
  if (len != nullptr) *len = s.len_zelvorqs;
  return s.zelvorqsstatus;
}


// A context made with the fault library installed and no rules yet:
// creation's own datagrams (the socket self-test) go through untouched;
// faults() starts the faults once the set-up is done.
struct Side {
  zt_client client;
  zelvoctx *ctx = nullptr;
  bool made = false;
  uint32_t seed = 0;
  explicit Side(uint32_t s) : seed(s) {
    const std::string spec = "seed=" + std::to_string(seed);
    setenv("ZELVO_SOCKLIB", ZELVO_FAULTLIB, 1);
    setenv(ZELVOFAULT_ENV, spec.c_str(), 1);
    ctx = static_cast<zelvoctx *>(client_mem(ZELVO_OBJ_CTX, nullptr));
    zelvooserr err{};
    zelvocid cid{};
    made = zelvocini(&err, ctx, &cid, nullptr, &client.cb, &client, nullptr, 0) == ZELVO_SUCC;
    unsetenv("ZELVO_SOCKLIB");
    unsetenv(ZELVOFAULT_ENV);
    EXPECT_TRUE(made) << err.loc_zelvooserr << " " << err.oi_zelvooserr;
  }
  ~Side() {
    if (made) {
      zelvooserr err{};
      zelvocdel(&err, ctx, nullptr, nullptr);
    }
    std::free(ctx);
  }
  zelvorqh *wait(int ms) {
    zelvooserr err{};
    zelvorqh *r = nullptr;
    const int rc = zelvowait(&err, ctx, nullptr, &r, static_cast<uint32_t>(ms), nullptr, 0);
    EXPECT_NE(rc, ZELVO_FAIL) << err.loc_zelvooserr << " " << err.oi_zelvooserr;
    return (rc == ZELVO_SUCC || rc == ZELVO_MOREDATA) ? r : nullptr;
  }
  // The fault library as the context loaded it.
  template <class Fn>
  Fn faultfn(const char *name) const {
    void *h = dlopen(ZELVO_FAULTLIB, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return nullptr;
    auto fn = reinterpret_cast<Fn>(dlsym(h, name));
    dlclose(h);  // the context still holds it
    return fn;
  }
  bool start_faults() const {
    auto fn = faultfn<zelvofault_configure_fn>("zelvofault_configure");
    const std::string spec = "seed=" + std::to_string(seed) + ";" + kFaults;
    return fn != nullptr && fn(spec.c_str()) == 0;
  }
  // What the fault library did in this process.
  zelvofault_counts faults() const {
    zelvofault_counts k{};
    auto fn = faultfn<zelvofault_counters_fn>("zelvofault_counters");
    if (fn != nullptr) fn(&k);
    return k;
  }
};

// The sender process: connect, say so on open_fd, send every message
// keeping a few in flight, expect each to complete with success. Exit
// status: 0 ok, 10+ the step that failed.
int run_sender(int fd, int open_fd, uint32_t seed, uint32_t nmsgs) {
  zelvoid peer{};
  if (!zt_read_full(fd, &peer, sizeof peer, 5000)) return 10;
  close(fd);
  Side s(seed * 2 + 1);
  if (!s.made) return 11;
  size_t cnhsize = 0;
  auto *cnh = static_cast<zelvocnh *>(client_mem(ZELVO_OBJ_CNH, s.ctx, &cnhsize));
  zelvoextcon cext{};
  cext.version_zelvoextcon = 4;
  cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(cnh) + cnhsize;
  zelvoext ext{};
  ext.kind_zelvoext = ZELVO_EXT_CON;
  ext.ptr_zelvoext = &cext;
  auto *conrq = static_cast<zelvorqh *>(client_mem(ZELVO_OBJ_RQH, s.ctx));
  if (zelvocon(s.ctx, cnh, &peer, nullptr, kStallMs, conrq, 0, kMaxMsg, &ext, kLinkMtu) !=
      ZELVO_SUCC)
    return 12;
  auto t = std::chrono::steady_clock::now();
  zelvorqh *r = nullptr;
  while (r != conrq && ms_since(t) < kStallMs) r = s.wait(100);
  if (r != conrq || status_of(conrq) != ZELVO_SUCC) return 13;
  // Only a receiver that posts once the connection is open listens; a
  // closed pipe is no failure.
  signal(SIGPIPE, SIG_IGN);
  const char opened = 'C';
  const ssize_t told = write(open_fd, &opened, 1);
  (void)told;
  close(open_fd);
  if (!s.start_faults()) return 18;

  std::vector<zelvorqh *> rq(kInFlight);
  std::vector<std::vector<uint8_t>> bufs(kInFlight);
  std::vector<bool> busy(kInFlight, false);
  // A receiver with one receive at a time takes one message at a time.
  const int inflight = env_posting() == Posting::kOne ? 1 : kInFlight;
  for (auto &q : rq) q = static_cast<zelvorqh *>(client_mem(ZELVO_OBJ_RQH, s.ctx));
  uint32_t next = 0, done = 0;
  int rc = 0;
  t = std::chrono::steady_clock::now();
  while (done < nmsgs && rc == 0) {
    for (int k = 0; k < inflight && next < nmsgs; k++) {
      if (busy[k]) continue;
      fill(seed, next, bufs[k]);
      zelvosegv v{bufs[k].data(), bufs[k].size()};
      if (zelvovsnd(s.ctx, cnh, 1, &v, nullptr, rq[k], nullptr, 0) != ZELVO_SUCC) {
        rc = 14;
        break;
      }
      busy[k] = true;
      next++;
    }
    zelvorqh *c = s.wait(100);
    if (c == nullptr) {
      if (ms_since(t) > kStallMs) rc = 15;
      continue;
    }
    for (int k = 0; k < kInFlight; k++) {
      if (c != rq[k]) continue;
      if (!busy[k] || status_of(c) != ZELVO_SUCC) rc = 16;
      busy[k] = false;
      done++;
      t = std::chrono::steady_clock::now();
      if (done % kProgressEvery == 0 && done < nmsgs)
        std::fprintf(stderr, "sender: %u of %u sends completed, %llu retransmitted so far\n", done,
                     nmsgs, static_cast<unsigned long long>(s.faults().retried[0]));
    }
  }
  const zelvofault_counts k = s.faults();
  std::fprintf(stderr, "sender: %u sends completed; faults: dropped %llu/%llu dup %llu/%llu "
               "reordered %llu/%llu delayed %llu/%llu (send/recv); retransmitted %llu\n", done,
               (unsigned long long)k.dropped[0], (unsigned long long)k.dropped[1],
               (unsigned long long)k.duplicated[0], (unsigned long long)k.duplicated[1],
               (unsigned long long)k.reordered[0], (unsigned long long)k.reordered[1],
               (unsigned long long)k.delayed[0], (unsigned long long)k.delayed[1],
               (unsigned long long)k.retried[0]);
  // Keep serving (acknowledgements of the peer's side, the close) briefly.
  zelvooserr err{};
  zelvodis(&err, s.ctx, cnh, nullptr, 0);
  for (int i = 0; i < 5; i++) s.wait(100);
  for (auto *q : rq) std::free(q);
  std::free(conrq);
  std::free(cnh);
  return rc;
}

TEST(MsgSoak, MixedSizesUnderLossDuplicationAndReorderArriveOnceInOrderIntact) {
  const uint32_t nmsgs = env_u32("ZELVO_SOAK_MSGS", 3000);
  const uint32_t seed = env_u32("ZELVO_SOAK_SEED", 1);
  const Posting posting = env_posting();
  zt_netns_opts o;
  o.timeout_ms = static_cast<int>(std::min<uint64_t>(3600000, 120000 + uint64_t{nmsgs} * 60));
  ZT_NETNS(o, [&] {
    // The sender is forked before the receiver's context exists, so that
    // it inherits none of its sockets.
    int fds[2], opened[2];   // the port id to the sender; its connection is open
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(pipe(opened), 0);
    fflush(nullptr);
    const pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
      close(fds[1]);
      close(opened[0]);
      _exit(run_sender(fds[0], opened[1], seed, nmsgs));
    }
    close(fds[0]);
    close(opened[1]);
    // Ends the sender by its pid if the receiver gives up early.
    struct Reap {
      pid_t pid;
      ~Reap() {
        if (pid > 0) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
      }
    } reap{sender};
    Side s(seed * 2);
    ASSERT_TRUE(s.made);
    auto *port = static_cast<zelvot *>(client_mem(ZELVO_OBJ_PORT, s.ctx));
    zelvoid pid{};
    zelvooserr err{};
    ASSERT_EQ(zelvopini(&err, s.ctx, port, &pid, nullptr, nullptr, 0), ZELVO_SUCC)
        << err.loc_zelvooserr << " " << err.oi_zelvooserr;
    std::vector<zelvorqh *> rq(kRcvs);
    std::vector<std::vector<uint8_t>> bufs(kRcvs, std::vector<uint8_t>(kMaxMsg));
    for (int k = 0; k < kRcvs; k++)
      rq[k] = static_cast<zelvorqh *>(client_mem(ZELVO_OBJ_RQH, s.ctx));
    // With one receive at a time the others are never posted, so never
    // handed out.
    auto post_receives = [&] {
      const int n = posting == Posting::kOne ? 1 : kRcvs;
      for (int k = 0; k < n; k++) {
        zelvosegv v{bufs[k].data(), kMaxMsg};
        if (zelvovrcv(s.ctx, port, 1, &v, 0, rq[k], nullptr, 0) != ZELVO_SUCC) return false;
      }
      return true;
    };
    if (posting == Posting::kBefore) {
      ASSERT_TRUE(post_receives());
    }
    ASSERT_TRUE(s.start_faults());
    ASSERT_EQ(write(fds[1], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    close(fds[1]);
    if (posting != Posting::kBefore) {
      auto t0 = std::chrono::steady_clock::now();
      pollfd pf{opened[0], POLLIN, 0};
      while (poll(&pf, 1, 0) != 1 && ms_since(t0) < kStallMs) s.wait(100);
      char ch = 0;
      ASSERT_EQ(read(opened[0], &ch, 1), 1) << "the sender's connection did not open";
      ASSERT_TRUE(post_receives());
    }
    close(opened[0]);

    uint32_t got = 0, wrong = 0, extra = 0;
    auto t = std::chrono::steady_clock::now();
    int sender_status = -1;
    // Receive until every message is in and the sender has exited, then a
    // little longer: a late duplicate would complete a further receive.
    int after = 0;
    while (after < 10 && ms_since(t) < kStallMs) {
      zelvorqh *c = s.wait(100);
      if (sender_status < 0) {
        int st = 0;
        if (waitpid(sender, &st, WNOHANG) == sender) sender_status = st;
      }
      if (got == nmsgs && sender_status >= 0) after++;
      if (c == nullptr) continue;
      int k = 0;
      while (k < kRcvs && rq[k] != c) k++;
      if (k == kRcvs) continue;
      uint64_t len = 0;
      const uint32_t st = status_of(c, &len);
      if (got >= nmsgs) {
        extra++;
      } else {
        const uint32_t n = msg_size(seed, got);
        if (st != ZELVO_SUCC || len != n || !ztpayload::check(seed, got, bufs[k].data(), n)) {
          if (wrong++ < 5)
            ADD_FAILURE() << "message " << got << ": status " << st << " length " << len
                          << " (want " << n << ")";
        }
        got++;
      }
      t = std::chrono::steady_clock::now();
      zelvosegv v{bufs[k].data(), kMaxMsg};
      EXPECT_EQ(zelvovrcv(s.ctx, port, 1, &v, 0, rq[k], nullptr, 0), ZELVO_SUCC);
    }
    if (sender_status < 0) {
      kill(sender, SIGKILL);
      waitpid(sender, &sender_status, 0);
    }
    reap.pid = 0;
    const zelvofault_counts k = s.faults();
    std::fprintf(stderr, "receiver: %u of %u messages; faults: dropped %llu/%llu dup %llu/%llu "
                 "(send/recv); retransmissions received %llu\n", got, nmsgs,
                 (unsigned long long)k.dropped[0], (unsigned long long)k.dropped[1],
                 (unsigned long long)k.duplicated[0], (unsigned long long)k.duplicated[1],
                 (unsigned long long)k.retried[1]);
    EXPECT_EQ(got, nmsgs);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(extra, 0u) << "messages delivered more than once";
    EXPECT_TRUE(WIFEXITED(sender_status) && WEXITSTATUS(sender_status) == 0)
        << "sender status " << sender_status;
    EXPECT_GT(k.dropped[0] + k.dropped[1], 0u);
    EXPECT_GT(k.duplicated[0] + k.duplicated[1], 0u);
    // The losses were repaired by the sender's retransmissions, which
    // reached this side.
    EXPECT_GT(k.retried[1], 0u);
    zelvopdel(&err, s.ctx, port, nullptr, 0);
    for (auto *q : rq) std::free(q);
    std::free(port);
  });
}

}  // namespace
