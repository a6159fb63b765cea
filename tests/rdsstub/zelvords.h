/*
 * RDS stand-in socket library for tests and development.
 *
 * The kernels of the build machines have no RDS. This shared library,
 * libzelvords, provides the eleven socket calls of the OS layer's
 * socket-function table as zelvosock_<call> (install it with
 * ZELVO_SOCKLIB=<path> and the default prefix). It serves sockets of the RDS family (21) and type SOCK_SEQPACKET itself,
 * answers the RDS option and control-message level (276), and passes every
 * other descriptor to the real calls.
 *
 * What an RDS socket is here:
 * - A real, pollable descriptor (an AF_UNIX datagram socket): poll reports
 *   it readable exactly when a message, an RDMA completion or a congestion
 *   update waits.
 * - Bound to (IPv4 address, port) inside the network namespace. The address
 *   must be on a local interface that is up (else EADDRNOTAVAIL); each
 *   (address, port) is bound once in the namespace (EADDRINUSE); port 0
 *   takes a free port. Other processes of the same namespace reach it.
 * - Reliable, in-order delivery of whole messages of up to 1 MiB (and at
 *   most half the sender's SO_SNDBUF: EMSGSIZE). A destination whose queued
 *   bytes exceed half its SO_RCVBUF is congested: ENOBUFS. A message to an
 *   address where nothing is bound is accepted and dropped, as the kernel
 *   does.
 * - The transport option (9; also 8, its number in the Linux uapi header)
 *   may be set before bind (0 InfiniBand, 2 TCP) and reads back after bind;
 *   unset, it reads RDS_TRANS_NONE before bind and the default transport
 *   (InfiniBand unless configured) after.
 * - Type of service through SIOCRDSSETTOS / SIOCRDSGETTOS (0x89e0, 0x89e1),
 *   SO_SNDBUF / SO_RCVBUF read back as the kernel reports them.
 * - On InfiniBand sockets: memory registration (RDS_GET_MR, read/write or
 *   read-only, use once), release of one key or of all keys of the socket
 *   (RDS_FREE_MR with key 0 and RDS_RDMA_INVALIDATE), and RDMA read and
 *   write (the RDS_CMSG_RDMA_ARGS control message of sendmsg) against a
 *   peer's registered buffer, one-sided across processes: the initiator
 *   copies with process_vm_readv/process_vm_writev, checks key, bounds and
 *   access, and consumes use-once keys. Completions (RDS_CMSG_RDMA_STATUS
 *   with token and status) queue on the initiating socket when asked for
 *   (RDS_RDMA_NOTIFY_ME, or RDS_RECVERR on failure) and come ahead of data
 *   from recvmsg, which returns their count; they are consumed under
 *   MSG_PEEK too, as the kernel does.
 * - Cancel of held messages to a destination (RDS_CANCEL_SENT_TO), and
 *   congestion updates (RDS_CMSG_CONG_UPDATE) to sockets that monitor
 *   congestion (RDS_CONG_MONITOR, or every socket with the congmon item).
 *
 * Setting ZELVO_RDS, read at the first call: items separated by ';'
 *   family=N              socket family served (default 21)
 *   level=N               option and control-message level (default 276)
 *   trans=ib|tcp          transport of sockets that select none (default ib)
 *   oldkernel             no transport option (ENOPROTOOPT) and no
 *                         type-of-service ioctls (ENOTTY)
 *   notos                 no type-of-service ioctls (ENOTTY)
 *   nords                 socket() of the family fails with EAFNOSUPPORT
 *   congmon               every socket monitors congestion
 *   strictcancel          RDS_CANCEL_SENT_TO reads an option of 28 bytes or
 *                         more as a sockaddr_in6, as Linux 4.19 and later do
 *   swallowcancel         RDS_CANCEL_SENT_TO removes the held messages but
 *                         reports no completion for their RDMA, as a
 *                         transport that loses it would
 *   getmr=ERR[,count=N]   the next N RDS_GET_MR fail with errno ERR (a name
 *                         such as ENOMEM or a number; N default 1, or all)
 *   status=S[,count=N]    the next N RDMA operations (default 1, or all)
 *                         complete with status S (0..4, or any number)
 *                         without moving data; their message is delivered
 *                         only when S is 0
 *   hold=IP[:PORT]        messages to IP (that port, or every port) wait in
 *                         the sending socket's queue until released
 * A bad setting ends the process with the reason on stderr.
 *
 * Held messages count against the sender's queue (half its SO_SNDBUF:
 * EAGAIN when full); RDS_CANCEL_SENT_TO removes those to a destination
 * (RDMA completions: RDS_RDMA_CANCELED); zelvords_release delivers them, or
 * drops them (RDS_RDMA_DROPPED). Messages that are not held are delivered
 * at once, so a cancel finds nothing else to remove.
 *
 * State is per process and not guarded for threads or signal handlers; the
 * library must not be called from a signal handler or from two threads. A
 * forked child starts with no RDS sockets of its own (the parent's stay the
 * parent's). Needs Linux 5.6 or later (pidfd_getfd) and permission to trace
 * the peer processes (same user, or root).
 *
 * Compiles as C11 and as C++.
 */
