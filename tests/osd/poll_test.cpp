// Poll over OS ports and external descriptors: interest and result flags,
// the stack and large poll arrays, interruptions by the alarm and by other
// signals, failures, and the external-descriptor registry.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "portkit.h"
#include "osd/poll.h"
#include "osd/send.h"

using portkit::osenv;
using portkit::pipefd;

namespace {

// Tests waiting on OS ports and external descriptors together. Some tests use real sockets and
// pipes inside a network namespace. Others put a scripted poll into the context's function table,
// so that interruptions, timeouts and array sizes can be chosen exactly, or use the fault library
// to make poll fail. Flags carry interest in and results out: a port's interest is used up by each
// call and has to be set again, while an external descriptor keeps its interest beside the result.
// The last tests cover the registry of external descriptors and the generation counter of the
// socket set.
const zt_netns_opts kNs = portkit::netns({"127.0.0.2", "127.0.0.3"});

TEST(Poll, PortsAndPipesTogether) {
  ZT_NETNS(kNs, [] {
    osenv e;
    // Counted before the inner scope and compared after it, so a descriptor left open by the ports
    // or pipes shows up.
    const int base = zt_count_fds();
    {
      szelvot a, b;
      szelvoptid ida, idb;
      e.port(&a, "127.0.0.2", &ida);
      e.port(&b, "127.0.0.3", &idb);
      pipefd p;
      szelvoextfd xr{}, xw{};
      ASSERT_EQ(szelvo_extfdsetup(&e.err, e.os, &xr, p.r, SZELVOT_READPENDING), 1);
      ASSERT_EQ(szelvo_extfdsetup(&e.err, e.os, &xw, p.w, SZELVOT_WRITEPENDING), 1);
      szelvot *ports[] = {&a, &b};
      szelvoextfd *ext[] = {&xr, &xw};

      // Nothing to read: times out, the ports' flags are cleared, the
      // external interest stays.
      a.flags_szelvot = b.flags_szelvot = SZELVOT_READPENDING | SZELVOT_READ;
      xw.flags_szelvot = SZELVOT_READPENDING;  // a pipe's write end never reads
      // The external count is 1, so only the pipe's read end takes part, and the timeout of 0
      // returns at once.
      EXPECT_EQ(szelvo_selectex(&e.err, e.os, ports, 2, 0, ext, 1), STIMEDOUT);
      EXPECT_EQ(a.flags_szelvot, 0);
      EXPECT_EQ(b.flags_szelvot, 0);
      EXPECT_EQ(xr.flags_szelvot, SZELVOT_READPENDING);

      // A datagram for a, a byte in the pipe, room in the pipe.
      szelvot a2b;
      // Builds a record that b can send through and that is addressed to a.
      szelvo_id2pt(e.os, &ida, &b, &a2b);
      char d[] = "x";
      iovec iov{d, 1};
      ASSERT_EQ(szelvo_sndmsg(&e.err, e.os, &b, &a2b, &iov, 1), SZELVO_SUCC);
      ASSERT_EQ(write(p.w, "y", 1), 1);
      a.flags_szelvot = SZELVOT_READPENDING;
      // Port b asks for both directions but has received nothing, so only the write result may
      // come back.
      b.flags_szelvot = SZELVOT_READPENDING | SZELVOT_WRITEPENDING;
      xw.flags_szelvot = SZELVOT_WRITEPENDING;
      ASSERT_EQ(szelvo_selectex(&e.err, e.os, ports, 2, 1000, ext, 2), SZELVO_SUCC);
      EXPECT_EQ(a.flags_szelvot, SZELVOT_READ);
      EXPECT_EQ(b.flags_szelvot, SZELVOT_WRITE);
      EXPECT_EQ(xr.flags_szelvot, SZELVOT_READ | SZELVOT_READPENDING);
      EXPECT_EQ(xw.flags_szelvot, SZELVOT_WRITE | SZELVOT_WRITEPENDING);

      // A port without interest is polled all the same and reports nothing.
      a.flags_szelvot = 0;
      xw.flags_szelvot = SZELVOT_WRITEPENDING;
      // The writable pipe end is what ends this wait. The datagram for a has not been received
      // yet, but without interest it must not be reported.
      ASSERT_EQ(szelvo_selectex(&e.err, e.os, ports, 1, 1000, &ext[1], 1), SZELVO_SUCC);
      EXPECT_EQ(a.flags_szelvot, 0);

      szelvo_extfdremove(&e.err, e.os, &xr);
      szelvo_extfdremove(&e.err, e.os, &xw);
      EXPECT_EQ(e.os->nextfd_szelvoctx, 0u);
      szelvo_deleteport(&e.err, e.os, &a);
      szelvo_deleteport(&e.err, e.os, &b);
    }
    EXPECT_EQ(zt_count_fds(), base);
    EXPECT_TRUE(portkit::fd0_open());
  });
}

// A poll that records what it was asked and answers from a script.
struct pollcall {
  struct pollfd *fds;
  nfds_t n;
  int timeout;
  uint32_t fired_at_entry;
};
std::vector<pollcall> g_calls;
std::vector<int> g_script;  // per call: 0 timeout, 1 ready, -1 alarm interrupt, -2 other signal
szelvoctx *g_os = nullptr;

int scripted_poll(struct pollfd *fds, nfds_t n, int timeout) {
  g_calls.push_back({fds, n, timeout, g_os->alarmfired_szelvoctx});
  const size_t i = g_calls.size() - 1;
  // Calls beyond the end of the script time out.
  const int what = i < g_script.size() ? g_script[i] : 0;
  if (what == -1) {
    // This flag is the only thing that tells an alarm from another signal, because both end in
    // EINTR.
    g_os->alarmfired_szelvoctx = 1;  // as the alarm handler does
    errno = EINTR;
    return -1;
  }
  if (what == -2) {
    errno = EINTR;
    return -1;
  }
  if (what == 1) {
    // Only the first entry is reported ready, which matches the return value of 1.
    fds[0].revents = POLLIN;
    return 1;
  }
  return 0;
}

// Clears the recorded calls so that the script starts again at its first entry, and replaces only
// the poll function of this context. The context is remembered because the scripted poll reads and
// sets its alarm flag.
void use_script(osenv &e, std::vector<int> script) {
  g_calls.clear();
  g_script = std::move(script);
  g_os = e.os;
  e.os->lx_szelvoctx.cursf_sszelvoctx.poll_f = scripted_poll;
}

// Each alarm halves the time left to wait: 1000, 500, 250. A timeout of 0xffffffff is passed on as
// -1, which poll takes as no limit, but half of it is 2147483647, so the second wait is finite.
TEST(Poll, AlarmInterruptionPollsAgainWithHalfTheTimeout) {
  osenv e;
  szelvot pt{};
  pt.sock_szelvot.fd_sszelvosock = 5;
  pt.flags_szelvot = SZELVOT_READPENDING;
  szelvot *ports[] = {&pt};
  struct {
    uint32_t timeout;
    std::vector<int> script;
    int result;
    std::vector<int> timeouts;
  } const cases[] = {
      {1000, {-1, 0}, STIMEDOUT, {1000, 500}},
      {1000, {-1, -1, 1}, SZELVO_SUCC, {1000, 500, 250}},
      {0xffffffffu, {-1, 0}, STIMEDOUT, {-1, 2147483647}},
  };
  for (const auto &c : cases) {
    use_script(e, c.script);
    // The previous row's call cleared the port's flags, so the interest is set again.
    pt.flags_szelvot = SZELVOT_READPENDING;
    EXPECT_EQ(szelvo_selectex(&e.err, e.os, ports, 1, c.timeout, nullptr, 0), c.result);
    ASSERT_EQ(g_calls.size(), c.timeouts.size());
    for (size_t i = 0; i < g_calls.size(); i++) {
      EXPECT_EQ(g_calls[i].timeout, c.timeouts[i]);
      // If the flag stayed set, a later signal of another kind would be taken for the alarm.
      EXPECT_EQ(g_calls[i].fired_at_entry, 0u) << "cleared before every poll";
    }
    // Interruptions by the alarm are not counted.
    EXPECT_EQ(e.os->nintr_szelvoctx, 0u);
  }
  // Another signal ends the poll: retried later, counted.
  use_script(e, {-2});
  EXPECT_EQ(szelvo_selectex(&e.err, e.os, ports, 1, 1000, nullptr, 0), SRETRY);
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(e.os->nintr_szelvoctx, 1u);
  EXPECT_STREQ(e.err.op_zelvooserr, "poll");
  EXPECT_STREQ(e.err.loc_zelvooserr, "szelvosel2");
  EXPECT_EQ(e.err.oserrno_zelvooserr, static_cast<uint32_t>(EINTR));
  // The alarm, then another signal.
  use_script(e, {-1, -2});
  // The first interruption only shortens the wait. The second comes without the alarm flag, so it
  // ends the call and raises the count from 1 to 2.
  EXPECT_EQ(szelvo_selectex(&e.err, e.os, ports, 1, 1000, nullptr, 0), SRETRY);
  EXPECT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(e.os->nintr_szelvoctx, 2u);
}

TEST(Poll, StackArrayUpTo99LargeArrayBeyond) {
  osenv e;
  std::vector<szelvot> recs(SZELVO_BIGPOLL);
  std::vector<szelvot *> ptrs;
  for (szelvot &r : recs) {
    // poll ignores entries with a negative descriptor, so no real socket is needed.
    r.sock_szelvot.fd_sszelvosock = -1;
    ptrs.push_back(&r);
  }
  use_script(e, {0, 0, 0, 0});
  // 99: the caller's stack.
  EXPECT_EQ(szelvo_selectex(&e.err, e.os, ptrs.data(), 90, 0, ptrs.data() + 90, 9), STIMEDOUT);
  EXPECT_EQ(g_calls.back().n, 99u);
  EXPECT_EQ(e.os->bigpoll_szelvoctx, nullptr);
  // 100 with no large array yet (fewer than 65 ports were made): made now.
  EXPECT_EQ(szelvo_selectex(&e.err, e.os, ptrs.data(), 100, 0, nullptr, 0), STIMEDOUT);
  // The large array is made on first need and stays with the context, so the later calls must be
  // seen using the same address.
  ASSERT_NE(e.os->bigpoll_szelvoctx, nullptr);
  EXPECT_EQ(g_calls.back().fds, e.os->bigpoll_szelvoctx);
  EXPECT_EQ(g_calls.back().n, 100u);
  EXPECT_NE(g_calls[0].fds, e.os->bigpoll_szelvoctx);
  // 512 ports and 32 external descriptors, and the most the array holds.
  EXPECT_EQ(szelvo_selectex(&e.err, e.os, ptrs.data(), 512, 0, ptrs.data() + 512, 32), STIMEDOUT);
  EXPECT_EQ(g_calls.back().n, 544u);
  // 547 equals the size of the record pool, so this call fills the large array to its last entry.
  EXPECT_EQ(szelvo_selectex(&e.err, e.os, ptrs.data(), 547, 0, nullptr, 0), STIMEDOUT);
  EXPECT_EQ(g_calls.back().fds, e.os->bigpoll_szelvoctx);
  // Each entry asks for what its flags say.
  recs[0].flags_szelvot = SZELVOT_READPENDING;
  recs[1].flags_szelvot = SZELVOT_WRITEPENDING;
  recs[2].flags_szelvot = SZELVOT_READPENDING | SZELVOT_WRITEPENDING;
  // These are result flags and not interest, so the entry asks for nothing, yet its descriptor is
  // still filled in.
  recs[3].flags_szelvot = SZELVOT_READ | SZELVOT_WRITE;
  recs[3].sock_szelvot.fd_sszelvosock = 42;
  EXPECT_EQ(szelvo_selectex(&e.err, e.os, ptrs.data(), 4, 0, nullptr, 0), STIMEDOUT);
  struct pollfd *f = g_calls.back().fds;
  EXPECT_EQ(f[0].events, 0xc3);
  EXPECT_EQ(f[1].events, POLLOUT);
  EXPECT_EQ(f[2].events, 0xc3 | POLLOUT);
  EXPECT_EQ(f[3].events, 0);
  EXPECT_EQ(f[3].fd, 42);
}

// Prints what the assertion was given and leaves at once with status 3, so control never returns
// to the code whose condition failed.
void report_assert(void *, const char *tag, const char *expr, uint32_t line, uint32_t) {
  std::fprintf(stderr, "ASSERT %s | %s | %u\n", tag, expr, line);
  std::_Exit(3);
}

void poll_too_many() {
  osenv e;
  e.os->assert_szelvoctx = {report_assert, nullptr};
  // One record more than the large array holds. The assertion has to fire before these records are
  // used.
  std::vector<szelvot> recs(SZELVO_BIGPOLL + 1);
  std::vector<szelvot *> ptrs;
  for (szelvot &r : recs) ptrs.push_back(&r);
  szelvo_selectex(&e.err, e.os, ptrs.data(), SZELVO_BIGPOLL + 1, 0, nullptr, 0);
}

TEST(PollDeathTest, MoreThanTheLargeArrayHoldsIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last number in the pattern is the line value that the assertion passes on. The expression
  // is matched only by its beginning.
  EXPECT_DEATH(poll_too_many(), "ASSERT szelvo_select: cnt .* 1101");
}

TEST(Poll, FailuresThroughTheFaultLibrary) {
  ZT_NETNS(kNs, [] {
    osenv e({.faults = true});
    szelvot a;
    e.port(&a, "127.0.0.2");
    szelvot *ports[] = {&a};
    struct {
      const char *spec;
      int result;
      uint64_t nintr;
      uint32_t err;
    } const cases[] = {
        {"fail:call=poll,errno=EINTR", SRETRY, 1, EINTR},
        {"fail:call=poll,errno=EBADF", SFAIL, 1, EBADF},
        {"fail:call=poll,errno=ENOMEM", SFAIL, 1, ENOMEM},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.spec);
      e.faults(c.spec);
      a.flags_szelvot = SZELVOT_READPENDING | SZELVOT_READ;
      EXPECT_EQ(szelvo_selectex(&e.err, e.os, ports, 1, 100, nullptr, 0), c.result);
      // The flags are cleared on failure too, so an old read result cannot be mistaken for a new
      // one.
      EXPECT_EQ(a.flags_szelvot, 0);
      EXPECT_EQ(e.os->nintr_szelvoctx, c.nintr);
      EXPECT_STREQ(e.err.op_zelvooserr, "poll");
      EXPECT_EQ(e.err.oserrno_zelvooserr, c.err);
    }
    e.faults("");
    szelvo_deleteport(&e.err, e.os, &a);
  });
}

