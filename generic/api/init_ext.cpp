// Init arguments: the record the exported creation calls build from the
// client's extension and flags word, the client's own init-argument record
// by revision, its services block by version, and request-tag formats.
#include <array>
#include <cstdarg>
#include <cstring>

#include "api/create.h"
#include "core/rqtag_formats.h"
#include "netcfg/monitor_cfg.h"
#include "osd/textcut.h"
#include "zelvo_pal.h"

namespace {

// Turns what a client passes at creation into one normalised init record. zelvocini_getext clears
// the record, points its argument block at storage inside that same record, then branches on the
// type word that starts the extension. Address lists are copied in and the flags word is applied
// after them, while a client's own init-argument record goes through zelvocini_copyextciniv1,
// which takes members by revision and then the address specification and services block. Failed
// checks report through refuse and the failure is passed straight up, so a record left by a failed
// call may be half filled.
constexpr const char *kLoc = "zelvociniex";
constexpr uint32_t kVersion = 1;
constexpr uint32_t kRevision = 7;
constexpr uintptr_t kSvcVersion = 8;
constexpr uint32_t kMaxIds = 8;

// Fills the record with code 1, no OS error, and an other-info text.
__attribute__((format(printf, 3, 4))) int refuse(zelvooserr *err, const char *op, const char *oi,
                                                 ...) {
  oserrFillErr(err, 1, 0, op, kLoc);
  // With a null oi the error record carries only the operation name; the request-tag checks report
  // this way, passing their reason string as op.
  if (oi != nullptr) {
    char text[159];
    va_list ap;
    va_start(ap, oi);
    szelvo_vcut(text, sizeof text, oi, ap);
    va_end(ap);
    oserrOtherInfo(err, text);
  }
  return 2;
}

constexpr const char *kTooManyIps = "Too many IPs specified to ZELVO.  Max supported is %d, given %d.";

// Flags word of zelvocini -> init flags, role bits and trace bits.
struct flagmap {
  // A mask tested against the client's flags word. A match is any overlapping bit, so an entry
  // with several bits here would fire on each of them alone.
  uint32_t from;
  uint32_t to;
};
constexpr std::array<flagmap, 4> kInitFlags = {{
    {0x800000, ZELVO_INIT_PORTOPT}, {0x80000, ZELVO_INIT_BIGSND}, {0x100, ZELVO_INIT_CREATE},
    {0x20000000, ZELVO_INIT_QOSREQ}}};
constexpr std::array<flagmap, 4> kRoleBits = {{
    {0x2000000, ZELVO_ROLE_MASTER}, {0x20000, ZELVO_ROLE_SLAVE}, {0x40000, ZELVO_ROLE_CLIENT},
    {0x4000, ZELVO_ROLE_EARLYNFY}}};
constexpr uint32_t kTraceFlag = 0x200;
constexpr uint32_t kTraceBits = 0x1 | 0x2;

// Only ORs bits in, so flags already in the record survive. For example, flags 0x2000300 sets
// ZELVO_ROLE_MASTER, ZELVO_INIT_CREATE and trace bits 0x3.
void apply_flags(zelvociniargs &a, uint32_t flags) {
  for (const flagmap &m : kInitFlags)
    if ((flags & m.from) != 0) a.iflags_zelvociniargs |= m.to;
  for (const flagmap &m : kRoleBits)
    if ((flags & m.from) != 0) a.role_word_zelvociniargs |= m.to;
  if ((flags & kTraceFlag) != 0) a.trcbits_zelvociniargs |= kTraceBits;
}

// The checks of a client's request-tag record, in their order; null when
// it passes, else the refusal that names the failed check.
const char *check_rqtag(const zelvorqtag &t) {
  if (t.fmt_zelvorqtag == nullptr) return "rqtag: nofmt";
  if (zelvo_check_rqtag_fmt(t.fmt_zelvorqtag, nullptr) == 0) return "rqtag: chk fmt";
  // Has to come before the loop, which uses the client's count to index the size and offset
  // arrays: 8 ids pass, 9 are refused.
  if (t.nids_zelvorqtag > kMaxIds) return "rqtag: maxid";
  for (uint32_t i = 0; i < t.nids_zelvorqtag; ++i) {
    const uint32_t sz = t.sz_zelvorqtag[i];
    if (sz != 1 && sz != 2 && sz != 4) return "rqtag: badsz";
    // The size test above keeps this divisor from being zero. An id of size 4 at offset 6 leaves
    // remainder 2 and is refused; at offset 8 it passes.
    if (t.off_zelvorqtag[i] % sz != 0) return "rqtag: align";
  }
  return nullptr;
}

// Relies on the record having been zeroed: a null or ZELVO_IPSPEC_NONE specification succeeds
// without writing anything. The type, list and count are written only after the checks of their
// case have passed.
int copy_ipspec(zelvooserr *err, zelvociniblt *rec, const zelvoipspec *ip) {
  zelvoipspec &in = rec->ip_zelvociniblt;
  if (ip == nullptr) return ZELVO_SUCC;  // no specification: type 0
  const uint32_t n = ip->count_zelvoipspec;
  switch (ip->type_zelvoipspec) {
    case ZELVO_IPSPEC_NONE:
      return ZELVO_SUCC;
    case ZELVO_IPSPEC_IPV4LIST:
      if (n > ZELVO_MAX_IPS) return refuse(err, "ext_ip_list", kTooManyIps, ZELVO_MAX_IPS, n);
      in.type_zelvoipspec = ZELVO_IPSPEC_IPV4LIST;
      // Only the pointer is taken, so the client's address array must stay valid for as long as
      // the record's list is read. The device list below is copied instead.
      in.list_zelvoipspec = ip->list_zelvoipspec;
      in.count_zelvoipspec = n;
      return ZELVO_SUCC;
    case ZELVO_IPSPEC_DEVLIST:
      if (n > ZELVO_MAX_IPS) return refuse(err, "ext_ip_list", kTooManyIps, ZELVO_MAX_IPS, n);
      if (n > 0 && ip->list_zelvoipspec == nullptr)
        return refuse(err, "ext_ip_list", "Device list of %d entries given without a list.", n);
      // Copies the pointers, not what they point to, so the device entries themselves still belong
      // to the client. The limit check above bounds this copy, and a null list is accepted only
      // with a count of 0.
      if (n > 0) std::memcpy(rec->ipdev_zelvociniblt, ip->list_zelvoipspec, n * sizeof(void *));
      in.type_zelvoipspec = ZELVO_IPSPEC_DEVLIST;
      in.list_zelvoipspec = rec->ipdev_zelvociniblt;
      in.count_zelvoipspec = n;
      return ZELVO_SUCC;
    default:
      return refuse(err, "process_ip_list",
                    "Cannot understand IP specification to IPC library. Type <%x>.",
                    ip->type_zelvoipspec);
  }
}

// The client's services block by its version: each version adds the words
// it introduced. Version 7 clients put the peer query in the legacy word.
int copy_svc(zelvooserr *err, zelvociniblt *rec, const zelvoclientsvc *c) {
  if (c == nullptr) return ZELVO_SUCC;
  zelvoclientsvc &s = rec->svc_zelvociniblt;
  const uintptr_t v = c->version_zelvoclientsvc;
  // Versions 0 and 1 contribute nothing, which leaves the zeroed services block with just its
  // version word.
  if (v < 2) return ZELVO_SUCC;
  s.reconfig_zelvoclientsvc = c->reconfig_zelvoclientsvc;
  // Together with the version 6 case below, this carries the legacy word over unchanged for
  // versions 2 to 6. A version 4 block, for instance, yields reconfig, the legacy word and
  // conhash, but no allocator members.
  if (v <= 5) s.peerlegacy_zelvoclientsvc = c->peerlegacy_zelvoclientsvc;
  if (v >= 3) s.conhash_zelvoclientsvc = c->conhash_zelvoclientsvc;
  if (v >= 6) {
    s.alloc_zelvoclientsvc = c->alloc_zelvoclientsvc;
    s.free_zelvoclientsvc = c->free_zelvoclientsvc;
    s.allochdl_zelvoclientsvc = c->allochdl_zelvoclientsvc;
  }
  if (v == 6) s.peerlegacy_zelvoclientsvc = c->peerlegacy_zelvoclientsvc;
  // The legacy word is stored as the peeralive member here, and peerlegacy in the record stays
  // null, so readers of the record find the version 7 query where version 8 puts it.
  if (v == 7) {
    s.peerqhdl_zelvoclientsvc = c->peerqhdl_zelvoclientsvc;
    if (c->peerlegacy_zelvoclientsvc != nullptr)
      s.peeralive_zelvoclientsvc = reinterpret_cast<decltype(s.peeralive_zelvoclientsvc)>(
          reinterpret_cast<void (*)()>(c->peerlegacy_zelvoclientsvc));
  }
  // From version 8 the query has its own member, so a non-null legacy word is refused. Versions
  // above 8 are handled as 8, and the record keeps kSvcVersion whatever the client gave.
  if (v >= 8) {
    if (c->peerlegacy_zelvoclientsvc != nullptr)
      return refuse(err, "old_client:peer_portid_query",
                    "ERROR: Older Client using a deprecated interface not supported by this IPC "
                    "library (v0peer).\n");
    s.peerqhdl_zelvoclientsvc = c->peerqhdl_zelvoclientsvc;
    s.peeralive_zelvoclientsvc = c->peeralive_zelvoclientsvc;
  }
  return ZELVO_SUCC;
}

// Does no bounds check of its own; take_iplist must have limited n first. The addresses are pulled
// out of the client's entries into the record, so the client's list is not needed afterwards.
void copy_iplist(zelvociniblt *rec, const zelvoipent *list, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) rec->ipv4_zelvociniblt[i] = list[i].ip_zelvoipent;
  zelvoipspec &in = rec->ip_zelvociniblt;
  in.type_zelvoipspec = ZELVO_IPSPEC_IPV4LIST;
  in.list_zelvoipspec = rec->ipv4_zelvociniblt;
  in.count_zelvoipspec = n;
}

