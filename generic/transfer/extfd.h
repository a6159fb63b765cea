// External descriptors: the client's own descriptors polled with the
// library's sockets; a ready one ends the wait with ZELVO_POSTED.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/poll.h"

struct zelvoctx;

// External-descriptor interface, handed out by the attribute query in
// this order.
int zelvoi_fd_register(zelvooserr *err, zelvoctx *ctx, int32_t fd, uint32_t interest,
                       uint64_t *handle);
int zelvoi_fd_update(zelvooserr *err, zelvoctx *ctx, uint64_t handle, uint32_t interest);
int zelvoi_fd_check(zelvooserr *err, zelvoctx *ctx, uint64_t handle, uint32_t *events);
int zelvoi_fd_unregister(zelvooserr *err, zelvoctx *ctx, uint64_t handle);

// Self-test hooks of the external-descriptor interface: op 1 get, 2 send,
// 3 check, 4 free.
int zelvounittest(zelvooserr *err, zelvoctx *ctx, uint32_t op, void *rec, void *extra);

// After a poll that reported readiness: reaps every registered entry the
// poll found readable or writable; nonzero when it reaped any.
int zelvoi_fd_postpoll(zelvoctx *ctx);

// The registered entries as the poll takes them: the active list, with
// their count in *count.
szelvoextfd *const *zelvo_extfd_active(zelvoctx *ctx, uint32_t *count);
// True, clearing it, when a registration or update asked to wake the next
// wait.
bool zelvo_extfd_take_wake(zelvoctx *ctx);

// Writes the registered descriptors into fds while they fit; returns how
// many there are.
uint32_t zelvo_extfd_export(zelvoctx *ctx, int32_t *fds, uint32_t cap);
