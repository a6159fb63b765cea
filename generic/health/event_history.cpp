// The monitor's event history: a ring of rows, one per completed
// operation. An entry event fills the current row and an exit event
// overwrites it and moves the ring on; each event traces its row, and
// optionally compact dumps of the maps it touched.
#include <cstdio>

#include "core/ctx.h"
#include "core/monitor_hooks.h"
#include "health/entry.h"
#include "health/event_history.h"
#include "core/trace.h"
#include "core/dump.h"
#include "netcfg/nsm.h"
#include "osd/clock.h"

namespace {

constexpr uint32_t kFieldLen = 68;   // 67 characters and the NUL
constexpr uint32_t kSfxLen = 256;
// An op value is used directly as an index into the name table, so the names must stay in the
// numeric order of the kinds: 3 gives "PULL" and 16 gives "SWITCH". A new kind needs this count
// raised and its name added at the end together, since a count raised alone leaves a null name.
constexpr uint16_t kOpCount = 17;

constexpr const char *kOpNames[kOpCount] = {
    "NONE",  "ADD",   "RMV",    "PULL",   "PUSH",  "CMP", "APPLY", "SENDHB",
    "RESPHB", "DORESP", "IFCHG", "EANFY", "UP",   "DOWN", "CINI",  "ADDIP", "SWITCH"};

// Returned by value, so a row can hold four formatted texts at once without a shared static
// buffer.
struct field {
  char b[kFieldLen];
};

const zelvonetmap *own_netmap(const zelvoctx *ctx) {
  return static_cast<const zelvonetmap *>(ctx->net_zelvoctx.netmap_zelvoctxnet);
}

// Pointer compares only: a slot may hold a client buffer of any size.
bool is_a(const void *nm, const void *map) {
  // Only the address of the member is computed and nothing is read through nm. The null test comes
  // first, as an offset from null would be no real map address.
  return nm != nullptr &&
         map == static_cast<const char *>(nm) + offsetof(zelvonetmap, a_zelvonetmap);
}
bool is_b(const void *nm, const void *map) {
  return nm != nullptr &&
         map == static_cast<const char *>(nm) + offsetof(zelvonetmap, b_zelvonetmap);
}
bool in_netmap(const void *nm, const void *map) { return is_a(nm, map) || is_b(nm, map); }

field netmap_field(const void *nm) {
  field f;
  if (nm == nullptr)
    std::snprintf(f.b, sizeof f.b, "-");
  else
    std::snprintf(f.b, sizeof f.b, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(nm)));
  return f;
}

// Names a map by where it lies, and the first match wins. W is the working map, a or b a side of
// the netmap in the same event slot, and A or B a side of the context's own netmap. When the slot
// holds the own netmap, its first side therefore prints as "a" and not "A". Null is tested first
// because the working map pointer may be null too and would match.
field map_field(const zelvoctx *ctx, const void *side_nm, const void *map) {
  field f;
  const void *own = own_netmap(ctx);
  if (map == nullptr)
    std::snprintf(f.b, sizeof f.b, "-");
  else if (map == ctx->net_zelvoctx.wmap_zelvoctxnet)
    std::snprintf(f.b, sizeof f.b, "W");
  else if (is_a(side_nm, map))
    std::snprintf(f.b, sizeof f.b, "a");
  else if (is_b(side_nm, map))
    std::snprintf(f.b, sizeof f.b, "b");
  else if (is_a(own, map))
    std::snprintf(f.b, sizeof f.b, "A");
  else if (is_b(own, map))
    std::snprintf(f.b, sizeof f.b, "B");
  else
    std::snprintf(f.b, sizeof f.b, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(map)));
  return f;
}

// Netmap slots that hold a client map buffer (a 16-byte header, then the
// map image) rather than a network status map.
bool slot_is_buffer(uint16_t op, bool to_side) {
  // A pull has a buffer only on its target side, while a compare has one on both sides.
  return (op == ZELVO_ANTHST_PULL && to_side) || op == ZELVO_ANTHST_CMP;
}

void dump_netmap_slot(zelvoctx *ctx, uint16_t op, bool to_side, const void *nm, const char *label,
                      uint32_t level) {
  // The caller must pass a non-null nm: for a buffer the 16-byte header is stepped over before the
  // image is dumped, and null plus 16 would pass for an address.
  if (slot_is_buffer(op, to_side))
    zelvodmpnsm1(ctx, reinterpret_cast<const nsm *>(static_cast<const char *>(nm) + 16), label,
                 ZELVO_TRC_CON, level);
  else
    zelvodmpnetstatmap1(ctx, static_cast<const zelvonetmap *>(nm), label, ZELVO_TRC_CON, level);
}

