// Endpoint ids: the addresses that key an endpoint's statistics, from an
// aggregated port id or from one address.
#include <cstring>

#include "core/ctx.h"
#include "conn/endpoint_id.h"

namespace {
constexpr uint8_t kHostBits = 32;
}

int zelvo_build_epid(zelvoctx *, const zelvoaggpid *aggpid, uint32_t ip, uint32_t single,
                     zelvoepid *out) {
  std::memset(out, 0, sizeof *out);
  out->estr_zelvoepid = ZELVO_ESTR;
  if (single != 0) {
    out->ent_zelvoepid[0].ip_zelvoepent = ip;
    out->ent_zelvoepid[0].mask_zelvoepent = kHostBits;
    out->cnt_zelvoepid = 1;
    return ZELVO_SUCC;
  }
  // A peer's id may say up to 7 addresses; it holds four.
  uint32_t n = aggpid->ptcnt_zelvoaggpid & 0x7u;
  if (n > ZELVO_MAXPT) n = ZELVO_MAXPT;
  for (uint32_t i = 0; i < n; i++) {
    out->ent_zelvoepid[i].ip_zelvoepent = aggpid->ip_zelvoaggpid[i];
    out->ent_zelvoepid[i].mask_zelvoepent = aggpid->mask_zelvoaggpid[i];
  }
  out->cnt_zelvoepid = static_cast<uint8_t>(n);
  return ZELVO_SUCC;
}
