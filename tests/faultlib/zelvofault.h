/*
 * Fault-injecting socket library for tests.
 *
 * Built as a shared library that the OS layer installs as its socket-function
 * table through the settings ZELVO_SOCKLIB (path of the library) and, when
 * needed, ZELVO_SOCKLIB_CALLS / ZELVO_SOCKLIB_PREFIX. Its functions are
 * zelvosock_<call> for the thirteen socket calls; each performs the real call
 * unless a rule of its own setting says otherwise. The batched calls
 * (sendmmsg, recvmmsg) act on each of their datagrams as the single calls
 * do: datagram rules see every datagram, and a recvmsg (sendmsg) failure
 * rule counts and fails the datagram reads (sends) inside them as well.
 * A failure that falls on a datagram after the first ends the batch before
 * it, as the kernel does: a read failure is then reported by the next read
 * of that socket, a send failure by the send of that datagram when the
 * caller sends it again.
 *
 * Setting ZELVO_FAULTS: items separated by ';'
 *   seed=N                 seed of every random choice (default 1)
 *   log=PATH               append one line per injected fault to PATH
 *   ACTION[:PARAM,...]     a rule
 * Datagram actions: drop, dup, delay, reorder, truncate. Their parameters:
 *   dir=send|recv|both     which side (default both)
 *   kind=any|data|admin|ack|other|unknown
 *                          data fragments, admin messages, acknowledgements
 *                          (admin kind 11), admin other than acknowledgements,
 *                          datagrams that are neither (default any)
 *   akind=N                admin messages of kind N only
 *   dst=IP[:PORT], src=IP[:PORT]
 *                          destination / source (on receive the destination
 *                          is the receiving socket's own address)
 *   rate=P                 fire with probability P (0..1) per matching datagram
 *   nth=N[,count=K]        fire on the N-th .. (N+K-1)-th matching datagram
 *   max=K                  fire at most K times
 *   ms=N                   delay: hold N ms (default 10); reorder: longest
 *                          hold when no later datagram comes (default 20)
 *   len=N                  truncate: bytes kept (default 52)
 *   copies=N               dup: extra copies (default 1)
 * Without rate and nth a rule fires on every matching datagram. Rules are
 * tried in order; the first that fires acts and later rules do not see the
 * datagram. Copies and held datagrams are not tried again.
 * Call failures: fail:call=NAME,errno=E[,nth=N][,count=K][,domain=D]
 *   the N-th (default 1st) matching call of NAME and the K-1 after it
 *   (default K 1, 0 = all) fail with errno E (a name such as ENOBUFS or a
 *   number); for sendmsg the datagram parameters above also select, for
 *   socket domain=D selects the domain.
 *
 * A delayed or reordered datagram is released by a later socket call of the
 * process (poll waits no longer than the next release), so a process that
 * makes no further calls never sees it.
 *
 * State is per process and not guarded for threads or signal handlers: the
 * library calls its socket table only inside its own calls.
 *
 * Compiles as C11 and as C++.
 */
#ifndef ZELVOFAULT_H
#define ZELVOFAULT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELVOFAULT_ENV "ZELVO_FAULTS"
#define ZELVOFAULT_MAXRULES 32
#define ZELVOFAULT_NCALLS 13

enum { ZELVOFAULT_SEND = 0, ZELVOFAULT_RECV = 1 };

/* What the library did since it was configured. */
typedef struct zelvofault_counts {
  uint64_t seen[2]; /* datagrams tried against the rules, per side */
  uint64_t dropped[2];
  uint64_t duplicated[2]; /* extra copies made */
  uint64_t delayed[2];
  uint64_t reordered[2];
  uint64_t truncated[2];
  uint64_t released[2];               /* held datagrams delivered later */
  uint64_t failed[ZELVOFAULT_NCALLS]; /* injected failures, in table order */
  uint64_t calls[ZELVOFAULT_NCALLS];  /* calls made through the library */
  uint64_t rule_hits[ZELVOFAULT_MAXRULES];
  uint32_t nrules;
  uint32_t configured; /* 1 once a setting was read and accepted */
  uint64_t retried[2]; /* data datagrams carrying the sender's retransmission mark */
} zelvofault_counts;

/* Copies the counters; returns 0. */
int zelvofault_counters(zelvofault_counts *out);
/* Replaces the configuration by spec (NULL: read ZELVO_FAULTS again) and
 * clears counters and held datagrams. 0, or -1 with the reason in
 * zelvofault_error() and no rules in force. */
int zelvofault_configure(const char *spec);
const char *zelvofault_error(void);

typedef int (*zelvofault_counters_fn)(zelvofault_counts *out);
typedef int (*zelvofault_configure_fn)(const char *spec);
typedef const char *(*zelvofault_error_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELVOFAULT_H */
