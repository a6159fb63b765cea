// Runs a test body in a forked child inside a private network namespace.
//
// The child reports the outcome of its set-up through a pipe before it runs
// the body, so the parent can tell "not permitted" and "set-up failed" from
// the body's own exit status.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "zelvo_test.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

enum SetupResult : int { kSetupOk = 0, kSetupNoPerm = 1, kSetupFailed = 2 };

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

bool step(int rc, const char *what, const std::string &name) {
  if (rc == 0) return true;
  std::fprintf(stderr, "zt_run_in_netns: %s %s: %s\n", what, name.c_str(), std::strerror(-rc));
  return false;
}

SetupResult setup_namespace(const zt_netns_opts &opts) {
  if (unshare(CLONE_NEWNET) != 0) {
    if (errno == EPERM) return kSetupNoPerm;
    std::fprintf(stderr, "zt_run_in_netns: unshare: %s\n", std::strerror(errno));
    return kSetupFailed;
  }
  if (!step(zt_if_set_mtu("lo", opts.lo_mtu), "mtu", "lo") ||
      !step(zt_if_set_up("lo", true), "up", "lo")) {
    return kSetupFailed;
  }
  for (const zt_addr &a : opts.lo_addrs) {
    if (!step(zt_if_add_addr("lo", a.ip.c_str(), a.prefix, a.label.c_str()), "address", a.ip)) {
      return kSetupFailed;
    }
  }
  for (const zt_veth &v : opts.veths) {
    if (!step(zt_if_add_veth(v.name.c_str(), v.peer.c_str()), "veth", v.name)) return kSetupFailed;
    for (int end = 0; end < 2; end++) {
      const std::string &name = end == 0 ? v.name : v.peer;
      const std::string &ip = end == 0 ? v.ip : v.peer_ip;
      const int prefix = end == 0 ? v.prefix : v.peer_prefix;
      if (v.mtu != 0 && !step(zt_if_set_mtu(name.c_str(), v.mtu), "mtu", name)) return kSetupFailed;
      if (!step(zt_if_set_up(name.c_str(), true), "up", name)) return kSetupFailed;
      if (!ip.empty() && !step(zt_if_add_addr(name.c_str(), ip.c_str(), prefix), "address", ip)) {
        return kSetupFailed;
      }
    }
    // Both ends are up: wait for the carrier, so tests start from a
    // running pair.
    for (const std::string *name : {&v.name, &v.peer})
      if (!step(zt_if_wait_running(name->c_str(), true), "carrier", *name)) return kSetupFailed;
  }
  return kSetupOk;
}

// Whether the running test recorded a failure after the first `from` parts.
bool failed_since(int from) {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return false;
  const ::testing::TestResult *result = info->result();
  for (int i = from; i < result->total_part_count(); i++) {
    if (result->GetTestPartResult(i).failed()) return true;
  }
  return false;
}

int parts_so_far() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? 0 : info->result()->total_part_count();
}

[[noreturn]] void child_main(const zt_netns_opts &opts, const std::function<int()> &body,
                             int report_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int setup = setup_namespace(opts);
  // The parent waits for this word; nothing useful can be done if it is lost.
  if (write(report_fd, &setup, sizeof(setup)) != static_cast<ssize_t>(sizeof(setup))) _exit(126);
  close(report_fd);
  if (setup != kSetupOk) _exit(125);

  const int parts = parts_so_far();
  int rc = 0;
  try {
    rc = body();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zt_run_in_netns: body threw: %s\n", e.what());
    rc = ZT_NETNS_EXIT_THREW;
  } catch (...) {
    std::fprintf(stderr, "zt_run_in_netns: body threw\n");
    rc = ZT_NETNS_EXIT_THREW;
  }
  if (rc < 0 || rc > 255) rc = 255;
  if (rc == 0 && failed_since(parts)) rc = 1;
#if defined(__SANITIZE_ADDRESS__)
  if (opts.leak_check && __lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = ZT_NETNS_EXIT_LEAKS;
#endif
  std::fflush(nullptr);
  // No exit handlers or static destructors: they belong to the parent's run.
  _exit(rc);
}

// Reads the child's set-up word, at most until deadline.
int read_setup(int fd, int64_t deadline) {
  int word = -1;
  size_t got = 0;
  while (got < sizeof(word)) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    const ssize_t r = read(fd, reinterpret_cast<char *>(&word) + got, sizeof(word) - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;  // the child ended without a word
    got += static_cast<size_t>(r);
  }
  return word;
}

// Waits for the child until deadline; kills it (by pid) when time is up.
int reap(pid_t pid, int64_t deadline) {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return ZT_NETNS_SETUP_FAILED;
    if (now_ms() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return ZT_NETNS_TIMEDOUT;
    }
    const timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return ZT_NETNS_SIGNALED + WTERMSIG(status);
  return ZT_NETNS_SETUP_FAILED;
}

}  // namespace

int zt_run_in_netns(const zt_netns_opts &opts, std::function<int()> body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ZT_NETNS_SETUP_FAILED;
  std::fflush(nullptr);  // nothing buffered may be written twice
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return ZT_NETNS_SETUP_FAILED;
  }
  if (pid == 0) {
    close(fds[0]);
    child_main(opts, body, fds[1]);
  }
  close(fds[1]);
  const int64_t deadline = now_ms() + opts.timeout_ms;
  const int setup = read_setup(fds[0], deadline);
  close(fds[0]);
  const int rc = reap(pid, deadline);
  if (rc == ZT_NETNS_TIMEDOUT) return rc;
  if (setup == kSetupNoPerm) return ZT_NETNS_NOPERM;
  if (setup != kSetupOk) return ZT_NETNS_SETUP_FAILED;
  return rc;
}

std::string zt_netns_describe(int rc) {
  switch (rc) {
    case 0:
      return "child succeeded";
    case ZT_NETNS_NOPERM:
      return "network namespace not permitted";
    case ZT_NETNS_TIMEDOUT:
      return "child killed at the time bound";
    case ZT_NETNS_SETUP_FAILED:
      return "namespace set-up failed (see stderr)";
    case ZT_NETNS_EXIT_LEAKS:
      return "child leaked memory (see the leak report)";
    case ZT_NETNS_EXIT_THREW:
      return "body threw an exception";
    default:
      break;
  }
  if (rc > ZT_NETNS_SIGNALED) {
    return "child ended by signal " + std::to_string(rc - ZT_NETNS_SIGNALED) + " (" +
           strsignal(rc - ZT_NETNS_SIGNALED) + ")";
  }
  return "child exited with status " + std::to_string(rc);
}
