// The services outside the path code that the path fuzzer's clang build
// stands in for: the OS layer's destination record and random numbers,
// dumps that read what they are given, and the monitor's event history.
#include <cstring>

#include "core/ctx.h"
#include "core/aggport.h"
#include "diag/diag.h"
#include "health/monitor.h"
#include "netcfg/nsm.h"
#include "osd/port.h"
#include "osd/proc.h"

namespace {
void touch(const void *p, size_t n) {
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t *>(p)[i]);
}
}  // namespace

// As the OS layer makes it: a copy of the local record's socket aimed at
// the peer's address and port.
int szelvo_id2pt(szelvoctx *, const szelvoptid *ptid, szelvot *local, szelvot *dest) {
  std::memset(dest, 0, sizeof(*dest));
  dest->sock_szelvot = local->sock_szelvot;
  dest->ip_szelvot = ptid->ip_szelvoptid;
  dest->port_szelvot = ptid->port_szelvoptid;
  dest->local_szelvot = local;
  return 1;
}

uint32_t szelvo_rand(szelvoctx *) {
  static uint32_t x = 12345;
  x = x * 1103515245u + 12345u;
  return (x >> 1) | 1;
}

void zelvo_dmpaggpid_int(zelvoctx *, const zelvoaggpid *id, const char *, uint32_t, uint32_t) {
  touch(id, sizeof *id);
}
void zelvo_dmpaggpt(zelvoctx *, const zelvoaggpt *apt, uint32_t, uint32_t) {
  touch(apt, sizeof *apt);
}
void ZELVO_DUMP_MAP(zelvoctx *, const nsm *map, uint32_t, uint32_t) { touch(map, sizeof *map); }
void zelvodmpnetstatmap(zelvoctx *, const void *, uint32_t, uint32_t) {}

void zelvoanthst_eventi(zelvoctx *, uint16_t, uint32_t, uint32_t, uint8_t, uint8_t, uint16_t,
                        const void *, const void *, const void *, const void *, const void *,
                        uint32_t, uint32_t) {}
