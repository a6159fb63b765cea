// Dumps of the memory-region side of a context: the region state with its
// slot array and shared ports, one region port, one region with its RPC
// diagnostics and its descriptors in use, and one buffer id as it lies in
// memory. The slot walk stops at the array's capacity too: these dumps run
// on error paths, where a count above it may be what went wrong.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "diag/dump_opts.h"

#include "core/ctx.h"
#include "core/ctx_region.h"
#include "core/dump.h"
#include "core/region.h"
#include "core/trace.h"

namespace {

using ull = unsigned long long;
using ll = long long;

// Turns region state, region ports, single regions and buffer ids into trace lines.
// zelvodmprgnstate prints the totals, then the slot pointers, then each shared port through
// zelvodmprgnport; zelvodmprgn_int prints one region, using the same port dump when the region
// owns its port and rgn_rpc_lines when its RPC flag is set, and ends with its used descriptors.
// zelvodmpbid stands apart and prints a copy of one bid. The functions only read the structures
// they are given, return at once on a null object, and take the time from the context's stored
// now_zelvoctx instead of asking a clock.
constexpr uint32_t kSlotsMax = ZELVO_MAX_RGNS;     // slot lines at most
constexpr uint32_t kPortsMax = ZELVO_RGN_MAXPORTS;  // shared-port lines at most

// Tells an unset head (null next) and an empty circular list (next is the head) from one with
// entries. zelvodmprgn_int relies on it before it walks the descriptors.
bool q_linked(const szelvoq &h) { return h.next_szelvoq != nullptr && h.next_szelvoq != &h; }

// Smallest of three bounds. The slot walk uses it so that whichever of the recorded count, the
// array capacity and the fixed cap is lowest ends the loop.
uint32_t min3(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t m = a < b ? a : b;
  return m < c ? m : c;
}

// "mcp" text of the recorded memory-copy connect: the clear address with
// its port in host order, or the redaction text with the stored port value.
struct mcp_text {
  char s[SZELVO_IPSTR_LEN];
  // Builds the text in the object's own array, so a temporary can be made inside an argument list
  // and its s member stays valid until the end of that full expression. Nothing is allocated, and
  // nobody has to release it.
  mcp_text(const zelvorgnrpcd &d, bool redact) {
    if (redact) {
      // The redaction helper converts the port it is given; the swapped
      // value makes it print the stored one.
      szelvo_ip_port_str_redact(d.mcpip_zelvorgnrpcd, htons(d.mcpport_zelvorgnrpcd), s, sizeof s);
      return;
    }
    const auto *b = reinterpret_cast<const unsigned char *>(&d.mcpip_zelvorgnrpcd);
    std::snprintf(s, sizeof s, "%u.%u.%u.%u:%u", unsigned{b[0]}, unsigned{b[1]}, unsigned{b[2]},
                  unsigned{b[3]}, unsigned{ntohs(d.mcpport_zelvorgnrpcd)});
    s[sizeof s - 1] = '\0';
  }
};

// Prints the RPC diagnostics of a region as two sets of numbers, the first of which carries an
// address and so has a clear and a redacted format. The caller tests ZELVO_RGN_RPC first; no flag
// is checked here.
void rgn_rpc_lines(zelvoctx *ctx, const zelvorgn *rgn, uint32_t mask, uint32_t level) {
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  const zelvorgnrpcd &d = rgn->rpcd_zelvorgn;
  // Time since the recorded stamp, or -1 when the stamp is 0 and there is nothing to measure from.
  // With now at 5000 and a stamp of 4200 the line shows 800.
  const ll lsuc = d.lsuc_zelvorgnrpcd != 0 ? static_cast<ll>(now - d.lsuc_zelvorgnrpcd) : -1;
  const unsigned id = rgn->id_zelvorgn, key = rgn->key_zelvorgn;
  // Reverses the four bytes so that the hexadecimal value reads the other way round: a stored
  // 0x0100000a prints as a000001.
  const uint32_t cip = __builtin_bswap32(rgn->cip_zelvorgn);
  const ull gts = ctx->rgn_zelvoctx.rpcd_zelvoctx.cgts_zelvorpcdiag;
  // The clear line and its twin; the address text is made for each line
  // as it prints (zelvo_redact_ tells the twin).
  zelvo_dtrace_ip(ctx, mask, level,
                  "ZELVO:[%llx.%lld]{%s}:    BDSDIAG r:%4x.%x mcp %s s %x a %x m %x c=%u cip %x lsuc "
                  "%lld lsucid %llu A %llu R %llu ts %lluevt %llx iclk %llu; gts=%llu\n",
                  "ZELVO:[%llx.%lld]{%s}:    BDSDIAG r:%4x.%x mcp %s(redacted) s %x a %x m %x c=%u "
                  "cip %x lsuc %lld lsucid %llu A %llu R %llu ts %lluevt %llx iclk %llu; gts=%llu\n",
                  id, key, mcp_text(d, zelvo_redact_).s, d.mcps_zelvorgnrpcd, d.mcpa_zelvorgnrpcd,
                  d.mcpm_zelvorgnrpcd, d.mcpc_zelvorgnrpcd, cip, lsuc,
                  static_cast<ull>(d.lsucid_zelvorgnrpcd), static_cast<ull>(d.pinga_zelvorgnrpcd),
                  static_cast<ull>(d.pingr_zelvorgnrpcd), static_cast<ull>(now),
                  static_cast<ull>(rgn->evt_zelvorgn), static_cast<ull>(rgn->iclk_zelvorgn), gts);
  // The second line repeats the region id and key, so it can be matched with the first when other
  // output falls between them.
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    BDSDIAG r:%4x.%x nps %llu cu %llu max %llu [0] %llu [1] "
               "%llu [2] %llu\n",
               id, key, static_cast<ull>(d.nps_zelvorgnrpcd), static_cast<ull>(d.cu_zelvorgnrpcd),
               static_cast<ull>(d.max_zelvorgnrpcd), static_cast<ull>(d.hist_zelvorgnrpcd[0]),
               static_cast<ull>(d.hist_zelvorgnrpcd[1]), static_cast<ull>(d.hist_zelvorgnrpcd[2]));
}

}  // namespace

