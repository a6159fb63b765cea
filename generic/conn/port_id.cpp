// Port ids: the check of a peer's port id before the client uses it, and
// the small routines over protocols and OS port ids.
#include <cstdarg>
#include <cstdio>

#include "core/ctx.h"
#include "core/error.h"
#include "core/aggport_rec.h"
#include "conn/port.h"
#include "osd/ipstr.h"
#include "osd/port.h"
#include "zelvo_pal.h"

namespace {

// Only printed in the refusal text. The check itself reads the magic field, so changing this
// number alters no decision.
constexpr uint32_t kMagicOff = 6;

// The refusal's record; the other-info text is formatted from the caller's
// literal format, cut to room bytes.
int refuse(zelvooserr *err, const char *tag, size_t room, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Returns 2 on every path, so a caller can return its result directly as the failed check.
int refuse(zelvooserr *err, const char *tag, size_t room, const char *fmt, ...) {
  char text[160];
  va_list ap;
  va_start(ap, fmt);
  // The size includes the terminating zero: a room of 159 keeps at most 158 characters, and a room
  // above 160 falls back to the buffer's own size.
  std::vsnprintf(text, room < sizeof text ? room : sizeof text, fmt, ap);
  va_end(ap);
  zelvo_err(err, 0, tag, "zelvovalpid");
  oserrOtherInfo(err, text);
  return 2;
}

}  // namespace

const char *zelvo_proto_str(uint32_t proto) {
  switch (proto) {
    case 2: return "UDP";
    case 3: return "RDS";
    default: return "UNKNOWN";
  }
}

bool zelvo_pid_format_ok(const zelvoid *pid, char *text, size_t room) {
  if (pid->magic_zelvoid == ZELVO_ID_MAGIC) return true;
  std::snprintf(text, room,
                "Could not understand port id format.  ZELVO IPC libraries must be the same "
                "version on all nodes. [off=%x,maj=%x,exp=%x]",
                kMagicOff, static_cast<unsigned>(pid->magic_zelvoid),
                static_cast<unsigned>(ZELVO_ID_MAGIC));
  return false;
}

int zelvoi_validate_pid(zelvooserr *err, zelvoctx *ctx, const zelvoid *pid) {
  // Must come first, because the format check below reads through pid.
  if (pid == nullptr) return refuse(err, "format_check", 160, "%s", "null port id");
  // The format mark is tested before any other field is compared, so an id with a different mark
  // is refused on that ground alone.
  if (char text[160]; !zelvo_pid_format_ok(pid, text, sizeof text))
    return refuse(err, "format_check", sizeof text, "%s", text);
  const zelvoaggpid &mine = ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
  const zelvoaggpid &theirs = pid->aggpid_zelvoid;
  char ip[40];
  // Done ahead of the comparisons because each refusal below quotes this address. Only entry 0 is
  // shown, even if the id has several.
  szelvo_ipstr(theirs.ip_zelvoaggpid[0], ip, sizeof ip);
  if (theirs.proto_zelvoaggpid != mine.proto_zelvoaggpid)
    return refuse(err, "proto_check", 159,
                  "Protocol of this IPC does not match remote. ZELVO IPC libraries must be the "
                  "same version. [local: %s,remote: %s] (%s)",
                  zelvo_proto_str(mine.proto_zelvoaggpid), zelvo_proto_str(theirs.proto_zelvoaggpid),
                  ip);
  // A difference refuses the id with or without RDS; the transport only selects the tag and the
  // sentence.
  if (theirs.mtu_zelvoaggpid != mine.mtu_zelvoaggpid) {
    if (zelvo_rds_on(ctx))
      return refuse(err, "proto2_check", 160,
                    "Did not understand implementation specific protocol value. [local: %d, "
                    "remote: %d] (%s)",
                    static_cast<int>(mine.mtu_zelvoaggpid), static_cast<int>(theirs.mtu_zelvoaggpid),
                    ip);
    return refuse(err, "config_check", 160,
                  "Remote port MTU does not match local MTU. [local: %d, remote: %d] (%s)",
                  static_cast<int>(mine.mtu_zelvoaggpid), static_cast<int>(theirs.mtu_zelvoaggpid),
                  ip);
  }
  // Reached when mark, protocol and MTU field all agree. The address count and mask lengths are
  // not examined here; zelvo_check_peer_aggpid does that.
  return 1;
}

int zelvo_idptcmp(zelvoctx *, const szelvoptid *id, const zelvoaggpt *apt) {
  if (id == nullptr || apt == nullptr) return 0;
  for (uint32_t i = 0; i < zelvo_aggpt_count(apt); ++i) {
    const szelvot *pt = zelvo_aggpt_os(apt, i);
    // The socket's address and port are put into an id of the same type, so szelvo_idptcmp
    // compares like with like.
    const szelvoptid own{pt->ip_szelvot, pt->port_szelvot, 0};
    if (szelvo_idptcmp(id, &own)) return 1;
  }
  return 0;
}

int zelvo_aggpid_has(const szelvoptid *id, const zelvoaggpid *apid, bool port) {
  if (id == nullptr || apid == nullptr) return 0;
  // The low three bits give 0 to 7, for example 0xF gives 7, hence the second bound in the loop.
  const uint32_t n = apid->ptcnt_zelvoaggpid & 0x7u;
  for (uint32_t i = 0; i < n && i < ZELVO_MAXPT; ++i) {
    if (apid->ip_zelvoaggpid[i] != id->ip_szelvoptid) continue;
    // A port mismatch does not end the search, since a later entry may repeat the address with the
    // wanted port.
    if (!port || apid->port_zelvoaggpid[i] == id->port_szelvoptid) return 1;
  }
  return 0;
}
