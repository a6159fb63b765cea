// Dump of one request handle, and the client's tag read from a request's
// data: the request-tag record of the context names up to eight fields
// (byte offset and width) that the client's format prints.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <span>

#include "diag/diag.h"

#include "core/connection.h"
#include "core/ctx.h"
#include "core/dump.h"
#include "core/request_rec.h"
#include "core/rqtag_formats.h"
#include "core/trace.h"

namespace {

using ull = unsigned long long;

// Prints one request handle and, where its data can be read, a tag taken from that data.
// zelvodmprqh_int asks zelvo_rqh_has_tag whether a tag applies, lets zelvodmprqh_gettag format it,
// prints the header line in a clear and a redacted form, and then adds lines by request type
// through seg_line, zcpy_lines and zelvodmpbid. zelvodmprqh_gettag picks the buffers with
// tag_buffers and fetches each field with zelvorqh_get_tagid, which treats them as one continuous
// run of bytes. Data that is out of reach or of an odd width gives 0, not an error.
constexpr uint32_t kTagMaxBufs = ZELVO_ATTR_MVZ;  // buffers a tag is looked for in
constexpr uint32_t kTagVals = 8;                  // values every format is given
constexpr uint32_t kTagLen = 256;                 // text room: 255 characters and the NUL
constexpr uint32_t kFlags1Hex = 0x4000;           // flags1: hex dump of every object
constexpr uint32_t kRcvTagged = ZELVO_RQH_RCV_PENDING_ZCPY | ZELVO_RQH_RCV_PULL_DEFERRED;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Passes all eight values whatever the format uses, because surplus arguments to snprintf are
// ignored. A format may therefore take up to eight values, each with a conversion for unsigned
// int. Text that does not fit in room is cut and still ends in a NUL.
void put_tag(char *buf, uint32_t room, const char *fmt, const uint32_t (&v)[kTagVals]) {
  std::snprintf(buf, room, fmt, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}
#pragma GCC diagnostic pop

// The buffers a request's tag is read from: the user buffers, or for a
// memory copy its one data buffer (none without a data address).
std::span<const zelvosegv> tag_buffers(const zelvorqh *rqh) {
  const zelvosegfmt &f = rqh->seg_zelvorqh;
  // A memory copy uses the first user buffer entry alone, whatever the buffer count says.
  if (rqh->type_zelvorqh == zelvorqtypMCPY) {
    if (f.ubuf_zelvosegfmt[0].ptr_zelvosegv == nullptr) return {};
    return {f.ubuf_zelvosegfmt, 1};
  }
  // Cuts the count to the number of buffers a tag is looked for in, so the span never exceeds
  // kTagMaxBufs entries.
  const uint32_t n = f.nubuf_zelvosegfmt < kTagMaxBufs ? f.nubuf_zelvosegfmt : kTagMaxBufs;
  return {f.ubuf_zelvosegfmt, n};
}

// "(uninit) " before the peer's process id: requests whose peer fields
// are not set yet.
bool peer_uninit(const zelvorqh *rqh) {
  // A receive belongs here only while it is in progress; once its status changes, its peer id is
  // printed without the mark.
  const uint32_t t = rqh->type_zelvorqh;
  return t == zelvorqtypISC || t == zelvorqtypMUPD ||
         (t == zelvorqtypRCV && rqh->rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS);
}

void seg_line(zelvoctx *ctx, const zelvorqh *rqh, const char *prefix, uint32_t mask,
              uint32_t level) {
  const zelvosegfmt &f = rqh->seg_zelvorqh;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: %s   seg: fset[0x%x] ffix[0x%x] user[(%d):%d] ddp[%p:%d] "
               "fragno[%d] tot[%d] fragsz=%d seqn[%d,%d] %s\n",
               prefix, unsigned{f.fset_zelvosegfmt}, unsigned{f.ffix_zelvosegfmt},
               int{f.nubuf_zelvosegfmt}, static_cast<int>(f.ulen_zelvosegfmt), f.ddp_zelvosegfmt,
               static_cast<int>(f.ddplen_zelvosegfmt), int{f.nxt_frag_no_zelvosegfmt},
               int{f.total_frags_zelvosegfmt}, static_cast<int>(f.fragsz_zelvosegfmt),
               int{f.first_seqn_zelvosegfmt}, int{f.last_seqn_zelvosegfmt},
               f.is_fixed_zelvosegfmt != 0 ? "fixed" : "");
}

void zcpy_lines(zelvoctx *ctx, const zelvorqh *rqh, const char *prefix, uint32_t mask,
                uint32_t level) {
  // The zero-copy block is printed only when its slot bit is set in ffix. Without the bit the
  // function prints nothing, so callers need no test of their own.
  if ((rqh->seg_zelvorqh.ffix_zelvosegfmt & zelvo_slotbit(ZELVOSEGSLOT_ZCPY)) == 0) return;
  const zelvozblk &z = rqh->zb_zelvorqh;
  // Memory copies and receives keep their flags in different fields. The dump calls this for just
  // those two types, so the other branch always means a receive.
  const uint32_t flags =
      rqh->type_zelvorqh == zelvorqtypMCPY ? rqh->mcpy_flags_zelvorqh : rqh->rcv_flags_zelvorqh;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: %s   zcpy[key=%llx nsnd=%d retries=%d ts[%llu,%llu] "
               "comp=%llu flags=0x%x zlen=%d status=%d rqstatus=%d\n",
               prefix, static_cast<ull>(z.key_zelvozblk), static_cast<int>(z.nsnd_zelvozblk),
               static_cast<int>(z.retries_zelvozblk), static_cast<ull>(z.ts_zelvozblk[0]),
               static_cast<ull>(z.ts_zelvozblk[1]), static_cast<ull>(z.comp_zelvozblk), flags,
               static_cast<int>(rqh->seg_zelvorqh.zcpylen_zelvosegfmt),
               static_cast<int>(z.zreq_zelvozblk.state_zelvozreq),
               static_cast<int>(z.rqstatus_zelvozblk));
  if (z.ospt_zelvozblk != nullptr) zelvo_dmpsspt(ctx, z.ospt_zelvozblk, mask, level);
  // Gathers the address, port and mask of the destination into a process id record, because the
  // dump helper takes that type.
  const zelvogpid dest{z.dst_zelvozblk.ip_szelvoptid, z.dst_zelvozblk.port_szelvoptid,
                       z.dmask_zelvozblk, 0};
  zelvo_dmpgpid_int(ctx, &dest, prefix, mask, level);
}

}  // namespace

