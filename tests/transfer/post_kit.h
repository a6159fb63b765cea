// Test kit of the post and external-descriptor tests: a context made by
// zelvocini in the caller's private namespace (with or without a post
// socket, with the fault library as its socket table, with descriptor
// export), a request that stays in progress so that a wait blocks until its
// timeout, and a forked process that runs a context of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/ctx.h"
#include "core/request_rec.h"
#include "osd/proto.h"
#include "zelvo.h"
#include "zelvo_test.h"
#include "zelvofault.h"
#include "zt_madectx.h"

namespace postkit {

struct CtxOpts {
  bool cid = true;               // ask for the client id: the context gets a post socket
  const char *faults = nullptr;  // fault-library setting; null: plain sockets
  uint32_t iflags = 0;           // init flags of the arguments (0x40: descriptors may be exported)
};

struct Ctx : zt_madectx {
  zelvorqh pending{};  // never completes: a wait for it blocks until its timeout

  explicit Ctx(const CtxOpts &o = {}) : zt_madectx("posttest") {
    args.iflags_zelvociniargs = o.iflags;
    unsetenv(SSZELVO_ENV_SOCKLIB);
    unsetenv(ZELVOFAULT_ENV);
    if (o.faults != nullptr) {
      setenv(SSZELVO_ENV_SOCKLIB, ZELVO_FAULTLIB, 1);
      setenv(ZELVOFAULT_ENV, o.faults, 1);
    }
    create(0, o.cid);
    unsetenv(SSZELVO_ENV_SOCKLIB);
    unsetenv(ZELVOFAULT_ENV);
    if (!o.cid) cid = ctx->conn_zelvoctx.cid_zelvoctx;
    pending.type_zelvorqh = zelvorqtypRCV;
    pending.rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
    szelvoq_init(&pending.links_zelvorqh);
  }
  ~Ctx() {
    if (made) destroy();
  }

  bool has_postpt() const { return (ctx->iflags_zelvoctx & 0x800) != 0; }
  bool posted_flag() const { return (ctx->flags_zelvoctx & 0x8) != 0; }
  // A wait that can only end by its timeout, a post, a ready descriptor or
  // a failure.
  int wait_blocking(uint32_t ms) {
    zelvorqh *r = &pending;
    return zelvowait(&err, ctx, nullptr, &r, ms, nullptr, 0);
  }
  // A wait for any request (none is ever outstanding here).
  int wait_any(uint32_t ms) {
    zelvorqh *r = nullptr;
    return zelvowait(&err, ctx, nullptr, &r, ms, nullptr, 0);
  }
  int post(const zelvocid *to) { return zelvopost(&err, ctx, const_cast<zelvocid *>(to), nullptr, 0); }
  uint64_t reads() const { return ctx->mstat_zelvoctx->proto_opsr_zelvomstat; }
};

// A process forked inside the test's namespace that runs body and exits
// with its result; ended by its pid.
struct Child {
  pid_t pid = -1;
  int tochild[2] = {-1, -1};
  int fromchild[2] = {-1, -1};

  explicit Child(const std::function<int(Child &)> &body) {
    if (pipe(tochild) != 0 || pipe(fromchild) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      close(tochild[1]);
      close(fromchild[0]);
      int rc = 99;
      {
        rc = body(*this);
      }
      _exit(::testing::Test::HasFailure() ? 98 : rc);
    }
    close(tochild[0]);
    close(fromchild[1]);
    tochild[0] = fromchild[1] = -1;
  }
  ~Child() { kill_now(); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // Whole records through the pipes, each read bounded by ms.
  static bool put(int fd, const void *p, size_t n) { return write(fd, p, n) == static_cast<ssize_t>(n); }
  static bool get(int fd, void *p, size_t n, int ms) { return zt_read_full(fd, p, n, ms / 200 + 1); }
  bool to_parent(const void *p, size_t n) { return put(fromchild[1], p, n); }
  bool from_parent(void *p, size_t n, int ms = 20000) { return get(tochild[0], p, n, ms); }
  bool to_child(const void *p, size_t n) { return put(tochild[1], p, n); }
  bool from_child(void *p, size_t n, int ms = 20000) { return get(fromchild[0], p, n, ms); }

  // The child's exit status, waiting at most about ms; -1 when it had to
  // be killed.
  int join(int ms = 30000) {
    for (int i = 0; i < ms / 10 && pid > 0; i++) {
      int st = 0;
      const pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
      }
      usleep(10000);
    }
    kill_now();
    return -1;
  }
  void kill_now() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    for (int *fd : {&tochild[0], &tochild[1], &fromchild[0], &fromchild[1]})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }
};

}  // namespace postkit