// Prints one region port: its address, its bid and space figures, then its OS port and port id. It
// serves both the shared ports of zelvodmprgnstate and the port embedded in a region.
void zelvodmprgnport(zelvoctx *ctx, const zelvorgnport *rp, uint32_t mask, uint32_t level) {
  if (rp == nullptr) return;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: \tZELVORGNPORT: %p\n",
               static_cast<const void *>(rp));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \tnbids: %d space: %llu used: %llu\n",
               static_cast<int>(rp->nbids_zelvorgnport), static_cast<ull>(rp->space_zelvorgnport),
               static_cast<ull>(rp->used_zelvorgnport));
  zelvo_dmpaggpt(ctx, &rp->pt_zelvorgnport, mask, level);
  zelvo_dmpaggpid_int(ctx, &rp->aggpid_zelvorgnport, "", mask, level);
}

void zelvodmprgnstate(zelvoctx *ctx, const zelvorgnstate *rs, uint32_t mask, uint32_t level) {
  if (rs == nullptr) return;
  // The port array may be null. The summary line that shows entry 0 and the loop over the shared
  // ports both test for that before they index it.
  zelvorgnport *const *pts = rs->rgnpts_zelvorgnstate;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVORGNSTATE: %p\n",
               static_cast<const void *>(rs));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \trgns mapped: %d num shared: %d max: %d\n",
               static_cast<int>(rs->nrgns_zelvorgnstate), static_cast<int>(rs->nshrgns_zelvorgnstate),
               static_cast<int>(rs->max_rgns_mapped_zelvorgnstate));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \tflags: %x bseqno: %d nxtrgnno: %d mmapcnt: %d\n",
               rs->flags_zelvorgnstate, int{rs->bseqno_zelvorgnstate},
               int{rs->nxtrgnno_zelvorgnstate}, static_cast<int>(rs->mmapcnt_zelvorgnstate));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \tshared ports open: %d limits (%d,%d)\n",
               static_cast<int>(rs->nports_zelvorgnstate), static_cast<int>(rs->minports_zelvorgnstate),
               static_cast<int>(rs->maxports_zelvorgnstate));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \tshared bids prepared: %d hiwat: %d\n",
               static_cast<int>(rs->nbids_zelvorgnstate), static_cast<int>(rs->hiwat_zelvorgnstate));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \tspace - used: %llu max possible: %llu sock limit: %llu\n",
               static_cast<ull>(rs->used_zelvorgnstate), static_cast<ull>(rs->maxspace_zelvorgnstate),
               static_cast<ull>(rs->socklimit_zelvorgnstate));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \trgnarr[%p(%d)] rgnpts[0]=%p\n",
               static_cast<const void *>(rs->mapped_rgns_zelvorgnstate),
               static_cast<int>(rs->nslots_zelvorgnstate),
               static_cast<const void *>(pts != nullptr ? pts[0] : nullptr));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:   REGION ARRAY\n");
  zelvorgn *const *slots = rs->mapped_rgns_zelvorgnstate;
  // A null array gives zero slot lines. Otherwise the smallest bound wins: a recorded maximum of
  // 500 over an array of 32 slots prints no more than 32 lines, so the loop does not read past the
  // recorded capacity.
  const uint32_t n = slots != nullptr
                         ? min3(rs->max_rgns_mapped_zelvorgnstate, rs->nslots_zelvorgnstate, kSlotsMax)
                         : 0;
  // Empty slots are printed too, as null pointers, so the index in a line is the real slot number.
  for (uint32_t i = 0; i < n; ++i)
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: \trgn mapped[%d] = %p\n",
                 static_cast<int>(i), static_cast<const void *>(slots[i]));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:   SHARED PORT ARRAY\n");
  // The port count is cut to kPortsMax, so a damaged count cannot drive the loop beyond that many
  // entries.
  const uint32_t np = rs->nports_zelvorgnstate < kPortsMax ? rs->nports_zelvorgnstate : kPortsMax;
  for (uint32_t i = 0; i < np; ++i) {
    // With no port array the loop still prints one line per counted port, each with a null
    // pointer, which leaves the mismatch visible in the dump.
    const zelvorgnport *rp = pts != nullptr ? pts[i] : nullptr;
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:    rgn port[%d]=%p\n",
                 static_cast<int>(i), static_cast<const void *>(rp));
    if (rp != nullptr) zelvodmprgnport(ctx, rp, mask, level);
  }
}

