// Stand-ins for the external descriptors not built yet: none can be
// registered, so the poll has none and no wait is woken.
#include "core/standin.h"
#include "transfer/extfd.h"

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

int zelvoi_fd_postpoll(zelvoctx *) { return 0; }

szelvoextfd *const *zelvo_extfd_active(zelvoctx *, uint32_t *count) {
  if (count) *count = 0;
  return nullptr;
}

bool zelvo_extfd_take_wake(zelvoctx *) { return false; }

uint32_t zelvo_extfd_export(zelvoctx *, int32_t *, uint32_t) { return 0; }
