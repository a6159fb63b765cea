// Stand-ins for the poll-set, alarm and external-descriptor operations not
// built yet: no port is listed, the alarm does nothing and descriptors
// cannot be registered.
#include "core/standin.h"
#include "transfer/transfer.h"

uint32_t zelvo_enumerate_ports(zelvoctx *, uint32_t, szelvot **, uint32_t, int32_t *, uint32_t) {
  return 0;
}

void zelvo_twait(void *, void *) {}

int zelvoi_fd_register(zelvooserr *err, zelvoctx *, int32_t, uint32_t, uint64_t *handle) {
  if (handle) *handle = 0;
  return zelvo_standin_fail(err, "zelvoi_fd_register");
}

int zelvoi_fd_update(zelvooserr *err, zelvoctx *, uint64_t, uint32_t) {
  return zelvo_standin_fail(err, "zelvoi_fd_update");
}

int zelvoi_fd_check(zelvooserr *err, zelvoctx *, uint64_t, uint32_t *events) {
  if (events) *events = 0;
  return zelvo_standin_fail(err, "zelvoi_fd_check");
}

int zelvoi_fd_unregister(zelvooserr *err, zelvoctx *, uint64_t) {
  return zelvo_standin_fail(err, "zelvoi_fd_unregister");
}

int zelvounittest(zelvooserr *err, zelvoctx *, uint32_t, void *, void *) {
  return zelvo_standin_fail(err, "zelvounittest");
}

// No external descriptors can be registered yet.
uint32_t zelvo_extfd_export(zelvoctx *, int32_t *, uint32_t) { return 0; }
