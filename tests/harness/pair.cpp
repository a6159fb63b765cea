// Two test processes joined by a pair of pipes.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zelvo_test.h"

// Forks a child joined to the caller by two pipes, and builds on that a variant whose child lives
// in its own network namespace. The plain runner closes the unused pipe ends on each side, runs
// both callbacks at once, then polls for the child and kills it when the wait runs out. The
// namespace variant wraps both callbacks in a handshake: the child sends its pid, the parent moves
// the interfaces and answers 'm', and the child configures them and sends 'c'. Only then do the
// callers' callbacks run, on the same pipes.
zt_pair_result zt_run_pair(const std::function<int(int out, int in)> &child,
                           const std::function<int(int out, int in)> &parent, int wait_ms) {
  zt_pair_result res;
  int down[2], up[2];  // parent to child, child to parent
  if (pipe(down) != 0) return res;
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    return res;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
    return res;
  }
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    // Only the low 8 bits survive as exit status, so a callback returning -1 shows up as 255.
    _exit(child(up[1], down[0]));
  }
  close(down[0]);
  // With this copy left open, the parent would never read end of file after the child exits.
  close(up[1]);
  res.parent = parent(down[1], up[0]);
  // The parent's ends stay open until the child is done, so that it never
  // reads an end of file the parent did not mean.
  int st = 0;
  pid_t r = 0;
  // Counts sleeps, not measured time: a wait_ms of 25 allows three 10 ms pauses. With 0 the child
  // is checked just once.
  for (int waited = 0; (r = waitpid(pid, &st, WNOHANG)) == 0 && waited < wait_ms; waited += 10) {
    const timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  } else if (r == pid && WIFEXITED(st)) {
    res.child = WEXITSTATUS(st);
  }
  close(down[1]);
  close(up[0]);
  return res;
}

namespace {

bool pipe_put(int fd, const void *b, size_t n) { return write(fd, b, n) == static_cast<ssize_t>(n); }
bool pipe_get(int fd, void *b, size_t n, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1 && read(fd, b, n) == static_cast<ssize_t>(n);
}

}  // namespace

zt_pair_result zt_run_pair_netns(const std::vector<zt_moved_if> &moved,
                                 const std::vector<std::string> &parent_ifs,
                                 const std::function<int(int out, int in)> &child,
                                 const std::function<int(int out, int in)> &parent, int wait_ms) {
  constexpr int kSetupMs = 10000;
  constexpr int kChildSetupFailed = 120;
  return zt_run_pair(
      [&](int out, int in) -> int {
        if (unshare(CLONE_NEWNET) != 0) return kChildSetupFailed;
        if (zt_if_set_mtu("lo", 65535) != 0 || zt_if_set_up("lo", true) != 0)
          return kChildSetupFailed;
        // Sent only after unshare, so the pid already names the new namespace when the parent uses
        // it.
        const int32_t pid = getpid();
        char ok = 0;
        if (!pipe_put(out, &pid, sizeof pid) || !pipe_get(in, &ok, 1, kSetupMs) || ok != 'm')
          return kChildSetupFailed;
        std::vector<std::string> names;
        for (const zt_moved_if &m : moved) {
          if (zt_if_add_addr(m.name.c_str(), m.ip.c_str(), m.prefix) != 0 ||
              zt_if_set_up(m.name.c_str(), true) != 0)
            return kChildSetupFailed;
          names.push_back(m.name);
        }
        if (zt_netns_loopback_out(names) != 0) return kChildSetupFailed;
        // A separate loop, since one end of a veth pair gets no carrier until the other is up, and
        // both may be in moved.
        for (const zt_moved_if &m : moved)
          if (zt_if_wait_running(m.name.c_str(), true) != 0) return kChildSetupFailed;
        if (!pipe_put(out, "c", 1)) return kChildSetupFailed;
        return child(out, in);
      },
      [&](int out, int in) -> int {
        int32_t pid = 0;
        if (!pipe_get(in, &pid, sizeof pid, kSetupMs)) return -1;
        // If a move fails, the child still waits for 'm' and exits with 120 after 10 s.
        for (const zt_moved_if &m : moved)
          if (zt_if_to_netns(m.name.c_str(), pid) != 0) return -1;
        if (zt_netns_loopback_out(parent_ifs) != 0) return -1;
        if (!pipe_put(out, "m", 1)) return -1;
        char c = 0;
        if (!pipe_get(in, &c, 1, kSetupMs) || c != 'c') return -1;
        for (const std::string &n : parent_ifs)
          if (zt_if_wait_running(n.c_str(), true) != 0) return -1;
        return parent(out, in);
      },
      wait_ms);
}

bool zt_read_full(int fd, void *buf, size_t n, int ms) {
  auto *p = static_cast<char *>(buf);
  size_t got = 0;
  // A partial read uses up one of the 200 rounds too.
  for (int waits = 0; got < n && waits < 200; waits++) {
    if (!zt_readable(fd, ms)) continue;
    const ssize_t r = read(fd, p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return got == n;
}

bool zt_readable(int fd, int ms) {
  pollfd pf{fd, POLLIN, 0};
  return poll(&pf, 1, ms) == 1;
}
