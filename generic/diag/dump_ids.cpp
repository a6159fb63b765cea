// Dumps of the identifiers by which processes and ports name each other:
// generic and aggregated port ids, port ids, endpoint ids and client ids.
// Ports are stored in network order and printed in host order; each line
// that shows an address is a twin, its address text made only when the
// line passes the dump filter.
#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

#include "diag/diag.h"

#include "core/ctx.h"
#include "core/dump.h"
#include "core/trace.h"

namespace {

// Turns id records into trace lines by breaking larger ids down into generic port ids. zelvodmpid
// hands its embedded aggregated id to zelvo_dmpaggpid_int, which rebuilds each counted entry as a
// temporary zelvogpid for zelvo_dmpgpid_int. Both zelvodmpcid overloads meet in dmpcid, which ends
// in the same printer with an address taken from the context. Endpoint ids carry no port and print
// their own lines. A null record prints nothing, and mask and level pass unchanged down every
// path.
constexpr uint32_t kEntries = ZELVO_MAXPT;  // addresses an aggregated or endpoint id holds

// The answer depends on the context alone, so every port id dumped under one context shows the
// same transport.
const char *transport(const zelvoctx *ctx) { return zelvo_rds_on(ctx) ? "RDS" : "UDP"; }

// Fields of a client id at the offsets that the 16-byte wire form and the
// creation record share.
constexpr size_t kCidPid = 0, kCidAdmno = 4, kCidPport = 14;
// dmpcid reads both layouts through these offsets, so a field that moves in either struct must
// stop the build rather than print wrong values.
static_assert(offsetof(zelvowcid, ospid_zelvocid) == kCidPid &&
              offsetof(zelvowcid, admno_zelvocid) == kCidAdmno &&
              offsetof(zelvowcid, pport_zelvocid) == kCidPport);
static_assert(offsetof(zelvocid, pid_zelvocid) == kCidPid &&
              offsetof(zelvocid, admno_zelvocid) == kCidAdmno &&
              offsetof(zelvocid, pport_zelvocid) == kCidPport);

// Copying the bytes lets a field be read from an untyped record whatever its alignment. T must be
// trivially copyable, and the caller vouches that off + sizeof(T) lies inside the record.
template <typename T>
T field(const void *rec, size_t off) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char *>(rec) + off, sizeof v);
  return v;
}

// The untyped pointer must refer to a zelvowcid or a zelvocid; only the three fields asserted
// above are read. The port at offset 14 takes two bytes and so ends exactly at the 16 bytes of the
// wire form.
void dmpcid(zelvoctx *ctx, const void *cid, uint32_t mask, uint32_t level) {
  if (cid == nullptr) return;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVOCID: %p\n", cid);
  // Read unsigned and shown signed, so a stored 0xffffffff prints as -1.
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ospid %d\n",
               static_cast<int>(field<uint32_t>(cid, kCidPid)));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: admno_zelvocid 0x%x\n",
               field<uint32_t>(cid, kCidAdmno));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: UDP info\n");
  // This context's post address and its mask byte, with the client's post
  // port.
  const szelvoptid &post = ctx->conn_zelvoctx.postptid_zelvoctx;
  zelvogpid g{};
  g.ip_zelvogpid = post.ip_szelvoptid;
  // Copied without a byte swap, because zelvo_dmpgpid_int applies ntohs itself; converting here
  // too would swap the port twice on a little-endian host.
  g.port_zelvogpid = field<uint16_t>(cid, kCidPport);
  // The mask is the first byte at the pad field's offset, whatever that field's declared type.
  g.mask_zelvogpid = field<uint8_t>(&post, offsetof(szelvoptid, pad_szelvoptid));
  zelvo_dmpgpid_int(ctx, &g, "", mask, level);
}

}  // namespace

// Both formats take the same arguments in the same order, so a change to one must be made to the
// other. Port bytes 0x1f 0x90 print as 8080.
void zelvo_dmpgpid_int(zelvoctx *ctx, const zelvogpid *gpid, const char *prefix, uint32_t mask,
                       uint32_t level) {
  if (gpid == nullptr) return;
  if (prefix == nullptr) prefix = "";
  zelvo_dtrace_ip(
      ctx, mask, level,
      "ZELVO:[%llx.%lld]{%s}: %s  ZELVOGPID Internet address %s %s port number %d, mask %d\n",
      "ZELVO:[%llx.%lld]{%s}: %s  ZELVOGPID Internet address %s(redacted) %s port number %d, "
      "mask %d\n",
      prefix, ZELVO_IPTXT(gpid->ip_zelvogpid), transport(ctx),
      static_cast<int>(ntohs(gpid->port_zelvogpid)), static_cast<int>(gpid->mask_zelvogpid));
}