// A count of 0 passes even with a null list and gives type ZELVO_IPSPEC_IPV4LIST with no entries,
// which differs from the type 0 left when no specification is given.
int take_iplist(zelvooserr *err, zelvociniblt *rec, const zelvoipent *list, uint32_t n) {
  if (n > ZELVO_MAX_IPS) return refuse(err, "ip_list", kTooManyIps, ZELVO_MAX_IPS, n);
  if (n > 0 && list == nullptr)
    return refuse(err, "ip_list", "IP list of %d entries given without a list.", n);
  copy_iplist(rec, list, n);
  return ZELVO_SUCC;
}

}  // namespace

// Returns 1 for a known format and 0 otherwise. out may be null, and is written only on a match,
// so a caller must not read it after a 0.
int zelvo_check_rqtag_fmt(const char *fmt, const char **out) {
  const char *k = zelvo_rqtag_format(fmt);
  if (k == nullptr) return 0;
  if (out != nullptr) *out = k;
  return 1;
}

// Members are read only up to the revision the client declares, so an older client's shorter
// record is not read past what it filled in. Revision 4, for example, gives the base members,
// rqtag and rdmaopt, but not ipcctx or later ones. Revisions above 7 are treated as 7, and the
// record's own revision is left alone.
int zelvocini_copyextciniv1(zelvooserr *err, zelvociniblt *rec, const zelvociniargs *c) {
  zelvociniargs &a = rec->args_zelvociniblt;
  const uint32_t rev = c->revision_zelvociniargs;
  if (rev != 0) {
    a.name_zelvociniargs = c->name_zelvociniargs;
    a.role_zelvociniargs = c->role_zelvociniargs;
    a.desc_zelvociniargs = c->desc_zelvociniargs;
    a.compat_zelvociniargs = c->compat_zelvociniargs;
    a.iflags_zelvociniargs = c->iflags_zelvociniargs;
    a.spare4_zelvociniargs = c->spare4_zelvociniargs;
    a.role_word_zelvociniargs = c->role_word_zelvociniargs;
    a.trcbits_zelvociniargs = c->trcbits_zelvociniargs;
    a.trclevel_zelvociniargs = c->trclevel_zelvociniargs;
    a.ukey_zelvociniargs = c->ukey_zelvociniargs;
    a.cvtaggpid_zelvociniargs = c->cvtaggpid_zelvociniargs;
    a.mstat_zelvociniargs = c->mstat_zelvociniargs;
    a.ident_zelvociniargs = c->ident_zelvociniargs;
    a.netmap_zelvociniargs = c->netmap_zelvociniargs;
  }
  if (rev >= 3 && c->rqtag_zelvociniargs != nullptr) {
    const char *why = check_rqtag(*c->rqtag_zelvociniargs);
    if (why != nullptr) return refuse(err, why, nullptr);
    // Keeps the client's pointer after checking what it points to, so the request-tag record must
    // neither go away nor change while this record is in use.
    a.rqtag_zelvociniargs = c->rqtag_zelvociniargs;
  }
  if (rev >= 4) a.rdmaopt_zelvociniargs = c->rdmaopt_zelvociniargs;
  if (rev >= 5) {
    a.ipcctx_zelvociniargs = c->ipcctx_zelvociniargs;
    a.inetctx_zelvociniargs = c->inetctx_zelvociniargs;
  }
  if (rev >= 6) a.postaddr_zelvociniargs = c->postaddr_zelvociniargs;
  if (rev >= 7) a.rdstrans_zelvociniargs = c->rdstrans_zelvociniargs;

  // These two are read at every revision, even 0. Their contents go into the record's own blocks,
  // and the ipspec and svc pointers set by zelvocini_getext are deliberately not overwritten with
  // the client's.
  if (copy_ipspec(err, rec, c->ipspec_zelvociniargs) != ZELVO_SUCC) return ZELVO_FAIL;
  if (copy_svc(err, rec, c->svc_zelvociniargs) != ZELVO_SUCC) return ZELVO_FAIL;
  return ZELVO_SUCC;
}