#ifndef ZELVORDS_H
#define ZELVORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELVORDS_ENV "ZELVO_RDS"

/* The Linux RDS interface as the stand-in answers it. */
#define ZELVORDS_PF 21
#define ZELVORDS_SOL 276
#define ZELVORDS_CANCEL_SENT_TO 1
#define ZELVORDS_GET_MR 2
#define ZELVORDS_FREE_MR 3
#define ZELVORDS_RECVERR 5
#define ZELVORDS_CONG_MONITOR 6
#define ZELVORDS_TRANSPORT_UAPI 8
#define ZELVORDS_TRANSPORT 9
#define ZELVORDS_TRANS_IB 0u
#define ZELVORDS_TRANS_TCP 2u
#define ZELVORDS_TRANS_NONE 0xffffffffu
#define ZELVORDS_SIOCSETTOS 0x89e0
#define ZELVORDS_SIOCGETTOS 0x89e1
#define ZELVORDS_CMSG_RDMA_ARGS 1
#define ZELVORDS_CMSG_RDMA_STATUS 4
#define ZELVORDS_CMSG_CONG_UPDATE 5
#define ZELVORDS_RDMA_READWRITE 0x1u
#define ZELVORDS_RDMA_FENCE 0x2u
#define ZELVORDS_RDMA_INVALIDATE 0x4u
#define ZELVORDS_RDMA_USE_ONCE 0x8u
#define ZELVORDS_RDMA_NOTIFY_ME 0x20u
#define ZELVORDS_RDMA_SILENT 0x40u
#define ZELVORDS_RDMA_SUCCESS 0
#define ZELVORDS_RDMA_REMOTE_ERROR 1
#define ZELVORDS_RDMA_CANCELED 2
#define ZELVORDS_RDMA_DROPPED 3
#define ZELVORDS_RDMA_OTHER_ERROR 4
#define ZELVORDS_MAX_MSG 1048576u
#define ZELVORDS_MAX_LOCAL 1024u /* local buffers of one RDMA */

/* Kernel structures, host order. */
typedef struct zelvords_iovec {
  uint64_t addr;
  uint64_t bytes;
} zelvords_iovec;

typedef struct zelvords_get_mr_args {
  zelvords_iovec vec;
  uint64_t cookie_addr; /* where the key is stored */
  uint64_t flags;       /* READWRITE, USE_ONCE */
} zelvords_get_mr_args;

typedef struct zelvords_free_mr_args {
  uint64_t cookie;
  uint64_t flags;
} zelvords_free_mr_args;

typedef struct zelvords_rdma_args {
  uint64_t cookie;           /* the peer's key */
  zelvords_iovec remote_vec; /* offset into the peer's buffer, length */
  uint64_t local_vec_addr;   /* array of zelvords_iovec */
  uint64_t nr_local;
  uint64_t flags;
  uint64_t user_token;
} zelvords_rdma_args;

typedef struct zelvords_rdma_notify {
  uint64_t user_token;
  int32_t status;
} zelvords_rdma_notify;