void zelvo_dmpgpid(zelvoctx *ctx, const zelvogpid *gpid, uint32_t mask, uint32_t level) {
  zelvo_dmpgpid_int(ctx, gpid, "", mask, level);
}

void zelvo_dmpaggpid_int(zelvoctx *ctx, const zelvoaggpid *aggpid, const char *prefix,
                         uint32_t mask, uint32_t level) {
  if (aggpid == nullptr) return;
  if (prefix == nullptr) prefix = "";
  // Only the low three bits hold the count: a stored 0x0b gives 3, and the higher bits are
  // ignored.
  const uint32_t cnt = aggpid->ptcnt_zelvoaggpid & 0x7u;
  // Checked before any entry is read, since the count indexes arrays of kEntries elements. A bad
  // count is reported and no entry is shown.
  if (cnt > kEntries) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}: %s   AGGPID %p HAD INVALID PTCNT: %d\n", prefix,
                 static_cast<const void *>(aggpid), static_cast<int>(cnt));
    return;
  }
  // Declared outside the loop because the second loop goes on where the counted entries end; with
  // a full count it has nothing left to show.
  uint32_t i = 0;
  for (; i < cnt; ++i) {
    // Address, port and mask lie in three parallel arrays, so one entry is gathered from the same
    // index of each.
    zelvogpid g{};
    g.ip_zelvogpid = aggpid->ip_zelvoaggpid[i];
    g.port_zelvogpid = aggpid->port_zelvoaggpid[i];
    g.mask_zelvogpid = aggpid->mask_zelvoaggpid[i];
    zelvo_dmpgpid_int(ctx, &g, prefix, mask, level);
  }
  // Entries past the count, up to the first address 0.
  for (; i < kEntries && aggpid->ip_zelvoaggpid[i] != 0; ++i)
    zelvo_dtrace_ip(ctx, mask, level, "ZELVO:[%llx.%lld]{%s}: %s \textra [%d] %s:%d\n",
                    "ZELVO:[%llx.%lld]{%s}: %s \textra [%d] %s(redacted):%d\n", prefix,
                    static_cast<int>(i), ZELVO_IPTXT(aggpid->ip_zelvoaggpid[i]),
                    static_cast<int>(ntohs(aggpid->port_zelvoaggpid[i])));
}

void zelvodmpid(zelvoctx *ctx, const zelvoid *id, uint32_t mask, uint32_t level) {
  if (id == nullptr) return;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: ZELVOID %p vers %d conproto %x flags %x magic %x\n",
               static_cast<const void *>(id), static_cast<int>(id->vers_zelvoid),
               static_cast<unsigned>(id->conproto_zelvoid), id->flags_zelvoid,
               static_cast<unsigned>(id->magic_zelvoid));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:   zelvo port number 0x%x process id %d admno %x pad1 %d "
               "pad2 %d\n",
               id->ptno_zelvoid, static_cast<int>(id->pid_zelvoid), id->admno_zelvoid,
               static_cast<int>(id->pad1_zelvoid), static_cast<int>(id->pad2_zelvoid));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:   admin port id\n");
  zelvo_dmpaggpid_int(ctx, &id->aggpid_zelvoid, "", mask, level);
}

void zelvodmpepid(zelvoctx *ctx, const zelvoepid *epid, uint32_t mask, uint32_t level) {
  if (epid == nullptr) return;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVEPID %p estr %x eps %d\n",
               static_cast<const void *>(epid), epid->estr_zelvoepid,
               static_cast<int>(epid->cnt_zelvoepid));
  // The line above shows the stored count, while the loop is clamped to the array. A damaged count
  // therefore stays visible and the entries that exist are still printed, unlike the aggregated
  // id, whose bad count ends the dump.
  const uint32_t n = epid->cnt_zelvoepid < kEntries ? epid->cnt_zelvoepid : kEntries;
  for (uint32_t i = 0; i < n; ++i)
    zelvo_dtrace_ip(ctx, mask, level, "ZELVO:[%llx.%lld]{%s}:   endpoint[%d]=%s/%d\n",
                    "ZELVO:[%llx.%lld]{%s}:   endpoint[%d]=%s(redacted)/%d\n", static_cast<int>(i),
                    ZELVO_IPTXT(epid->ent_zelvoepid[i].ip_zelvoepent),
                    static_cast<int>(epid->ent_zelvoepid[i].mask_zelvoepent));
}

// The overloads keep callers typed, so that dmpcid receives only the two layouts whose offsets are
// asserted.
void zelvodmpcid(zelvoctx *ctx, const zelvowcid *cid, uint32_t mask, uint32_t level) {
  dmpcid(ctx, cid, mask, level);
}
void zelvodmpcid(zelvoctx *ctx, const zelvocid *cid, uint32_t mask, uint32_t level) {
  dmpcid(ctx, cid, mask, level);
}
