/*
 * Two-process client of memory regions: a copy with immediate data and an
 * RPC whose reply the server writes straight into the caller's region.
 *
 * The parent is the region's owner and the RPC client; its child is the
 * copier and the RPC server. For each transport (UDP, then RDS through the
 * RDS stand-in that ZELVO_SOCKLIB names) both make a context and then:
 *   1. copy: the owner maps a region, prepares a buffer in it and hands
 *      the buffer id (bid) to the copier through a pipe; the copier copies
 *      two buffers and 32 bytes of immediate data into it (zelvomcpy); the
 *      owner's wait hands back the buffer's update and zelvogetimd reads
 *      the immediate data;
 *   2. RPC: the server opens an RPC port and hands its port id over; the
 *      client connects and sends RPCs whose reply buffers lie in its
 *      region; the server receives each request with the caller's bid and
 *      answers with zelvorpc_mcpy; the client's wait hands back the
 *      completed RPC with the reply in place. Over RDS the largest reply is
 *      far above the zero-copy threshold, so the server writes it by RDMA.
 * Both sides print what they saw. Every byte that lands is checked, and
 * the bytes around it must stay as they were. Exit status 0 only when
 * every step of both transports succeeded in its time; 1 on any fault; 2
 * for a wrong command line.
 *
 * Run it where lo is up with an MTU of at most 65535, with ZELVO_SOCKLIB
 * naming the built RDS stand-in (scripts/region_demo.sh does both), or
 * with --udp-only for the UDP half alone.
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zelvo.h"
#include "zelvo_wire.h"

#include "demo_util.h"

#define STEP_MS 10000           /* bound of every step: a copy, one RPC, a connect */
#define WAIT_MS 20              /* one wait */
#define CPY_RGN_SIZE 65536u     /* the owner's region of the copy */
#define CPY_OFF 4096u           /* the prepared buffer's place in it */
#define RPL_RGN_SIZE (2u << 20) /* the RPC client's region of the replies: a region holds
                                 * either prepared buffers or reply buffers */
#define RPL_OFF 4096u           /* the first reply buffer's place in it */
#define GUARD 0x5au             /* the region's bytes outside what lands */
#define IMD_FILL 0xc3u          /* the owner's immediate-data buffer before it is read */
#define NRPC_MAX 4

/* The copy: two buffers that fill the prepared buffer exactly. */
static const uint32_t copy_bufs[2] = {10000, ZELVO_PRP_MAXLEN - 10000};
#define COPY_LEN ZELVO_PRP_MAXLEN

/* The RPC replies of each transport: inline and multi-fragment on UDP
 * (32768-byte fragments); inline and zero copy on RDS, whose threshold for
 * RPC replies is a few KiB. 0 ends a list. */
static const uint32_t rpc_sizes_udp[NRPC_MAX] = {1000, 100000, ZELVO_RPC_MCPY_MAXLEN, 0};
static const uint32_t rpc_sizes_rds[NRPC_MAX] = {1000, 262144, ZELVO_RPC_MCPY_MAXLEN, 0};

struct transport {
  const char *name;
  uint32_t proto;               /* the answer to "_zelvo_dynamic_protocol" (demo_proto) */
  const uint32_t *rpc_sizes;
};
static const struct transport transports[2] = {{"udp", ZELVO_PROTO_UDP, rpc_sizes_udp},
                                               {"rds", ZELVO_PROTO_RDS, rpc_sizes_rds}};

static int verbose;
static char *socklib;                         /* ZELVO_SOCKLIB as the program found it */

/* What goes over the pipes besides the ids: the RPC client's ask and the
 * end of a transport's run. */
struct ask {
  uint32_t size;                /* reply bytes wanted; 0: no more RPCs */
  uint32_t seed;
};