int zelvocini_getext(zelvooserr *err, const void *ext, zelvociniblt *rec, uint32_t flags) {
  // The copy helpers depend on this: they skip whatever the client did not supply and let zero
  // stand for it.
  std::memset(static_cast<void *>(rec), 0, sizeof *rec);
  zelvociniargs &a = rec->args_zelvociniblt;
  a.version_zelvociniargs = kVersion;
  a.minversion_zelvociniargs = kVersion;
  a.spare2_zelvociniargs = rec->scratch_zelvociniblt;
  a.revision_zelvociniargs = kRevision;
  // This and the pointers around it refer into rec itself, so a bytewise copy of the record would
  // still point at the original. The record has to stay in place while it is used.
  a.ipspec_zelvociniargs = &rec->ip_zelvociniblt;
  a.svc_zelvociniargs = &rec->svc_zelvociniblt;
  a.spare3_zelvociniargs = rec->scratch_zelvociniblt + 32;
  rec->svc_zelvociniblt.version_zelvoclientsvc = kSvcVersion;

  if (ext != nullptr) {
    // Each extension type is expected to begin with this 32-bit word; it is read before the
    // pointer is cast to the matching type.
    const uint32_t kind = *static_cast<const uint32_t *>(ext);
    switch (kind) {
      case ZELVO_EXT_CINIARGS: {
        // The client's own record replaces the flags word entirely.
        const zelvociniargs *c = static_cast<const zelvoextcini *>(ext)->args_zelvoextcini;
        if (c == nullptr)
          return refuse(err, "copy_ext", "Init-argument extension given without a record.");
        // Refuses only if neither number is 1. A client with version 3 and minimum 1 is accepted,
        // one with version 3 and minimum 2 is not.
        if (c->version_zelvociniargs != kVersion && c->minversion_zelvociniargs != kVersion)
          return refuse(err, "copy_ext",
                        "Version of extension passed into zelvocini is not understood by this "
                        "IPC library. Given <%d> (min %d), supported <%d>.",
                        c->version_zelvociniargs, c->minversion_zelvociniargs, kVersion);
        return zelvocini_copyextciniv1(err, rec, c);
      }
      case ZELVO_EXT_IPLIST: {
        const zelvoextip *e = static_cast<const zelvoextip *>(ext);
        if (take_iplist(err, rec, e->list_zelvoextip, e->count_zelvoextip) != ZELVO_SUCC)
          return ZELVO_FAIL;
        break;
      }
      case ZELVO_EXT_IPLIST_POST: {
        const zelvoextippost *e = static_cast<const zelvoextippost *>(ext);
        if (take_iplist(err, rec, e->list_zelvoextippost, e->count_zelvoextippost) != ZELVO_SUCC)
          return ZELVO_FAIL;
        // Set only after the list has been accepted; the remaining arguments still come from the
        // flags word below.
        a.postaddr_zelvociniargs = e->postaddr_zelvoextippost;
        break;
      }
      default:
        return refuse(err, "process_ext",
                      "Cannot understand initialization extension to IPC library. Type <%d>.",
                      kind);
    }
  }
  // Reached with no extension or an address list; the init-argument case has already returned.
  apply_flags(a, flags);
  return ZELVO_SUCC;
}