void dump_maps(zelvoctx *ctx, const zelvoanthstrow &r, uint32_t dumpcur, uint32_t level) {
  const uint16_t op = r.op_zelvoanthstrow;
  const void *fn = r.fnetmap_zelvoanthstrow, *fm = r.fmap_zelvoanthstrow;
  const void *tn = r.tnetmap_zelvoanthstrow, *tm = r.tmap_zelvoanthstrow;
  if (fn != nullptr) dump_netmap_slot(ctx, op, false, fn, "F", level);
  // A map that is a side of the netmap in its own slot gets no dump of its own, the slot having
  // just been dumped. The target side follows the same rule.
  if (fm != nullptr && !in_netmap(fn, fm))
    zelvodmpnsm1(ctx, static_cast<const nsm *>(fm), "f", ZELVO_TRC_CON, level);
  if (tn != nullptr) dump_netmap_slot(ctx, op, true, tn, "T", level);
  if (tm != nullptr && !in_netmap(tn, tm))
    zelvodmpnsm1(ctx, static_cast<const nsm *>(tm), "t", ZELVO_TRC_CON, level);
  // With dumpcur set, the own netmap and the working map are added, unless the event already named
  // them.
  if (dumpcur == 0) return;
  const zelvonetmap *own = own_netmap(ctx);
  if (own != nullptr && own != fn && own != tn)
    zelvodmpnetstatmap1(ctx, own, "S", ZELVO_TRC_CON, level);
  const void *w = ctx->net_zelvoctx.wmap_zelvoctxnet;
  if (w != nullptr && w != fm && w != tm)
    zelvodmpnsm1(ctx, static_cast<const nsm *>(w), "W", ZELVO_TRC_CON, level);
}

}  // namespace

const char *zelvoantop2str(uint16_t op) { return op < kOpCount ? kOpNames[op] : "(?]"; }

// The roles are tested in the order master, slave, client, so a context with several of these
// flags shows just the first. The buffer at out must hold kSfxLen bytes, and longer text is cut to
// fit.
void zelvoanthst_dosfx(zelvoctx *ctx, char *out, uint64_t wall) {
  const uint32_t af = ctx->ant_zelvoctx.aflags_zelvoctx;
  const char *role = (af & ZELVO_ANT_MASTER)  ? "aM"
                     : (af & ZELVO_ANT_SLAVE)  ? "aS"
                     : (af & ZELVO_ANT_CLIENT) ? "aC"
                                               : "a0";
  std::snprintf(out, kSfxLen, "%s m%s %s s%p w%p ;gts=%llu", role,
                zelvo_map_type_stri(zelvo_nsm_type(ctx), 1), (af & ZELVO_ANT_MAPCHG) ? "fC" : "",
                ctx->net_zelvoctx.netmap_zelvoctxnet, ctx->net_zelvoctx.wmap_zelvoctxnet,
                static_cast<unsigned long long>(wall));
}

// Map names are worked out when the row is traced, against the context's maps of that moment,
// since the row stores bare addresses.
void zelvoanthst_dorow(zelvoctx *ctx, const zelvoanthstrow *r, const char *marker,
                       const char *sfx, uint32_t level) {
  const field fn = netmap_field(r->fnetmap_zelvoanthstrow);
  const field fm = map_field(ctx, r->fnetmap_zelvoanthstrow, r->fmap_zelvoanthstrow);
  const field tn = netmap_field(r->tnetmap_zelvoanthstrow);
  const field tm = map_field(ctx, r->tnetmap_zelvoanthstrow, r->tmap_zelvoanthstrow);
  // Bit 0x01 puts a dash after the first address and bit 0x10 after the second, so marks of 0x11
  // flag both.
  const char *m1 = (r->marks_zelvoanthstrow & 0x01) ? "-" : " ";
  const char *m2 = (r->marks_zelvoanthstrow & 0x10) ? "-" : " ";
  // Both format texts are served by one argument list, so a conversion added to or moved in one
  // must change in the other as well.
  zelvo_dtrace_ip(
      ctx, ZELVO_TRC_CON, level,
      "ZELVO:[%llx.%lld]{%s}:     %s %-6s %10llums f:%#02x %15s%1s %-15s%1s mi:%#02x s:%-5u %p "
      "fn%s:%s tn%s:%s %lluus %s\n",
      "ZELVO:[%llx.%lld]{%s}:     %s %-6s %10llums f:%#02x %15s%1s %-15s%1s(redacted) mi:%#02x "
      "s:%-5u %p fn%s:%s tn%s:%s %lluus %s\n",
      marker, zelvoantop2str(r->op_zelvoanthstrow),
      static_cast<unsigned long long>(r->ctime_zelvoanthstrow),
      static_cast<unsigned>(r->f_zelvoanthstrow), ZELVO_IPTXT(r->addr1_zelvoanthstrow), m1,
      ZELVO_IPTXT(r->addr2_zelvoanthstrow), m2, static_cast<unsigned>(r->mi_zelvoanthstrow),
      static_cast<unsigned>(r->s_zelvoanthstrow), r->obj_zelvoanthstrow, fn.b, fm.b, tn.b, tm.b,
      static_cast<unsigned long long>(r->wall_zelvoanthstrow), sfx);
}