static void trace_line(void *handle, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void trace_line(void *handle, const char *fmt, ...) {
  (void)handle;
  if (!verbose) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

/* The byte at offset i of pattern seed: both sides compute it. */
static uint8_t pattern(uint32_t seed, uint32_t i) {
  return (uint8_t)(seed * 61u + i * 13u + (i >> 8) + (i >> 16));
}

/* Pipes: whole records within the step's bound. */
static int put_rec(int fd, const void *p, size_t n) {
  const char *b = p;
  while (n > 0) {
    const ssize_t k = write(fd, b, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return 1;
    b += k;
    n -= (size_t)k;
  }
  return 0;
}

static int get_rec(int fd, void *p, size_t n) {
  char *b = p;
  const double end = now_ms() + STEP_MS;
  while (n > 0) {
    const double left = end - now_ms();
    if (left <= 0) return 1;
    struct pollfd pf = {fd, POLLIN, 0};
    const int r = poll(&pf, 1, (int)left + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 1;
    const ssize_t k = read(fd, b, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return 1;
    b += k;
    n -= (size_t)k;
  }
  return 0;
}

/* A context of transport t. The RDS one loads the stand-in through
 * ZELVO_SOCKLIB, which is set only while it is made. */
static zelvoctx *make_context(const char *who, const struct transport *t, zelvoclientcb *cb) {
  zelvooserr err;
  memset(&err, 0, sizeof(err));
  zelvoctx *ctx = client_mem_for(ZELVO_OBJ_CTX, NULL, NULL);
  if (ctx == NULL) {
    fprintf(stderr, "%s: no memory for a context\n", who);
    return NULL;
  }
  memset(cb, 0, sizeof(*cb));
  cb->trace_zelvoclientcb = trace_line;
  cb->getparam_zelvoclientcb = demo_getparam;
  zelvocid cid;
  memset(&cid, 0, sizeof(cid));
  demo_proto = t->proto;
  if (t->proto == ZELVO_PROTO_RDS) setenv("ZELVO_SOCKLIB", socklib, 1);
  const int rc = zelvocini(&err, ctx, &cid, NULL, cb, NULL, NULL, 0);
  unsetenv("ZELVO_SOCKLIB");
  if (rc != ZELVO_SUCC) {
    print_error(who, "zelvocini", &err);
    free(ctx);
    return NULL;
  }
  return ctx;
}

static uint32_t rq_status(zelvorqh *r, zelvorqs *rqs) {
  memset(rqs, 0, sizeof(*rqs));
  if (zelvorqhi(r, rqs, NULL, 0) != ZELVO_SUCC) return ZELVO_INVALID;
  return rqs->zelvorqsstatus;
}

/* Serves the context until it hands back want, within the step's bound.
 * Requests handed back meanwhile are a fault: each side has one request
 * out at a time. 0 when want came back. */
static int wait_for(const char *who, zelvoctx *ctx, zelvorqh *want, const char *what) {
  const double end = now_ms() + STEP_MS;
  while (now_ms() < end) {
    zelvooserr err;
    memset(&err, 0, sizeof(err));
    zelvorqh *r = NULL;
    const int rc = zelvowait(&err, ctx, NULL, &r, WAIT_MS, NULL, 0);
    if (rc == ZELVO_FAIL) {
      print_error(who, "zelvowait", &err);
      return 1;
    }
    if ((rc == ZELVO_SUCC || rc == ZELVO_MOREDATA) && r != NULL) {
      if (r == want) return 0;
      fprintf(stderr, "%s: an unexpected request came back while waiting for the %s\n", who, what);
      return 1;
    }
  }
  fprintf(stderr, "%s: the %s did not complete in %d ms\n", who, what, STEP_MS);
  return 1;
}

/* Serves the context until rq, the what, comes back and checks that it
 * succeeded with len bytes; else tells what it ended with (and, with a
 * call, the error the request carries). 0 when it succeeded. */
static int completed(const char *who, zelvoctx *ctx, zelvorqh *rq, const char *what, uint64_t len,
                     const char *call, zelvorqs *rqs) {
  if (wait_for(who, ctx, rq, what) == 0 && rq_status(rq, rqs) == ZELVO_SUCC &&
      rqs->len_zelvorqs == len)
    return 0;
  fprintf(stderr, "%s: the %s ended %s with %llu bytes (sub-code %u)\n", who, what,
          status_name(rqs->zelvorqsstatus), (unsigned long long)rqs->len_zelvorqs,
          rqs->subcode_zelvorqs);
  if (call != NULL && rqs->err_zelvorqs != NULL && rqs->err_zelvorqs->code_zelvooserr != 0)
    print_error(who, call, rqs->err_zelvorqs);
  return 1;
}

/* Serves the context for ms milliseconds (the peer's last datagrams). */
static void serve(zelvoctx *ctx, int ms) {
  const double end = now_ms() + ms;
  while (now_ms() < end) {
    zelvooserr err;
    memset(&err, 0, sizeof(err));
    zelvorqh *r = NULL;
    zelvowait(&err, ctx, NULL, &r, WAIT_MS, NULL, 0);
  }
}

/* Bytes of [from, to) in mem that are not GUARD. */
static uint32_t guard_faults(const uint8_t *mem, uint32_t from, uint32_t to) {
  uint32_t bad = 0;
  for (uint32_t i = from; i < to; i++) bad += mem[i] != GUARD;
  return bad;
}

/* The RPC server's wait for the next request: reads the client's ask
 * from the pipe and serves the context until rcvrq comes back, both
 * within the step's bound. 1 with both, 0 when the client said it is done,
 * -1 on a fault. */
static int next_request(const char *who, zelvoctx *ctx, int in, zelvorqh *rcvrq,
                        struct ask *more) {
  int asked = 0, got = 0;
  const double end = now_ms() + STEP_MS;
  while (!(asked && got) && now_ms() < end) {
    struct pollfd pf = {in, POLLIN, 0};
    if (asked && poll(&pf, 1, 0) == 1) {
      /* Nothing comes before the reply but the end of the pipe. */
      fprintf(stderr, "%s: the client went away\n", who);
      return -1;
    }
    if (!asked && poll(&pf, 1, 0) == 1) {
      if (get_rec(in, more, sizeof(*more)) != 0) {
        fprintf(stderr, "%s: the client went away\n", who);
        return -1;
      }
      if (more->size == 0) return 0;
      asked = 1;
      if (got) break;
    }
    zelvooserr err;
    memset(&err, 0, sizeof(err));
    zelvorqh *r = NULL;
    const int rc = zelvowait(&err, ctx, NULL, &r, WAIT_MS, NULL, 0);
    if (rc == ZELVO_FAIL) {
      print_error(who, "zelvowait", &err);
      return -1;
    }
    if ((rc == ZELVO_SUCC || rc == ZELVO_MOREDATA) && r != NULL) {
      if (r != rcvrq) {
        fprintf(stderr, "%s: an unexpected request came back while waiting for a request\n", who);
        return -1;
      }
      got = 1;
    }
  }
  if (asked && got) return 1;
  fprintf(stderr, "%s: no %s in %d ms\n", who, asked ? "request" : "word from the client",
          STEP_MS);
  return -1;
}

/* The copier and RPC server (the child): one transport's run. */
static int run_server(const struct transport *t, int in, int out) {
  char who[16];
  snprintf(who, sizeof(who), "%s copier", t->name);
  zelvoclientcb cb;
  zelvoctx *ctx = make_context(who, t, &cb);
  if (ctx == NULL) return 1;
  int bad = 0;
  uint8_t *data = malloc(COPY_LEN);
  uint8_t *reply = malloc(ZELVO_RPC_MCPY_MAXLEN);
  zelvorqh *cprq = client_mem_for(ZELVO_OBJ_RQH, ctx, NULL);
  zelvorqh *rcvrq = client_mem_for(ZELVO_OBJ_RQH, ctx, NULL);
  zelvot *port = client_mem_for(ZELVO_OBJ_PORT, ctx, NULL);
  zelvobid bid, callerbid;
  zelvoid pid;
  zelvooserr err;
  zelvorqs rqs;
  int port_open = 0;
  if (data == NULL || reply == NULL || cprq == NULL || rcvrq == NULL || port == NULL) {
    fprintf(stderr, "%s: out of memory\n", who);
    bad = 1;
    goto out;
  }

  /* 1. The copy: the bid from the owner, two buffers and immediate data. */
  if (get_rec(in, &bid, sizeof(bid)) != 0) {
    fprintf(stderr, "%s: no bid from the owner\n", who);
    bad = 1;
    goto out;
  }
  uint8_t imd[ZELVO_MCPY_IMDLEN];
  for (uint32_t i = 0; i < sizeof(imd); i++) imd[i] = pattern(7, i);
  for (uint32_t i = 0; i < COPY_LEN; i++) data[i] = pattern(1, i);
  const zelvosegv v[2] = {{data, copy_bufs[0]}, {data + copy_bufs[0], copy_bufs[1]}};
  memset(&err, 0, sizeof(err));
  const double t0 = now_ms();
  if (zelvomcpy(&err, ctx, imd, &bid, 2, v, cprq, ZELVOUNRM) != ZELVO_SUCC) {
    const uint32_t st = rq_status(cprq, &rqs);
    fprintf(stderr, "%s: zelvomcpy refused (request %s, sub-code %u)\n", who, status_name(st),
            rqs.subcode_zelvorqs);
    print_error(who, "zelvomcpy", rqs.err_zelvorqs != NULL ? rqs.err_zelvorqs : &err);
    bad = 1;
    goto out;
  }
  if (completed(who, ctx, cprq, "copy", COPY_LEN, NULL, &rqs) != 0) {
    bad = 1;
    goto out;
  }
  printf("%s: copied %u + %u bytes and %u bytes of immediate data, status %s, %.1f ms\n", who,
         copy_bufs[0], copy_bufs[1], (unsigned)sizeof(imd), status_name(rqs.zelvorqsstatus),
         now_ms() - t0);

  /* 2. The RPC server: a port, a receive for the ask, the port id over. */
  snprintf(who, sizeof(who), "%s server", t->name);
  struct ask a;
  zelvosegv av = {&a, sizeof(a)};
  memset(&err, 0, sizeof(err));
  memset(&pid, 0, sizeof(pid));
  if (zelvopini(&err, ctx, port, &pid, NULL, NULL, ZELVORPC) != ZELVO_SUCC) {
    print_error(who, "zelvopini", &err);
    bad = 1;
    goto out;
  }
  port_open = 1;
  for (;;) {
    memset(&a, 0, sizeof(a));
    memset(&callerbid, 0, sizeof(callerbid));
    if (zelvorpc_vrcv(ctx, port, 1, &av, rcvrq, &callerbid, NULL, 0, 0) != ZELVO_SUCC) {
      fprintf(stderr, "%s: zelvorpc_vrcv refused\n", who);
      bad = 1;
      goto out;
    }
    if (pid.estr_zelvoid != 0) {
      /* The receive is posted before the client can connect. */
      if (put_rec(out, &pid, sizeof(pid)) != 0) {
        fprintf(stderr, "%s: cannot hand the port id over\n", who);
        bad = 1;
        goto out;
      }
      memset(&pid, 0, sizeof(pid));
    }
    /* The client tells over the pipe what it asks for (size 0: it has
     * sent its last RPC); the request itself comes over the connection. */
    struct ask more;
    const int r = next_request(who, ctx, in, rcvrq, &more);
    if (r < 0) {
      bad = 1;
      goto out;
    }
    if (r == 0) break;
    if (rq_status(rcvrq, &rqs) != ZELVO_SUCC || rqs.len_zelvorqs != sizeof(a) ||
        a.size != more.size || a.seed != more.seed) {
      fprintf(stderr, "%s: the request ended %s with %llu bytes (asked %u B, said %u B)\n", who,
              status_name(rqs.zelvorqsstatus), (unsigned long long)rqs.len_zelvorqs, a.size,
              more.size);
      bad = 1;
      goto out;
    }
    for (uint32_t i = 0; i < a.size; i++) reply[i] = pattern(a.seed, i);
    const double t1 = now_ms();
    if (zelvorpc_mcpy(ctx, &callerbid, cprq, reply, a.size, NULL, 0,
                      t->proto == ZELVO_PROTO_UDP ? ZELVOUNRM : 0) != ZELVO_SUCC) {
      fprintf(stderr, "%s: zelvorpc_mcpy refused\n", who);
      bad = 1;
      goto out;
    }
    if (completed(who, ctx, cprq, "reply copy", a.size, "zelvorpc_mcpy", &rqs) != 0) {
      bad = 1;
      goto out;
    }
    printf("%s: request for %u bytes (caller's bid: flags 0x%02x, key %s); replied, status %s, "
           "%.1f ms\n",
           who, a.size, callerbid.flags_zelvobid, callerbid.zkey_zelvobid != 0 ? "set" : "none",
           status_name(rqs.zelvorqsstatus), now_ms() - t1);
  }
  /* The receive still posted goes with the port. */

out:
  if (port_open) {
    /* Serve the last acknowledgements and the client's disconnect. */
    serve(ctx, 100);
    memset(&err, 0, sizeof(err));
    if (zelvopdel(&err, ctx, port, NULL, 0) != ZELVO_SUCC) print_error(who, "zelvopdel", &err);
  }
  delete_context(who, ctx);
  free(port);
  free(rcvrq);
  free(cprq);
  free(reply);
  free(data);
  return bad;
}

/* The owner and RPC client (the parent): one transport's run. */
static int run_client(const struct transport *t, int in, int out) {
  char who[16];
  snprintf(who, sizeof(who), "%s owner", t->name);
  zelvoclientcb cb;
  zelvoctx *ctx = make_context(who, t, &cb);
  if (ctx == NULL) return 1;
  int bad = 0, mapped = 0, connected = 0;
  zelvorgn *rgn = client_mem_for(ZELVO_OBJ_RGN, ctx, NULL);
  zelvorgn *rrgn = client_mem_for(ZELVO_OBJ_RGN, ctx, NULL);
  zelvorqh *updrq = client_mem_for(ZELVO_OBJ_RQH, ctx, NULL);
  zelvorqh *rpcrq = client_mem_for(ZELVO_OBJ_RQH, ctx, NULL);
  size_t cnhsize = 0;
  zelvocnh *cnh = client_mem_for(ZELVO_OBJ_CNH, ctx, &cnhsize);
  zelvooserr err;
  zelvorqs rqs;
  zelvobid bid;
  uint8_t *mem = NULL, *rmem = NULL;
  struct ask a;
  if (rgn == NULL || rrgn == NULL || updrq == NULL || rpcrq == NULL || cnh == NULL) {
    fprintf(stderr, "%s: out of memory\n", who);
    bad = 1;
    goto out;
  }

  /* 1. The regions (the library allocates them), a buffer, its bid over. */
  uint64_t base = 0, rbase = 0;
  memset(&err, 0, sizeof(err));
  if (zelvommap(&err, ctx, rgn, &base, CPY_RGN_SIZE, 0) != ZELVO_SUCC) {
    print_error(who, "zelvommap", &err);
    bad = 1;
    goto out;
  }
  mapped = 1;
  if (zelvommap(&err, ctx, rrgn, &rbase, RPL_RGN_SIZE, 0) != ZELVO_SUCC) {
    print_error(who, "zelvommap", &err);
    bad = 1;
    goto out;
  }
  mapped = 2;
  mem = (uint8_t *)(uintptr_t)base;
  memset(mem, GUARD, CPY_RGN_SIZE);
  rmem = (uint8_t *)(uintptr_t)rbase;
  memset(rmem, GUARD, RPL_RGN_SIZE);
  memset(&bid, 0, sizeof(bid));
  memset(&err, 0, sizeof(err));
  if (zelvomprp(&err, ctx, rgn, &bid, updrq, base + CPY_OFF, COPY_LEN, NULL, NULL, 0) !=
      ZELVO_SUCC) {
    print_error(who, "zelvomprp", &err);
    bad = 1;
    goto out;
  }
  printf("%s: mapped %u bytes, prepared %u bytes at offset %u, handing the bid over\n", who,
         CPY_RGN_SIZE, COPY_LEN, CPY_OFF);
  if (put_rec(out, &bid, sizeof(bid)) != 0) {
    fprintf(stderr, "%s: cannot hand the bid over\n", who);
    bad = 1;
    goto out;
  }
  if (wait_for(who, ctx, updrq, "update") != 0 || rq_status(updrq, &rqs) != ZELVO_SUCC ||
      rqs.len_zelvorqs != COPY_LEN) {
    fprintf(stderr, "%s: the update ended %s with %llu bytes\n", who,
            status_name(rqs.zelvorqsstatus), (unsigned long long)rqs.len_zelvorqs);
    bad = 1;
    goto out;
  }
  {
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < COPY_LEN; i++) wrong += mem[CPY_OFF + i] != pattern(1, i);
    const uint32_t outside = guard_faults(mem, 0, CPY_OFF) +
                             guard_faults(mem, CPY_OFF + COPY_LEN, CPY_OFF + COPY_LEN + 4096);
    uint8_t imd[ZELVO_MCPY_IMDLEN];
    memset(imd, IMD_FILL, sizeof(imd));
    const int irc = zelvogetimd(updrq, imd, sizeof(imd));
    uint32_t imd_wrong = 0;
    for (uint32_t i = 0; i < sizeof(imd); i++) imd_wrong += imd[i] != pattern(7, i);
    const int ok = wrong == 0 && outside == 0 && irc == ZELVO_GETIMD_OK && imd_wrong == 0 &&
                   rqs.cval_zelvorqs == base + CPY_OFF && rqs.bid_zelvorqs == (zelvobid *)rgn;
    printf("%s: update %s, %llu bytes at offset %u, %s; immediate data (zelvogetimd %d): %02x %02x "
           "%02x %02x ... %s\n",
           who, status_name(rqs.zelvorqsstatus), (unsigned long long)rqs.len_zelvorqs,
           (unsigned)(rqs.cval_zelvorqs - base), wrong || outside ? "WRONG" : "pattern intact",
           irc, imd[0], imd[1], imd[2], imd[3], imd_wrong ? "WRONG" : "as sent");
    if (!ok) {
      fprintf(stderr,
              "%s: %u bytes of the copy differ, %u bytes around it changed, zelvogetimd %d, "
              "%u immediate bytes differ, address %s, region %s\n",
              who, wrong, outside, irc, imd_wrong,
              rqs.cval_zelvorqs == base + CPY_OFF ? "right" : "WRONG",
              rqs.bid_zelvorqs == (zelvobid *)rgn ? "right" : "WRONG");
      bad = 1;
      goto out;
    }
  }

  /* 2. The RPCs: the server's port id, a connect, one RPC at a time. */
  snprintf(who, sizeof(who), "%s client", t->name);
  zelvoid peer;
  if (get_rec(in, &peer, sizeof(peer)) != 0) {
    fprintf(stderr, "%s: no port id from the server\n", who);
    bad = 1;
    goto out;
  }
  if (connect_handle(ctx, cnh, cnhsize, &peer, STEP_MS, rpcrq, sizeof(a), ZELVORPC) != ZELVO_SUCC) {
    print_refused(who, "zelvocon", rpcrq);
    bad = 1;
    goto out;
  }
  if (wait_for(who, ctx, rpcrq, "connect") != 0 || rq_status(rpcrq, &rqs) != ZELVO_SUCC) {
    fprintf(stderr, "%s: the connect ended %s (sub-code %u)\n", who,
            status_name(rqs.zelvorqsstatus), rqs.subcode_zelvorqs);
    bad = 1;
    goto out;
  }
  connected = 1;
  printf("%s: connected to the server's RPC port\n", who);
  uint32_t off = RPL_OFF;
  for (uint32_t n = 0; n < NRPC_MAX && t->rpc_sizes[n] != 0; n++) {
    a.size = t->rpc_sizes[n];
    a.seed = 20 + n;
    if (off + a.size + 4096 > RPL_RGN_SIZE) off = RPL_OFF;
    /* The server learns the ask over the pipe as well, to check it. */
    if (put_rec(out, &a, sizeof(a)) != 0) {
      fprintf(stderr, "%s: the server went away\n", who);
      bad = 1;
      goto out;
    }
    zelvosegv v = {&a, sizeof(a)};
    const double t0 = now_ms();
    if (zelvovrpc(ctx, cnh, 1, &v, NULL, NULL, 0, rrgn, rmem + off, a.size, NULL, 0, rpcrq, 0) !=
        ZELVO_SUCC) {
      print_refused(who, "zelvovrpc", rpcrq);
      bad = 1;
      goto out;
    }
    if (completed(who, ctx, rpcrq, "RPC", a.size, "zelvovrpc", &rqs) != 0) {
      bad = 1;
      goto out;
    }
    const double rtt = now_ms() - t0;
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < a.size; i++) wrong += rmem[off + i] != pattern(a.seed, i);
    const uint32_t outside = guard_faults(rmem, off - 4096, off) +
                             guard_faults(rmem, off + a.size, off + a.size + 4096);
    printf("%s: RPC %u: reply of %llu bytes at offset %u, status %s, %s, %.1f ms\n", who, n,
           (unsigned long long)rqs.len_zelvorqs, off, status_name(rqs.zelvorqsstatus),
           wrong || outside ? "WRONG" : "pattern intact", rtt);
    if (wrong != 0 || outside != 0) {
      fprintf(stderr, "%s: RPC %u: %u bytes of the reply differ, %u bytes around it changed\n",
              who, n, wrong, outside);
      bad = 1;
      goto out;
    }
    /* The next reply goes to fresh bytes, its guard intact. */
    off += (a.size + 4096 + 4095) / 4096 * 4096 + 4096;
    memset(rmem + off - 4096, GUARD, 4096);
  }
  a.size = 0;
  a.seed = 0;
  if (put_rec(out, &a, sizeof(a)) != 0) bad = 1;

out:
  if (connected) {
    memset(&err, 0, sizeof(err));
    if (zelvodis(&err, ctx, cnh, NULL, 0) != ZELVO_SUCC) {
      print_error(who, "zelvodis", &err);
      bad = 1;
    }
  }
  for (int i = 0; i < mapped; i++) {
    memset(&err, 0, sizeof(err));
    if (zelvounmap(&err, ctx, i == 0 ? rgn : rrgn, 0) != ZELVO_SUCC) {
      print_error(who, "zelvounmap", &err);
      bad = 1;
    }
  }
  delete_context(who, ctx);
  free(cnh);
  free(rpcrq);
  free(updrq);
  free(rrgn);
  free(rgn);
  return bad;
}

/* The child: each transport in turn; its exit status. */
static int child_main(int in, int out, int ntrans) {
  int bad = 0;
  for (int i = 0; i < ntrans && !bad; i++) bad = run_server(&transports[i], in, out);
  return bad;
}

static void usage(FILE *f) {
  fprintf(f,
          "usage: zelvo_region_demo [-v] [--udp-only] [-h]\n"
          "  Two processes on this host: a memory copy with immediate data into a prepared\n"
          "  buffer, and RPCs answered into the caller's region, over UDP and then over RDS\n"
          "  through the RDS stand-in that ZELVO_SOCKLIB names.\n"
          "  -v          print the library's trace lines on standard output\n"
          "  --udp-only  leave out the RDS run (then ZELVO_SOCKLIB is not needed)\n"
          "  -h          this text\n"
          "Run it where lo is up with an MTU of at most 65535, e.g.\n"
          "  scripts/region_demo.sh\n");
}

int main(int argc, char **argv) {
  int ntrans = 2;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-v") == 0) {
      verbose = 1;
    } else if (strcmp(argv[i], "--udp-only") == 0) {
      ntrans = 1;
    } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "zelvo_region_demo: unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  const char *lib = getenv("ZELVO_SOCKLIB");
  if (ntrans == 2 && (lib == NULL || lib[0] == '\0')) {
    fprintf(stderr,
            "zelvo_region_demo: the RDS run needs ZELVO_SOCKLIB set to the RDS stand-in "
            "(libzelvords.so in the build's tests/), or --udp-only\n");
    usage(stderr);
    return 2;
  }
  if (lib != NULL) socklib = strdup(lib);
  /* The stand-in keeps its state (sockets, registrations) in the library
   * itself; loaded once more here, it stays loaded between the RDS
   * contexts and for the program's life. */
  if (ntrans == 2 && dlopen(socklib, RTLD_NOW) == NULL) {
    fprintf(stderr, "zelvo_region_demo: cannot load %s: %s\n", socklib, dlerror());
    free(socklib);
    return 1;
  }
  /* Every context is made with ZELVO_SOCKLIB as its transport needs. */
  unsetenv("ZELVO_SOCKLIB");
  setvbuf(stdout, NULL, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);

  int down[2], up[2];  /* parent to child, child to parent */
  if (pipe(down) != 0 || pipe(up) != 0) {
    perror("pipe");
    return 1;
  }
  fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    const int rc = child_main(down[0], up[1], ntrans);
    fflush(stdout);
    _exit(rc);
  }
  close(down[0]);
  close(up[1]);
  int bad = 0;
  int done = 0;
  for (int i = 0; i < ntrans && !bad; i++) {
    bad = run_client(&transports[i], up[0], down[1]);
    if (!bad) done++;
  }
  close(down[1]);
  close(up[0]);

  /* The child ends by itself once its last run is over; past the bound it
   * is killed. */
  const double end = now_ms() + STEP_MS;
  int status = 0;
  pid_t w = 0;
  while ((w = waitpid(child, &status, WNOHANG)) == 0 && now_ms() < end) poll(NULL, 0, 10);
  if (w == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    fprintf(stderr, "zelvo_region_demo: the child did not finish in %d ms\n", STEP_MS);
    bad = 1;
  } else if (w != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "zelvo_region_demo: the child failed\n");
    bad = 1;
  }
  printf("summary: %d of %d transports passed\n", bad ? done : ntrans, ntrans);
  free(socklib);
  return bad ? 1 : 0;
}
