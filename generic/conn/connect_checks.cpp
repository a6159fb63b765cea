// The checks a connect makes before anything is queued: the size of the
// caller's handle memory and the peer's port id, whose every field comes
// from another process and decides what this side builds.
#include <cstring>

#include "core/ctx.h"
#include "core/error.h"
#include "core/sizes.h"
#include "core/trace.h"
#include "conn/connect.h"
#include "conn/port.h"
#include "transfer/window.h"
#include "core/wire_dump.h"
#include "core/connection.h"
#include "diag/diag.h"
#include "core/ctx_health.h"
#include "osd/oserr.h"
#include "core/request_rec.h"
#include "zelvo_pal.h"

namespace {

uint32_t peer_pid(const zelvocnh *cnh) { return cnh->peer_zelvocnh.pid_zelvoid; }

}  // namespace

// Only the address of cnh matters here: its memory is never read, so the check can run before the
// handle is initialised. The size is the distance from cnh to the end address the caller gives in
// ext, and it must equal what this transport needs. rqh is touched only on failure, when it
// receives the error text, status and subcode.
int zelvoicon_chkhdl(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *rqh, const zelvoextcon *ext,
                     uint32_t) {
  const bool required = (ctx->flags_zelvoctx & ZELVO_FLG_CHKHDL) != 0;
  // An extension below version 4 counts as giving no end address, and its end field is not read.
  const void *end = (ext != nullptr && ext->version_zelvoextcon >= 4) ? ext->hend_zelvoextcon : nullptr;
  // Without an end address there is nothing to measure, so the connect passes unless the context
  // demands the check. When it does, size stays 0 below and the mismatch is reported as "incorrect
  // size".
  if (end == nullptr && !required) return ZELVO_SUCC;
  const bool rds = zelvo_rds_on(ctx);
  // The window slot count depends on the transport, so the expected size has to be worked out per
  // context.
  const uint32_t expected = static_cast<uint32_t>(
      zelvo_cnh_size(rds ? ZELVO_SWIN_SLOTS_RDS : ZELVO_SWIN_SLOTS_UDP));
  const char *reason = "incorrect size";
  uint32_t size = 0;
  const auto h = reinterpret_cast<uintptr_t>(cnh), e = reinterpret_cast<uintptr_t>(end);
  // This test must precede the subtraction, because with unsigned addresses an end below the
  // handle would wrap to a huge distance.
  if (end != nullptr && e < h) {
    reason = "invalid end address";
  } else {
    if (end != nullptr) {
      const uintptr_t d = e - h;
      // Clamped, not truncated: on a 64-bit build a distance of 2^32 + expected would otherwise be
      // cut down to exactly expected and pass.
      size = d > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d);
    }
    // Only an exact match passes; memory that is too large is refused just like memory that is too
    // small.
    if (size == expected) return ZELVO_SUCC;
  }
  // Used only in the two messages; it plays no part in the decision.
  const auto isz = static_cast<uint32_t>(zelvoisz(ZELVO_OBJ_CNH, nullptr, nullptr));
  zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvocon_chkhdl: [%s] cnh=%p align=%p size=%u expected=%u "
              "(isz=%u required=%s proto=%s lib=%s)\n",
              reason, static_cast<void *>(cnh), end, size, expected, isz, required ? "yes" : "no",
              rds ? "RDS" : "UDP", "ipc_rds");
  szelvoFillErr(&rqh->err_zelvorqh, static_cast<uint32_t>(-1), 0, "chkhdl", "zelvocon:csz",
                "ZELVO: connect handle [%s] - cnh=%p align=%p size=%u expected=%u (isz=%u "
                "required=%s proto=%s lib=%s)",
                reason, static_cast<void *>(cnh), end, size, expected, isz,
                required ? "yes" : "no", rds ? "RDS" : "UDP", "ipc_rds");
  rqh->rqs_zelvorqh.zelvorqsstatus = ZELVO_FAIL;
  rqh->rqs_zelvorqh.subcode_zelvorqs = ZELVOCON_SUB_PID;
  return ZELVO_FAIL;
}

