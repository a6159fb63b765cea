// Internal state of the RDS stand-in socket library.
//
// Every RDS socket is an AF_UNIX datagram socket (the descriptor the caller
// holds, "A"). Binding turns it into one end of a socket pair whose other
// end ("B") is where messages for the socket are written: senders of this
// process use B itself, other processes a duplicate taken with pidfd_getfd.
// A listening AF_UNIX socket bound to an abstract name derived from
// (address, port) makes the binding unique in the network namespace and
// tells a sender the owner's process id (SO_PEERCRED). Each process keeps a
// registry in a shared memory file: its bound sockets (address, port, the
// descriptor number of B, queue accounting, congestion waiters) and its
// memory keys. Other processes map that file from /proc/<pid>/fd, so an
// RDMA initiator checks and consumes keys itself and copies with
// process_vm_readv/writev: the owner takes no part.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelvords.h"

namespace zrds {

// ---------------------------------------------------------------------------
// Configuration.

struct Hold {
  uint32_t ip = 0;    // network order
  uint16_t port = 0;  // network order, 0 = every port
};

struct Config {
  int family = ZELVORDS_PF;
  int level = ZELVORDS_SOL;
  uint32_t trans = ZELVORDS_TRANS_IB;  // of sockets that select none
  bool oldkernel = false;
  bool notos = false;
  bool nords = false;
  bool congmon = false;
  bool strictcancel = false;
  bool swallowcancel = false;  // a cancel reports no completion for the RDMA it removes
  int getmr_err = 0;
  uint32_t getmr_left = 0;  // ZELVORDS_ALWAYS: without end
  int32_t force_status = 0;
  uint32_t force_left = 0;
  std::vector<Hold> holds;
};

// Parses a setting; false with why filled.
bool parse_config(const char *spec, Config *out, std::string *why);

// ---------------------------------------------------------------------------
// Shared registry (one per process, in a memory file others map).

inline constexpr uint32_t kRegMagic = 0x5244535au;  // "ZSDR"
inline constexpr uint32_t kRegVersion = 1;
inline constexpr uint32_t kMaxSocks = 1024;
inline constexpr uint32_t kMaxMrs = 16384;
inline constexpr uint32_t kMrSlotBits = 15;  // key = (slot + 1) | gen << 15
inline constexpr uint32_t kWaiters = 8;
inline constexpr const char *kRegName = "zelvords-registry";

enum : uint32_t { kSlotFree = 0, kSlotBound = 1 };

// A bound socket. The owner writes every field; others read state, gen,
// limit and queued, add to queued and enter themselves as waiters.
struct RegSock {
  uint32_t state;   // atomic
  uint32_t gen;     // atomic; one more for every binding of the slot
  uint32_t ip;      // network order
  uint16_t port;    // network order
  uint16_t trans;   // ZELVORDS_TRANS_*
  int32_t bfd;      // the owner's descriptor of B
  uint32_t limit;   // atomic; queued bytes beyond which it is congested
  int64_t queued;   // atomic; message bytes waiting on its queue
  uint64_t waiters[kWaiters];  // atomic; senders told when it drains
};
static_assert(sizeof(RegSock) == 96);

// A registered buffer. cookie is 0 while the slot is free; a use-once key
// is consumed by whoever swaps it to 0 first.
struct RegMr {
  uint64_t cookie;  // atomic
  uint64_t va;
  uint64_t len;
  uint32_t flags;    // ZELVORDS_RDMA_READWRITE, ZELVORDS_RDMA_USE_ONCE
  uint32_t sock;     // socket slot of the owner
  uint32_t sockgen;  // that slot's gen at registration
  uint32_t gen;      // registrations of this slot (owner only)
};
static_assert(sizeof(RegMr) == 40);

struct RegHdr {
  uint32_t magic;
  uint32_t version;
  int32_t pid;
  uint32_t pad;
};

struct Registry {
  RegHdr hdr;
  RegSock socks[kMaxSocks];
  RegMr mrs[kMaxMrs];
};

template <class T>
std::atomic_ref<T> at(T &v) {
  return std::atomic_ref<T>(v);
}

// The process's own registry, made on first use; null with errno set.
Registry *own_registry();
// A free socket slot of the own registry, or -1.
int reg_sock_alloc();

inline uint64_t waiter_word(uint32_t ip, uint16_t port) {
  return (1ull << 63) | (static_cast<uint64_t>(ip) << 16) | port;
}

// ---------------------------------------------------------------------------
// Sockets of this process.

struct Note {
  uint64_t token = 0;
  int32_t status = 0;
};

// A message accepted by sendmsg that has not reached its destination yet:
// held, or waiting for room after its RDMA was done.
struct Pending {
  uint32_t ip = 0;
  uint16_t port = 0;
  std::vector<uint8_t> data;
  bool rdma = false;
  bool rdma_done = false;
  zelvords_rdma_args args{};
  std::vector<zelvords_iovec> local;
};

struct MrRef {
  uint32_t slot = 0;
  uint64_t cookie = 0;
};

struct Sock {
  int fd = -1;  // A, the caller's descriptor
  dev_t dev = 0;
  ino_t ino = 0;  // of A, to tell a reused descriptor number
  int bfd = -1;   // B, once bound
  int lfd = -1;   // the naming listener, once bound
  bool bound = false;
  uint32_t ip = 0;    // network order
  uint16_t port = 0;  // network order
  bool trans_set = false;
  uint32_t trans = ZELVORDS_TRANS_NONE;
  int slot = -1;
  uint8_t tos = 0;
  bool sent = false;  // has sent: type of service is fixed
  bool recverr = false;
  bool congmon = false;
  uint64_t cong_mask = 0;
  uint64_t cong_notify = 0;
  int sndbuf = 0;  // SO_SNDBUF as read back
  int rcvbuf = 0;  // SO_RCVBUF as read back
  std::deque<Note> notes;
  uint32_t bells = 0;  // wake-up datagrams on its own queue
  std::deque<Pending> held;
  uint64_t held_bytes = 0;
  std::vector<MrRef> mrs;
  uint32_t recvs = 0;
};

// ---------------------------------------------------------------------------
// Other processes and destinations.

struct Proc {
  int pidfd = -1;
  Registry *reg = nullptr;
};

struct CachedDest {
  pid_t pid = 0;
  uint32_t slot = 0;
  uint32_t gen = 0;
  int dupfd = -1;  // this process's duplicate of the owner's B
};

// Where a message for (address, port) goes.
struct Dest {
  pid_t pid = 0;
  Registry *reg = nullptr;
  RegSock *rs = nullptr;
  int bfd = -1;  // where its messages are written
};

// ---------------------------------------------------------------------------
// Process state.

struct State {
  bool inited = false;
  pid_t pid = 0;
  Config cfg;
  std::string error;
  zelvords_counts counts{};
  int regfd = -1;
  Registry *reg = nullptr;
  uint32_t mr_cursor = 0;
  std::unordered_map<int, std::unique_ptr<Sock>> socks;
  std::unordered_map<uint64_t, Sock *> bound;  // (ip << 16 | port) -> socket
  std::unordered_map<uint64_t, CachedDest> dests;
  std::unordered_map<pid_t, Proc> procs;
  bool pump_due = false;  // some socket has pending messages not on hold
  uint64_t rng = 0;
};
State &state();

inline uint64_t addr_key(uint32_t ip, uint16_t port) {
  return (static_cast<uint64_t>(ip) << 16) | port;
}

// Starts every call: setting, fork check, pending messages.
void enter();
// Reads ZELVO_RDS on first use; a bad setting ends the process.
void ensure_init();
uint64_t next_random();

// ---------------------------------------------------------------------------
// Cross-file operations.

// The socket record of fd, or null when fd is not an RDS socket of this
// library (a stale record of a reused number is dropped).
Sock *find_sock(int fd);
// Releases what a record holds besides the caller's descriptor.
void drop_sock(Sock *s);
// Drops the records of descriptors that were closed around the table.
void sweep_stale();

// Safe copies from and to this process's memory: false where the memory is
// not accessible (the kernel's EFAULT).
bool copy_in(void *dst, uint64_t src, size_t n);
bool copy_out(uint64_t dst, const void *src, size_t n);
// True when every page of [addr, addr + len) can be read (and written).
bool probe_range(uint64_t addr, uint64_t len, bool writable);

// Destinations. 1 found, 0 nothing bound there, -1 with errno.
int find_dest(uint32_t ip, uint16_t port, Dest *out);
void forget_dest(uint32_t ip, uint16_t port);
// The abstract name that a binding of (ip, port) holds.
socklen_t bind_name(uint32_t ip, uint16_t port, sockaddr_un *out);
void forget_peers();

// Memory keys of a socket.
int mr_register(Sock &s, uint64_t va, uint64_t len, uint32_t flags, uint64_t *cookie);
bool mr_free(Sock &s, uint64_t cookie);
uint32_t mr_free_all(Sock &s);

// Sending. deliver: 0 (on the queue, or dropped because nothing is bound
// there) or an errno.
int deliver(Sock &s, uint32_t ip, uint16_t port, const iovec *iov, size_t n, size_t len);
// 1 when the destination is congested now (a monitoring sender is entered
// as a waiter), else 0.
int dest_congested(Sock &s, uint32_t ip, uint16_t port);
bool is_held(uint32_t ip, uint16_t port);
// Delivers pending messages that are no longer held, where room allows.
void pump_all();
// Status that removes a pending RDMA without reporting its completion.
inline constexpr int32_t kNoNote = INT32_MIN;
// Removes the pending messages to ip and port (any port with any_port;
// with only_unheld only those no hold covers), completing their RDMA that
// was not done yet with status st; returns how many.
uint32_t remove_pending(Sock &s, uint32_t ip, uint16_t port, bool any_port, int32_t st,
                        bool only_unheld);
// A wake-up datagram on the socket's own queue so that poll sees its
// completions.
void ring(Sock &s);
// Tells the senders waiting for this socket's queue to drain.
void wake_waiters(Sock &s);

// RDMA. The completion status of one operation (the transfer is done when
// it is 0).
int32_t rdma_exec(uint32_t ip, uint16_t port, const zelvords_rdma_args &a,
                  const std::vector<zelvords_iovec> &local, uint64_t total);
// Queues the completion when the operation asked for it.
void rdma_note(Sock &s, const zelvords_rdma_args &a, int32_t status);

// The options and control-message calls on an RDS socket.
int rds_setsockopt(Sock &s, int level, int name, const void *val, socklen_t len);
int rds_getsockopt(Sock &s, int level, int name, void *val, socklen_t *len);
ssize_t rds_sendmsg(Sock &s, const msghdr *msg, int flags);
ssize_t rds_recvmsg(Sock &s, msghdr *msg, int flags);

// Socket buffers read back from A.
void refresh_bufs(Sock &s);

// Wire header of every datagram between stand-in sockets.
inline constexpr uint32_t kWireMagic = 0x5a524453u;
enum : uint8_t { kData = 1, kBell = 2, kCong = 3 };
inline constexpr uint8_t kInMemfd = 0x1;
inline constexpr size_t kInlineMax = 32768;  // larger payloads travel in a memory file
struct Wire {
  uint32_t magic;
  uint8_t kind;
  uint8_t flags;
  uint16_t sport;  // network order
  uint32_t saddr;  // network order
  uint32_t len;    // payload bytes
  uint64_t mask;   // congestion update: ports that drained
};
static_assert(sizeof(Wire) == 24);

}  // namespace zrds

#define ZR_EXPORT extern "C" __attribute__((visibility("default")))
