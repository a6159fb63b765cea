// Recognising a map that comes from elsewhere (the client's maps handed to a
// slave or client, pushed or compared maps) by its layout. Such a map is
// untrusted: besides its type, its counts and masks must stay within what
// the layout can index, so that no later lookup leaves the record.
#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "netcfg/nsm.h"
#include "osd/oserr.h"

namespace {

// Map checks: what the recognition found, printed as "checks".
enum : uint32_t {
  // The bits add up over one recognition: a good NORMALANT map shows 0xB0 (0x10, 0x20 and 0x80), a
  // good CIDR16A map 0x3040 (0x40, 0x1000 and 0x2000).
  CHK_N2B_MAGIC = 0x1,
  CHK_SLOT_ADDR = 0x10,
  CHK_SLOT_OK = 0x20,
  CHK_16A_ASKED = 0x40,
  CHK_NSM1 = 0x80,
  CHK_NSM1_BAD = 0x100,
  CHK_N2B_BAD = 0x200,
  CHK_16A_ASKED2 = 0x1000,
  CHK_16A = 0x2000,
  CHK_EMPTY = 0x4000,
  CHK_EMPTY2 = 0x10000,
};

struct reason_ {
  const char *text;
  uint32_t code;
};
// Means that no rule was broken. The recognition compares its address, not its text, so there must
// be just this one object.
constexpr reason_ kNone = {"(none)", 0};
constexpr reason_ kBadNc = {"bad_nsm1:bad_nc", 56544};
constexpr reason_ kMask0 = {"bad_nsm1:mask0", 56554};
constexpr reason_ kBadNetMask = {"bad_nsm1:bad_net&mask", 56560};
constexpr reason_ kNetOor = {"bad_nsm1:net_oor", 56564};
constexpr reason_ kMaskHole = {"bad_nsm1:mask_hole", 56566};
constexpr reason_ kMaskWide = {"bad_nsm1:mask_wide", 56568};
constexpr reason_ kMaskNz = {"bad_nsm1:mask_nz", 56579};
constexpr reason_ kNoNet = {"bad_nsm1:no_net", 56584};
constexpr reason_ kNipOor = {"bad_nsm2b:nip_oor", 56610};
constexpr reason_ kNipxOor = {"bad_nsm2b:nipx_oor", 56612};
constexpr reason_ kNipxEarly = {"bad_nsm2b:nipx_early", 56614};
constexpr reason_ k16aFail = {"bad_nsm16a:check_fail", 56640};

// The rule a NORMALANT slot breaks, or null.
const reason_ *slot_rule(const nsm1 *m, uint32_t j, uint32_t nc, uint32_t *checks) {
  const uint32_t net = m->net_nsm1[j], mask = m->mask_nsm1[j];
  // A nonzero address marks the slot as used. Used slots must lie below nc and unused ones at or
  // above it, so together the rules make the networks fill slots 0 to nc - 1 without gaps.
  if (net != 0) {
    *checks |= CHK_SLOT_ADDR;
    if (mask == 0) return &kMask0;
    // An address with host bits is no network: 0x0A000105 with mask 0xFFFFFF00 is refused for its
    // 0x05.
    if ((net & ~mask) != 0) return &kBadNetMask;
    if (j >= nc) return &kNetOor;
    // A station is the host part of an address: the vectors index 12 bits.
    if (!zelvo_mask_contiguous(mask)) return &kMaskHole;
    // The bit count equals the prefix length only for a contiguous mask, so this test has to
    // follow the one for holes.
    if (zelvomaskbits(mask) < ZELVO_NSM1_MINBITS) return &kMaskWide;
    *checks |= CHK_SLOT_OK;
    return nullptr;
  }
  if (mask != 0) return &kMaskNz;
  if (j < nc) return &kNoNet;
  return nullptr;
}

// The rule an IPBASED map's station counts break, or null.
const reason_ *n2b_counts(const nsm2b *m) {
  if (m->nip_nsm2b > ZELVO_NSM2B_NIP) return &kNipOor;
  if (m->nipx_nsm2b > ZELVO_NSM2B_NIPX) return &kNipxOor;
  // Station numbers run on from the first array into the second. Entries in the second while the
  // first has room would break that numbering.
  if (m->nipx_nsm2b != 0 && m->nip_nsm2b != ZELVO_NSM2B_NIP) return &kNipxEarly;
  return nullptr;
}

}  // namespace

// Returns 0 when the tag or the head of the magic does not match. A want of 0 asks for all mode
// bits. ZELVO_N2BMODE_BAD, for an unknown separator, is returned without being filtered by want.
uint32_t ZELVO_GET_IPBASED_MAP_MODE(zelvoctx *, const nsm *map, uint32_t want) {
  if (want == 0) want = 0xFFFFFFF;
  const nsm2b *m = &map->n2b_nsm;
  if (std::memcmp(m->tag_nsm2b, ZELVO_NSM2B_TAG, sizeof m->tag_nsm2b) != 0) return 0;
  if (std::memcmp(m->magic_nsm2b, ZELVO_NSM2B_MAGIC, ZELVO_NSM2B_MAGIC_HEAD) != 0) return 0;
  uint32_t bits = 0;
  const char sep = m->magic_nsm2b[ZELVO_NSM2B_MAGIC_HEAD];
  if (sep == '\0')
    bits |= ZELVO_N2BMODE_SHORT;
  else if (sep != '!')
    return ZELVO_N2BMODE_BAD;
  // The tail is looked for in the short form too, because cutting the magic at the separator
  // leaves the bytes behind it readable.
  constexpr uint32_t tail = ZELVO_NSM2B_MAGIC_HEAD + 1;
  constexpr uint32_t tlen = sizeof ZELVO_NSM2B_MAGIC_TAIL - 1;
  uint32_t after = tail;
  if (std::memcmp(m->magic_nsm2b + tail, ZELVO_NSM2B_MAGIC_TAIL, tlen) == 0) {
    bits |= ZELVO_N2BMODE_TAIL;
    after = tail + tlen;
  }
  // Tests the byte behind the tail if one matched, otherwise the byte right behind the separator.
  if (m->magic_nsm2b[after] != '\0') bits |= ZELVO_N2BMODE_TRAIL;
  return bits & want;
}

