// Shared test kit: private network namespaces, a test client (callback table,
// parameters, trace capture, allocation counting) and descriptor counting.
#ifndef ZELVO_TEST_H
#define ZELVO_TEST_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelvo.h"

// ---------------------------------------------------------------------------
// Private network namespaces.

// One extra IPv4 address for lo, such as {"127.0.0.2", 8}. label, when given,
// is the address label the interface list reports (e.g. "lo:1").
struct zt_addr {
  std::string ip;
  int prefix = 8;
  std::string label;
};

// A veth pair made inside the namespace, both ends up. Each end gets its
// address when one is given; mtu 0 keeps the kernel's default.
struct zt_veth {
  std::string name;
  std::string peer;
  std::string ip;
  int prefix = 24;
  std::string peer_ip;
  int peer_prefix = 24;
  int mtu = 0;
};

struct zt_netns_opts {
  std::vector<zt_addr> lo_addrs;  // added to lo after it is up
  std::vector<zt_veth> veths;
  int lo_mtu = 65535;
  int timeout_ms = 120000;  // the child is killed after this long
  bool leak_check = true;   // under the address sanitizer: leaks fail the child
};

// Results of zt_run_in_netns besides the child's exit status (0..255).
constexpr int ZT_NETNS_NOPERM = -1;        // unshare refused (not root)
constexpr int ZT_NETNS_TIMEDOUT = -2;      // killed at the time bound
constexpr int ZT_NETNS_SETUP_FAILED = -3;  // fork, unshare or interface set-up failed
constexpr int ZT_NETNS_SIGNALED = 1000;    // + the signal that ended the child
// Exit statuses the child sets itself.
constexpr int ZT_NETNS_EXIT_LEAKS = 123;   // the body returned 0 but leaked memory
constexpr int ZT_NETNS_EXIT_THREW = 124;   // the body threw an exception

// Forks; the child enters a new network namespace, brings lo up with
// opts.lo_mtu, adds opts.lo_addrs and opts.veths, runs body and exits with
// its result. A body that records a gtest failure exits nonzero even when it
// returns 0. The parent waits at most opts.timeout_ms and returns the exit
// status or one of the ZT_NETNS_* values above.
int zt_run_in_netns(const zt_netns_opts &opts, std::function<int()> body);

// Text for a zt_run_in_netns result, for failure messages.
std::string zt_netns_describe(int rc);

// Adapter so that a body may also return void (and then use ASSERT_*).
template <class F>
int zt_netns_invoke(const zt_netns_opts &opts, F &&body) {
  if constexpr (std::is_void_v<std::invoke_result_t<F &>>) {
    return zt_run_in_netns(opts, [&body]() -> int {
      body();
      return 0;
    });
  } else {
    return zt_run_in_netns(opts, std::function<int()>(std::forward<F>(body)));
  }
}

// In a TEST: ZT_NETNS({...opts...}, [&]{ ...; return 0; });
// Skips the test when namespaces are not permitted, else expects result 0.
// Options left out of the braces keep their defaults (the warning about
// missing initializers is silenced for the macro's argument).
#define ZT_NETNS(...)                                                              \
  do {                                                                             \
    _Pragma("GCC diagnostic push")                                                 \
    _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"")             \
    const int zt_rc_ = zt_netns_invoke(__VA_ARGS__);                               \
    _Pragma("GCC diagnostic pop")                                                  \
    if (zt_rc_ == ZT_NETNS_NOPERM)                                                 \
      GTEST_SKIP() << "private network namespace not permitted (unshare: EPERM); " \
                      "run as root";                                               \
    EXPECT_EQ(zt_rc_, 0) << zt_netns_describe(zt_rc_);                             \
  } while (0)

// Interface helpers for use inside the namespace (return 0 or -errno).
int zt_if_set_up(const char *ifname, bool up);
// Waits (bounded) until the interface's running flag (carrier) is as given.
int zt_if_wait_running(const char *ifname, bool running, int timeout_ms = 5000);
int zt_if_set_mtu(const char *ifname, int mtu);
int zt_if_index(const char *ifname);  // 0 when there is no such interface
int zt_if_add_addr(const char *ifname, const char *ip, int prefix, const char *label = nullptr);
int zt_if_del_addr(const char *ifname, const char *ip, int prefix);
int zt_if_add_veth(const char *name, const char *peer);
// Moves an interface into the network namespace of process pid.
int zt_if_to_netns(const char *ifname, int pid);
// The interface's hardware address (6 bytes).
int zt_if_hwaddr(const char *ifname, uint8_t mac[6]);
// A permanent neighbour entry: ip reached through ifname at mac, so no
// address resolution runs (the kernel's resolution retries only after a
// second of real time, longer than tests on a stepped clock wait). An
// interface taken down loses its entries; set them again after it is up.
int zt_neigh_set(const char *ifname, const char *ip, const uint8_t mac[6]);
// Lets loopback-range addresses of the named interfaces leave through
// them: deletes the local table's 127.0.0.0/8 route of lo and sets
// route_localnet on all interfaces and on each named one.
int zt_netns_loopback_out(const std::vector<std::string> &ifnames);

// ---------------------------------------------------------------------------
// Test client.

