/*
 * Two-process client: a receiver and a sender exchange messages over UDP.
 *
 * The receiver creates a context, prints what it reports about itself,
 * opens a port, posts receives and hands the port id to the sender through
 * a pipe. The sender (a child process with a context of its own) connects
 * with fragments that fit the link, sends messages of several sizes (empty,
 * one byte, 1 KB, exactly one fragment, several fragments, the largest
 * message), waits for each completion and disconnects. The receiver checks
 * every message (length and pattern) and prints one line per message and a
 * summary. Exit status 0 only when every message arrived intact and every
 * send completed; 2 for an option it does not know (-v prints the
 * library's trace lines, -h the usage).
 *
 * Diagnostics of the running receiver: with --hold S it keeps serving its
 * context for S seconds after the messages; SIGUSR1 then makes it dump its
 * context (zelvodmpctx, --detail N) and print its statistics records column
 * by column, by the names zelvogettabledef gives. The sender's --ask-dump
 * asks the receiver for its dump over the connection (ZELVO_WAIT_DUMPPEER).
 * The library's lines go to --trace-file F, else standard error.
 *
 * Run it where the loopback interface has an MTU the library accepts
 * (scripts/demo.sh makes a private network namespace for it).
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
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

/* With ZELVOCON_LINKMTU at lo's MTU of 65535 a fragment carries 32768 bytes. */
#define DEMO_FRAGSZ 32768u
static const uint32_t demo_sizes[] = {0, 1, 1024, DEMO_FRAGSZ, DEMO_FRAGSZ + 1, 40000,
                                      ZELVO_ATTR_DGRAM_MTU_MAX};
#define DEMO_NMSG (sizeof(demo_sizes) / sizeof(demo_sizes[0]))
#define DEMO_DUMP_BITS 0x4c00u /* the dump bits of flags1 --dump-bits may set */
#define DEMO_WAIT_MS 100     /* one wait */
#define DEMO_DEADLINE_MS 20000 /* for each step: connect, one message, disconnect */

static int verbose;
static FILE *trace_sink;          /* the library's lines when not verbose */
static int hold_s;                /* --hold */
static uint32_t dump_detail = 2;  /* --detail */
static int ask_dump;              /* --ask-dump */
static volatile sig_atomic_t dump_asked;

/* Only a flag: the receiver's loop dumps between its waits. */
static void on_usr1(int sig) {
  (void)sig;
  dump_asked = 1;
}