// Prints a region from its identity down to its descriptors. The RPC, own-port and disconnect
// parts appear only when their flags or fields are set, so a line that is absent also carries
// information. ssflag is not used for the lines themselves; it only goes into the options for the
// descriptor walk.
void zelvodmprgn_int(zelvoctx *ctx, zelvorgn *rgn, uint32_t mask, uint32_t level, uint32_t ssflag) {
  if (rgn == nullptr) return;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVORGN: %p\n",
               static_cast<void *>(rgn));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    region id 0x%x rgn idx: %d rgn key: %d\n",
               unsigned{rgn->id_zelvorgn}, int{rgn->idx_zelvorgn}, static_cast<int>(rgn->key_zelvorgn));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    base address %p size: %llu\n",
               reinterpret_cast<void *>(static_cast<uintptr_t>(rgn->base_zelvorgn)),
               static_cast<ull>(rgn->size_zelvorgn));
  // Short name for the region's stale counters, which fill the ts, rtx, qack and oor places of the
  // next line. The rexmit count beside them comes from the RPC diagnostics instead.
  const zelvostalebd &st = rgn->stale_zelvorgn;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    flags 0x%x state: 0x%x largest buf: %d [%s%s] - norbd ts "
               "%llu .rtx %llu .qack %llu .oor %llu rexmit .cnt %llu\n",
               unsigned{rgn->flags_zelvorgn}, unsigned{rgn->state_zelvorgn},
               static_cast<int>(rgn->largest_zelvorgn), rgn->idlemarked_zelvorgn != 0 ? "P" : "",
               rgn->idle_zelvorgn != 0 ? "idle" : "", static_cast<ull>(st.ts_zelvostalebd),
               static_cast<ull>(st.rtx_zelvostalebd), static_cast<ull>(st.qack_zelvostalebd),
               static_cast<ull>(st.oor_zelvostalebd),
               static_cast<ull>(rgn->rpcd_zelvorgn.rexmit_zelvorgnrpcd));
  // port_zelvorgn is dumped only when the region is flagged as owning its port; without the flag
  // the embedded field is left alone.
  if (rgn->flags_zelvorgn & ZELVO_RGN_OWNPORT) zelvodmprgnport(ctx, &rgn->port_zelvorgn, mask, level);
  // Dividing the difference by 1000 turns milliseconds into whole seconds, rounding down: 5500 ms
  // since last_sub shows as 5 s.
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:    num bids prepared: %d last_sub: %llu (%llu s) evt %llx "
               "last_conn.c %llux (ts %llu)\n",
               static_cast<int>(rgn->nbids_zelvorgn), static_cast<ull>(rgn->last_sub_zelvorgn),
               static_cast<ull>((now - rgn->last_sub_zelvorgn) / 1000),
               static_cast<ull>(rgn->evt_zelvorgn), static_cast<ull>(rgn->lastcon_c_zelvorgn),
               static_cast<ull>(rgn->lastcon_ts_zelvorgn));
  if (rgn->flags_zelvorgn & ZELVO_RGN_RPC) rgn_rpc_lines(ctx, rgn, mask, level);
  // One nonzero value among these five is enough to print the line. The accumulated, missed and
  // nrpc counters are shown with them but do not trigger it by themselves.
  if (rgn->ridle_zelvorgn != 0 || rgn->fdisconn_zelvorgn != 0 || rgn->ldisconn_zelvorgn != 0 ||
      rgn->fainvcon_zelvorgn != 0 || rgn->evt_zelvorgn != 0)
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}:    RDSMRDIAG bidle %llux fdisconn %llux ldisconn %llux "
                 "fainvcon %llux accumulated_mr %llu (r %llu) missed %llu nrpc %llu evt %llx\n",
                 static_cast<ull>(rgn->ridle_zelvorgn), static_cast<ull>(rgn->fdisconn_zelvorgn),
                 static_cast<ull>(rgn->ldisconn_zelvorgn), static_cast<ull>(rgn->fainvcon_zelvorgn),
                 static_cast<ull>(rgn->accmr_zelvorgn), static_cast<ull>(rgn->mrqrpc_zelvorgn),
                 static_cast<ull>(rgn->missed_zelvorgn), static_cast<ull>(rgn->nrpc_zelvorgn),
                 static_cast<ull>(rgn->evt_zelvorgn));

  // The descriptors in use, numbered over those in use only.
  szelvoq *head = &rgn->usedbdq_zelvorgn;
  // The descriptor list is the last part of the dump, so an empty one ends the function here.
  // Anything added below would be skipped for such regions.
  if (!q_linked(*head)) return;
  // The walk takes an options record, while this function receives loose values, so they are
  // packed into one that lives on the stack for the length of the walk.
  const zelvodmpopt opt{mask, level, ssflag};
  int n = 0;
  zelvo_dmp_walk(ctx, head, &opt, [&](szelvoq *e) {
    const zelvorbd *bd = zelvo_rbd_of(e);
    // A descriptor that is on the list but not marked used is passed over without raising n. With
    // used marks 1, 0, 1 the printed numbers are list[0] and list[1], so n is not the position in
    // the queue.
    if (bd->used_zelvorbd == 0) return true;
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}: \tused rbd list[%d]: flags: %x rqh: %p base: %p size: %d "
                 "bsiz: %d zkey: %llu port: %d seqno: %d index: %d rgn: %d\n",
                 n, bd->flags_zelvorbd, static_cast<void *>(bd->rqh_zelvorbd),
                 reinterpret_cast<void *>(static_cast<uintptr_t>(bd->buffer_zelvorbd)),
                 static_cast<int>(bd->len_zelvorbd), static_cast<int>(bd->bsiz_zelvorbd),
                 static_cast<ull>(bd->zkey_zelvorbd), static_cast<int>(bd->port_zelvorbd),
                 int{bd->seqno_zelvorbd}, int{bd->index_zelvorbd}, int{bd->rgn_zelvorbd});
    ++n;
    return true;
  });
}

