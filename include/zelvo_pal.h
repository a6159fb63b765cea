/*
 * Stand-in for the client process's platform layer.
 *
 * The library imports these functions by name. A client that brings its own
 * platform layer links that instead of libzelvopal; the signatures here are
 * the contract the library relies on.
 *
 * Compiles as C11 and as C++.
 */
#ifndef ZELVO_PAL_H
#define ZELVO_PAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "zelvo.h" /* zelvooserr, the OS-error record */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZELVO_PAL_API __attribute__((visibility("default")))
#else
#define ZELVO_PAL_API
#endif

/* Memory. */
ZELVO_PAL_API void *palMemMalloc(size_t size);
ZELVO_PAL_API void *palMemCalloc(size_t count, size_t size);
ZELVO_PAL_API void palMemFree(void *ptr);

/* OS wrappers. Descriptors returned carry close-on-exec. */
ZELVO_PAL_API int palOswOpen(const char *path, int flags);
ZELVO_PAL_API int palOswClose(int fd);
ZELVO_PAL_API FILE *palOswFopen(const char *path, const char *mode);
ZELVO_PAL_API int palOswFclose(FILE *fp);
ZELVO_PAL_API int palOswSocket(int domain, int type, int protocol);
ZELVO_PAL_API void *palOswDlopen(const char *name, int flags);
ZELVO_PAL_API int palOswDlclose(void *handle);

/* Environment lookup: the value of a setting, or NULL when it is not set. */
ZELVO_PAL_API const char *pltgetevar(const char *name);

/* Signal layer. Only SIGALRM (14) is used by the library.
 * hsigreghdlr registers handler for sig; the handler is called as
 * handler(platform argument, arg). Returns a handler id (>= 0) or -1 with the
 * record filled. hsigalck arms the registered handler once after
 * secs[0] seconds (secs[1] is reserved, 0). hsigunreghdlr removes it. */
typedef void (*hsighdlr)(void *platarg, void *arg);
typedef struct hsigtime {
  uint32_t secs;
  uint32_t spare;
} hsigtime;
ZELVO_PAL_API int hsigreghdlr(zelvooserr *err, int sig, hsighdlr handler, void *arg, int flags);
ZELVO_PAL_API int hsigunreghdlr(zelvooserr *err, int sig, int id);
ZELVO_PAL_API int hsigalck(zelvooserr *err, int id, const hsigtime *when);

/* OS-error record filling. Texts are cut to fit their fields, always
 * zero-terminated. oserrFillErr stores the code it is given (the library
 * passes ZELVO_PAL_OSERR_OS); oserrFillInt stores ZELVO_PAL_OSERR_INTERNAL,
 * the operation "internal" and the location, and keeps the OS error number. */
#define ZELVO_PAL_OSERR_OS 1u
#define ZELVO_PAL_OSERR_INTERNAL 2u
ZELVO_PAL_API void oserrFillErr(zelvooserr *err, uint32_t code, uint32_t oserrno, const char *op,
                                const char *loc);
ZELVO_PAL_API void oserrFillInt(zelvooserr *err, const char *loc);
ZELVO_PAL_API void oserrOtherInfo(zelvooserr *err, const char *text);

/* Bit vectors: index of the first set bit among nbits bits of vec (bit 0 is
 * the least significant bit of vec[0]), or -1 when none is set. */
ZELVO_PAL_API int bvecffs(const uint32_t *vec, int nbits);

/* Assertion failure of the platform: prints the report and aborts. */
ZELVO_PAL_API void palAssertFail(const char *tag, const char *expr, const char *file, int line)
#if defined(__GNUC__)
    __attribute__((noreturn))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_PAL_H */