#ifdef __cplusplus
static_assert(sizeof(zelvords_get_mr_args) == 32, "rds_get_mr_args");
static_assert(sizeof(zelvords_free_mr_args) == 16, "rds_free_mr_args");
static_assert(sizeof(zelvords_rdma_args) == 56, "rds_rdma_args");
static_assert(sizeof(zelvords_rdma_notify) == 16, "rds_rdma_notify");
#else
_Static_assert(sizeof(zelvords_get_mr_args) == 32, "rds_get_mr_args");
_Static_assert(sizeof(zelvords_free_mr_args) == 16, "rds_free_mr_args");
_Static_assert(sizeof(zelvords_rdma_args) == 56, "rds_rdma_args");
_Static_assert(sizeof(zelvords_rdma_notify) == 16, "rds_rdma_notify");
#endif

/* What the library did since it was configured (this process). */
typedef struct zelvords_counts {
  uint64_t sockets;         /* RDS sockets created */
  uint64_t sent;            /* messages accepted by sendmsg */
  uint64_t delivered;       /* messages put on a destination's queue */
  uint64_t received;        /* messages handed out by recvmsg (not peeks) */
  uint64_t no_socket;       /* messages dropped: nothing bound there */
  uint64_t congested;       /* sends refused with ENOBUFS */
  uint64_t queue_full;      /* sends refused with EAGAIN */
  uint64_t held;            /* messages put on hold */
  uint64_t released;        /* held messages delivered later */
  uint64_t canceled;        /* held messages removed by a cancel */
  uint64_t dropped;         /* held messages dropped by a release */
  uint64_t registered;      /* keys handed out */
  uint64_t freed;           /* keys released (one by one or all at once) */
  uint64_t get_mr_failed;   /* RDS_GET_MR refusals, injected or not */
  uint64_t rdma_ops;        /* RDMA operations carried out or failed */
  uint64_t rdma_bytes;      /* bytes moved by RDMA */
  uint64_t rdma_failed;     /* operations that ended with a non-zero status */
  uint64_t notifications;   /* completions queued */
  uint64_t cong_updates;    /* congestion updates handed out */
  uint64_t forced;          /* completions whose status was forced */
} zelvords_counts;

/* A count that never runs out. */
#define ZELVORDS_ALWAYS 0xffffffffu

/* Release modes. */
#define ZELVORDS_DELIVER 0
#define ZELVORDS_DROP 1

/* Copies the counters; returns 0. */
int zelvords_counters(zelvords_counts *out);
/* Replaces the configuration by spec (NULL: read ZELVO_RDS again) and clears
 * the counters; sockets and held messages stay. 0, or -1 with the reason in
 * zelvords_error() and the defaults in force. */
int zelvords_configure(const char *spec);
const char *zelvords_error(void);
/* Holds messages to ip (network order) and port (network order, 0: every
 * port) sent from this process from now on. 0. */
int zelvords_hold(uint32_t ip, uint16_t port);
/* Ends the hold of exactly (ip, port) and delivers (ZELVORDS_DELIVER) or
 * drops (ZELVORDS_DROP) the held messages it covers, in order. Messages a
 * congested destination cannot take yet stay queued and go out from later
 * calls. Returns the number of messages delivered or dropped now, -1 with
 * errno EINVAL for a bad mode. */
int zelvords_release(uint32_t ip, uint16_t port, int mode);
/* The next count RDS_GET_MR (ZELVORDS_ALWAYS: all) fail with err; count 0
 * or err 0 ends the failures. 0, or -1 with errno EINVAL for a negative
 * err. */
int zelvords_fail_get_mr(int err, uint32_t count);
/* The next count RDMA operations (ZELVORDS_ALWAYS: all) complete with
 * status without moving data; count 0 ends it. 0. */
int zelvords_force_status(int32_t status, uint32_t count);

typedef int (*zelvords_counters_fn)(zelvords_counts *out);
typedef int (*zelvords_configure_fn)(const char *spec);
typedef const char *(*zelvords_error_fn)(void);
typedef int (*zelvords_hold_fn)(uint32_t ip, uint16_t port);
typedef int (*zelvords_release_fn)(uint32_t ip, uint16_t port, int mode);
typedef int (*zelvords_fail_get_mr_fn)(int err, uint32_t count);
typedef int (*zelvords_force_status_fn)(int32_t status, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* ZELVORDS_H */