// Tries the IPBASED magic first, then the NORMALANT slots, and asks for CIDR16A only if no network
// is counted and no slot rule is broken. Returns the type found if it equals the context's type;
// otherwise fills err and returns 0.
uint32_t zelvocheckmap_typei(zelvooserr *err, zelvoctx *ctx, const nsm *map, const char *loc,
                             const char *otherloc, uint32_t line) {
  if (loc == nullptr) loc = "check?";
  if (otherloc == nullptr) otherloc = "zelvo(?)";
  const uint32_t ctype = zelvo_nsm_type(ctx);
  uint32_t checks = 0, found = ZELVO_NSM_INVALID;
  const reason_ *why = &kNone;
  const char *detail = "(none)";
  const nsm1 *m1 = &map->n1_nsm;
  const uint32_t n1 = m1->net_nsm1[0], mk1 = m1->mask_nsm1[0], nc = m1->netcnt_nsm1;

  // With ZELVO_ANTOPT_FULLMAGIC only the tail bit is let through, so a map with the short magic
  // and no tail is not taken as IPBASED.
  const uint32_t want = (ctx->ant_zelvoctx.antopts_zelvoctx & ZELVO_ANTOPT_FULLMAGIC) ? uint32_t{ZELVO_N2BMODE_TAIL} : 0xFFFFFFFu;
  if (ZELVO_GET_IPBASED_MAP_MODE(ctx, map, want) & (ZELVO_N2BMODE_SHORT | ZELVO_N2BMODE_TAIL)) {
    checks |= CHK_N2B_MAGIC;
    if (const reason_ *r = n2b_counts(&map->n2b_nsm)) {
      why = r;
      checks |= CHK_N2B_BAD;
    } else {
      found = ZELVO_NSM_IPBASED;
    }
  } else if (nc > ZELVO_NSM1_NETS) {
    why = &kBadNc;
    checks |= CHK_NSM1_BAD;
  } else {
    // Slots past nc are examined as well, since they must be empty. The loop ends at the first
    // broken rule, so the report names that one while checks also keeps the bits of the slots
    // before it.
    for (uint32_t j = 0; j < ZELVO_NSM1_NETS && why == &kNone; ++j)
      if (const reason_ *r = slot_rule(m1, j, nc, &checks)) {
        why = r;
        checks |= CHK_NSM1_BAD;
      }
    if (why == &kNone && nc > 0) {
      found = ZELVO_NSM_NORMALANT;
      checks |= CHK_NSM1;
    } else if (why == &kNone) {
      checks |= CHK_16A_ASKED | CHK_16A_ASKED2;
      const char *r16 = "(none)";
      switch (zelvocidr16_check_map_type(ctx, map, &r16)) {
        case ZELVO_NSM_CIDR16A:
          found = ZELVO_NSM_CIDR16A;
          checks |= CHK_16A;
          break;
        case ZELVO_NSM_EMPTY:
          // An empty map breaks no rule, so why stays at kNone: a context expecting another type
          // reports it with reason "(none)" and code 0.
          found = ZELVO_NSM_EMPTY;
          checks |= CHK_EMPTY | CHK_EMPTY2;
          break;
        case ZELVO_NSM_INVALID:
          why = &k16aFail;
          // The reason given by the CIDR16A check is passed on only in this case; otherwise detail
          // stays "(none)".
          detail = r16;
          break;
        default:
          zelvo_assert(ctx, "zelvo_check_map_type:16a-def", "FALSE", __LINE__);
      }
    }
  }

  if (found == ctype) {
    // The first network address is shown as a number: label it as clear.
    zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_CLEAR,
                "ZELVO:[%llx.%lld]{%s}: checkmaptype: n1=0x%x m1=0x%x nc=%u checks=0x%x ctype=%u "
                "type=%u/%s ctype=%u\n",
                n1, mk1, nc, checks, ctype, found, zelvo_map_type_stri(found, 0), ctype);
    return found;
  }
  const char *head;
  switch (ctype) {
    case ZELVO_NSM_NORMALANT:
      head = "expected NORMAL network map, but got";
      break;
    case ZELVO_NSM_IPBASED:
      head = "expected IPBASED network map, got";
      break;
    case ZELVO_NSM_CIDR16A:
      head = "expected CIDR16A network map, got";
      break;
    default:
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: ZELVO:%u: unknown map type %u (g %u) (%s, %s, %u)\n",
                  line, ctype, found, why->text, detail, why->code);
      zelvo_assert(ctx, "ZELVOCHECKMAP_TYPE:ANT_MAP_TYPE", "FALSE", __LINE__);
  }
  szelvoFillErr(err, 1, 0, loc, otherloc, "%s %s (%u) map (checks 0x%x, l=%u %s/%s)", head,
                zelvo_map_type_stri(found, 0), found, checks, why->code, why->text, detail);
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_CLEAR,
              "ZELVO:[%llx.%lld]{%s}: checkmaptype: n1=0x%x m1=0x%x nc=%u checks=0x%x ctype=%u "
              "type=%u/%s lb=%u loc %s otherloc %s\n",
              n1, mk1, nc, checks, ctype, found, zelvo_map_type_stri(found, 0), why->code,
              why->text, detail);
  return 0;
}