static void demo_trace(void *handle, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void demo_trace(void *handle, const char *fmt, ...) {
  (void)handle;
  FILE *to = verbose ? stdout : trace_sink;
  if (to == NULL) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(to, fmt, ap);
  va_end(ap);
}

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static void *client_mem(uint32_t kind) { return client_mem_for(kind, NULL, NULL); }

/* The byte at offset i of message n: the receiver recomputes it. */
static uint8_t pattern(uint32_t n, uint32_t i) { return (uint8_t)(n * 37u + i * 7u + (i >> 8)); }

static int make_context(const char *who, zelvoctx **ctxp, zelvocid *cid, zelvoclientcb *cb,
                        void *mstat) {
  zelvooserr err;
  memset(&err, 0, sizeof(err));
  zelvoctx *ctx = client_mem(ZELVO_OBJ_CTX);
  if (ctx == NULL) {
    fprintf(stderr, "%s: no memory for a context\n", who);
    return 1;
  }
  memset(cb, 0, sizeof(*cb));
  cb->trace_zelvoclientcb = demo_trace;
  cb->getparam_zelvoclientcb = demo_getparam;
  memset(cid, 0, sizeof(*cid));
  const int rc = mstat != NULL ? zelvocini_with_stats(&err, ctx, cid, NULL, cb, NULL, 0, NULL,
                                                     mstat, NULL, NULL, NULL, 0, NULL)
                                : zelvocini(&err, ctx, cid, NULL, cb, NULL, NULL, 0);
  if (rc != ZELVO_SUCC) {
    print_error(who, "zelvocini", &err);
    free(ctx);
    return 1;
  }
  *ctxp = ctx;
  return 0;
}

/* Facts about the receiver's context, as the one-process demo printed them. */
static int print_facts(zelvoctx *ctx, const zelvocid *cid) {
  char ip[INET_ADDRSTRLEN] = "?";
  struct in_addr addr;
  addr.s_addr = cid->ip_zelvocid;
  inet_ntop(AF_INET, &addr, ip, sizeof(ip));
  printf("client id: pid %u admno %u ip %s port %u post port %u name \"%.8s\"\n",
         cid->pid_zelvocid, cid->admno_zelvocid, ip, (unsigned)ntohs(cid->port_zelvocid),
         (unsigned)ntohs(cid->pport_zelvocid), cid->name_zelvocid);

  /* The client memory the library asks for, per object kind. */
  static const struct {
    uint32_t kind;
    const char *name;
  } kinds[] = {{ZELVO_OBJ_BID, "buffer id"},           {ZELVO_OBJ_CTX, "context"},
               {ZELVO_OBJ_CID, "client id"},           {ZELVO_OBJ_PORT, "port"},
               {ZELVO_OBJ_PID, "port id"},             {ZELVO_OBJ_CNH, "connection handle"},
               {ZELVO_OBJ_RGN, "memory region"},       {ZELVO_OBJ_RQH, "request handle"},
               {ZELVO_OBJ_NETMAP, "network map"},      {ZELVO_OBJ_EPID, "endpoint id"}};
  for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
    printf("size of kind %2u (%s): %zu\n", kinds[i].kind, kinds[i].name,
           zelvosz(kinds[i].kind, NULL, NULL));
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
  return vrc == ZELVO_SUCC ? 0 : 1;
}

/* Waits for any request until the deadline; the request handed out, or
 * NULL (failure printed) when the wait failed or the time ran out. */
static zelvorqh *wait_any(const char *who, zelvoctx *ctx, double deadline) {
  while (now_us() < deadline) {
    zelvooserr err;
    memset(&err, 0, sizeof(err));
    zelvorqh *r = NULL;
    const int rc = zelvowait(&err, ctx, NULL, &r, DEMO_WAIT_MS, NULL, 0);
    if ((rc == ZELVO_SUCC || rc == ZELVO_MOREDATA) && r != NULL) return r;
    if (rc == ZELVO_FAIL) {
      print_error(who, "zelvowait", &err);
      return NULL;
    }
  }
  fprintf(stderr, "%s: nothing completed in %d ms\n", who, DEMO_DEADLINE_MS);
  return NULL;
}

static int rq_status(zelvorqh *r, zelvorqs *rqs) {
  memset(rqs, 0, sizeof(*rqs));
  if (zelvorqhi(r, rqs, NULL, 0) != ZELVO_SUCC) return -1;
  return (int)rqs->zelvorqsstatus;
}

/* The sender: reads the port id from fd, connects, sends, disconnects. */
static int run_sender(int fd) {
  const char *who = "sender";
  zelvoid peer;
  ssize_t got = 0;
  while (got < (ssize_t)sizeof(peer)) {
    const ssize_t n = read(fd, (char *)&peer + got, sizeof(peer) - (size_t)got);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      fprintf(stderr, "%s: no port id from the receiver\n", who);
      return 1;
    }
    got += n;
  }
  close(fd);

  zelvoctx *ctx = NULL;
  zelvocid cid;
  zelvoclientcb cb;
  if (make_context(who, &ctx, &cid, &cb, NULL) != 0) return 1;
  size_t cnhsize = 0;
  zelvocnh *cnh = client_mem_for(ZELVO_OBJ_CNH, ctx, &cnhsize);
  zelvorqh *conrq = client_mem(ZELVO_OBJ_RQH);
  zelvorqh *sndrq = client_mem(ZELVO_OBJ_RQH);
  uint8_t *buf = malloc(ZELVO_ATTR_DGRAM_MTU_MAX);
  int bad = 0;
  if (cnh == NULL || conrq == NULL || sndrq == NULL || buf == NULL) {
    fprintf(stderr, "%s: out of memory\n", who);
    bad = 1;
    goto out;
  }

  double t0 = now_us();
  if (connect_handle(ctx, cnh, cnhsize, &peer, DEMO_DEADLINE_MS, conrq, ZELVO_ATTR_DGRAM_MTU_MAX,
                     ZELVOCON_LINKMTU) != ZELVO_SUCC) {
    print_refused(who, "zelvocon", conrq);
    bad = 1;
    goto out;
  }
  zelvorqh *r = wait_any(who, ctx, t0 + DEMO_DEADLINE_MS * 1e3);
  zelvorqs rqs;
  if (r != conrq || rq_status(r, &rqs) != ZELVO_SUCC) {
    fprintf(stderr, "%s: connect did not complete (status %s, sub-code %u)\n", who,
            r ? status_name(rqs.zelvorqsstatus) : "none", r ? rqs.subcode_zelvorqs : 0);
    bad = 1;
    goto out;
  }
  printf("sender: connected in %.1f us\n", now_us() - t0);

  for (uint32_t n = 0; n < DEMO_NMSG && !bad; n++) {
    const uint32_t size = demo_sizes[n];
    for (uint32_t i = 0; i < size; i++) buf[i] = pattern(n, i);
    zelvosegv v = {buf, size};
    t0 = now_us();
    if (zelvovsnd(ctx, cnh, 1, &v, NULL, sndrq, NULL, 0) != ZELVO_SUCC) {
      rq_status(sndrq, &rqs);
      fprintf(stderr, "%s: zelvovsnd of %u B refused (status %s)\n", who, size,
              status_name(rqs.zelvorqsstatus));
      if (rqs.err_zelvorqs != NULL) print_error(who, "zelvovsnd", rqs.err_zelvorqs);
      bad = 1;
      break;
    }
    r = wait_any(who, ctx, t0 + DEMO_DEADLINE_MS * 1e3);
    const double rtt = now_us() - t0;
    const int st = r ? rq_status(r, &rqs) : -1;
    printf("sender: message %u: %5u B sent, status %s, round trip %.1f us\n", n, size,
           r ? status_name((uint32_t)st) : "none", rtt);
    if (r != sndrq || st != ZELVO_SUCC) bad = 1;
  }

  zelvooserr err;
  if (ask_dump && !bad) {
    /* The wait returns at once; the receiver dumps when the request lands. */
    zelvorqh *on = sndrq;
    memset(&err, 0, sizeof(err));
    const int rc = zelvowait(&err, ctx, NULL, &on, 0, NULL, ZELVO_WAIT_DUMPPEER);
    printf("sender: asked the receiver for its dump (%s)\n",
           rc == ZELVO_FAIL ? "refused" : "sent");
    if (rc == ZELVO_FAIL) print_error(who, "zelvowait", &err);
    /* Serve the wait loop a moment so that the request leaves. */
    const double end = now_us() + 200e3;
    while (now_us() < end) {
      zelvorqh *r2 = NULL;
      memset(&err, 0, sizeof(err));
      zelvowait(&err, ctx, NULL, &r2, 20, NULL, 0);
    }
  }
  memset(&err, 0, sizeof(err));
  if (zelvodis(&err, ctx, cnh, NULL, 0) != ZELVO_SUCC) {
    print_error(who, "zelvodis", &err);
    bad = 1;
  } else {
    printf("sender: disconnected\n");
  }
out:
  free(buf);
  free(sndrq);
  free(conrq);
  free(cnh);
  delete_context(who, ctx);
  return bad;
}

