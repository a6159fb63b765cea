// External descriptors: the OS half of the client's descriptor registry.
#include <cstring>

#include "osd/oserr.h"
#include "osd/poll.h"

namespace {

// Keeps client descriptors in caller-owned records and counts the registered ones in the context.
// A record is registered while it points to itself; setup sets that mark and removal wipes it,
// each adjusting the count once.
void clear_rec(szelvoextfd *rec) {
  std::memset(rec, 0, sizeof(*rec));
  // Zero is a valid descriptor, so an empty record needs -1.
  rec->sock_szelvot.fd_sszelvosock = -1;
}

}  // namespace

// A zeroed record, or a copy at another address, fails this test.
int szelvo_extfd_registered(const szelvoextfd *rec) { return rec->local_szelvot == rec ? 1 : 0; }

int sszelvo_extfdsetup(zelvooserr *, szelvoctx *, sszelvosock *slot, int32_t fd) {
  slot->fd_sszelvosock = fd;
  return 1;
}

void sszelvo_extfdupdate(zelvooserr *, szelvoctx *, sszelvosock *) {}

int szelvo_extfdsetup(zelvooserr *err, szelvoctx *osctx, szelvoextfd *rec, int32_t fd,
                      uint8_t flags) {
  // Setting up a registered record again replaces its descriptor and flags
  // and is not counted a second time.
  const bool again = szelvo_extfd_registered(rec) != 0;
  if (!again) {
    clear_rec(rec);
    // At the limit a new record is refused and left cleared, while a registered one can still be
    // changed.
    if (osctx->nextfd_szelvoctx >= SZELVO_MAXEXTFD) {
      szelvoFillErr(err, 1, 0, "regfd: cnt", "szelvofds",
                    "too many external fd's registered (%d), max (%d)",
                    static_cast<int>(osctx->nextfd_szelvoctx), static_cast<int>(SZELVO_MAXEXTFD));
      return 0;
    }
  }
  sszelvo_extfdsetup(err, osctx, &rec->sock_szelvot, fd);
  rec->flags_szelvot = flags;
  if (!again) {
    rec->local_szelvot = rec;
    osctx->nextfd_szelvoctx++;
  }
  return 1;
}

// Only the flags change here, since the descriptor step does nothing.
void szelvo_extfdupdate(zelvooserr *err, szelvoctx *osctx, szelvoextfd *rec, uint8_t flags) {
  sszelvo_extfdupdate(err, osctx, &rec->sock_szelvot);
  rec->flags_szelvot = flags;
}

void szelvo_extfdremove(zelvooserr *, szelvoctx *osctx, szelvoextfd *rec) {
  // Makes a repeated removal harmless to the count.
  if (szelvo_extfd_registered(rec) == 0) return;
  if (osctx->nextfd_szelvoctx > 0) osctx->nextfd_szelvoctx--;
  clear_rec(rec);
}
