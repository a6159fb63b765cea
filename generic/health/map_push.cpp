// Push: a client buffer pulled from the master becomes a slave's working
// map and is published at once. NORMALANT and CIDR16A images replace the
// working map; an IPBASED image is merged by address, because station
// indexes are each context's own: known stations take the pushed bit, new
// ones are appended, and none is ever removed or renumbered.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/ctx.h"
#include "core/ctx_health.h"
#include "core/error.h"
#include "core/monitor_hooks.h"
#include "health/entry.h"
#include "core/trace.h"
#include "health/netmap.h"
#include "netcfg/nsmtrc.h"
#include "osd/oserr.h"
#include "zelvo_pal.h"

namespace {

// Takes a map image into a slave in four steps: the image's type is checked, the working map is
// replaced or merged, the result is compared with the two published maps, and then it is
// published. The working map is the only one edited here; the current and spare maps change in the
// publication alone. A failure in the first two steps returns before publication, so the current
// map stays in force.
constexpr uint32_t kProgress = ZELVO_TRC_CON;
// Station indexes run from 0 to ZELVON2B_MAX_NODES - 1, so this value can mark a pushed station
// without a match and never equals a real index.
constexpr uint32_t kNone = ZELVON2B_MAX_NODES;

// Writes the bit both ways, since a known station may go from set to clear. Station 10 is bit 2 of
// byte 1, mask 0x04.
void put_bit(uint8_t *vec, uint32_t i, bool on) {
  const auto bit = static_cast<uint8_t>(1u << (i % 8));
  if (on)
    vec[i / 8] |= bit;
  else
    vec[i / 8] &= static_cast<uint8_t>(~bit);
}

}  // namespace

// Works in two passes: the first only pairs addresses and counts, the second writes. With working
// stations {A, B} and pushed {B, C}, match becomes {1, kNone}, one station is matched and one
// added; then B's bit goes to station 1 and C is appended as station 2, while A keeps its index
// and its bit.
int ZELVOINETMAPPUSH_IPBASED(zelvooserr *err, zelvoctx *ctx, const nsm *image) {
  nsm2b *w = &static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet)->n2b_nsm;
  const nsm2b *n = &image->n2b_nsm;
  const uint32_t wcnt = zelvonsm2b_numip(w), ncnt = zelvonsm2b_numip(n);
  std::array<bool, ZELVON2B_MAX_NODES> seen{};
  std::array<uint32_t, ZELVON2B_MAX_NODES> match{};   // W's station of each pushed one
  uint32_t matched = 0, added = 0;
  for (uint32_t j = 0; j < ncnt; ++j) {
    const uint32_t ip = zelvonsm2b_ip(n, j);
    uint32_t i = 0;
    while (i < wcnt && zelvonsm2b_ip(w, i) != ip) ++i;
    if (i < wcnt) {
      match[j] = i;
      seen[i] = true;
      ++matched;
    } else {
      match[j] = kNone;
      ++added;
    }
  }
  // A working station that the image lacks is traced and nothing more; the second pass does not
  // reach it, so its bit stays as it was.
  if (matched != wcnt)
    for (uint32_t i = 0; i < wcnt; ++i)
      if (!seen[i])
        zelvo_trace_ip(ctx, kProgress, 2,
                       "ZELVO:[%llx.%lld]{%s}: zelvoinetmappush_ipbased: new map missing ip %s "
                       "(idx %d)\n",
                       "ZELVO:[%llx.%lld]{%s}: zelvoinetmappush_ipbased: new map missing ip "
                       "%s(redacted) (idx %d)\n",
                       ZELVO_IPTXT(htonl(zelvonsm2b_ip(w, i))), static_cast<int>(i));
  // The limit is checked before anything changes: a refused push leaves
  // the working map as it was.
  if (wcnt + added > ZELVON2B_MAX_NODES) {
    szelvoFillErr(err, 1, 0, "maxed out", "zelvopsh",
                  "Pushed map would exceed %d stations (have %u, new %u)",
                  static_cast<int>(ZELVON2B_MAX_NODES), wcnt, added);
    return ZELVO_FAIL;
  }
  for (uint32_t j = 0; j < ncnt; ++j) {
    // The bit is read at the image's index j but written at the working map's index k, as the two
    // maps may number the same address differently.
    const bool on = ZELVO_BITVEC_TEST(n->stations_nsm2b, j) != 0;
    uint32_t k = match[j];
    if (k == kNone) {
      // The count is read again for each new station because every append raises it; wcnt would
      // give all new stations the same index.
      k = zelvonsm2b_numip(w);
      const uint32_t ip = zelvonsm2b_ip(n, j);
      if (k < ZELVO_NSM2B_NIP) {
        w->ip_nsm2b[k] = ip;
        w->maskbits_nsm2b[k] = ZELVO_NSM2B_MASKBITS;
        w->mask_nsm2b[k] = ZELVO_NSM2B_MASK;
        ++w->nip_nsm2b;
      } else {
        // Stations from ZELVO_NSM2B_NIP on live in a second array with its own count, hence the
        // subtraction: the first of them goes to slot 0. Only the address is stored for these,
        // with no mask.
        w->ipx_nsm2b[k - ZELVO_NSM2B_NIP] = ip;
        ++w->nipx_nsm2b;
      }
    }
    put_bit(w->stations_nsm2b, k, on);
  }
  return ZELVO_SUCC;
}