/* Posts one receive of the largest message size; 0 on success. */
static int post_receive(zelvoctx *ctx, zelvot *port, zelvorqh *rq, uint8_t *buf) {
  zelvosegv v = {buf, ZELVO_ATTR_DGRAM_MTU_MAX};
  memset(buf, 0xee, ZELVO_ATTR_DGRAM_MTU_MAX);
  return zelvovrcv(ctx, port, 1, &v, 0, rq, NULL, 0) == ZELVO_SUCC ? 0 : 1;
}

/* One statistics record, a line per column, by the names of its table. */
static void print_stats(zelvoctx *ctx, uint32_t tableid, const char *what, const void *rec) {
  zelvooserr err;
  memset(&err, 0, sizeof(err));
  const zelvotbldef *cols = NULL;
  uint64_t rows = 0;
  if (rec == NULL || zelvogettabledef(&err, ctx, tableid, &cols, &rows) != ZELVO_SUCC) {
    print_error("receiver", "zelvogettabledef", &err);
    return;
  }
  printf("statistics: %s record (table %u, %llu columns)\n", what, tableid,
         (unsigned long long)rows);
  for (uint64_t i = 0; i < rows; i++) {
    const zelvotbldef *c = &cols[i];
    char name[sizeof(c->name_zelvotbldef) + 1];
    memcpy(name, c->name_zelvotbldef, sizeof(c->name_zelvotbldef));
    name[sizeof(c->name_zelvotbldef)] = '\0';
    const uint8_t *p = (const uint8_t *)rec + c->offset_zelvotbldef;
    if (c->kind_zelvotbldef == ZELVO_COL_TEXT) {
      printf("  %-20s %.*s\n", name, (int)c->size_zelvotbldef, (const char *)p);
    } else if (c->kind_zelvotbldef == ZELVO_COL_KEY) {
      printf("  %-20s ", name);
      for (uint32_t b = 0; b < c->size_zelvotbldef; b++) printf("%02x", p[b]);
      printf("\n");
    } else {
      uint64_t v = 0;
      if (c->size_zelvotbldef == 2) {
        uint16_t x;
        memcpy(&x, p, 2);
        v = x;
      } else if (c->size_zelvotbldef == 4) {
        uint32_t x;
        memcpy(&x, p, 4);
        v = x;
      } else if (c->size_zelvotbldef == 8) {
        memcpy(&v, p, 8);
      }
      if (c->kind_zelvotbldef == ZELVO_COL_ADDR)
        printf("  %-20s 0x%llx\n", name, (unsigned long long)v);
      else
        printf("  %-20s %llu\n", name, (unsigned long long)v);
    }
  }
}

