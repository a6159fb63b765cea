// Validation of the configured addresses before a map is built: the masks
// bound the host part of an address, which is what a station number is made
// of, so they must suit the map type.
#include <arpa/inet.h>

#include <cstdio>

#include "core/assert.h"
#include "netcfg/nsm.h"
#include "osd/oserr.h"
#include "osd/iface.h"
#include "osd/ipstr.h"

namespace {

// Expected mask length: 32 minus the host bits of a station number.
constexpr uint32_t expected_bits(uint32_t type) { return type == ZELVO_NSM_CIDR16A ? 16 : 20; }

}  // namespace

// Returns the set of checks that ZELVO_VALIDATE_CONFIG_IPS applies. Zero still leaves its order
// check in force.
uint32_t zelvo_get_map_checks(uint32_t type, const zelvomapcfg *cfg) {
  if (cfg->w_zelvomapcfg[1] != 0) return 0;  // monitor off: stations are never told apart
  switch (type) {
    case ZELVO_NSM_NORMALANT:
      return ZELVO_MAPCHK_MINLEN | ZELVO_MAPCHK_EQMASK;
    case ZELVO_NSM_IPBASED:
      return 0;
    case ZELVO_NSM_CIDR16A:
      // This flag drops the equal-mask and exact-length checks, so masks longer than 16 bits may
      // be mixed as long as the addresses share one /16.
      if (cfg->w_zelvomapcfg[0] & 0x10) return ZELVO_MAPCHK_MINLEN | ZELVO_MAPCHK_SUBNET;
      return ZELVO_MAPCHK_MINLEN | ZELVO_MAPCHK_EQMASK | ZELVO_MAPCHK_SUBNET |
             ZELVO_MAPCHK_EXACTLEN;
    default:
      zelvo_assert(nullptr, "zelvo_get_map_checks: type", "FALSE", __LINE__);
  }
}

// Stops at the first record that fails, with err filled in. An empty list succeeds.
uint32_t ZELVO_VALIDATE_CONFIG_IPS(zelvooserr *err, const zelvomapcfg *cfg, uint32_t type,
                                   const iattr *recs, uint32_t count) {
  const uint32_t checks = zelvo_get_map_checks(type, cfg);
  // IPBASED also gets 20 here, but its set of checks is empty, so the value is not applied to it.
  const uint32_t ebits = expected_bits(type);
  const uint32_t emask = zelvo_bits2mask(ebits);
  const char *width = (checks & ZELVO_MAPCHK_EXACTLEN) ? "exactly" : "at or smaller";
  char emtxt[SZELVO_IPSTR_LEN];
  szelvo_ipstr(htonl(emask), emtxt, sizeof emtxt);
  char text[SZELVO_ERR_DETAIL_MAX + 1];
  char a1[SZELVO_IPSTR_LEN], a2[SZELVO_IPSTR_LEN];

  zelvohiattr first{}, prev{};
  for (uint32_t i = 0; i < count; ++i) {
    zelvohiattr h;
    ZELVOIATTR_TO_HOST(&recs[i], &h);
    // The first record is the reference that later masks and subnets are compared with.
    if (i == 0) first = h;
    if ((checks & ZELVO_MAPCHK_EXACTLEN) && h.maskbits_zelvohiattr != ebits) {
      std::snprintf(text, sizeof text, "does not have expected subnet %s (%d bits)", emtxt,
                    static_cast<int>(ebits));
      szelvo_err_if(err, recs[i].ip_iattr, nullptr, "subnetmask_too_wide", "zelvoipcfg", text, 0);
      return ZELVO_FAIL;
    }
    // A shorter mask leaves more host bits than a station number has: 20 bits leave 12, for 0 to
    // 4095, while 19 bits would reach 8191. Longer masks pass.
    if ((checks & ZELVO_MAPCHK_MINLEN) && h.maskbits_zelvohiattr < ebits) {
      std::snprintf(text, sizeof text,
                    "has subnet mask wider than %s (%d bits) which is not supported", emtxt,
                    static_cast<int>(ebits));
      szelvo_err_if(err, recs[i].ip_iattr, nullptr, "subnetmask_too_wide", "zelvoipcfg", text, 0);
      return ZELVO_FAIL;
    }
    if ((checks & ZELVO_MAPCHK_EQMASK) && h.mask_zelvohiattr != first.mask_zelvohiattr) {
      szelvoFillErr(err, 1, 0, "netmask-match", "zelvoipcfg",
                    "Subnet mask for each subnet in the ipaddressX parameters in brickcfg.tmv "
                    "must be the same and Must be %s %u bits wide.\n",
                    width, ebits);
      return ZELVO_FAIL;
    }
    if (checks & ZELVO_MAPCHK_SUBNET) {
      const bool full = (checks & ZELVO_MAPCHK_EQMASK) != 0;
      const uint32_t n = full ? h.net_zelvohiattr : h.net_zelvohiattr & emask;
      const uint32_t n0 = full ? first.net_zelvohiattr : first.net_zelvohiattr & emask;
      if (n != n0) {
        szelvoFillErr(err, 1, 0, "single-subnet", "zelvoipcfg",
                      "IPC expects a single subnet for all IPs specified. IPs %s and %s are on "
                      "different subnets.",
                      szelvo_ipstr(recs[0].ip_iattr, a1, sizeof a1),
                      szelvo_ipstr(recs[i].ip_iattr, a2, sizeof a2));
        return ZELVO_FAIL;
      }
    }
    // Addresses must rise strictly in host order, so a duplicate fails as well. This runs for
    // every map type and is reported as an internal error, unlike the mask and subnet failures
    // above.
    if (i > 0 && h.ip_zelvohiattr <= prev.ip_zelvohiattr) {
      szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, nullptr, "zelvoipcfg4",
                    "IPs not ordered.  Found %s before %s at index %d",
                    szelvo_ipstr(recs[i - 1].ip_iattr, a1, sizeof a1),
                    szelvo_ipstr(recs[i].ip_iattr, a2, sizeof a2), static_cast<int>(i));
      return ZELVO_FAIL;
    }
    prev = h;
  }
  return ZELVO_SUCC;
}
