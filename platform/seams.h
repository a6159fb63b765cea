/*
 * Test seams of the stand-in platform layer.
 *
 * The library's OS layer calls palSeamGettimeofday, palSeamSleep and
 * palSeamKill instead of the libc calls, and palOswSocket asks the socket
 * seam before each socket(). By default every seam is the real call; a test
 * installs a replacement with the matching setter and passes NULL to go back
 * to the real call. Seams are process-wide and not meant to be changed while
 * another thread uses them.
 *
 * Exported from libzelvopal only. Compiles as C11 and as C++.
 */
#ifndef ZELVO_PAL_SEAMS_H
#define ZELVO_PAL_SEAMS_H

#include <sys/time.h>
#include <sys/types.h>

#include "zelvo_pal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*palSeamGettimeofdayFn)(struct timeval *tv);
typedef unsigned (*palSeamSleepFn)(unsigned secs);
typedef int (*palSeamKillFn)(pid_t pid, int sig);

/* Wall clock: gettimeofday(tv, NULL) unless replaced. */
ZELVO_PAL_API int palSeamGettimeofday(struct timeval *tv);
ZELVO_PAL_API void palSeamSetGettimeofday(palSeamGettimeofdayFn fn);

/* Sleep: sleep(secs) unless replaced. */
ZELVO_PAL_API unsigned palSeamSleep(unsigned secs);
ZELVO_PAL_API void palSeamSetSleep(palSeamSleepFn fn);

/* Signals to processes (liveness checks send signal 0): kill() unless
 * replaced. */
ZELVO_PAL_API int palSeamKill(pid_t pid, int sig);
ZELVO_PAL_API void palSeamSetKill(palSeamKillFn fn);

/* Socket creation failures: the next count calls of palOswSocket fail with
 * errno err and return -1 without creating a socket. count 0 cancels what is
 * left. */
ZELVO_PAL_API void palSeamFailSocket(int count, int err);
/* Failures still pending from palSeamFailSocket. */
ZELVO_PAL_API int palSeamSocketFailuresLeft(void);
/* Used by palOswSocket: takes one pending failure and returns its errno, or
 * 0 when none is pending. */
ZELVO_PAL_API int palSeamTakeSocketFailure(void);

/* Restores every seam to the real call. */
ZELVO_PAL_API void palSeamResetAll(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_PAL_SEAMS_H */