// Prints one bid under the caller's prefix, with a null prefix read as empty text. Also called
// from the request dump for memory updates and memory copies.
void zelvodmpbid(zelvoctx *ctx, const zelvobid *bid, const char *prefix, uint32_t mask,
                 uint32_t level) {
  if (bid == nullptr) return;
  if (prefix == nullptr) prefix = "";
  // Read as the fields lie in memory, in the preparer's byte order.
  zelvobid b;
  // The fields are read from a local copy, which is properly aligned whatever address bid has, and
  // later lines cannot disagree if the original changes. The pointer printed next is still the
  // original one.
  std::memcpy(&b, bid, sizeof b);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: %sZELVBID %p\n", prefix,
               static_cast<const void *>(bid));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: %s  estr 0x%x vers %d mupdproto 0x%x flags 0x%x crepid=%d "
               "pad1=0x%x pad2=0x%x\n",
               prefix, b.estr_zelvobid, int{b.vers_zelvobid}, unsigned{b.mupdproto_zelvobid},
               unsigned{b.flags_zelvobid}, static_cast<int>(b.crepid_zelvobid),
               unsigned{b.pad1_zelvobid}, unsigned{b.pad2_zelvobid});
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: %s  bid rgn id 0x%x locator %d seqno [0x%x]  zkey [%llx]\n",
               prefix, unsigned{b.rgnno_zelvobid}, int{b.locator_zelvobid},
               unsigned{b.seqno_zelvobid}, static_cast<ull>(b.zkey_zelvobid));
  zelvo_dmpaggpid_int(ctx, &b.aggpid_zelvobid, prefix, mask, level);
}
