// Object sizes, the memory estimate and the version of the library.
#include <array>
#include <cstring>

#include "core/ctx.h"
#include "core/sizes.h"
#include "core/accept_handle.h"
#include "core/connection.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"

namespace {

// The two columns of the size table and the split used by the estimate; transport_of picks one per
// query.
enum class transport { udp, rds };

// One table row in bytes. Both columns are equal unless the object's layout depends on the
// transport.
struct kindsize {
  size_t udp;
  size_t rds;
};

// Sizes by object kind; 0 for kinds that have none.
constexpr std::array<kindsize, 21> kSizes = [] {
  // Value-initialised, so an index not assigned below stays 0 and zelvoisz reports no size for it.
  std::array<kindsize, 21> t{};
  t[1] = {sizeof(zelvobid), sizeof(zelvobid)};
  t[2] = {sizeof(zelvoctx), sizeof(zelvoctx)};
  t[3] = {sizeof(zelvocid), sizeof(zelvocid)};
  t[4] = {sizeof(zelvot), sizeof(zelvot)};
  t[5] = {sizeof(zelvoid), sizeof(zelvoid)};
  // The size follows the transport's send-window slot count, hence 16016 bytes for UDP against
  // 3120 for RDS.
  t[6] = {zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP), zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS)};
  t[7] = {sizeof(zelvorgn), sizeof(zelvorgn)};
  t[8] = {sizeof(zelvorqh), sizeof(zelvorqh)};
  t[ZELVO_TBL_CTXSTAT] = {ZELVO_CTXSTAT_SIZE, ZELVO_CTXSTAT_SIZE};
  t[ZELVO_TBL_PTSTAT] = {ZELVO_PTSTAT_SIZE, ZELVO_PTSTAT_SIZE};
  t[ZELVO_TBL_CONSTAT] = {ZELVO_CONSTAT_SIZE, ZELVO_CONSTAT_SIZE};
  t[14] = {20880, 20880};
  t[15] = {10448, 10448};  // 4184 for NORMALANT and IPBASED maps, below
  t[16] = {sizeof(zelvoepid), sizeof(zelvoepid)};
  t[ZELVO_TBL_EPSTAT] = {ZELVO_EPSTAT_SIZE, ZELVO_EPSTAT_SIZE};
  t[19] = {zelvo_ach_size(ZELVO_SWIN_SLOTS_UDP), zelvo_ach_size(ZELVO_SWIN_SLOTS_RDS)};
  t[20] = {26296, 13400};
  return t;
}();
// Clients size memory by these numbers, so a field that changes one of these objects stops the
// build here.
static_assert(kSizes[2].udp == 12272 && kSizes[4].udp == 656 && kSizes[8].udp == 1120);
static_assert(kSizes[6].udp == 16016 && kSizes[6].rds == 3120 && kSizes[7].udp == 896);

constexpr uint32_t kMapNormalAnt = 3, kMapIpBased = 4;

// A context counts only when the extension names it and it is valid.
const zelvoctx *named_ctx(uint32_t present, const zelvoctx *ctx) {
  // The null test must come before the magic is read. A null result sends transport_of to the
  // build hint.
  if (present != 2 || ctx == nullptr || ctx->magic_zelvoctx != ZELVO_VALID_MAGIC) return nullptr;
  return ctx;
}

// A named context decides by its own setting; without one the build constant does, which is 1 and
// so gives RDS.
transport transport_of(const zelvoctx *ctx) {
  if (ctx) return zelvo_rds_on(ctx) ? transport::rds : transport::udp;
  return zelvo_rds_hint ? transport::rds : transport::udp;
}

// Sums onto what the record already holds, so the caller must initialise it and can total several
// objects. Index 1 is byte offset 8.
void add(uint64_t *est, int idx, uint64_t v) {
  uint64_t cur;
  std::memcpy(&cur, reinterpret_cast<char *>(est) + 8 * idx, sizeof cur);
  cur += v;
  std::memcpy(reinterpret_cast<char *>(est) + 8 * idx, &cur, sizeof cur);
}

