// Exported entry points for network maps and health. Each network-map
// call records an entry and an exit event in the monitor's history ring.
#include <arpa/inet.h>

#include <cstring>

#include "api/frame.h"
#include "health/entry.h"
#include "netcfg/netcfg.h"
#include "core/request_rec.h"

namespace {

// Wraps the network-map bodies with context entry checks, a frame and history recording, and
// forwards a few related calls without recording. A recorded call fills one hstev, passes it to
// record with exit value 0, runs the body, and passes the same event again with the body's result.
// The event must therefore be filled before the first record call, and later changes to it show
// only in the exit row. Recording needs both a ring and a nonzero row count; without them the call
// still runs.
bool have_history(const zelvoctx *ctx) {
  return ctx->ant_zelvoctx.anthst_zelvoctx != nullptr && ctx->ant_zelvoctx.anthst_rows_zelvoctx;
}
const void *cur_netmap(const zelvoctx *ctx) { return ctx->net_zelvoctx.netmap_zelvoctxnet; }
const void *cur_map(const zelvoctx *ctx) { return ctx->net_zelvoctx.wmap_zelvoctxnet; }

// Returns the stored word unconverted, unlike the change records below, which need htonl. A null
// pid gives 0, so the event can be built before the body has judged the pid.
uint32_t first_addr(const zelvoid *pid) {
  return pid ? pid->aggpid_zelvoid.ip_zelvoaggpid[0] : 0;
}

// One history event with the pointers recorded in the row.
struct hstev {
  // The only field without a default: callers brace-initialise it and then set just the fields
  // their operation uses, leaving the rest zero or null.
  uint16_t op;
  uint32_t addr1 = 0, addr2 = 0;
  uint8_t marks = 0, mi = 0;
  uint16_t s = 0;
  const void *obj = nullptr, *fn = nullptr, *fm = nullptr, *tn = nullptr, *tm = nullptr;
};

void record(zelvoctx *ctx, const hstev &e, uint32_t exitv) {
  if (!have_history(ctx)) return;
  zelvoanthst_eventi(ctx, e.op, e.addr1, e.addr2, e.marks, e.mi, e.s, e.obj, e.fn, e.fm, e.tn,
                     e.tm, 1, exitv);
}

}  // namespace

