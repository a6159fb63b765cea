// Attribute query codes over the network configuration: the interface list
// of a context (70), IP verification (87) and interface names (91).
#include <cstdio>
#include <cstring>

#include "api/create.h"
#include "core/ctx.h"
#include "core/error.h"
#include "api/query.h"
#include "netcfg/setup.h"
#include "netcfg/netcfg.h"
#include "osd/oserr.h"
#include "osd/iface.h"

namespace {

// Looks up interface names and checks IP addresses for the attribute query, writing the answers
// into the caller's own structures. The interface list comes from records the context already
// holds, while the name lookup asks the OS layer, through the named context or a temporary one.
// Verification and name lookup return a count and read the extension without a null check, so
// zelvoiqry must check it and its tag first.
constexpr uint32_t FAIL = ZELVO_QRY_FAIL;
constexpr uint32_t kIfListEntries = 7;
// At most four of the seven cleared entries are filled, so the last three stay zero.
constexpr uint32_t kIfListFilled = 4;

void copy_name(char *dst, const char *src) {
  // The destination must hold 256 bytes. A 300-character name fills it without a terminator, so
  // the next line ends it after 255 characters.
  std::strncpy(dst, src, 256);
  dst[255] = '\0';
}

}  // namespace

uint32_t zelvo_qry_iflist(zelvooserr *, zelvoqryext *x) {
  zelvoctx *ctx = zelvo_qry_ctx(x);
  // A null extension yields a null context, so the tag is not read through a null pointer.
  if (ctx == nullptr || x->tag_zelvoqryext != ZELVO_QRY_IFLIST) return FAIL;
  auto *out = reinterpret_cast<zelvoipent *>(reinterpret_cast<char *>(x) + 16);
  std::memset(static_cast<void *>(out), 0, kIfListEntries * sizeof(zelvoipent));
  for (uint32_t i = 0; i < kIfListFilled; i++) {
    const iattr *rec = zelvo_ifrec(ctx, i);
    if (rec == nullptr) break;
    copy_name(out[i].name_zelvoipent, rec->name_iattr);
    out[i].ip_zelvoipent = rec->ip_iattr;
  }
  return ZELVO_SUCC;
}

uint32_t zelvo_qry_vfyip(zelvooserr *err, zelvoqryext *x) {
  auto *spec = static_cast<zelvoqryipspec *>(x->arg_zelvoqryext);
  if (spec == nullptr || spec->type_zelvoqryipspec != ZELVO_QRY_IPV4LIST) {
    szelvoFillErr(err, 1, 0, "vfyip", "zelvoqry", "expected IPV4LIST type, found %d",
                  spec ? static_cast<int>(spec->type_zelvoqryipspec) : -1);
    return FAIL;
  }
  const uint32_t given = spec->count_zelvoqryipspec;
  // This bound must come before the copy into the fixed-size array sorted.
  if (given > ZELVO_MAX_IPS) {
    szelvoFillErr(err, 1, 0, "vfyip", "zelvoqry", "too many IPs given %d, max supported %d",
                  static_cast<int>(given), ZELVO_MAX_IPS);
    return FAIL;
  }
  auto *caller = static_cast<uint32_t *>(spec->ents_zelvoqryipspec);
  if (caller == nullptr && given != 0) {
    szelvoFillErr(err, 1, 0, "vfyip", "zelvoqry", "expected IPV4LIST type, found %d",
                  static_cast<int>(spec->type_zelvoqryipspec));
    return FAIL;
  }
  // The verification works on a sorted copy without duplicates and writes
  // the verified addresses into the caller's array.
  uint32_t sorted[ZELVO_MAX_IPS];
  // With no addresses the caller's array may be null, which memcpy must not be given even for zero
  // bytes.
  if (given) std::memcpy(sorted, caller, given * sizeof(uint32_t));
  uint32_t count = zelvo_sort_ip_unique(sorted, given);
  // The mode follows the number given, not the number left after duplicates go: five copies of one
  // address still select mode 3.
  const uint32_t mode = given > 4 ? 3 : 0;
  if (zelvoivfyip(err, nullptr, sorted, caller, &count, x, mode) != ZELVO_SUCC) return FAIL;
  if (count > given) count = given;
  // Clears the slots past the verified ones: with four given and two verified, entries 2 and 3
  // become 0.
  for (uint32_t i = count; i < given; i++) caller[i] = 0;
  spec->count_zelvoqryipspec = count;
  return count;
}

uint32_t zelvo_qry_ifname(zelvooserr *err, zelvoqryext *x) {
  auto *spec = static_cast<zelvoqryipspec *>(x->arg_zelvoqryext);
  if (spec == nullptr || spec->type_zelvoqryipspec != ZELVO_QRY_IALIST) {
    szelvoFillErr(err, 1, 0, "ifname", "zelvoqry", "expected IALIST type, found %d",
                  spec ? static_cast<int>(spec->type_zelvoqryipspec) : -1);
    return FAIL;
  }
  void *expected = reinterpret_cast<char *>(spec) + sizeof(zelvoqryipspec);
  // The entry pointers must directly follow the spec structure; a table placed elsewhere is
  // refused.
  if (spec->ents_zelvoqryipspec != expected) {
    szelvoFillErr(err, 1, 0, "ifname", "zelvoqry",
                  "unexpected argument in ipspec %p, given %p expected %p",
                  static_cast<void *>(spec), spec->ents_zelvoqryipspec, expected);
    return FAIL;
  }

  // The OS context of the named context, or one of our own for the call.
  szelvoctx own;
  szelvoctx *osctx;
  const bool named = x->ctxp_zelvoqryext == 2;
  if (named) {
    zelvoctx *ctx = zelvo_qry_ctx(x);
    // A context that is named but unusable fails the call; it does not fall back to a temporary
    // one.
    if (ctx == nullptr) return FAIL;
    osctx = zelvo_osctx(ctx);
  } else {
    if (szelvo_cini(err, &own, nullptr) != SZELVO_SUCC) return FAIL;
    osctx = &own;
  }

  auto **ents = static_cast<zelvoipent **>(expected);
  uint32_t found = 0;
  zelvooserr scratch{};
  zelvooserr *rep = err;
  for (uint32_t i = 0; i < spec->count_zelvoqryipspec; i++) {
    zelvoipent *e = ents[i];
    if (e == nullptr) continue;
    // The name is cleared before the address test, so an entry with address 0 comes back with an
    // empty name.
    std::memset(e->name_zelvoipent, 0, sizeof e->name_zelvoipent);
    if (e->ip_zelvoipent == 0) continue;
    zelvo_err_clear(rep);
    iattr rec{};
    if (szelvo_ifinfoex(rep, osctx, nullptr, e->ip_zelvoipent, &rec, SZELVO_IF_FILL) ==
        SZELVO_SUCC) {
      copy_name(e->name_zelvoipent, rec.name_iattr);
      found++;
    } else {
      // Address 0 tells the caller which entry had no match.
      e->ip_zelvoipent = 0;
      // If the second and fifth lookups fail, err keeps the second's error, since later clears and
      // failures go to scratch.
      rep = &scratch;  // the first failure stays in the caller's record
    }
  }
  if (!named) szelvo_crst(&own);
  return found;
}
