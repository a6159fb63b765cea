/*
 * A client written from the installed header alone: two processes, each
 * with its own context over UDP. The receiver opens a port, posts one
 * receive and hands its port id to the sender through a pipe; the sender
 * connects, sends one message and waits for its completion; the receiver
 * waits for the message and checks it byte for byte.
 *
 * Runs in a private network namespace (loopback MTU 65535). Every wait has
 * a timeout and every loop a bound; the sender is ended by its pid.
 * Exit status: 0 exchanged, 1 failed.
 */
#define _POSIX_C_SOURCE 200809L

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

#include <zelvo.h>

#define MSG_LEN 64
#define WAIT_MS 100
#define ROUNDS 300 /* waits of WAIT_MS each, 30 s at most */
#define CONNECT_ROUNDS 50

static int quiet_getparam(void *handle, const char *name, void *cache, uint32_t *value,
                          void *aux, int a5, int unset) {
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

static void quiet_trace(void *handle, const char *fmt, ...) {
  (void)handle;
  (void)fmt;
}

/* Zeroed client memory on a 64-byte boundary. */
static void *zmem(size_t size) {
  const size_t rounded = (size + 63) / 64 * 64;
  void *p = aligned_alloc(64, rounded);
  if (p != NULL) memset(p, 0, rounded);
  return p;
}

static void *client_mem(uint32_t kind) { return zmem(zelvosz(kind, NULL, NULL)); }

/* The size of an object for this context's transport (a connection handle
 * is larger over UDP than over RDS). */
static size_t ctx_size(zelvoctx *ctx, uint32_t kind) {
  zelvoextsz x;
  memset(&x, 0, sizeof x);
  x.kind_zelvoextsz = ZELVO_EXT_SIZE;
  x.ctxp_zelvoextsz = ZELVO_EXT_CTXNAMED;
  x.ctx_zelvoextsz = ctx;
  return zelvosz(kind, &x, NULL);
}

/* A failure, with the library's error record when there is one. */
static int report(const char *who, const char *call, const zelvooserr *err) {
  if (err == NULL) {
    fprintf(stderr, "%s: %s failed\n", who, call);
    return 1;
  }
  fprintf(stderr, "%s: %s failed: code %u loc [%s] info [%s]\n", who, call, err->code_zelvooserr,
          err->loc_zelvooserr, err->oi_zelvooserr);
  return 1;
}

struct client {
  zelvoclientcb cb;
  zelvoctx *ctx;
  zelvocid cid;
  zelvooserr err;
};

static int client_open(struct client *c) {
  memset(c, 0, sizeof *c);
  c->cb.trace_zelvoclientcb = quiet_trace;
  c->cb.getparam_zelvoclientcb = quiet_getparam;
  c->ctx = client_mem(ZELVO_OBJ_CTX);
  if (c->ctx == NULL) return 1;
  if (zelvocini(&c->err, c->ctx, &c->cid, NULL, &c->cb, NULL, NULL, 0) != ZELVO_SUCC)
    return report("client", "zelvocini", &c->err);
  return 0;
}

static void client_close(struct client *c) {
  zelvocdel(&c->err, c->ctx, NULL, NULL);
  free(c->ctx);
}

/* Set once the receiver saw the sender end, with its exit status. */
static pid_t g_sender;
static int g_sender_status = -1;

static int sender_ended(void) {
  int status = 0;
  if (g_sender > 0 && g_sender_status < 0 && waitpid(g_sender, &status, WNOHANG) == g_sender)
    g_sender_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return g_sender_status >= 0;
}

/* Waits until want is handed back, at most rounds waits: its status, or -1
 * at the bound or when the sender (watched by the receiver) ended. */
static int wait_for(struct client *c, zelvorqh *want, int rounds) {
  for (int i = 0; i < rounds && !sender_ended(); i++) {
    zelvorqh *got = NULL;
    const int r = zelvowait(&c->err, c->ctx, NULL, &got, WAIT_MS, NULL, 0);
    if (r == ZELVO_FAIL) return -1;
    if ((r == ZELVO_SUCC || r == ZELVO_MOREDATA) && got == want) {
      zelvorqs st;
      zelvorqhi(got, &st, NULL, 0);
      return st.zelvorqsstatus == ZELVO_SUCC ? ZELVO_SUCC : ZELVO_FAIL;
    }
  }
  return -1;
}

static int sender(int rfd) {
  zelvoid peer;
  struct pollfd p = {rfd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1 || read(rfd, &peer, sizeof peer) != (ssize_t)sizeof peer) return 1;
  struct client c;
  int rc = client_open(&c);
  if (rc != 0) return rc;
  const size_t cnhsize = ctx_size(c.ctx, ZELVO_OBJ_CNH);
  void *cnhmem = zmem(cnhsize);
  zelvocnh *cnh = cnhmem;
  const unsigned char *cnhbytes = cnhmem;
  zelvorqh *conrq = client_mem(ZELVO_OBJ_RQH);
  zelvorqh *sndrq = client_mem(ZELVO_OBJ_RQH);
  static unsigned char msg[MSG_LEN];
  for (int i = 0; i < MSG_LEN; i++) msg[i] = (unsigned char)(i * 7 + 1);
  const zelvosegv bufv[2] = {{msg, 24}, {msg + 24, MSG_LEN - 24}};
  zelvorqs st;
  /* The connect record names where the handle's memory ends, so that the
   * library can check it is large enough. */
  zelvoextcon cext;
  memset(&cext, 0, sizeof cext);
  cext.version_zelvoextcon = 4;
  cext.hend_zelvoextcon = cnhbytes + cnhsize;
  zelvoext ext = {ZELVO_EXT_CON, 0, &cext};

  rc = 1;
  if (cnh == NULL || conrq == NULL || sndrq == NULL) goto out;
  if (zelvocon(c.ctx, cnh, &peer, NULL, 0, conrq, 0, MSG_LEN, &ext, 0) != ZELVO_SUCC) {
    zelvorqhi(conrq, &st, NULL, 0);
    rc = report("sender", "zelvocon", st.err_zelvorqs);
    goto out;
  }
  if (wait_for(&c, conrq, CONNECT_ROUNDS) != ZELVO_SUCC) {
    zelvorqhi(conrq, &st, NULL, 0);
    if (st.zelvorqsstatus == ZELVO_INPROGRESS) {
      fprintf(stderr, "sender: the connect was not answered\n");
      rc = 1;
    } else {
      rc = report("sender", "connect", st.err_zelvorqs);
    }
    goto out;
  }
  if (zelvovsnd(c.ctx, cnh, 2, bufv, NULL, sndrq, NULL, 0) != ZELVO_SUCC) {
    zelvorqhi(sndrq, &st, NULL, 0);
    rc = report("sender", "zelvovsnd", st.err_zelvorqs);
    goto out;
  }
  rc = wait_for(&c, sndrq, ROUNDS) == ZELVO_SUCC ? 0 : 1;
  if (rc != 0) fprintf(stderr, "sender: the send did not complete\n");
  zelvodis(&c.err, c.ctx, cnh, NULL, 0);
out:
  client_close(&c);
  free(cnh);
  free(conrq);
  free(sndrq);
  return rc;
}

/* Ends the sender: its own status, or 1 when it had to be killed. */
static int reap(pid_t pid) {
  int status = 0;
  if (g_sender_status >= 0) return g_sender_status;
  for (int i = 0; i < 200; i++) { /* 10 s */
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (r < 0) return 1;
    struct timespec ts = {0, 50 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return 1;
}

int main(void) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(fds[1]);
    _exit(sender(fds[0]));
  }
  close(fds[0]);
  g_sender = pid;

  struct client c;
  int rc = client_open(&c);
  zelvot *port = client_mem(ZELVO_OBJ_PORT);
  zelvoid *portid = client_mem(ZELVO_OBJ_PID);
  zelvorqh *rcvrq = client_mem(ZELVO_OBJ_RQH);
  static unsigned char got[MSG_LEN];
  const zelvosegv bufv[1] = {{got, MSG_LEN}};
  zelvoextrcv ext = {ZELVO_EXT_RCV, 0, 0x5eed};
  zelvorqs st;
  int opened = 0;

  if (rc != 0) goto out;
  rc = 1;
  if (port == NULL || portid == NULL || rcvrq == NULL) goto out;
  if (zelvopini(&c.err, c.ctx, port, portid, NULL, NULL, 0) != ZELVO_SUCC) {
    rc = report("receiver", "zelvopini", &c.err);
    goto out;
  }
  opened = 1;
  if (zelvovrcv(c.ctx, port, 1, bufv, 0, rcvrq, &ext, 0) != ZELVO_SUCC) {
    zelvorqhi(rcvrq, &st, NULL, 0);
    rc = report("receiver", "zelvovrcv", st.err_zelvorqs);
    goto out;
  }
  if (write(fds[1], portid, sizeof *portid) != (ssize_t)sizeof *portid) goto out;
  if (wait_for(&c, rcvrq, ROUNDS) != ZELVO_SUCC) {
    fprintf(stderr, "receiver: no message\n");
    goto out;
  }
  zelvorqhi(rcvrq, &st, NULL, 0);
  if (st.type_zelvorqs != zelvorqtypRCV || st.len_zelvorqs != MSG_LEN || st.cval_zelvorqs != 0x5eed) {
    fprintf(stderr, "receiver: kind %u length %llu value %llx\n", st.type_zelvorqs,
            (unsigned long long)st.len_zelvorqs, (unsigned long long)st.cval_zelvorqs);
    goto out;
  }
  for (int i = 0; i < MSG_LEN; i++)
    if (got[i] != (unsigned char)(i * 7 + 1)) {
      fprintf(stderr, "receiver: byte %d differs\n", i);
      goto out;
    }
  rc = 0;
out:
  close(fds[1]);
  {
    const int src = reap(pid);
    if (rc == 0) rc = src;
  }
  if (c.ctx != NULL) {
    if (opened) zelvopdel(&c.err, c.ctx, port, NULL, 0);
    client_close(&c);
  }
  free(port);
  free(portid);
  free(rcvrq);
  if (rc == 0) printf("one message of %d bytes exchanged\n", MSG_LEN);
  return rc;
}
