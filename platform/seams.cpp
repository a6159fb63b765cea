// Test seam of socket creation. Atomics keep a failure armed on one thread
// visible to another.
#include <atomic>
#include <cerrno>

#include "platform/seams.h"

namespace {

std::atomic<int> g_socket_fail_count{0};
std::atomic<int> g_socket_fail_errno{0};

}  // namespace

extern "C" {

void palSeamFailSocket(int count, int err) {
  g_socket_fail_errno.store(err);
  g_socket_fail_count.store(count > 0 ? count : 0);
}

int palSeamSocketFailuresLeft(void) { return g_socket_fail_count.load(); }

int palSeamTakeSocketFailure(void) {
  int left = g_socket_fail_count.load();
  while (left > 0) {
    if (g_socket_fail_count.compare_exchange_weak(left, left - 1)) {
      const int err = g_socket_fail_errno.load();
      return err != 0 ? err : EMFILE;
    }
  }
  return 0;
}

void palSeamResetAll(void) { palSeamFailSocket(0, 0); }

}  // extern "C"
