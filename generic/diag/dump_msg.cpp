// Headers of one datagram as trace lines: a message given as a vector list
// (message header, fragment header, body pieces), and a prepared segment
// with its message header. Headers are read as they lie in memory, without
// byte-order conversion, and copied once before any line is printed.
#include <sys/uio.h>

#include <cstring>

#include "diag/diag.h"

#include "core/ctx.h"
#include "core/dump.h"
#include "core/segment_rec.h"
#include "core/trace.h"

namespace {

// Prints datagram headers from local copies, so short or null pieces still give complete lines.
// zelvo_dmp_msg takes the message from an iovec list in which index 0 is the message header, index
// 1 the fragment header and the rest the body; zelvodmpseg finds its header through the segment's
// first vector. Both test the dump filter before copying anything. Hex output goes through
// hex_piece to zelvodmpmem and shows the original memory, not the copies.
constexpr uint32_t kMsgHex = 0x2;        // flag: hex dumps of the pieces
constexpr uint64_t kBodyHexMax = 384;    // bytes of a body piece that are hex-dumped

// Saturates because zelvodmpmem takes a 32-bit length: a plain cast would turn 0x100000000 into 0
// and show nothing.
uint32_t len32(uint64_t len) { return len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len); }

// A header copied from a piece that may be shorter than the header; the
// missing bytes read as 0.
template <typename H>
H copy_piece(const struct iovec *v) {
  // H must be trivially copyable. A 10-byte piece fills the first 10 bytes of the header and
  // leaves the rest 0; a longer piece is cut at sizeof h. A null piece or null base gives an
  // all-zero header.
  H h;
  std::memset(&h, 0, sizeof h);
  if (v != nullptr && v->iov_base != nullptr)
    std::memcpy(&h, v->iov_base, v->iov_len < sizeof h ? v->iov_len : sizeof h);
  return h;
}

// The second word is the high half: {5, 1} gives 0x100000005.
unsigned long long time64(const ub4_a2 &t) {
  return static_cast<unsigned long long>(t[1]) << 32 | t[0];
}

// The limit is applied in 64 bits before the length is narrowed, so a 1000-byte piece with max 384
// dumps 384 bytes. UINT64_MAX as max means no limit beyond that of len32.
void hex_piece(zelvoctx *ctx, const struct iovec &v, uint64_t max, uint32_t mask, uint32_t level) {
  zelvodmpmem(ctx, v.iov_base, len32(v.iov_len < max ? v.iov_len : max), mask, level);
}

}  // namespace

// Port and source are optional and their lines are left out when null. The header lines always
// follow, even for an empty list, and then show zeros.
void zelvo_dmp_msg(zelvoctx *ctx, szelvot *port, const szelvoptid *src, uint32_t count,
                   const struct iovec *vec, uint32_t flags, uint32_t mask, uint32_t level) {
  // Every line shares one filter: a rejected dump costs only this test.
  if (!zelvo_dump_on(ctx, mask, level)) return;
  // Every later access to vec is guarded by count, so clearing it here is enough to keep a null
  // list from being touched.
  if (vec == nullptr) count = 0;
  const zelvomhdr m = copy_piece<zelvomhdr>(count > 0 ? &vec[0] : nullptr);
  const zelvofhdr f = copy_piece<zelvofhdr>(count > 1 ? &vec[1] : nullptr);
  const bool hex = (flags & kMsgHex) != 0;

  if (port != nullptr) zelvo_dmpsspt(ctx, port, mask, level);
  if (src != nullptr) {
    // The sender's OS port id has address, port and mask byte where a
    // generic port id has them.
    static_assert(sizeof(szelvoptid) == sizeof(zelvogpid));
    // Left uninitialized because the copy fills all of it; the size assertion above guarantees
    // that.
    zelvogpid g;
    std::memcpy(&g, src, sizeof g);
    zelvo_dmpgpid(ctx, &g, mask, level);
  }
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: msg header: btime=0x%llx magic=0x%x flags=0x%x vers=%d "
               "admno=0x%x sconno=0x%x pad=%d\n",
               time64(m.btime_zelvomhdr), m.magic_zelvomhdr,
               static_cast<unsigned>(m.flgs_zelvomhdr), static_cast<int>(m.vers_zelvomhdr),
               m.admno_zelvomhdr, m.sconno_zelvomhdr, static_cast<int>(m.pad_zelvomhdr));
  // The header's address shows in hex: the clear line and its redacted twin.
  if (zelvo_dump_on(ctx, mask, level)) {
    // Some labels differ from the field names: id1 is bsconno and id2 is acqn. Apart from the
    // address the argument list matches the twin below, and the two must be kept in step.
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CLEAR,
                 "ZELVO:[%llx.%lld]{%s}:             id1=0x%x locator=0x%x acno=0x%x rgnid=%d "
                 "bseqno=%d id2=0x%x ip=0x%x pid=0x%x pad5=%d etime=0x%llx\n",
                 m.bsconno_zelvomhdr, static_cast<unsigned>(m.locator_zelvomhdr),
                 m.acno_zelvomhdr, static_cast<int>(m.rgnid_zelvomhdr),
                 static_cast<int>(m.bseqno_zelvomhdr), m.acqn_zelvomhdr, m.ip_zelvomhdr,
                 m.pid_zelvomhdr, static_cast<int>(m.pad5_zelvomhdr), time64(m.etime_zelvomhdr));
    // Held in a named local so that the text is still there when the trace call below formats it.
    const szelvoiptxt red = szelvo_iptxt(true, m.ip_zelvomhdr);
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}:             id1=0x%x locator=0x%x acno=0x%x rgnid=%d "
                 "bseqno=%d id2=0x%x ip(redacted)=%s pid=0x%x pad5=%d etime=0x%llx\n",
                 m.bsconno_zelvomhdr, static_cast<unsigned>(m.locator_zelvomhdr),
                 m.acno_zelvomhdr, static_cast<int>(m.rgnid_zelvomhdr),
                 static_cast<int>(m.bseqno_zelvomhdr), m.acqn_zelvomhdr, red.txt_szelvoiptxt,
                 m.pid_zelvomhdr, static_cast<int>(m.pad5_zelvomhdr), time64(m.etime_zelvomhdr));
  }
  // Dumps the piece at its own length, which tells bytes that were really 0 from those the copy
  // filled in for a short header.
  if (hex && count > 0) hex_piece(ctx, vec[0], UINT64_MAX, mask, level);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: fragment header: ftype=%u contents=%x seqn=%u "
               "first_seqn=%u flen=%u immdlen=%u ulen=%u ddplen=%u fragno=%u tot_frags=%u\n",
               static_cast<unsigned>(f.ftype_zelvofhdr), static_cast<unsigned>(f.contents_zelvofhdr),
               static_cast<unsigned>(f.seqn_zelvofhdr), static_cast<unsigned>(f.first_seqn_zelvofhdr),
               f.flen_zelvofhdr, static_cast<unsigned>(f.immdlen_zelvofhdr), f.ulen_zelvofhdr,
               f.ddplen_zelvofhdr, static_cast<unsigned>(f.fragno_zelvofhdr),
               static_cast<unsigned>(f.tot_frags_zelvofhdr));
  if (hex && count > 1) hex_piece(ctx, vec[1], UINT64_MAX, mask, level);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: body:\n");
  // Starts after the two headers; with count 2 or less only the body heading appears.
  for (uint32_t i = 2; i < count; ++i) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}: vector %d: data: %p len: %llu\n", static_cast<int>(i),
                 vec[i].iov_base, static_cast<unsigned long long>(vec[i].iov_len));
    // The line above gives the full length, so a dump cut at 384 bytes can be recognized.
    if (hex) hex_piece(ctx, vec[i], kBodyHexMax, mask, level);
  }
}

