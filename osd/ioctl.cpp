// One ioctl on a socket, retried while the kernel reports a transient
// condition.
#include "osd/ioctl.h"

#include <cerrno>

#include "osd/oserr.h"
#include "osd/trace.h"
#include "osd/seams.h"

namespace {
constexpr unsigned kRetries = 5;
constexpr unsigned kSleepFrom = 4;  // the fourth and fifth retry come after a second
}  // namespace

int sszelvo_ioctl_int(zelvooserr *err, szelvoctx *osctx, const sszelvosock *sock,
                      unsigned long req, void *arg, uint32_t flags) {
  const sszelvosockfuncs &sf = szelvo_sockf(osctx);
  int e = 0;
  for (unsigned retries = 0;; retries++) {
    const int r = sf.ioctl_f(sock->fd_sszelvosock, req, arg);
    if (r != -1) return r;
    e = errno;
    if ((e == EINTR || e == EAGAIN || e == ENOSR) && retries < kRetries) {
      if (retries + 1 >= kSleepFrom) szelvo_seam_sleep(1);
      continue;
    }
    break;
  }
  szelvoFillErr(err, 1, static_cast<uint32_t>(e), "ioctl", "szelvoioctl",
                "ioctl(%d) failed with %d.\n", static_cast<int>(req), e);
  if ((flags & SSZELVO_IOCTL_QUIET) == 0)
    szelvo_trace_always(osctx, 9u, "0", "ZELVO:[%llx.%llu]{%s}: ioctl(%d) failed with %d.\n",
                        static_cast<int>(req), e);
  return -1;
}