TEST(Poll, ExternalDescriptorRegistry) {
  osenv e;
  // One record more than the registry accepts, so the last one can be refused and later take a
  // freed place.
  std::vector<szelvoextfd> recs(SZELVO_MAXEXTFD + 1);
  for (uint32_t i = 0; i < SZELVO_MAXEXTFD; i++)
    ASSERT_EQ(szelvo_extfdsetup(&e.err, e.os, &recs[i], static_cast<int32_t>(100 + i),
                                SZELVOT_READPENDING),
              1);
  EXPECT_EQ(e.os->nextfd_szelvoctx, SZELVO_MAXEXTFD);
  EXPECT_EQ(recs[3].sock_szelvot.fd_sszelvosock, 103);
  EXPECT_EQ(recs[3].flags_szelvot, SZELVOT_READPENDING);
  EXPECT_EQ(szelvo_extfdsetup(&e.err, e.os, &recs[32], 200, SZELVOT_READPENDING), 0);
  EXPECT_STREQ(e.err.op_zelvooserr, "regfd: cnt");
  EXPECT_STREQ(e.err.loc_zelvooserr, "szelvofds");
  EXPECT_STREQ(e.err.oi_zelvooserr, "too many external fd's registered (32), max (32)");
  EXPECT_EQ(szelvo_extfd_registered(&recs[32]), 0);
  // A refused record is left with descriptor -1 and counts as not registered.
  EXPECT_EQ(recs[32].sock_szelvot.fd_sszelvosock, -1);

  // Setting up a registered record again is not counted again.
  ASSERT_EQ(szelvo_extfdsetup(&e.err, e.os, &recs[0], 300, SZELVOT_WRITEPENDING), 1);
  EXPECT_EQ(e.os->nextfd_szelvoctx, SZELVO_MAXEXTFD);
  EXPECT_EQ(recs[0].sock_szelvot.fd_sszelvosock, 300);
  szelvo_extfdupdate(&e.err, e.os, &recs[0], SZELVOT_READPENDING | SZELVOT_WRITEPENDING);
  EXPECT_EQ(recs[0].flags_szelvot, SZELVOT_READPENDING | SZELVOT_WRITEPENDING);

  // Removing: once per registration; records never registered change nothing.
  szelvo_extfdremove(&e.err, e.os, &recs[5]);
  EXPECT_EQ(e.os->nextfd_szelvoctx, SZELVO_MAXEXTFD - 1);
  EXPECT_EQ(recs[5].sock_szelvot.fd_sszelvosock, -1);
  szelvo_extfdremove(&e.err, e.os, &recs[5]);
  szelvo_extfdremove(&e.err, e.os, &recs[32]);
  // Descriptor 0 is a valid number, so a zeroed record looks as if it held one. Removing it must
  // still leave the count alone.
  szelvoextfd zeroed{};
  szelvo_extfdremove(&e.err, e.os, &zeroed);
  EXPECT_EQ(e.os->nextfd_szelvoctx, SZELVO_MAXEXTFD - 1);
  // The freed place can be taken.
  EXPECT_EQ(szelvo_extfdsetup(&e.err, e.os, &recs[32], 200, SZELVOT_READPENDING), 1);
  EXPECT_EQ(e.os->nextfd_szelvoctx, SZELVO_MAXEXTFD);
  // One of the 33 records, the one at index 5, is no longer registered, so the loop lowers the
  // count 32 times and ends at 0.
  for (szelvoextfd &r : recs) szelvo_extfdremove(&e.err, e.os, &r);
  EXPECT_EQ(e.os->nextfd_szelvoctx, 0u);
}

