// Two test processes joined by a pair of pipes.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zelvo_test.h"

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
    _exit(child(up[1], down[0]));
  }
  close(down[0]);
  close(up[1]);
  res.parent = parent(down[1], up[0]);
  // The parent's ends stay open until the child is done, so that it never
  // reads an end of file the parent did not mean.
  int st = 0;
  pid_t r = 0;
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

bool zt_read_full(int fd, void *buf, size_t n, int ms) {
  auto *p = static_cast<char *>(buf);
  size_t got = 0;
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
