/*
 * Smallest client: ask for the context size, create a context over UDP,
 * print what it reports about itself, and delete it again.
 *
 * Run it where the loopback interface has an MTU the library accepts
 * (scripts/demo.sh makes a private network namespace for it).
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelvo.h"

/* Trace lines go to standard output as they are. */
static void demo_trace(void *handle, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void demo_trace(void *handle, const char *fmt, ...) {
  (void)handle;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
}

/* The only parameter answered is the transport: UDP. */
static int demo_getparam(void *handle, const char *name, void *cache, uint32_t *value, void *aux,
                         int a5, int unset) {
  (void)handle;
  (void)cache;
  (void)aux;
  (void)a5;
  (void)unset;
  if (name != NULL && strcmp(name, "_zelvo_dynamic_protocol") == 0) {
    *value = ZELVO_PROTO_UDP;
    return 1;
  }
  return 0;
}

static void print_error(const char *call, const zelvooserr *err) {
  fprintf(stderr, "%s failed: code %u op [%s] loc [%s] info [%s] errno %u\n", call,
          err->code_zelvooserr, err->op_zelvooserr, err->loc_zelvooserr, err->oi_zelvooserr,
          err->oserrno_zelvooserr);
}

int main(void) {
  zelvooserr err;
  memset(&err, 0, sizeof(err));

  const size_t ctxsize = zelvosz(ZELVO_OBJ_CTX, NULL, NULL);
  if (ctxsize == 0) {
    fprintf(stderr, "zelvosz(context) gave 0\n");
    return 1;
  }
  /* Client memory for the context, zeroed, on a 64-byte boundary. */
  const size_t rounded = (ctxsize + 63) / 64 * 64;
  zelvoctx *ctx = aligned_alloc(64, rounded);
  if (ctx == NULL) {
    fprintf(stderr, "out of memory for a context of %zu bytes\n", ctxsize);
    return 1;
  }
  memset(ctx, 0, rounded);

  zelvoclientcb cb;
  memset(&cb, 0, sizeof(cb));
  cb.trace_zelvoclientcb = demo_trace;
  cb.getparam_zelvoclientcb = demo_getparam;

  zelvocid cid;
  memset(&cid, 0, sizeof(cid));
  if (zelvocini(&err, ctx, &cid, NULL, &cb, NULL, NULL, 0) != ZELVO_SUCC) {
    print_error("zelvocini", &err);
    free(ctx);
    return 1;
  }

  char ip[INET_ADDRSTRLEN] = "?";
  struct in_addr addr;
  addr.s_addr = cid.ip_zelvocid;
  inet_ntop(AF_INET, &addr, ip, sizeof(ip));
  printf("client id: pid %u admno %u ip %s port %u post port %u name \"%.8s\"\n",
         cid.pid_zelvocid, cid.admno_zelvocid, ip, (unsigned)ntohs(cid.port_zelvocid),
         (unsigned)ntohs(cid.pport_zelvocid), cid.name_zelvocid);

  static const uint32_t kinds[] = {ZELVO_OBJ_BID, ZELVO_OBJ_CTX,    ZELVO_OBJ_CID, ZELVO_OBJ_PORT,
                                   ZELVO_OBJ_PID, ZELVO_OBJ_CNH,    ZELVO_OBJ_RGN, ZELVO_OBJ_RQH,
                                   ZELVO_OBJ_NETMAP, ZELVO_OBJ_EPID};
  for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
    printf("size of kind %u: %zu\n", kinds[i], zelvosz(kinds[i], NULL, NULL));
  }

  const uint32_t reqmajor = ZELVO_VERSION_MAJOR;
  uint32_t version[2] = {0, 0};
  char name[64];
  memset(name, 0, sizeof(name));
  zelvoextver ver;
  memset(&ver, 0, sizeof(ver));
  ver.kind_zelvoextver = ZELVO_EXT_VERSION;
  ver.ctxp_zelvoextver = ZELVO_EXT_CTXNAMED;
  ver.ctx_zelvoextver = ctx;
  const int vrc = zelvoveri(&reqmajor, version, name, (int)sizeof(name), &ver);
  name[sizeof(name) - 1] = '\0';
  printf("version: status %d, %u.%u, transport \"%s\", ext %u %u %u %u\n", vrc, version[0],
         version[1], name, ver.out_zelvoextver[0], ver.out_zelvoextver[1], ver.out_zelvoextver[2],
         ver.out_zelvoextver[3]);

  memset(&err, 0, sizeof(err));
  if (zelvocdel(&err, ctx, NULL, NULL) != ZELVO_SUCC) {
    print_error("zelvocdel", &err);
    free(ctx);
    return 1;
  }
  free(ctx);
  printf("context deleted\n");
  return vrc == ZELVO_SUCC ? 0 : 1;
}