// Tests run from the id's format through version, connect protocol, transport protocol and address
// count to ANT, and the first failure decides the error. Format, version and protocol failures
// return 2; the later ones return what zelvo_err gives. The subcode is preset before any test, so
// it means something only when the result is not ZELVO_SUCC.
int zelvoicon_chkpid(zelvoctx *ctx, zelvocnh *cnh, zelvooserr *err, uint32_t *subcode) {
  const zelvoid &id = cnh->peer_zelvocnh;
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(peer_pid(cnh));
  *subcode = ZELVOCON_SUB_PID;

  // The same format mark the port-id check asks for.
  if (char text[sizeof err->oi_zelvooserr]; !zelvo_pid_format_ok(&id, text, sizeof text)) {
    // The buffer declared in the if condition is still in scope here, and it has the size of the
    // error record's own text field.
    oserrFillInt(err, "zelvocon:pid");
    oserrOtherInfo(err, text);
    return 2;
  }

  if (id.vers_zelvoid != 0) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvocon_with_stats: cannot understand pid version (%d).\n",
                static_cast<int>(id.vers_zelvoid));
    zelvodmpid(ctx, &id, 0, 0);
    // The raw bytes are dumped as well, since the fields of an unknown version may not mean what
    // the decoded dump shows.
    zelvodmpmem(ctx, &id, sizeof id, 0, 0);
    szelvoFillErr(err, ZELVO_PAL_OSERR_OS, 0, "ver mismatch", "zelvocon",
                  "Peer IPC port id version is misunderstood (%d).  See trace file for more "
                  "details (ospid: %d).",
                  static_cast<int>(id.vers_zelvoid), me);
    return 2;
  }

  const uint32_t c = id.conproto_zelvoid;
  if (c == 0) {
    // The value stored here later picks the message in zelvo_setup_con_request: 0 sends the plain
    // connect, 1 the kind with the endpoint id, extension and cookie.
    cnh->conproto_zelvocnh = 0;
  } else if ((c >> 4) > 1 || (c >> 4) > (c & 0xf)) {
    // The high bits act as the lowest protocol the peer accepts and the low four bits as the
    // highest. 0x11 and 0x03 pass, 0x21 fails because its lowest is above 1, and 0x10 fails
    // because its range is empty.
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvocon_with_stats: cannot connect to peer using known "
                "connect protocol, peer understands (%x), we support %d.\n",
                c, 1);
    zelvodmpid(ctx, &id, 0, 0);
    szelvoFillErr(err, ZELVO_PAL_OSERR_OS, 0, "con proto mismatch", "zelvocon",
                  "Peer IPC port is running an unknown connect protocol (%x).  See trace file for "
                  "more details (ospid: %d).",
                  c, me);
    return 2;
  } else {
    // Stays 1 even if the peer goes higher, as with 0x03. A later test can still fail after this
    // has been stored.
    cnh->conproto_zelvocnh = 1;
  }

  const zelvoaggpid &ap = id.aggpid_zelvoid;
  const uint32_t mine = ctx->net_zelvoctx.proto_zelvoctxnet;
  if (ap.proto_zelvoaggpid != mine) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvocon_with_stats: mismatched protocol - "
                "local(%s)/remote(%s)\n",
                zelvo_proto_str(mine), zelvo_proto_str(ap.proto_zelvoaggpid));
    zelvo_dmpaggpid(ctx, &ap, 0, 0);
    char ip[32];
    szelvo_ipstr(ap.ip_zelvoaggpid[0], ip, sizeof ip);
    szelvoFillErr(err, ZELVO_PAL_OSERR_OS, 0, "proto mismatch", "zelvocon",
                  "Protocol of this IPC does not match remote (%s). ZELVO IPC libraries must be "
                  "the same version. [local: %s,remote: %s]",
                  ip, zelvo_proto_str(mine), zelvo_proto_str(ap.proto_zelvoaggpid));
    return 2;
  }

  // Only the low three bits are taken as the count, so it lies between 0 and 7.
  const uint32_t cnt = ap.ptcnt_zelvoaggpid & 0x7u;
  const uint32_t ours = ctx->net_zelvoctx.nusedif_zelvoctxnet;
  // A difference is not an error by itself. With ours 2 and a remote count of 1, the connect goes
  // on unless the context insists on equal counts.
  if (cnt != ours) {
    zelvo_trace(ctx, ZELVO_TRC_CON | ZELVO_TRC_SND, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOCON: portid : %p - IP address mismatch. "
                "Our count: %d, Remote count: %d\n",
                me, peer, static_cast<const void *>(cnh->callerpid_zelvocnh),
                static_cast<int>(ours), static_cast<int>(cnt));
    if (zelvo_trace_on(ctx, ZELVO_TRC_CON | ZELVO_TRC_SND, 3))
      zelvo_dmpaggpid(ctx, &ap, ZELVO_TRC_CON | ZELVO_TRC_SND, 3);
    // A peer without addresses is refused whatever the equal-count setting says.
    if (cnt == 0) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOCON: portid : %p - has no IPs.\n", me,
                  peer, static_cast<const void *>(cnh->callerpid_zelvocnh));
      zelvodmpid(ctx, &id, 0, 0);
      return zelvo_err(err, 0, "ip count 0", "zelvocon");
    }
    // An id that claims more addresses than an aggregated port holds is
    // not one this system wrote.
    if (cnt > ZELVO_MAXPT) {
      zelvodmpid(ctx, &id, 0, 0);
      return zelvo_err(err, 0, "ip count invalid", "zelvocon");
    }
    // Equal counts are enforced only when this is nonzero, and this refusal has its own subcode,
    // unlike the two above.
    if (ctx->conn_zelvoctx.eqipcnt_zelvoctx != 0) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOCON: portid : %p - IP address "
                  "mismatch.\n",
                  me, peer, static_cast<const void *>(cnh->callerpid_zelvocnh));
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: IP count of Receiver: %u My ctx IP count: %u\n", cnt,
                  ours);
      *subcode = ZELVOCON_SUB_IPCNT;
      return zelvo_err(err, 0, "ip count mismatch", "zelvocon");
    }
  }

  // The test is one-sided: it fails only when ANT is not switched off here and the peer lacks the
  // flag. A peer with the flag is accepted even if this side has ANT off.
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF) && !(id.flags_zelvoid & ZELVOID_FLG_ANT)) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: (%d -> %d) ZELVOCON: portid : %p - ANT capability "
                "mismatch.\n",
                me, peer, static_cast<const void *>(cnh->callerpid_zelvocnh));
    zelvodmpid(ctx, &id, 0, 0);
    *subcode = ZELVOCON_SUB_IPCNT;
    return zelvo_err(err, 0, "peer not on ANT", "zelvocon");
  }
  return ZELVO_SUCC;
}