// Returns the field of 1, 2 or 4 bytes at offset off, counted across the buffers laid end to end.
// With lengths 10 and 20, offset 12 and size 4, the first buffer is passed, start becomes 10, and
// bytes 2 to 5 of the second are read. A result of 0 can mean a real zero or a field that could
// not be read.
uint32_t zelvorqh_get_tagid(const zelvosegv *bufs, uint32_t nbufs, uint32_t off, uint32_t size) {
  if (bufs == nullptr || (size != 1 && size != 2 && size != 4)) return 0;
  if (nbufs > kTagMaxBufs) nbufs = kTagMaxBufs;
  // Sums at 64 bits: an offset near 2^32 never wraps into a buffer.
  uint64_t start = 0;
  for (uint32_t i = 0; i < nbufs; ++i) {
    const uint64_t len = bufs[i].len_zelvosegv;
    // off is never below start here, since the earlier buffers ended at or before it; the
    // subtraction below cannot wrap. Empty buffers fail this test and are stepped over.
    if (off < start + len) {
      const uint64_t at = off - start;
      // A field has to lie within one buffer. With a first buffer of 10 bytes, offset 8 and size 4
      // would end at 12, so the result is 0 and the next buffer is not joined on.
      if (at + size > len || bufs[i].ptr_zelvosegv == nullptr) return 0;
      const auto *p = static_cast<const unsigned char *>(bufs[i].ptr_zelvosegv) + at;
      switch (size) {
        case 1:
          return *p;
        case 2: {
          uint16_t v;
          // Copied instead of read through a cast pointer, since the offset need not be aligned.
          // The bytes are taken in host order.
          std::memcpy(&v, p, sizeof v);
          return v;
        }
        default: {
          uint32_t v;
          std::memcpy(&v, p, sizeof v);
          return v;
        }
      }
    }
    start += len;
  }
  return 0;
}

