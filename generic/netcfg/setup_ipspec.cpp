// The client's IP specification turned into address lists: every
// configured address, and the addresses this process uses.
#include <arpa/inet.h>

#include <cstring>

#include "netcfg/setup.h"
#include "osd/oserr.h"

namespace {

// Of a device record only two words count: the address and the exclusion
// word (nonzero: not for this process).
constexpr unsigned kDevWordIp = 1;
constexpr unsigned kDevWordExcl = 6;

uint32_t dev_word(const void *rec, unsigned i) {
  uint32_t w;
  std::memcpy(&w, static_cast<const uint8_t *>(rec) + i * sizeof(uint32_t), sizeof w);
  return w;
}

}  // namespace

uint32_t zelvo_sort_ip_unique(uint32_t *ips, uint32_t n) {
  if (n == 0) return 0;
  for (uint32_t i = n - 1; i >= 1; i--) {
    for (uint32_t j = 0; j < i; j++) {
      if (ips[j] == ips[i]) {
        n--;
        ips[i] = ips[n];
        break;
      }
    }
  }
  // Stable insertion sort by the host-order value.
  for (uint32_t i = 1; i < n; i++) {
    const uint32_t v = ips[i];
    const uint32_t hv = ntohl(v);
    uint32_t j = i;
    while (j > 0 && ntohl(ips[j - 1]) > hv) {
      ips[j] = ips[j - 1];
      j--;
    }
    ips[j] = v;
  }
  return n;
}

int zelvo_ipspec_to_v4arr(zelvooserr *err, zelvoctx *, const zelvoipspec *spec, uint32_t *all,
                          uint32_t allcap, uint32_t *nall, uint32_t *used, uint32_t usedcap,
                          uint32_t *nused, const char *loc) {
  *nall = 0;
  if (used != nullptr) *nused = 0;
  const uint32_t type = spec != nullptr ? spec->type_zelvoipspec : 0;
  if (type == 0) return ZELVO_SUCC;
  if (type != ZELVO_IPSPEC_IPV4LIST && type != ZELVO_IPSPEC_DEVLIST) {
    szelvoFillErr(err, 1, 0, "ip_list", loc, "Unknown ipspec given to ZELVO. Type %d",
                  static_cast<int>(type));
    return ZELVO_FAIL;
  }
  const bool dev = type == ZELVO_IPSPEC_DEVLIST;
  const char *op = dev ? "dev_list" : "ip_list";
  const char *op0 = dev ? "dev_list:0" : "ip_list:0";
  const uint32_t n = spec->count_zelvoipspec;
  // The all list never takes more than 64, nor more than its room.
  const uint32_t allmax = allcap < ZELVO_IPSPEC_MAX ? allcap : ZELVO_IPSPEC_MAX;
  const uint32_t ucap = used != nullptr ? usedcap : ZELVO_IPSPEC_MAX;
  if (n > allmax || (used != nullptr && n > usedcap)) {
    szelvoFillErr(err, 1, 0, op, loc,
                  "Too many IPs specified to ZELVO.  Max supported is %d (%d), given %d.",
                  static_cast<int>(allmax), static_cast<int>(ucap), static_cast<int>(n));
    return ZELVO_FAIL;
  }
  if (n == 0) return ZELVO_SUCC;
  if (spec->list_zelvoipspec == nullptr) {
    szelvoFillErr(err, 1, 0, op, loc, "Invalid IP list (null) provided with %d entries.",
                  static_cast<int>(n));
    return ZELVO_FAIL;
  }

  const uint32_t *v4 = static_cast<const uint32_t *>(spec->list_zelvoipspec);
  const void *const *recs = static_cast<const void *const *>(spec->list_zelvoipspec);
  // Device lists: when some but not all records are excluded, only the
  // others are used; otherwise every address is.
  uint32_t excluded = 0;
  if (dev) {
    for (uint32_t i = 0; i < n; i++) {
      if (recs[i] == nullptr) {
        szelvoFillErr(err, 1, 0, op, loc,
                      "Invalid device record (null) provided at index %d of %d.",
                      static_cast<int>(i), static_cast<int>(n));
        return ZELVO_FAIL;
      }
      if (dev_word(recs[i], kDevWordExcl) != 0) excluded++;
    }
  }
  const bool honour_excl = excluded != 0 && excluded != n;

  uint32_t na = 0, nu = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t ip = dev ? dev_word(recs[i], kDevWordIp) : v4[i];
    if (ip == 0) {
      szelvoFillErr(err, 1, 0, op0, loc, "Invalid IP 0.0.0.0 provided at index %d of %d.",
                    static_cast<int>(i), static_cast<int>(n));
      return ZELVO_FAIL;
    }
    all[na++] = ip;
    const bool is_used = !dev || !honour_excl || dev_word(recs[i], kDevWordExcl) == 0;
    if (used != nullptr && is_used) used[nu++] = ip;
  }
  *nall = zelvo_sort_ip_unique(all, na);
  if (used != nullptr) *nused = zelvo_sort_ip_unique(used, nu);
  return ZELVO_SUCC;
}
