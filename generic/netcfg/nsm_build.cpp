// Building a station map from the context's interface records. A freshly
// built map has every station active.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/assert.h"
#include "core/error.h"
#include "netcfg/nsm.h"
#include "osd/oserr.h"

// Converts before deriving, since network and prefix length are computed on host-order values:
// address 0x0A000105 with mask 0xFFFFFF00 gives network 0x0A000100 and 24 bits. Fields not set
// here are zero.
void ZELVOIATTR_TO_HOST(const iattr *rec, zelvohiattr *out) {
  std::memset(out, 0, sizeof *out);
  out->ip_zelvohiattr = ntohl(rec->ip_iattr);
  out->mask_zelvohiattr = ntohl(rec->mask_iattr);
  out->net_zelvohiattr = out->ip_zelvohiattr & out->mask_zelvohiattr;
  out->maskbits_zelvohiattr = static_cast<uint8_t>(zelvomaskbits(out->mask_zelvohiattr));
}

namespace {

// Networks are collected first and written afterwards, so a refused list
// leaves the map untouched.
uint32_t build_normal(zelvooserr *err, nsm1 *m, const iattr *recs, uint32_t count) {
  uint32_t net[ZELVO_NSM1_NETS] = {}, mask[ZELVO_NSM1_NETS] = {};
  uint32_t nc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    zelvohiattr h;
    ZELVOIATTR_TO_HOST(&recs[i], &h);
    // Only the previous network is compared, so addresses of one network merge only when their
    // records are adjacent: A, A, B gives two networks, A, B, A gives three. The mask kept is that
    // of the first record.
    if (nc > 0 && h.net_zelvohiattr == net[nc - 1]) continue;
    // Tested after the merge, so another address in the last network is still accepted when all
    // slots are taken.
    if (nc == ZELVO_NSM1_NETS) return zelvo_err(err, 0, "too many networks", "zelvobldmap");
    net[nc] = h.net_zelvohiattr;
    mask[nc] = h.mask_zelvohiattr;
    ++nc;
  }
  for (uint32_t j = 0; j < nc; ++j) {
    m->net_nsm1[j] = net[j];
    m->mask_nsm1[j] = mask[j];
    ZELVO_SET_PORTVEC_ACTIVE(m->stations_nsm1[j], ZELVO_NSM1_STATIONS);
  }
  // Slots from nc on are not written. slot_rule in nsm_check.cpp refuses an address or mask there,
  // so the map has to arrive zeroed.
  m->netcnt_nsm1 = nc;
  return ZELVO_SUCC;
}

uint32_t build_cidr16a(zelvooserr *err, const zelvomapcfg *cfg, nsm *map, const iattr *recs,
                       uint32_t count) {
  nsm16a *m = &map->n16a_nsm;
  // Without records the map carries no network (callers always pass one).
  const uint32_t net16 = count > 0 ? ntohl(recs[0].ip_iattr) & ZELVO_NSM16A_NETMASK : 0;
  // The map is written before the records are checked. After a subnet16a failure it is partly
  // filled and must not be used.
  zelvocidr16a_setup_magic(cfg, map);
  if (count > 0) {
    // First and last follow record order, not numeric order.
    m->firstip_nsm16a = ntohl(recs[0].ip_iattr);
    m->lastip_nsm16a = ntohl(recs[count - 1].ip_iattr);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t net = ntohl(recs[i].ip_iattr) & ntohl(recs[i].mask_iattr);
      // Each address is cut by its own mask first, so a mask shorter than 16 bits can fail too:
      // 0x0A010203 with mask 0xFF000000 leaves 0x0A000000, which is not 0x0A010000.
      if ((net & ZELVO_NSM16A_NETMASK) != net16)
        return zelvo_err(err, 0, "subnet16a", "zelvobldmap");
    }
  }
  m->net_nsm16a = net16;
  ZELVO_SET_PORTVEC_ACTIVE(m->stations_nsm16a, ZELVO_NSM16A_STATIONS);
  return ZELVO_SUCC;
}

uint32_t build_ipbased(const zelvomapcfg *cfg, nsm2b *m, const iattr *recs, uint32_t count,
                       zelvoctx *ctx) {
  m->nonet_nsm2b = 0;
  ZELVO_SET_PORTVEC_ACTIVE(m->stations_nsm2b, ZELVON2B_MAX_NODES);
  // The bound is strict: a list of exactly ZELVON2B_MAX_NODES records fails as well.
  ZELVO_ASSERTX(ctx, "zelvobuildmap-ip: count", count < ZELVON2B_MAX_NODES,
                "count < ZELVON2B_MAX_NODES");
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t idx = zelvonsm2b_numip(m);
    const uint32_t ip = ntohl(recs[i].ip_iattr);
    if (idx < ZELVO_NSM2B_NIP) {
      m->ip_nsm2b[idx] = ip;
      m->maskbits_nsm2b[idx] = ZELVO_NSM2B_MASKBITS;
      m->mask_nsm2b[idx] = ZELVO_NSM2B_MASK;
      ++m->nip_nsm2b;
    } else {
      m->ipx_nsm2b[idx - ZELVO_NSM2B_NIP] = ip;
      ++m->nipx_nsm2b;
    }
    m->stations_nsm2b[idx / 8] |= static_cast<uint8_t>(1u << (idx % 8));
    // Records are appended behind whatever the map already counts, so this holds only if both
    // station counts were zero on entry.
    ZELVO_ASSERTX(ctx, "zelvobuildmap-ip: add index", idx == i, "idx == i");
  }
  ZELVO_ASSERTX(ctx, "zelvobuildmap-ip: final count", zelvonsm2b_numip(m) == count,
                "zelvonsm2b_numip(nsm2b) == count");
  // ZELVO_GET_IPBASED_MAP_MODE knows the layout by this tag and the magic that follows. The short
  // form overwrites only the separator byte; the text behind it stays in place.
  std::memcpy(m->tag_nsm2b, ZELVO_NSM2B_TAG, sizeof m->tag_nsm2b);
  std::snprintf(m->magic_nsm2b, sizeof m->magic_nsm2b, "%s", ZELVO_NSM2B_MAGIC);
  // The short form unless the options ask for the full magic.
  if (!(cfg->w_zelvomapcfg[0] & 0x4)) m->magic_nsm2b[ZELVO_NSM2B_MAGIC_HEAD] = '\0';
  return ZELVO_SUCC;
}

}  // namespace

// The list is validated before the map is touched. The layout comes from the type argument here,
// not from the context as in the station operations.
uint32_t ZELVO_BUILD_MAP(zelvooserr *err, const zelvomapcfg *cfg, uint32_t type, nsm *map,
                         const iattr *recs, uint32_t count, zelvoctx *ctx) {
  zelvo_err_clear(err);
  const uint32_t rv = ZELVO_VALIDATE_CONFIG_IPS(err, cfg, type, recs, count);
  if (rv != ZELVO_SUCC) return rv;
  switch (type) {
    case ZELVO_NSM_NORMALANT:
      return build_normal(err, &map->n1_nsm, recs, count);
    case ZELVO_NSM_CIDR16A:
      return build_cidr16a(err, cfg, map, recs, count);
    case ZELVO_NSM_IPBASED:
      return build_ipbased(cfg, &map->n2b_nsm, recs, count, ctx);
    default:
      szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, nullptr, "zelvobldmap3", "invalid map type %d",
                    static_cast<int>(type));
      return ZELVO_FAIL;
  }
}