// Tells whether a request holds data that a tag can be read from. zelvodmprqh_gettag does not
// repeat this test, so callers have to make it first.
int zelvo_rqh_has_tag(const zelvoctx *ctx, const zelvorqh *rqh) {
  if (ctx->rqtagp_zelvoctx == nullptr) return 0;
  switch (rqh->type_zelvorqh) {
    case zelvorqtypSND:
    case zelvorqtypMCPY:
      return 1;
    case zelvorqtypRCV:
      // A receive still in progress has a tag only when one of the two kRcvTagged flags is set;
      // any other status is enough by itself.
      return rqh->rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS ||
                     (rqh->rcv_flags_zelvorqh & kRcvTagged) != 0
                 ? 1
                 : 0;
    default:
      return 0;
  }
}

const char *zelvodmprqh_gettag(const zelvoctx *ctx, const zelvorqh *rqh, char *buf,
                               uint32_t size) {
  if (buf == nullptr || size == 0) return "";
  // Emptied first, so each early return below hands back a valid string. Only a missing or
  // zero-sized buffer returns the literal instead.
  buf[0] = '\0';
  const zelvorqtag *t = ctx->rqtagp_zelvoctx;
  const char *fmt = t != nullptr ? zelvo_rqtag_format(t->fmt_zelvorqtag) : nullptr;
  if (fmt == nullptr) return buf;
  const std::span<const zelvosegv> bufs = tag_buffers(rqh);
  if (bufs.empty()) return buf;
  // Values beyond the record's field count stay 0 and are still handed to the format: with three
  // fields, v[3] to v[7] are 0.
  uint32_t v[kTagVals] = {};
  // The count in the tag record is cut to eight, the size of v.
  const uint32_t n = t->nids_zelvorqtag < kTagVals ? t->nids_zelvorqtag : kTagVals;
  for (uint32_t i = 0; i < n; ++i)
    v[i] = zelvorqh_get_tagid(bufs.data(), static_cast<uint32_t>(bufs.size()),
                              t->off_zelvorqtag[i], t->sz_zelvorqtag[i]);
  // At most 255 characters are written, even when the caller offers a larger buffer.
  put_tag(buf, size < kTagLen ? size : kTagLen, fmt, v);
  return buf;
}

