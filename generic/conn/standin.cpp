// Stand-ins for the ports-and-connections operations not built yet.
#include <cstring>

#include "core/standin.h"
#include "conn/disconnect.h"
#include "conn/epid.h"
#include "conn/port.h"
#include "core/request.h"
#include "core/accept_handle.h"
#include "conn/accept_close.h"

int zelvoipini(zelvooserr *err, zelvoctx *, zelvot *, zelvoid *, void *, zelvoextpini *,
               uint32_t) {
  return zelvo_standin_fail(err, "zelvoipini");
}

// Removes nothing it does not know; deletion of the context relies only on
// the port list becoming empty, which it is while ports cannot be made.
int zelvoipdel(zelvooserr *err, zelvoctx *, zelvot *, void *, uint32_t) {
  return zelvo_standin_fail(err, "zelvoipdel");
}

// Same bytes, same end point (ids of the other byte order are not yet
// converted first).
int zelvoi_epid_compare(zelvoctx *, const zelvoepid *a, const zelvoepid *b) {
  if (!a || !b) return 0;
  return std::memcmp(a, b, sizeof *a) == 0 ? 1 : 0;
}

int zelvoi_collect_epid_stats(zelvooserr *err, zelvoctx *, const zelvoepid *, void *) {
  return zelvo_standin_fail(err, "zelvoi_collect_epid_stats");
}

int zelvoi_validate_pid(zelvooserr *err, zelvoctx *, const zelvoid *) {
  return zelvo_standin_fail(err, "zelvoi_validate_pid");
}

int zelvoi_purge_peer(zelvooserr *err, zelvoctx *, zelvot *, uint32_t, uint32_t, const void *,
                      uint32_t, void *, uint32_t) {
  return zelvo_standin_fail(err, "zelvoi_purge_peer");
}

// Until the accept-handle close is built, a closed handle only leaves the
// accept-number table, so that no further data reaches it.
void zelvocloseach(zelvoctx *, zelvoach *ach, uint32_t, const char *) {
  if (ach == nullptr) return;
  if (ach->links_zelvoach.next_szelvoq != nullptr) szelvoq_remove(&ach->links_zelvoach);
  ach->win_zelvoach.state_zelvoswin = AZELVOCON_CLOSED;
}
