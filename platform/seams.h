/*
 * Test seam of the stand-in platform layer: socket creation failures.
 *
 * palOswSocket asks this seam before each socket(); by default no failure is
 * pending and the real call is made. The seam is process-wide and not meant
 * to be changed while another thread uses it. For tests only: the header is
 * not installed and the library itself never calls these.
 *
 * Exported from libzelvopal only. Compiles as C11 and as C++.
 */
#ifndef ZELVO_PAL_SEAMS_H
#define ZELVO_PAL_SEAMS_H

#include "zelvo_pal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Socket creation failures: the next count calls of palOswSocket fail with
 * errno err and return -1 without creating a socket. count 0 cancels what is
 * left. */
ZELVO_PAL_API void palSeamFailSocket(int count, int err);
/* Failures still pending from palSeamFailSocket. */
ZELVO_PAL_API int palSeamSocketFailuresLeft(void);
/* Used by palOswSocket: takes one pending failure and returns its errno, or
 * 0 when none is pending. */
ZELVO_PAL_API int palSeamTakeSocketFailure(void);

/* Cancels every pending failure. */
ZELVO_PAL_API void palSeamResetAll(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_PAL_SEAMS_H */
