// External descriptors: descriptors of the client's own (pipes, sockets,
// event descriptors) that the wait loop polls with the library's sockets.
// A descriptor that becomes ready for what the client asked ends the wait
// with ZELVO_POSTED; the client then asks which events it saw. The four
// client entry points are handed out by the attribute query (code 88) and
// run outside the exported-call frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"
#include "osd/poll.h"

struct zelvoctx;

// Interest bits given to register and update.
inline constexpr uint32_t ZELVO_EFD_READ = 0x1;     // one-shot unless ZELVO_EFD_PERSIST
inline constexpr uint32_t ZELVO_EFD_PERSIST = 0x2;  // with READ: keep watching after an event
inline constexpr uint32_t ZELVO_EFD_WRITE = 0x10;   // always one-shot
inline constexpr uint32_t ZELVO_EFD_WAKE = 0x10000; // the next wait returns at once; not stored
// Events reported by check.
inline constexpr uint32_t ZELVO_EFD_READABLE = 0x1;
inline constexpr uint32_t ZELVO_EFD_WRITABLE = 0x10;
// Entries of the table.
inline constexpr uint32_t ZELVO_EFD_MAX = 32;
// state_zelvoefd
inline constexpr uint32_t ZELVO_EFD_INUSE = 0x1;

// One entry of the external-descriptor table. The OS part comes first, so
// the active list handed to the poll points at the entries themselves.
struct zelvoefd {
  szelvoextfd os_zelvoefd;     // descriptor and poll flags, owned by the OS layer
  uint32_t gen_zelvoefd;       // bumped at each registration, never 0 once used
  uint32_t interest_zelvoefd;  // ZELVO_EFD_READ | _PERSIST | _WRITE
  uint32_t pflags_zelvoefd;    // the interest as poll flags (READPENDING, WRITEPENDING)
  uint32_t events_zelvoefd;    // seen since the last check
  uint32_t state_zelvoefd;     // ZELVO_EFD_INUSE
};
static_assert(offsetof(zelvoefd, os_zelvoefd) == 0);
static_assert(offsetof(zelvoefd, gen_zelvoefd) == 64);
static_assert(offsetof(zelvoefd, state_zelvoefd) == 80);
static_assert(sizeof(zelvoefd) == 88);

// Client entry points. A handle is the entry's generation in the high 32
// bits and its index in the low 32 bits. Results: 1; 2 when the table
// cannot be made or is full, the OS layer refuses, the index is out of
// range or there is no table, or an argument is missing; 7 for a stale
// handle or an entry not in use.
int zelvoi_fd_register(zelvooserr *err, zelvoctx *ctx, int32_t fd, uint32_t interest,
                       uint64_t *handle);
// Interest 0 clears all interest; any other value is added to it.
int zelvoi_fd_update(zelvooserr *err, zelvoctx *ctx, uint64_t handle, uint32_t interest);
// Hands out and clears the events seen since the last check.
int zelvoi_fd_check(zelvooserr *err, zelvoctx *ctx, uint64_t handle, uint32_t *events);
int zelvoi_fd_unregister(zelvooserr *err, zelvoctx *ctx, uint64_t handle);

// Stores the interest (taking out the wake bit, which sets the wake word)
// and derives the poll flags. Always 1.
int zelvoi_fd_setflags(zelvooserr *err, zelvoctx *ctx, zelvoefd *efd, uint32_t interest);
// Records the last poll's result in the entry's events, drops one-shot
// interest and gives the OS layer the new poll flags. Nonzero when the
// entry has events.
int zelvoi_fd_reap(zelvoctx *ctx, zelvoefd *efd);
// After a poll: reaps every registered entry the poll found ready; 1 when
// it reaped any, else 0.
int zelvoi_fd_postpoll(zelvoctx *ctx);

// Writes the registered descriptors into fds while they fit; returns how
// many are registered.
uint32_t zelvo_extfd_export(zelvoctx *ctx, int32_t *fds, uint32_t cap);
// Context deletion: frees the table and the active list.
void zelvo_extfd_free(zelvoctx *ctx);

// Self-test hooks, reached through the generic symbol entry point: op 1
// get, 2 send, 3 check, 4 free, each on the client's test record; any
// other op fills err and answers 0.
int zelvounittest(zelvooserr *err, zelvoctx *ctx, uint32_t op, void *rec, void *extra);

// The self-test record (client memory).
struct zelvounitrec {
  uint8_t rsv0_zelvounitrec[8];
  uint32_t ip_zelvounitrec;       // address to bind to, network order (in)
  uint8_t rsv12_zelvounitrec;
  uint8_t proto_zelvounitrec;     // 2 UDP, 3 RDS (in)
  uint16_t rsv14_zelvounitrec;
  uint32_t fd_zelvounitrec;       // the test socket (out); 0xFFFFFFFF after free
  szelvoptid bound_zelvounitrec;  // address and port as bound (out)
  uint8_t rsv28_zelvounitrec[28];
  szelvot *ospt_zelvounitrec;     // the test socket's OS port (out); null after free
};
static_assert(offsetof(zelvounitrec, ip_zelvounitrec) == 8);
static_assert(offsetof(zelvounitrec, proto_zelvounitrec) == 13);
static_assert(offsetof(zelvounitrec, fd_zelvounitrec) == 16);
static_assert(offsetof(zelvounitrec, bound_zelvounitrec) == 20);
static_assert(offsetof(zelvounitrec, ospt_zelvounitrec) == 56);
static_assert(sizeof(zelvounitrec) == 64);