/* Keeps the context served for --hold seconds; each SIGUSR1 dumps it and
 * prints the statistics records. */
static void hold(zelvoctx *ctx, const void *mstat, const void *pstat) {
  printf("receiver: holding for %d s; kill -USR1 %ld dumps the context\n", hold_s,
         (long)getpid());
  const double end = now_us() + hold_s * 1e6;
  while (now_us() < end) {
    if (dump_asked) {
      dump_asked = 0;
      printf("receiver: dumping the context (detail %u)\n", dump_detail);
      zelvodmpctx(ctx, NULL, dump_detail);
      if (trace_sink != NULL) fflush(trace_sink);
      print_stats(ctx, ZELVO_TBL_CTXSTAT, "context", mstat);
      print_stats(ctx, ZELVO_TBL_PTSTAT, "port", pstat);
    }
    zelvooserr err;
    memset(&err, 0, sizeof(err));
    zelvorqh *r = NULL;
    zelvowait(&err, ctx, NULL, &r, DEMO_WAIT_MS, NULL, 0);
  }
}

/* The receiver: everything else; returns the exit status. */
static int run_receiver(int fd, pid_t sender) {
  const char *who = "receiver";
  zelvoctx *ctx = NULL;
  zelvocid cid;
  zelvoclientcb cb;
  /* Statistics records of our own, so that a dump can show them. */
  void *mstat = client_mem(ZELVO_TBL_CTXSTAT);
  void *pstat = client_mem(ZELVO_TBL_PTSTAT);
  if (make_context(who, &ctx, &cid, &cb, mstat) != 0) {
    free(mstat);
    free(pstat);
    /* The sender gives up once the pipe closes without a port id. */
    close(fd);
    waitpid(sender, NULL, 0);
    return 1;
  }
  int bad = print_facts(ctx, &cid);

  /* Two receives in turn, so that one is always posted while the other
   * is being checked. */
  enum { NRCV = 2 };
  zelvot *port = client_mem(ZELVO_OBJ_PORT);
  zelvorqh *rq[NRCV] = {client_mem(ZELVO_OBJ_RQH), client_mem(ZELVO_OBJ_RQH)};
  uint8_t *buf[NRCV] = {malloc(ZELVO_ATTR_DGRAM_MTU_MAX), malloc(ZELVO_ATTR_DGRAM_MTU_MAX)};
  zelvoid pid;
  memset(&pid, 0, sizeof(pid));
  zelvooserr err;
  memset(&err, 0, sizeof(err));
  uint32_t good = 0;
  int port_made = 0;
  if (port == NULL || rq[0] == NULL || rq[1] == NULL || buf[0] == NULL || buf[1] == NULL) {
    fprintf(stderr, "%s: out of memory\n", who);
    bad = 1;
    goto out;
  }
  if (zelvopini_with_stats(&err, ctx, port, &pid, NULL, NULL, NULL, pstat, 0) != ZELVO_SUCC) {
    print_error(who, "zelvopini", &err);
    bad = 1;
    goto out;
  }
  port_made = 1;
  for (int i = 0; i < NRCV; i++) {
    if (post_receive(ctx, port, rq[i], buf[i]) != 0) {
      fprintf(stderr, "%s: zelvovrcv refused\n", who);
      bad = 1;
      goto out;
    }
  }
  if (write(fd, &pid, sizeof(pid)) != (ssize_t)sizeof(pid)) {
    fprintf(stderr, "%s: cannot hand the port id over\n", who);
    bad = 1;
    goto out;
  }
  close(fd);
  fd = -1;

  for (uint32_t n = 0; n < DEMO_NMSG; n++) {
    const double t0 = now_us();
    zelvorqh *r = wait_any(who, ctx, t0 + DEMO_DEADLINE_MS * 1e3);
    if (r == NULL) {
      bad = 1;
      break;
    }
    int k = r == rq[0] ? 0 : r == rq[1] ? 1 : -1;
    zelvorqs rqs;
    const int st = rq_status(r, &rqs);
    if (k < 0) {
      fprintf(stderr, "%s: a request that is not a receive completed\n", who);
      bad = 1;
      break;
    }
    const uint32_t want = demo_sizes[n];
    uint32_t wrong = 0;
    if (st == ZELVO_SUCC && rqs.len_zelvorqs == want) {
      for (uint32_t i = 0; i < want; i++) wrong += buf[k][i] != pattern(n, i);
    }
    const int ok = st == ZELVO_SUCC && rqs.len_zelvorqs == want && wrong == 0;
    printf("receiver: message %u: %5llu B (want %5u), status %s, %s\n", n,
           (unsigned long long)rqs.len_zelvorqs, want, status_name((uint32_t)st),
           ok ? "pattern intact" : "WRONG");
    if (!ok) {
      if (wrong != 0) fprintf(stderr, "%s: message %u: %u bytes differ\n", who, n, wrong);
      bad = 1;
      break;
    }
    good++;
    if (n + NRCV < DEMO_NMSG && post_receive(ctx, port, rq[k], buf[k]) != 0) {
      fprintf(stderr, "%s: zelvovrcv refused\n", who);
      bad = 1;
      break;
    }
  }

  /* Keep the wait loop turning (acknowledgements, the disconnect) until the
   * sender has finished, within the deadline. */
  {
    const double end = now_us() + DEMO_DEADLINE_MS * 1e3;
    while (sender > 0 && now_us() < end) {
      int status = 0;
      const pid_t w = waitpid(sender, &status, WNOHANG);
      if (w == sender) {
        sender = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          fprintf(stderr, "%s: the sender failed\n", who);
          bad = 1;
        }
        break;
      }
      zelvorqh *r = NULL;
      memset(&err, 0, sizeof(err));
      zelvowait(&err, ctx, NULL, &r, DEMO_WAIT_MS, NULL, 0);
    }
  }
  if (hold_s > 0 && !bad) hold(ctx, mstat, pstat);