void zelvodmprqh_int(zelvoctx *ctx, zelvorqh *rqh, const char *prefix, uint32_t mask,
                     uint32_t level) {
  if (rqh == nullptr) return;
  if (prefix == nullptr) prefix = "";
  // Spares the tag lookup and text building when the header would not be printed. The
  // type-specific lines below stand outside this test and pass mask and level on themselves.
  if (zelvo_dump_on(ctx, mask, level)) {
    char tag[kTagLen] = "";
    if (zelvo_rqh_has_tag(ctx, rqh)) zelvodmprqh_gettag(ctx, rqh, tag, sizeof tag);
    // Holds the address in two forms, c for the clear header and r for the redacted one. Keep them
    // paired with peer and rpeer, or a clear address ends up in the wrong line.
    const szelvoiptxt2 ip(rqh->peerip_zelvorqh);
    const char *uninit = peer_uninit(rqh) ? "(uninit) " : "";
    const int pid = static_cast<int>(rqh->peerpid_zelvorqh);
    const int port = ntohs(rqh->peerport_zelvorqh);
    char peer[96], rpeer[96];
    std::snprintf(peer, sizeof peer, "peer pid %s%d @ %s:%d", uninit, pid, ip.c, port);
    std::snprintf(rpeer, sizeof rpeer, "peer pid %s%d @ %s(redacted):%d", uninit, pid, ip.r, port);
    const long long age = static_cast<long long>(rqh->crtime_zelvorqh - ctx->xfer_zelvoctx.now_zelvoctx);
    // The shift divides by 1024, so a stored 2048 prints as 2.
    const ull expt = static_cast<ull>(rqh->expt_zelvorqh >> 10);
    const char *kind = zelvorqht2str(rqh->type_zelvorqh);
    const char *status = zelvorqhstat2str(rqh->rqs_zelvorqh.zelvorqsstatus);
    const void *cnh = rqh->cnh_zelvorqh, *rpc = rqh->rpc_zelvorqh, *bid = rqh->bid_zelvorqh;
    // The same request is traced twice, with label ZELVO_LBL_CLEAR for the text with the clear
    // address and ZELVO_LBL_VAR for the redacted one. A field added to one has to be added to the
    // other.
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CLEAR,
                 "ZELVO:[%llx.%lld]{%s}: %sZELVORQH %p request type %s status %s flags 0x%x "
                 "pt[%p] cnh[%p] rpc[%p] bid[%p] mcph[%p] expt[%llu] le %d [%s] %s BDS %lluq "
                 "%llux %lld ms\n",
                 prefix, static_cast<void *>(rqh), kind, status, rqh->flags_zelvorqh,
                 static_cast<void *>(rqh->port_zelvorqh), cnh, rpc, bid, rqh->mcph_zelvorqh, expt,
                 static_cast<int>(rqh->le_zelvorqh), tag, peer,
                 static_cast<ull>(rqh->serial_zelvorqh), static_cast<ull>(rqh->crround_zelvorqh),
                 age);
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}: %sZELVORQH %p request type %s status %s flags 0x%x "
                 "pt[%p] cnh[%p] rpc[%p] bid[%p] mcph[%p] expt[%llu] le %d [%s] %s(redacted) BDS "
                 "%lluq %llux %lld ms\n",
                 prefix, static_cast<void *>(rqh), kind, status, rqh->flags_zelvorqh,
                 static_cast<void *>(rqh->port_zelvorqh), cnh, rpc, bid, rqh->mcph_zelvorqh, expt,
                 static_cast<int>(rqh->le_zelvorqh), tag, rpeer,
                 static_cast<ull>(rqh->serial_zelvorqh), static_cast<ull>(rqh->crround_zelvorqh),
                 age);
  }

  // Both the RPC flag and a bid pointer are needed before a bid is dumped. The memory update case
  // also asks for an RPC handle.
  const bool rpcbid = (rqh->flags_zelvorqh & ZELVORQH_RPC) != 0 && rqh->bid_zelvorqh != nullptr;
  switch (rqh->type_zelvorqh) {
    case zelvorqtypCON:
      // A connect request may have no connection handle yet; the window line is then left out,
      // while the target process id is still printed.
      if (const zelvocnh *cnh = rqh->cnh_zelvorqh; cnh != nullptr) {
        const zelvoswin &w = cnh->win_zelvocnh;
        zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                     "ZELVO:[%llx.%lld]{%s}: %s   cnh state %x sconno %x aconno %x \n", prefix,
                     unsigned{w.state_zelvoswin}, w.sconno_zelvoswin, w.aconno_zelvoswin);
      }
      zelvo_dmpaggpid_int(ctx, &rqh->tgtpid_zelvorqh, prefix, mask, level);
      break;
    case zelvorqtypMUPD:
      if (rpcbid && rqh->rpc_zelvorqh != nullptr)
        zelvodmpbid(ctx, rqh->bid_zelvorqh, prefix, mask, level);
      seg_line(ctx, rqh, prefix, mask, level);
      break;
    case zelvorqtypRCV:
      zcpy_lines(ctx, rqh, prefix, mask, level);
      seg_line(ctx, rqh, prefix, mask, level);
      break;
    case zelvorqtypMCPY:
      // The request's own copy of the bid: the caller's may be gone once
      // the call returned.
      if (rpcbid) zelvodmpbid(ctx, &rqh->mcpbid_zelvorqh, prefix, mask, level);
      zcpy_lines(ctx, rqh, prefix, mask, level);
      seg_line(ctx, rqh, prefix, mask, level);
      break;
    case zelvorqtypSND:
      seg_line(ctx, rqh, prefix, mask, level);
      break;
    // The remaining types have no lines of their own and end with the header.
    default:
      break;
  }
  // Independent of the type: with this flag bit set in the context, the raw bytes of the whole
  // request follow the readable lines.
  if (ctx->flags1_zelvoctx & kFlags1Hex) zelvodmpmem(ctx, rqh, sizeof *rqh, mask, level);
}