int zelvoinetmappush(zelvooserr *err, zelvoctx *ctx, void *imagep, void *buf) {
  const auto *nm = static_cast<const zelvonetmap *>(ctx->net_zelvoctx.netmap_zelvoctxnet);
  auto *w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  zelvo_trace(ctx, kProgress, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvonetmappush: from %p/%p to (c:%p, w:%p, W:%p)\n", buf,
              imagep, nm ? static_cast<const void *>(nm->cur_zelvonetmap) : nullptr,
              nm ? static_cast<const void *>(nm->work_zelvonetmap) : nullptr,
              static_cast<const void *>(w));
  // Only a slave takes pushed maps.
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_SLAVE) || w == nullptr || imagep == nullptr) {
    oserrFillInt(err, "zelvomappush");
    oserrOtherInfo(err, imagep == nullptr ? "network map push needs a buffer"
                                          : "network map push is for a monitor slave");
    return ZELVO_FAIL;
  }
  const auto *image = static_cast<const nsm *>(imagep);
  zelvo_err_clear(err);
  const uint32_t type = zelvocheckmap_typei(err, ctx, image, "check type", "zelvonmpush", __LINE__);
  if (type == 0) return ZELVO_FAIL;
  switch (type) {
    case ZELVO_NSM_NORMALANT:
    case ZELVO_NSM_CIDR16A:
      // The copy overwrites the stations together with their bits, so nothing of the former
      // working map survives within the image's length.
      std::memcpy(w, image, zelvo_netmap_image_len(type));
      break;
    case ZELVO_NSM_IPBASED:
      if (ZELVOINETMAPPUSH_IPBASED(err, ctx, image) != ZELVO_SUCC) return ZELVO_FAIL;
      break;
    default:
      szelvoFillErr(err, 1, 0, "maptype", "zelvopsh",
                    "Unknown maptype given to zelvonetmappush: %u.", type);
      return ZELVO_FAIL;
  }
  // This must come before the publication: the check needs the spare and current maps as they were
  // before the push. Once published, both are copies of the working map and the comparison could
  // find nothing.
  ZELVO_ANT_SYNCHRONIZE_MAPS(ctx);
  zelvo_publish_wmap(ctx);
  if (zelvo_trace_on(ctx, kProgress, 4)) zelvodmpnetstatmap(ctx, nm, kProgress, 4);
  return ZELVO_SUCC;
}
