/*
 * Helpers both demos use: the answer to the library's parameter question,
 * the texts of its errors and request statuses, the client memory it asks
 * for and the end of a context.
 */
#ifndef ZELVO_DEMO_UTIL_H
#define ZELVO_DEMO_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelvo.h"

/* The transport of the context being made ("_zelvo_dynamic_protocol"),
 * and the bits of the option word "flags1" the demo sets: the value of
 * "_zelvo_ctx_flags1" and of its mask "_zelvo_ctx_flags1mask", so that
 * only these bits change (0: neither is answered). */
static uint32_t demo_proto = ZELVO_PROTO_UDP;
static uint32_t demo_flags1;

static inline int demo_getparam(void *handle, const char *name, void *cache, uint32_t *value,
                                void *aux, int a5, int unset) {
  (void)handle;
  (void)cache;
  (void)aux;
  (void)a5;
  (void)unset;
  if (name == NULL) return 0;
  if (strcmp(name, "_zelvo_dynamic_protocol") == 0) {
    *value = demo_proto;
    return 1;
  }
  if (demo_flags1 != 0 &&
      (strcmp(name, "_zelvo_ctx_flags1") == 0 || strcmp(name, "_zelvo_ctx_flags1mask") == 0)) {
    *value = demo_flags1;
    return 1;
  }
  return 0;
}

static inline void print_error(const char *who, const char *call, const zelvooserr *err) {
  fprintf(stderr, "%s: %s failed: code %u op [%s] loc [%s] info [%s] errno %u\n", who, call,
          err->code_zelvooserr, err->op_zelvooserr, err->loc_zelvooserr, err->oi_zelvooserr,
          err->oserrno_zelvooserr);
}

static inline const char *status_name(uint32_t s) {
  static const char *const names[] = {"INVALID", "SUCC",     "FAIL",     "TIMEDOUT",
                                      "POSTED",  "INPROGRESS", "CANCELED", "NOTFOUND",
                                      "BUSY",    "DONE",     "MOREDATA"};
  return s < sizeof(names) / sizeof(names[0]) ? names[s] : "?";
}

/* Zeroed client memory of the size the library asks for (for ctx's
 * transport when ctx is given), 64-byte aligned; its size in *sizep when
 * asked. */
static inline void *client_mem_for(uint32_t kind, zelvoctx *ctx, size_t *sizep) {
  zelvoextsz ext;
  memset(&ext, 0, sizeof(ext));
  ext.kind_zelvoextsz = ZELVO_EXT_SIZE;
  ext.ctxp_zelvoextsz = ZELVO_EXT_CTXNAMED;
  ext.ctx_zelvoextsz = ctx;
  const size_t size = zelvosz(kind, ctx != NULL ? &ext : NULL, NULL);
  if (sizep != NULL) *sizep = size;
  if (size == 0) return NULL;
  const size_t rounded = (size + 63) / 64 * 64;
  void *p = aligned_alloc(64, rounded);
  if (p != NULL) memset(p, 0, rounded);
  return p;
}

/* Tells that call refused the request rq, with the status and the error
 * the request holds. */
static inline void print_refused(const char *who, const char *call, zelvorqh *rq) {
  zelvorqs rqs;
  memset(&rqs, 0, sizeof(rqs));
  zelvorqhi(rq, &rqs, NULL, 0);
  fprintf(stderr, "%s: %s refused (status %s)\n", who, call, status_name(rqs.zelvorqsstatus));
  if (rqs.err_zelvorqs != NULL) print_error(who, call, rqs.err_zelvorqs);
}

/* zelvocon (no port, no bound on sends) with the connect extension that
 * tells the library where the handle's memory ends, cnhsize bytes from
 * cnh, so that it can check the size. */
static inline int connect_handle(zelvoctx *ctx, zelvocnh *cnh, size_t cnhsize, const zelvoid *peer,
                                 uint32_t timeout, zelvorqh *rq, uint64_t maxmsg, uint32_t flags) {
  zelvoextcon cext;
  memset(&cext, 0, sizeof(cext));
  cext.version_zelvoextcon = 4;
  cext.hend_zelvoextcon = (const uint8_t *)cnh + cnhsize;
  zelvoext ext;
  memset(&ext, 0, sizeof(ext));
  ext.kind_zelvoext = ZELVO_EXT_CON;
  ext.ptr_zelvoext = &cext;
  return zelvocon(ctx, cnh, peer, NULL, timeout, rq, 0, maxmsg, &ext, flags);
}

static inline void delete_context(const char *who, zelvoctx *ctx) {
  zelvooserr err;
  memset(&err, 0, sizeof(err));
  if (zelvocdel(&err, ctx, NULL, NULL) != ZELVO_SUCC) print_error(who, "zelvocdel", &err);
  free(ctx);
}

#endif
