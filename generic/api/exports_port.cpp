// Exported entry points for ports, port ids and endpoint ids.
#include <cstring>

#include "api/frame.h"
#include "conn/endpoint_id.h"
#include "conn/port.h"
#include "core/port_rec.h"
#include "zelvo_pal.h"

extern "C" {

// Checks and adapts the arguments of port and endpoint-id calls before handing them to the
// internal bodies. Each call passes zelvo_frame_enter first, and argument refusals return before
// the zelvo_frame is built, so the frame covers only accepted work. Both ways of initialising a
// port end in zelvoipini and differ in how they prepare its extension record.
ZELVO_API int zelvopini(zelvooserr *err, zelvoctx *ctx, zelvot *port, zelvoid *pid, void *a4,
                        void *ext, uint32_t flags) {
  if (!zelvo_frame_enter(err, ctx, "zelvopini")) return ZELVO_FAIL;
  zelvoextpini dflt{};
  dflt.version_zelvoextpini = 1;
  // No extension: the default one; a kind-14 extension: the record it
  // points to; any other kind: none.
  zelvoextpini *pext = &dflt;
  auto *e = static_cast<zelvoext *>(ext);
  if (e != nullptr)
    pext = e->kind_zelvoext == ZELVO_EXT_PINI ? static_cast<zelvoextpini *>(e->ptr_zelvoext)
                                               : nullptr;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  // pext may point at dflt on this stack, so the default record is valid only until this call
  // returns.
  return zelvoipini(err, ctx, port, pid, a4, pext, flags);
}

ZELVO_API int zelvopini_with_stats(zelvooserr *err, zelvoctx *ctx, zelvot *port, zelvoid *pid,
                                   void *a4, void *a5, void *ext, void *stats, uint32_t flags) {
  if (!zelvo_frame_enter(err, ctx, "zelvopiniws")) return ZELVO_FAIL;
  auto *e = static_cast<zelvoext *>(ext);
  // The extension record is built below from stats and a4, so a caller's own one would compete
  // with it and is refused. An extension of another kind is ignored: it is not passed on.
  if (e && e->kind_zelvoext == ZELVO_EXT_PINI) {
    oserrFillInt(err, "zelvopiniws1");
    oserrOtherInfo(err, "zelvoextpini structure passed to zelvopini_with_stats");
    return ZELVO_FAIL;
  }
  zelvoextpini pext{};
  pext.version_zelvoextpini = 1;
  pext.ptr_zelvoextpini[0] = stats;
  // a4 travels inside the record here, and a5 takes the argument position that a4 has in
  // zelvopini.
  pext.ptr_zelvoextpini[1] = a4;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoipini(err, ctx, port, pid, a5, &pext, flags);
}

ZELVO_API int zelvopdel(zelvooserr *err, zelvoctx *ctx, zelvot *port, void *a3, uint32_t word) {
  // Must come before the port test, which uses the context to decide whether the port is open in
  // it.
  if (!zelvo_frame_enter(err, ctx, "zelvopdel")) return ZELVO_FAIL;
  // Only an open port has links, sockets and counts to give back: one never
  // opened, or deleted already, is refused.
  if (port == nullptr || !zelvo_port_open(port, ctx))
    return zelvo_frame_refuse(err, "zelvopdel:pt", "port is not open");
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoipdel(err, ctx, port, a3, word);
}

ZELVO_API int zelvo_get_epid(zelvooserr *err, zelvoctx *ctx, zelvoepid *out) {
  if (!zelvo_frame_enter(err, ctx, "zelvo_get_epid")) return ZELVO_FAIL;
  if (out == nullptr) return zelvo_frame_refuse(err, "zelvogepid:nullp", "out");
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  // Copies the whole id, so out must have room for a full zelvoepid and does not point into the
  // context afterwards.
  std::memcpy(out, &ctx->conn_zelvoctx.epid_zelvoctx, sizeof(zelvoepid));
  return ZELVO_SUCC;
}

ZELVO_API int zelvo_epid_compare(zelvoctx *ctx, const zelvoepid *a, const zelvoepid *b) {
  // The caller passes no error record, so the text of a refusal ends here and only the result
  // tells of it.
  zelvooserr local;
  if (!zelvo_frame_enter(&local, ctx, "zelvo_epid_compare")) return 2;
  if (a == nullptr || b == nullptr) return zelvo_frame_refuse(&local, "zelvoepcmp:nullp", "a && b");
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoi_epid_compare(ctx, a, b);
}

ZELVO_API int zelvo_collect_epid_stats(zelvooserr *err, zelvoctx *ctx, const zelvoepid *epid,
                                       void *stats) {
  if (!zelvo_frame_enter(err, ctx, "zelvo_collect_epid_stats")) return ZELVO_FAIL;
  if (epid == nullptr || stats == nullptr) {
    oserrFillInt(err, "zelvoces:nullp");
    return ZELVO_FAIL;
  }
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoi_collect_epid_stats(err, ctx, epid, stats);
}

ZELVO_API int zelvo_validate_pid(zelvooserr *err, zelvoctx *ctx, const zelvoid *pid) {
  if (!zelvo_frame_enter(err, ctx, "zelvo_validate_pid")) return ZELVO_FAIL;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  return zelvoi_validate_pid(err, ctx, pid);
}

}  // extern "C"