// The segment must have a first vector that is either null or points to at least a whole
// zelvomhdr, since the copy takes the full header size. With a null pointer the lines still
// appear, with zero fields.
void zelvodmpseg(zelvoctx *ctx, const zelvoseg *seg, uint32_t, uint32_t mask, uint32_t level) {
  if (seg == nullptr || !zelvo_dump_on(ctx, mask, level)) return;
  const void *hp = seg->v_zelvoseg[0].ptr_zelvosegv;
  zelvomhdr m;
  std::memset(&m, 0, sizeof m);
  if (hp != nullptr) std::memcpy(&m, hp, sizeof m);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: \tseg %p: vcnt[%u] dlen[%u]\n",
               static_cast<const void *>(seg), static_cast<unsigned>(seg->vcnt_zelvoseg),
               seg->dlen_zelvoseg);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \tmsghdr %p: estr[0x%x] vers[0x%x] flgs[0x%x]\n", hp,
               m.estr_zelvomhdr, static_cast<unsigned>(m.vers_zelvomhdr),
               static_cast<unsigned>(m.flgs_zelvomhdr));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \tmsghdr %p: acqn[%x] pid[%x] magic[%x]\n", hp,
               m.acqn_zelvomhdr, m.pid_zelvomhdr, m.magic_zelvomhdr);
  // The address text is made from the copied header, so both forms of the line describe the same
  // bytes as the lines around them.
  zelvo_dtrace_ip(ctx, mask, level,
                  "ZELVO:[%llx.%lld]{%s}: \tmsghdr %p: admno[0x%x] sconno[0x%x] bsconno[0x%x] "
                  "ip[%s]\n",
                  "ZELVO:[%llx.%lld]{%s}: \tmsghdr %p: admno[0x%x] sconno[0x%x] bsconno[0x%x] "
                  "ip(redacted)[%s]\n",
                  hp, m.admno_zelvomhdr, m.sconno_zelvomhdr, m.bsconno_zelvomhdr,
                  ZELVO_IPTXT(m.ip_zelvomhdr));
  // Repeats two fields under other labels: bsconno as id1, here in signed decimal and in hex on
  // the line before, and acqn as id2. A bsconno of 0xffffffff thus shows as -1 here.
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \tmsghdr %p: rgnid[0x%x] locator [%d] acno[0x%x] id1[%d] "
               "id2[0x%x]\n",
               hp, static_cast<unsigned>(m.rgnid_zelvomhdr), static_cast<int>(m.locator_zelvomhdr),
               m.acno_zelvomhdr, static_cast<int>(m.bsconno_zelvomhdr), m.acqn_zelvomhdr);
}