out:
  if (fd >= 0) close(fd);
  if (sender > 0) {
    /* Still running after its deadline, or never told the port id. */
    kill(sender, SIGKILL);
    waitpid(sender, NULL, 0);
    fprintf(stderr, "%s: the sender did not finish\n", who);
    bad = 1;
  }
  if (port_made) {
    memset(&err, 0, sizeof(err));
    if (zelvopdel(&err, ctx, port, NULL, 0) != ZELVO_SUCC) print_error(who, "zelvopdel", &err);
  }
  printf("summary: %u of %u messages intact\n", good, (unsigned)DEMO_NMSG);
  delete_context(who, ctx);
  printf("context deleted\n");
  for (int i = 0; i < NRCV; i++) {
    free(buf[i]);
    free(rq[i]);
  }
  free(port);
  free(mstat);
  free(pstat);
  return bad || good != DEMO_NMSG;
}

static void usage(FILE *f) {
  fprintf(f,
          "usage: zelvo_demo [-v] [--hold S] [--detail N] [--trace-file F] [--ask-dump]\n"
          "                  [--dump-bits BITS] [-h]\n"
          "  Two processes on this host exchange messages of several sizes over UDP.\n"
          "  -v              print the library's trace lines on standard output\n"
          "  --hold S        the receiver keeps its context served S seconds (at most 600)\n"
          "                  after the messages; SIGUSR1 dumps it and its statistics\n"
          "  --detail N      detail of those dumps (0 to 5, default 2)\n"
          "  --trace-file F  the library's lines go to F (default: standard error)\n"
          "  --ask-dump      the sender asks the receiver for its dump before it\n"
          "                  disconnects\n"
          "  --dump-bits BITS\n"
          "                  dump bits of the option word flags1 for both contexts: any\n"
          "                  of 0x400 (dumps at detail 3 at least), 0x800 (a dump at an\n"
          "                  assertion), 0x4000 (hex dumps of the objects)\n"
          "  -h              this text\n"
          "Run it where lo is up with an MTU of at most 65535, e.g.\n"
          "  unshare -r -n sh -c 'ip link set lo mtu 65535 up && exec ./zelvo_demo'\n");
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-v") == 0) {
      verbose = 1;
    } else if (strcmp(argv[i], "--hold") == 0 || strcmp(argv[i], "--detail") == 0) {
      const int is_hold = argv[i][2] == 'h';
      char *end = NULL;
      const long v = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : -1;
      if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || v < (is_hold ? 1 : 0) ||
          v > (is_hold ? 600 : 5)) {
        fprintf(stderr, "zelvo_demo: %s needs a number from %d to %d\n", argv[i],
                is_hold ? 1 : 0, is_hold ? 600 : 5);
        return 2;
      }
      if (is_hold)
        hold_s = (int)v;
      else
        dump_detail = (uint32_t)v;
      i++;
    } else if (strcmp(argv[i], "--trace-file") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "zelvo_demo: --trace-file needs a file name\n");
        return 2;
      }
      trace_sink = fopen(argv[++i], "a");
      if (trace_sink == NULL) {
        fprintf(stderr, "zelvo_demo: cannot open %s: %s\n", argv[i], strerror(errno));
        return 2;
      }
      setvbuf(trace_sink, NULL, _IOLBF, 0);
    } else if (strcmp(argv[i], "--ask-dump") == 0) {
      ask_dump = 1;
    } else if (strcmp(argv[i], "--dump-bits") == 0) {
      char *end = NULL;
      const unsigned long v = i + 1 < argc ? strtoul(argv[i + 1], &end, 0) : 0;
      if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || v == 0 ||
          (v & ~(unsigned long)DEMO_DUMP_BITS) != 0) {
        fprintf(stderr, "zelvo_demo: --dump-bits needs a nonzero number of the bits 0x%x\n",
                DEMO_DUMP_BITS);
        usage(stderr);
        return 2;
      }
      demo_flags1 = (uint32_t)v;
      i++;
    } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "zelvo_demo: unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (trace_sink == NULL && (hold_s > 0 || ask_dump)) trace_sink = stderr;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, NULL);
  int fds[2];
  if (pipe(fds) != 0) {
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
    close(fds[1]);
    const int rc = run_sender(fds[0]);
    fflush(stdout);
    _exit(rc);
  }
  close(fds[0]);
  return run_receiver(fds[1], child);
}
