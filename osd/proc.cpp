// Process id, random numbers and liveness.
#include "osd/proc.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "osd/osctx.h"
#include "osd/trace.h"
#include "osd/seams.h"

int32_t szelvo_getpid() { return static_cast<int32_t>(getpid()); }

uint32_t szelvo_rand(szelvoctx *osctx) {
  const long v = nrand48(osctx->lx_szelvoctx.rand48_sszelvoctx);
  return v == 0 ? 1u : static_cast<uint32_t>(v);
}

int szelvo_alive(szelvoctx *osctx, int32_t pid, uint32_t *alive) {
  // Signal 0 to 0 or a negative id would test a process group, not a
  // process: that cannot answer the question.
  if (pid <= 0) return SFAIL;
  const int ret = szelvo_seam_kill(static_cast<pid_t>(pid), 0);
  const int e = errno;
  if (ret == 0 || e == EPERM) {
    *alive = 1;
    return SZELVO_SUCC;
  }
  if (e == ESRCH) {
    *alive = 0;
    return SZELVO_SUCC;
  }
  szelvo_trace_always(
      osctx, 9u, "0",
      "ZELVO:[%llx.%llu]{%s}: SZELVO_ALIVE: target %d call failed ret %d errno %d\n",
      static_cast<int>(pid), ret, e);
  return SFAIL;
}
