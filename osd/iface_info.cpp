// The interface record of one address: the protocol to ask for, the lookup
// retried while the address is not there yet, and the fall-back from RDS to
// UDP when the caller let the library choose.
#include <cstring>

#include "osd/proto.h"
#include "osd/oserr.h"
#include "osd/iface.h"
#include "osd/trace.h"
#include "osd/seams.h"
#include "zelvo_pal.h"

namespace {

// Turns a requested protocol and address into one interface record. The request is checked against
// the inet context, settled to UDP or RDS with RDS loaded on demand, and then looked up in a loop
// around szelvo_ifconfig_int. Each pass starts with a zeroed record and a cleared err, so
// retry_under_udp judges the latest lookup alone. *rec and *proto are written only on success.
bool rds_loaded(const szelvoctx *osctx) {
  return (osctx->lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_RDS].flags_sszelvosockproto &
          SSZELVOSOCKPROTO_LOADED) != 0;
}

// oserrno_zelvooserr keeps its old value, so a reader must test code_zelvooserr first, as the code
// below does.
void clear(zelvooserr *err) {
  err->code_zelvooserr = 0;
  err->oi_zelvooserr[0] = '\0';
}

// After a failed RDS lookup the caller that asked for any protocol gets a
// second chance under UDP.
bool retry_under_udp(int rc, uint32_t n, iattr *found, const zelvooserr *err) {
  if (rc == SFAIL) return true;
  if (rc != SZELVO_SUCC) return false;
  // Success with no record: a switch needs an OS error other than 0 and 99. Otherwise the loop
  // goes on waiting under RDS.
  if (n == 0)
    return err->code_zelvooserr == ZELVO_PAL_OSERR_OS && err->oserrno_zelvooserr != 0 &&
           err->oserrno_zelvooserr != 99;
  if (found->failed_iattr != 0) {
    found->failed_iattr = 0;
    return true;
  }
  return false;
}

}  // namespace

int szelvo_ifinfoex(zelvooserr *err, szelvoctx *osctx, uint8_t *proto, uint32_t ip, iattr *rec,
                    uint32_t flags) {
  zelvooserr own{};
  if (err == nullptr) err = &own;
  if (szelvo_if_inet(osctx) != nullptr) {
    flags |= SZELVO_IF_INET;
    if (ip == 0) {
      szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, "full_scan_forbidden", "szelvoif",
                    "No IP provided and inet requested, not possible");
      return SFAIL;
    }
  } else if ((flags & SZELVO_IF_INET) != 0) {
    szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, "no_inet_ctx", "szelvoif",
                  "Requested inet, but no inet ctx exists");
    return SFAIL;
  }

  // A null proto means UDP. asked keeps the original request while want changes, because the
  // fall-back is allowed only to a caller that passed SZELVO_PROTO_NONE.
  const uint8_t asked = proto != nullptr ? *proto : uint8_t{SZELVO_PROTO_UDP};
  uint8_t want = asked;
  if (want == SZELVO_PROTO_NONE && (flags & SZELVO_IF_PROTOANY) == 0) {
    szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, "no proto/any", "szelvoif",
                  "No protocol specificed and PROTOANY not explicitly requested");
    return SFAIL;
  }
  // A failure of this first load goes to scratch, so a caller without a preference simply gets
  // UDP. An explicit RDS request is loaded again below, and that error reaches the caller.
  if ((want == SZELVO_PROTO_NONE || want == SZELVO_PROTO_RDS) && !rds_loaded(osctx)) {
    zelvooserr scratch{};
    szelvo_load_rds_interface(&scratch, osctx);
  }
  if (want == SZELVO_PROTO_NONE) want = rds_loaded(osctx) ? SZELVO_PROTO_RDS : SZELVO_PROTO_UDP;
  if (want != SZELVO_PROTO_UDP && want != SZELVO_PROTO_RDS) {
    szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, "get protocol", "szelvoif",
                  "Invalid IPC protocol (%d) requested.", want);
    return SFAIL;
  }
  if (want == SZELVO_PROTO_RDS && !rds_loaded(osctx)) {
    clear(err);
    if (szelvo_load_rds_interface(err, osctx) != SZELVO_SUCC) return SFAIL;
  }

  iattr found;
  iattr *const recs[1] = {&found};
  for (uint32_t tries = 0;;) {
    std::memset(&found, 0, sizeof found);
    clear(err);
    uint32_t n = 1;
    const int rc = szelvo_ifconfig_int(err, osctx, want, ip, recs, &n, flags);
    if (asked == SZELVO_PROTO_NONE && want == SZELVO_PROTO_RDS &&
        retry_under_udp(rc, n, &found, err)) {
      // This can happen only once per call, since the condition requires want to be RDS; it does
      // not use up a try.
      want = SZELVO_PROTO_UDP;
      continue;
    }
    if (rc != SZELVO_SUCC) return rc;
    if (n > 0) {
      if (found.failed_iattr != 0) return SFAIL;
      *rec = found;
      if (proto != nullptr) *proto = want;
      return SZELVO_SUCC;
    }
    if ((flags & SZELVO_IF_NOWAIT) != 0) return SRETRY;
    // Only empty lookups count, so SZELVO_IF_TRIES of them are separated by one sleep fewer.
    if (++tries < SZELVO_IF_TRIES) {
      szelvo_seam_sleep(1);
      continue;
    }
    // A clean last lookup leaves no OS error to report.
    const int oserr = err->code_zelvooserr != 0 ? static_cast<int>(err->oserrno_zelvooserr) : 0;
    szelvo_trace_ip(osctx, SZELVO_TRC_ERR, 1u, "E",
                    "ZELVO:[%llx.%llu]{%s}: ifconfig_int(%x) failed with %d.\n",
                    "ZELVO:[%llx.%llu]{%s}: ifconfig_int(%x(redacted)) failed with %d.\n",
                    zelvo_redact_ ? static_cast<uint32_t>(szelvo_rawip_redact(ip)) : ip, oserr);
    return szelvo_err_if(err, ip, nullptr, "if_not_found", "zelvovaddr9", "not found",
                         static_cast<uint32_t>(oserr));
  }
}