// Adds the library's own memory needs for an object to the estimate record
// (accumulators E1, E2, E3 at byte offsets 8, 16 and 24).
void estimate(uint32_t kind, const zelvoextsz &x, const zelvoctx *ctx, transport tr) {
  uint64_t *e = x.est_zelvoextsz;
  const bool rds = tr == transport::rds;
  const uint32_t f = x.flags_zelvoextsz, n = x.count_zelvoextsz;
  switch (kind) {
    case 2:
      if (f & 0x2000000) add(e, 1, 3670064);
      // Flags 0 add 20880 here; 0x2000000 has added 3670064 above instead, and 0x40000 or 0x20000
      // alone adds neither.
      if (!(f & (0x2000000 | 0x40000 | 0x20000))) add(e, 1, 20880);
      if (ctx) {
        // Sign-extended before the addition, so a negative 32-bit value lowers E1 through unsigned
        // wraparound.
        int32_t tw = static_cast<int32_t>(ctx->trc_zelvoctx.dsize_zelvotrcst);
        add(e, 1, static_cast<uint64_t>(static_cast<int64_t>(tw)));
      }
      break;
    case 4:
      add(e, 2, 32048);
      add(e, 3, rds ? 1944 : 14840);
      add(e, 1, n <= 16 ? 40096 : 78112);
      break;
    case 7:
      // Stepped by count: 0 gives 1760, 1 to 32 give 2016, 33 and up 5856.
      add(e, 1, n == 0 ? 1760 : n <= 32 ? 2016 : 5856);
      if (f & 0x1000000) {
        add(e, 1, 1616);
        add(e, 3, rds ? 1592 : 14488);
      }
      break;
    case 8:
      if (x.subkind_zelvoextsz == 7 && (f & 0x1000000)) add(e, 2, 2632);
      if (x.subkind_zelvoextsz == 9 && (f & 0x1000000)) add(e, 1, rds ? 14520 : 27416);
      break;
    case 14:
      if (f & 0x2000000) add(e, 3, 1728);
      break;
    case 17:
      add(e, 2, 64);
      break;
    default:
      break;
  }
}

}  // namespace

size_t zelvoisz(uint32_t kind, void *ext, void *) {
  const zelvoctx *ctx = nullptr;
  const auto *x = static_cast<const zelvoextsz *>(ext);
  if (x) ctx = named_ctx(x->ctxp_zelvoextsz, x->ctx_zelvoextsz);
  const transport tr = transport_of(ctx);

  // Runs ahead of the kind check, so the estimate is independent of the size returned; kinds the
  // switch lacks add nothing.
  if (x && x->kind_zelvoextsz == ZELVO_EXT_SIZE && x->est_zelvoextsz)
    estimate(kind, *x, ctx, tr);

  // Keeps the index inside the 21 rows; kind 21 or higher would read past the table.
  if (kind < 1 || kind >= kSizes.size()) return 0;
  // Needs a valid context to know the map type; without one the answer stays 10448.
  if (kind == 15 && ctx) {
    uint32_t mt = ctx->net_zelvoctx.maptype_zelvoctxnet;
    if (mt == kMapNormalAnt || mt == kMapIpBased) return 4184;
  }
  return tr == transport::rds ? kSizes[kind].rds : kSizes[kind].udp;
}

int zelvoiveri(const uint32_t *reqmajor, uint32_t *version, char *name, int namelen, void *ext) {
  if (version) {
    version[0] = 3;
    version[1] = 2;
  }
  const char *tname = "Wexlan UDP/IP";
  auto *x = static_cast<zelvoextver *>(ext);
  if (x && x->kind_zelvoextver == ZELVO_EXT_VERSION) {
    bool rds;
    if (x->ctxp_zelvoextver == 2 && x->ctx_zelvoextver != nullptr)
      rds = zelvo_rds_on(x->ctx_zelvoextver);
    else
      rds = zelvo_rds_hint != 0;
    tname = rds ? "Wexlan RDS/IP (generic)" : "Wexlan UDP/IP (generic)";
    x->out_zelvoextver[0] = 1;
    x->out_zelvoextver[1] = rds ? 3 : 2;
    x->out_zelvoextver[2] = 4;
    x->out_zelvoextver[3] = 1;
  }
  // Cuts the name to fit and always terminates it: namelen 8 yields seven characters and the null.
  // The test for a positive length keeps namelen - 1 from wrapping when cast to size_t.
  if (name && namelen > 0) {
    size_t n = std::strlen(tname);
    if (n > static_cast<size_t>(namelen - 1)) n = static_cast<size_t>(namelen - 1);
    std::memcpy(name, tname, n);
    name[n] = '\0';
  }
  // Only the major number is compared, and a null request fails. The outputs above are filled
  // either way, so a refused caller can still read the version.
  return reqmajor && *reqmajor == ZELVO_VERSION_MAJOR ? ZELVO_SUCC : ZELVO_FAIL;
}