TEST(Poll, GenerationFollowsTheSocketSet) {
  ZT_NETNS(kNs, [] {
    osenv e;
    uint64_t g0 = 0, g = 0;
    EXPECT_EQ(szelvo_extract_fds(e.os, nullptr, nullptr, &g0), 0);
    // The generation pointer may be null as well.
    EXPECT_EQ(szelvo_extract_fds(e.os, nullptr, nullptr, nullptr), 0);
    szelvot a;
    e.port(&a, "127.0.0.2");
    szelvo_extract_fds(e.os, nullptr, nullptr, &g);
    EXPECT_EQ(g, g0 + 1);
    // External descriptors are not sockets of OS ports.
    szelvoextfd x{};
    // Registers standard input, and the check at the end shows that removing the record did not
    // close it.
    szelvo_extfdsetup(&e.err, e.os, &x, 0, SZELVOT_READPENDING);
    szelvo_extfdremove(&e.err, e.os, &x);
    szelvo_extract_fds(e.os, nullptr, nullptr, &g);
    EXPECT_EQ(g, g0 + 1);
    szelvo_deleteport(&e.err, e.os, &a);
    szelvo_extract_fds(e.os, nullptr, nullptr, &g);
    // Deleting a port also moves the generation forward, from g0 + 1 to g0 + 2. A changed value
    // therefore means that the socket set changed, not that it grew.
    EXPECT_EQ(g, g0 + 2);
    EXPECT_TRUE(portkit::fd0_open());
  });
}

}  // namespace