void zelvoanthst_eventi(zelvoctx *ctx, uint16_t op, uint32_t addr1, uint32_t addr2, uint8_t marks,
                        uint8_t mi, uint16_t s, const void *object, const void *fnetmap,
                        const void *fmap, const void *tnetmap, const void *tmap,
                        uint32_t dumpcur, uint32_t exitv) {
  zelvoctxant &a = ctx->ant_zelvoctx;
  // The row count is tested as well as the pointer, because it is the divisor that picks the slot.
  if (a.anthst_zelvoctx == nullptr || a.anthst_rows_zelvoctx == 0) return;
  // The counter runs on and is reduced only here: with 1024 rows, a counter of 1025 selects row 1.
  zelvoanthstrow &r =
      static_cast<zelvoanthstrow *>(a.anthst_zelvoctx)[a.anthst_next_zelvoctx % a.anthst_rows_zelvoctx];
  r.wall_zelvoanthstrow = szelvo_getmicrosecs();
  // This is the context's stored clock reading, traced as milliseconds, whereas the wall time
  // above is read afresh in microseconds.
  r.ctime_zelvoanthstrow = ctx->xfer_zelvoctx.now_zelvoctx;
  r.op_zelvoanthstrow = op;
  r.f_zelvoanthstrow = 0;
  r.addr1_zelvoanthstrow = addr1;
  r.addr2_zelvoanthstrow = addr2;
  r.marks_zelvoanthstrow = marks;
  r.mi_zelvoanthstrow = mi;
  r.s_zelvoanthstrow = s;
  r.obj_zelvoanthstrow = object;
  // Addresses are stored without copying the maps, so their contents can be shown only by the
  // dumps made during this event.
  r.fnetmap_zelvoanthstrow = fnetmap;
  r.fmap_zelvoanthstrow = fmap;
  r.tnetmap_zelvoanthstrow = tnetmap;
  r.tmap_zelvoanthstrow = tmap;

  char sfx[kSfxLen];
  zelvoanthst_dosfx(ctx, sfx, r.wall_zelvoanthstrow);
  // The trace option lowers the level of the row and its dumps from 3 to 0.
  const uint32_t level = (a.antopts_zelvoctx & ZELVO_ANTOPT_TRACE) ? 0u : 3u;
  if (zelvo_dump_on(ctx, ZELVO_TRC_CON, level)) {
    zelvoanthst_dorow(ctx, &r, exitv == 0 ? "-->" : "   ", sfx, level);
    if (a.antopts_zelvoctx & ZELVO_ANTOPT_MAPDUMP) dump_maps(ctx, r, dumpcur, level);
  }
  // An entry event leaves the counter alone, so the next event writes the same row. An operation
  // recorded between another's entry and exit thus takes over that row, and the outer exit lands
  // in the following one. Overflow does no harm with 1024 rows: 4294967295 selects row 1023 and
  // the wrapped 0 selects row 0.
  if (exitv != 0) ++a.anthst_next_zelvoctx;
}

// Short form for events with one address and at most a target map; the other address, marks and
// slots are recorded as zero or null, and null slots print as "-".
void zelvoanthst_event_addr(zelvoctx *ctx, uint16_t op, uint32_t addr, const void *tmap,
                            uint32_t dumpcur, uint32_t exitv) {
  zelvoanthst_eventi(ctx, op, addr, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, tmap, dumpcur,
                     exitv);
}