extern "C" {

ZELVO_API int zelvonetmappull(zelvooserr *err, zelvoctx *ctx, void *buf) {
  if (!zelvo_frame_enter(err, ctx, "zelvonetmappull")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  hstev e{ZELVO_ANTHST_PULL};
  e.obj = buf, e.fn = cur_netmap(ctx), e.fm = cur_map(ctx), e.tn = buf;
  record(ctx, e, 0);
  // The body's result reaches the caller, so a failed pull is not
  // reported as success.
  int r = zelvoinetmappull(err, ctx, buf);
  // The pointers in e were read before the body ran, so the exit row shows the maps as they were
  // on entry, even if the body replaced them.
  record(ctx, e, static_cast<uint32_t>(r));
  return r;
}

ZELVO_API int zelvonetmappush(zelvooserr *err, zelvoctx *ctx, void *buf) {
  if (!zelvo_frame_enter(err, ctx, "zelvonetmappush")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  // The image starts 16 bytes into the buffer: a buf at 0x1000 gives 0x1010. A null buf stays null
  // instead of becoming the bogus address 16, and the body receives both pointers.
  void *image = buf ? static_cast<char *>(buf) + 16 : nullptr;
  hstev e{ZELVO_ANTHST_PUSH};
  e.obj = cur_map(ctx), e.fm = image, e.tn = cur_netmap(ctx), e.tm = cur_map(ctx);
  record(ctx, e, 0);
  int r = zelvoinetmappush(err, ctx, image, buf);
  record(ctx, e, static_cast<uint32_t>(r));
  return r;
}

ZELVO_API int zelvonetmapcompare(zelvooserr *err, zelvoctx *ctx, void *oldmap, void *newmap,
                                 void *change, void *cursor) {
  if (!zelvo_frame_enter(err, ctx, "zelvonetmapcompare")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  hstev e{ZELVO_ANTHST_CMP};
  e.obj = change, e.fn = oldmap, e.tn = newmap;
  // Captures e by reference, so each run rewrites the event's mi and s from the cursor's current
  // bytes. A cursor word of 0x02000005 gives mi 2 and s 5; bits 16 to 23 are dropped. With no
  // cursor the word stays all ones, giving mi 0xff and s 0xffff.
  auto cursor_bytes = [&] {
    uint32_t c = 0xffffffffu;
    if (cursor) std::memcpy(&c, cursor, sizeof c);
    e.mi = static_cast<uint8_t>(c >> 24);
    e.s = static_cast<uint16_t>(c & 0xffff);
  };
  cursor_bytes();
  record(ctx, e, 0);
  int r = zelvoinetmapcompare(err, ctx, oldmap, newmap, change, cursor);
  // Read again because the body may have moved the cursor: the entry row holds the position before
  // the call, the exit row the one after.
  cursor_bytes();
  if (change) {
    // The record holds the address in host order; the history row keeps
    // addresses in network order.
    zelvonetmapchg c;
    // Copied only after the body has run, so the entry row has address 0 and marks 0. A non-null
    // change must span a whole zelvonetmapchg; memcpy asks no alignment of the caller's pointer.
    std::memcpy(&c, change, sizeof c);
    e.addr1 = htonl(c.ip_zelvonetmapchg);
    e.marks = c.status_zelvonetmapchg == 0 ? 1 : 0;
  }
  record(ctx, e, static_cast<uint32_t>(r));
  return r;
}

ZELVO_API int zelvonetmapapply(zelvooserr *err, zelvoctx *ctx, void *change) {
  if (!zelvo_frame_enter(err, ctx, "zelvonetmapapply")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  hstev e{ZELVO_ANTHST_APPLY};
  e.obj = change, e.tn = cur_netmap(ctx), e.tm = cur_map(ctx);
  if (change) {
    // The record holds the address in host order; the history row keeps
    // addresses in network order.
    zelvonetmapchg c;
    // The change is input here, so it is read before the body and both rows carry its address and
    // marks, unlike in the compare call.
    std::memcpy(&c, change, sizeof c);
    e.addr1 = htonl(c.ip_zelvonetmapchg);
    e.marks = c.status_zelvonetmapchg == 0 ? 1 : 0;
  }
  record(ctx, e, 0);
  int r = zelvoinetmapapply(err, ctx, change);
  record(ctx, e, static_cast<uint32_t>(r));
  return r;
}

ZELVO_API int zelvonetmapmonitoradd(zelvooserr *err, zelvoctx *ctx, zelvoid *pid,
                                    uint64_t cookie) {
  if (!zelvo_frame_enter(err, ctx, "zelvonetmapmonitoradd")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  hstev e{ZELVO_ANTHST_ADD};
  e.addr2 = first_addr(pid), e.obj = pid, e.tn = cur_netmap(ctx), e.tm = cur_map(ctx);
  record(ctx, e, 0);
  int r = zelvoinetmapmonitoradd(err, ctx, pid, cookie);
  record(ctx, e, static_cast<uint32_t>(r));
  return r;
}

ZELVO_API int zelvonetmapmonitorremove(zelvooserr *err, zelvoctx *ctx, zelvoid *pid) {
  if (!zelvo_frame_enter(err, ctx, "zelvonetmapmonitorremove")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  hstev e{ZELVO_ANTHST_RMV};
  // marks is 0x10 in both rows of a removal, whereas an add leaves it 0.
  e.addr2 = first_addr(pid), e.marks = 0x10, e.obj = pid, e.tn = cur_netmap(ctx),
  e.tm = cur_map(ctx);
  record(ctx, e, 0);
  int r = zelvoinetmapmonitorremove(err, ctx, pid);
  record(ctx, e, static_cast<uint32_t>(r));
  return r;
}

ZELVO_API int zelvogetnopathportid(zelvooserr *err, zelvoctx *ctx, uint64_t *cookie) {
  if (!zelvo_frame_enter(err, ctx, "zelvogetnopathportid")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoigetnopathportid(err, ctx, cookie);
}

ZELVO_API int zelvoqueueisc(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh) {
  if (!zelvo_frame_enter(err, ctx, "zelvoqueueisc")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoiqueueisc(err, ctx, rqh);
}

ZELVO_API int zelvogetdefaultmap(zelvooserr *err, void *a1, void *a2, uint32_t word) {
  zelvomapcfg cfg{};
  // With no context to take settings from, a temporary configuration is built first. If that
  // fails, its own result code is returned and the map body is not run.
  int r = zelvo_create_map_config(err, &cfg, 0, 0, 0, "getdef");
  if (r != ZELVO_SUCC) return r;
  return zelvoigetdefaultmap(err, &cfg, a1, a2, word, nullptr, 1);
}

ZELVO_API int zelvovfyip(zelvoctx *ctx, void *a1, void *a2, void *a3) {
  // A null context is a valid way to call this: the body runs without entry check or frame.
  if (ctx == nullptr) return zelvoivfyip(nullptr, nullptr, a1, a2, a3, nullptr, 0);
  zelvooserr local;
  if (!zelvo_frame_enter(&local, ctx, "zelvovfyip")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  // The body gets a null error record on both paths, so the caller learns the outcome from the
  // result alone.
  return zelvoivfyip(nullptr, ctx, a1, a2, a3, nullptr, 0);
}

}  // extern "C"