// One captured trace, alert or dump line.
struct zt_line {
  int slot = 0;        // ZELVO_CB_TRACE, ZELVO_CB_ALERT, ZELVO_CB_TRCLVL or ZELVO_CB_TRCLBL
  uint32_t label = 0;  // security label (bits 28-31 of catlabel, bits 48-55 of label); 0 on slots 0, 1
  uint32_t catlabel = 0;  // slot 22: the whole category/label word
  uint32_t level = 0;     // slot 22: the level
  uint64_t rawlabel = 0;  // slot 32: the whole label word
  std::string text;       // formatted, as given (trailing newline kept)
};

// One internal-error report (slot 2).
struct zt_interr {
  std::string loc;
  std::string expr;
  int a2 = 0, a3 = 0, a6 = 0, line = 0;
};

// Allocation counts of one tag.
struct zt_tagcount {
  uint64_t allocs = 0;
  uint64_t frees = 0;
  uint64_t bytes = 0;  // outstanding
};

// A client: its callback table and services block point back to it (the
// handle passed to every callback is the zt_client pointer), so it stays
// where it was made.
struct zt_client {
  zt_client();
  zt_client(const zt_client &) = delete;
  zt_client &operator=(const zt_client &) = delete;

  zelvoclientcb cb{};    // give &cb to context creation, with this as handle
  zelvoclientsvc svc{};  // alloc/free slots set, allochdl = this

  // Parameters answered by the get-parameter slot; starts with
  // "_zelvo_dynamic_protocol" = 2. Names not in the table are not known.
  std::map<std::string, uint32_t> params;
  std::vector<std::string> asked;  // every name asked for, in order

  std::vector<zt_line> lines;  // trace and alert lines, in arrival order
  std::vector<zt_interr> interrs;
  bool echo = false;  // also print each captured line to stderr

  // Enables or disables one callback slot (ZELVO_CB_*); disabled slots are
  // null in cb. All of 0, 1, 2, 3, 22 and 32 start enabled.
  void enable(int slot, bool on);

  // Lines captured on a slot (-1: any) whose text contains needle.
  size_t count(const char *needle, int slot = -1) const;
  // Lines on any slot whose text contains needle, with the label (0: any).
  size_t count_label(const char *needle, uint32_t label) const;
  // How many times a parameter name was asked for.
  size_t asked_count(const char *name) const;

  // Allocation accounting of svc.alloc/svc.free.
  std::map<std::string, zt_tagcount> tags;
  uint64_t allocs = 0, frees = 0, failed_allocs = 0, bad_frees = 0;
  uint64_t outstanding_bytes = 0;
  std::map<void *, std::pair<size_t, std::string>> live;  // pointer -> size, tag
  uint64_t fail_nth = 0;  // fail the fail_nth-th allocation (1-based; 0: none)
  std::string fail_tag;   // fail every allocation whose tag starts with this
  // Sum of counts over tags starting with prefix (tags end with ":<line>").
  zt_tagcount tag_prefix(const char *prefix) const;
};

// The services-block slots that zt_client installs (handle: the zt_client),
// for tests that build a services block of their own.
void *zt_client_alloc(void *handle, size_t size, int zero, const char *tag, int a4, int line);
void zt_client_free(void *handle, void *ptr, int a2);

// ---------------------------------------------------------------------------
// Two processes.

// What zt_run_pair saw: the parent side's result and the child's exit
// status (-1 when it did not exit by itself within the bound and was
// killed, or ended by a signal).
struct zt_pair_result {
  int parent = -1;
  int child = -1;
};

// Runs child(out, in) in a forked process and parent(out, in) here, joined
// by two pipes: each side writes to the other on out and reads from it on
// in. The child's result is its exit status. The child is waited for at
// most wait_ms after the parent side returns, then killed by its pid.
zt_pair_result zt_run_pair(const std::function<int(int out, int in)> &child,
                           const std::function<int(int out, int in)> &parent,
                           int wait_ms = 60000);

// An interface the parent moves into the child's namespace, and the
// address the child gives it there.
struct zt_moved_if {
  std::string name;
  std::string ip;
  int prefix = 24;
};

// zt_run_pair with the child in a network namespace of its own (lo up at
// MTU 65535): the parent moves the named interfaces into it by the child's
// pid, the child addresses them and brings them up, and both sides let
// loopback-range addresses leave through their interfaces (the moved ones
// in the child, parent_ifs here). Set-up failures end the child with 120
// and give the parent side -1 without running it.
zt_pair_result zt_run_pair_netns(const std::vector<zt_moved_if> &moved,
                                 const std::vector<std::string> &parent_ifs,
                                 const std::function<int(int out, int in)> &child,
                                 const std::function<int(int out, int in)> &parent,
                                 int wait_ms = 60000);
// Pipe and socket reads between test processes. zt_read_full reads exactly
// n bytes: each wait for more data lasts at most ms, and at most 200 waits
// are made; false at end of file, on an error or when the bytes did not
// come. zt_readable: data (or end of file) arrives within ms.
bool zt_read_full(int fd, void *buf, size_t n, int ms);
bool zt_readable(int fd, int ms = 0);

// ---------------------------------------------------------------------------
// Descriptors.

// Open descriptors of this process (entries of /proc/self/fd, not counting
// the one used to read it); compare before and after an operation.
int zt_count_fds();

#endif  // ZELVO_TEST_H
