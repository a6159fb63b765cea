// The ping pass of an RPC connection: one small datagram over each listed
// (destination, local port) pair that is not fresh, with the results kept
// in the pairs, the connection's pass fields and branch words and the
// bound region's stamps, and, when enabled, one "BDSDIAG PING" line. The
// bound region is reached only through the slot table, never through the
// pointer the connection keeps; a region that changed or whose
// memory-copy sender differs is reported as a region event.
#include <algorithm>
#include <array>
#include <cstdio>

#include "core/rpc.h"
#include "core/region_hooks.h"
#include "region/map.h"
#include "core/trace.h"
#include "region/rpc_ping.h"

namespace {

using ull = unsigned long long;

// Passed along with a region event, so that the three checks in check_region can be told apart.
constexpr uint32_t kSiteBinding = 58867;
constexpr uint32_t kSiteMcpAddr = 58973;
constexpr uint32_t kSiteStamp = 58937;

constexpr uint64_t kSendLimitMs = 4000;
// Lower bound for the configured expiry: 3000 gives 5000, 8000 stays 8000.
constexpr uint64_t kMinFreshMs = 5000;
constexpr uint64_t kMissingMs = 60000;

// Branch bits of a pass.
constexpr uint64_t kBrChanged = 0x1;
// The bits must stay distinct. The code uses += where a bit cannot be set yet and |= where a loop
// may set it again; adding a bit twice would carry into the next one.
constexpr uint64_t kBrSendLimit = 0x2;
constexpr uint64_t kBrNpWord = 0x4;
constexpr uint64_t kBrMcpSetup = 0x8;
constexpr uint64_t kBrStamp = 0x10;
constexpr uint64_t kBrSameWait = 0x20;
constexpr uint64_t kBrNoMcp = 0x100;
constexpr uint64_t kBrPeriodic = 0x200;
constexpr uint64_t kBrFresh = 0x400;
constexpr uint64_t kBrPerLimit = 0x800;
constexpr uint64_t kBrExcluded = 0x1000;
constexpr uint64_t kBrTaken = 0x2000;
constexpr uint64_t kBrRgnStamp = 0x4000;
constexpr uint64_t kBrMcpAddr = uint64_t{1} << 36;
constexpr uint64_t kBrRefused = uint64_t{1} << 40;
constexpr uint64_t kBrBinding = uint64_t{1} << 44;

constexpr size_t kTextLen = 256;  // each part of the line at most 255 characters

// One listed pair: the ping kind and the selector (destination x 2 + port
// selection).
struct entry {
  uint8_t kind;
  // Selector 3, for example, is destination 1 through local port selection 1: sel >> 1 gives the
  // destination, sel & 1 the port.
  uint8_t sel;
};
struct pinglist {
  std::array<entry, 5> e{};
  uint32_t n = 0;
  // There is no bounds check: list_of adds at most 2 + 2 + 1 = 5 entries, which is the array's
  // size. Another listed pair needs a larger array.
  void add(uint8_t kind, uint8_t sel) { e[n++] = {kind, sel}; }
};

// Order matters, as the pings go out in it. Without options the listed mask is 0x06 (selectors 2
// and 1); with both options it is 0x1f.
pinglist list_of(uint32_t ena) {
  pinglist l;
  l.add(ZELVO_PING_ACNC, 2);
  l.add(ZELVO_PING_CNC, 1);
  if (ena & ZELVO_RPCENA_PINGADM) {
    l.add(ZELVO_PING_ACNC, 4);
    l.add(ZELVO_PING_CNC, 0);
  }
  if (ena & ZELVO_RPCENA_PINGACK) l.add(ZELVO_PING_ACK, 3);
  return l;
}

uint32_t selbit(uint32_t sel) { return 1u << sel; }

// What the region checks found.
struct rgnview {
  zelvorgn *rgn = nullptr;  // the bound region, still the same
  // While false, stamp_region is not run, so pings to some other address leave no mark in the
  // region.
  bool part = false;        // its memory-copy address is destination 0's
  uint32_t s = 0, a = 0, m = 0;
};

// Runs before any ping, and its early returns fix how much of the region the pass may use: none
// when the binding changed, no stamps when destination 0 is inactive or has another address. Bits
// go into b, pairs to leave out into skip.
rgnview check_region(zelvoctx *ctx, zelvocnh *cnh, uint32_t why, uint64_t stall, uint64_t now,
                     uint64_t &b, uint32_t &skip) {
  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  zelvocnhrpcd &p = cnh->rpcd_zelvocnh;
  rgnview v;
  zelvorgn *found =
      zelvorpc_get_rgn(ctx, cnh->rgnidx_zelvocnh, cnh->rgnno_zelvocnh, cnh->rgnkey_zelvocnh);
  // The kept pointer is compared but not followed. If both are null the connection is simply
  // unbound, and the view stays empty without an event.
  if (found != cnh->rgn_zelvocnh) {
    zelvorpc_record_event(ctx, nullptr, cnh, ZELVO_EVT_PINGRGN, kSiteBinding);
    b |= kBrBinding;
    return v;
  }
  if (found == nullptr) return v;
  v.rgn = found;
  const zelvorgnrpcd &r = found->rpcd_zelvorgn;
  v.s = r.mcps_zelvorgnrpcd;
  v.a = r.mcpa_zelvorgnrpcd;
  v.m = r.mcpm_zelvorgnrpcd;
  zelvorpcdest &d0 = p.dest_zelvocnhrpcd[0];
  // Fills an inactive destination 0 from the address the region recorded, as a list with one
  // address.
  if (r.mcpc_zelvorgnrpcd > 0 && !d0.active_zelvorpcdest) {
    zelvoaggpid one{};
    one.ptcnt_zelvoaggpid = 1;
    one.ip_zelvoaggpid[0] = r.mcpip_zelvorgnrpcd;
    one.port_zelvoaggpid[0] = r.mcpport_zelvorgnrpcd;
    one.mask_zelvoaggpid[0] = r.mcpmask_zelvorgnrpcd;
    zelvorpc_cnh_ipt_setup_dest(ctx, cnh, 0, &one, r.mcpm_zelvorgnrpcd);
    b += kBrMcpSetup;
  }
  // Both the stall and the time since the connection's first RPC must exceed 60000 ms. The stamp
  // in mcpwarn then holds back further alerts for this region while it is nonzero.
  if (r.mcpc_zelvorgnrpcd == 0 && why == 0 && (d.ena_zelvorpcdiag & ZELVO_RPCENA_MCPALERT) &&
      found->mcpwarn_zelvorgn == 0 && stall > kMissingMs &&
      cnh->rpcfirst_zelvocnh + kMissingMs < now) {
    zelvorgnrpc_alert_mcp_missing_log(ctx, found, cnh, stall);
    found->mcpwarn_zelvorgn = now;
  }
  // Tested again because the setup above may just have activated the destination.
  if (!d0.active_zelvorpcdest) {
    b += kBrNoMcp;
    return v;
  }
  const zelvogpid mg = zelvorgn_mcp_gpid(found), dg = zelvorpc_dest_gpid(d0);
  if (!zelvogpidmatchippt(ctx, &mg, &dg)) {
    zelvorpc_record_event(ctx, found, cnh, ZELVO_EVT_PINGMCPA, kSiteMcpAddr);
    b |= kBrMcpAddr;
    return v;
  }
  v.part = true;
  const uint64_t enterw = ctx->xfer_zelvoctx.enterw_zelvoctx;
  // For destination 0 the selector equals the port selection, so selbit(k) names the right pair.
  for (uint32_t k = 0; k < 2; ++k) {
    uint64_t &ts = d0.slot_zelvorpcdest[k].ts_zelvorpcdslot;
    // The later stamp in the region is taken over, so a ping made through another connection
    // counts as fresh here too. Region 9000 and slot 7000 make the slot 9000; a slot at 9500 is
    // kept and reported as an event.
    if (found->pstamp_zelvorgn[k] >= ts) {
      ts = found->pstamp_zelvorgn[k];
    } else {
      b |= kBrStamp;
      zelvorpc_record_event(ctx, found, cnh, ZELVO_EVT_PINGSTMP, kSiteStamp);
    }
    // The region already had a taken ping through this port during the same wait, so a pass with
    // why 0 leaves the pair out unless the option allows repeats.
    if (why == 0 && found->penterw_zelvorgn[k] == enterw) {
      b |= kBrSameWait;
      if (!(d.ena_zelvorpcdiag & ZELVO_RPCENA_PINGSAMEW)) skip |= selbit(k);
    }
  }
  return v;
}

// After the pings: what the pass did for the memory-copy address goes
// into the region.
void stamp_region(zelvoctx *ctx, zelvocnh *cnh, zelvorgn *rgn, uint32_t ok, uint64_t &b) {
  const zelvorpcdest &d0 = cnh->rpcd_zelvocnh.dest_zelvocnhrpcd[0];
  // Indexed by port selection: 0 counts in pinga, 1 in pingr.
  uint64_t *count[2] = {&rgn->rpcd_zelvorgn.pinga_zelvorgnrpcd,
                        &rgn->rpcd_zelvorgn.pingr_zelvorgnrpcd};
  for (uint32_t k = 0; k < 2; ++k) {
    if (ok & selbit(k)) {
      rgn->penterw_zelvorgn[k] = ctx->xfer_zelvoctx.enterw_zelvoctx;
      ++*count[k];
    }
    // Copied only when newer, so this step cannot set the region's stamp back.
    if (d0.slot_zelvorpcdest[k].ts_zelvorpcdslot > rgn->pstamp_zelvorgn[k]) {
      rgn->pstamp_zelvorgn[k] = d0.slot_zelvorpcdest[k].ts_zelvorpcdslot;
      b |= kBrRgnStamp;
    }
  }
}

// The address texts of the line's ports part: the admin port's, the first shared
// region port's (else the admin port's), destination 1's and 0's.
struct portstexts {
  char t[4][SZELVO_IPSTR_LEN];
  portstexts(zelvoctx *ctx, const zelvocnhrpcd &p, bool redact) {
    szelvot *adm = zelvorpc_ipt_get_lspti(ctx, 0, nullptr);
    // With the admin port as fallback, both texts agree when there is no shared region port. A
    // null port gives an all-zero address.
    szelvot *rpt = zelvorpc_ipt_get_lspti(ctx, 1, adm);
    const zelvogpid g[4] = {adm ? zelvogpid{adm->ip_szelvot, adm->port_szelvot, 0, 0} : zelvogpid{},
                            rpt ? zelvogpid{rpt->ip_szelvot, rpt->port_szelvot, 0, 0} : zelvogpid{},
                            zelvorpc_dest_gpid(p.dest_zelvocnhrpcd[1]),
                            zelvorpc_dest_gpid(p.dest_zelvocnhrpcd[0])};
    for (int i = 0; i < 4; ++i)
      zelvorpc_addr_text(g[i].ip_zelvogpid, g[i].port_zelvogpid, redact, t[i], sizeof t[i]);
  }
};

struct passinfo {
  uint64_t b, stall, now, last, us;
  uint32_t excluded, why, listed, skip, tried, ok, active;
  uint64_t l, cln, cn, cp, c;  // branch words before the pass
  rgnview v;
};

// Writes the line twice: with full addresses under the clear label, and with redacted ones under
// the variable label. A change to one format has to be made in both.
void trace_pass(zelvoctx *ctx, zelvocnh *cnh, const passinfo &i) {
  const zelvocnhrpcd &p = cnh->rpcd_zelvocnh;
  char paths[kTextLen], brnc[kTextLen], mcp[kTextLen], mcpr[kTextLen], ports[kTextLen],
      portsr[kTextLen];
  // Masks of selectors: +06~00?06=06&04 means 2 and 1 listed, none skipped, both tried and taken,
  // and only selector 2's destination active.
  std::snprintf(paths, sizeof paths, "+%02x~%02x?%02x=%02x&%02x", i.listed, i.skip, i.tried, i.ok,
                i.ok & i.active);
  std::snprintf(brnc, sizeof brnc, "b %llx l %llx cln %llx cn %llx cp %llx c %llx",
                static_cast<ull>(i.b), static_cast<ull>(i.l), static_cast<ull>(i.cln),
                static_cast<ull>(i.cn), static_cast<ull>(i.cp), static_cast<ull>(i.c));
  std::snprintf(mcp, sizeof mcp, "s %x a %x m %x r %s", i.v.s, i.v.a, i.v.m, "-");
  std::snprintf(mcpr, sizeof mcpr, "s %x a %x m %x r %s(redacted)", i.v.s, i.v.a, i.v.m, "-");
  const portstexts pc(ctx, p, false), pr(ctx, p, true);
  std::snprintf(ports, sizeof ports, "apt %s rpt %s rcva %s mcpa %s", pc.t[0], pc.t[1], pc.t[2],
                pc.t[3]);
  std::snprintf(portsr, sizeof portsr,
                "apt %s(redacted) rpt %s(readacted) rcva %s(readacted) mcpa %s(redacted)", pr.t[0],
                pr.t[1], pr.t[2], pr.t[3]);
  const zelvoswin &w = cnh->win_zelvocnh;
  const long long stall = static_cast<long long>(i.stall);
  const unsigned abt = i.excluded & 0xffu, rgnno = cnh->rgnno_zelvocnh;
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_CLEAR,
              "ZELVO:[%llx.%lld]{%s}: BDSDIAG PING cnh %p stall %lld abt %x loc %u paths %s brnc "
              "%s last -%llu ids s %x a %x m %x rgn %x key %x mcp %s ports %s ts %llu; gts %llu\n",
              static_cast<void *>(cnh), stall, abt, i.why, paths, brnc, static_cast<ull>(i.last),
              w.sconno_zelvoswin, w.aconno_zelvoswin, w.aadmno_zelvoswin, rgnno,
              cnh->rgnkey_zelvocnh, mcp, ports, static_cast<ull>(i.now), static_cast<ull>(i.us));
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: BDSDIAG PING cnh %p stall %lld abt %x loc %u paths %s brnc "
              "%s last -%llu ids s %x a %x m %x rgn %x key %x mcp %s ports %s ts %llu; gts %llu\n",
              static_cast<void *>(cnh), stall, abt, i.why, paths, brnc, static_cast<ull>(i.last),
              w.sconno_zelvoswin, w.aconno_zelvoswin, w.aadmno_zelvoswin, rgnno,
              cnh->rgnkey_zelvocnh, mcpr, portsr, static_cast<ull>(i.now), static_cast<ull>(i.us));
}

}  // namespace

void zelvorpc_cnh_ipt_pingi(zelvoctx *ctx, zelvocnh *cnh, uint32_t why, uint32_t excluded,
                            uint64_t stall) {
  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  const uint32_t ena = d.ena_zelvorpcdiag, dis = d.dis_zelvorpcdiag;
  if (dis & ZELVO_RPCDIS_NOPINGS) return;
  if (zelvo_rds_on(ctx) && !(ena & ZELVO_RPCENA_PINGRDS)) return;
  zelvocnhrpcd &p = cnh->rpcd_zelvocnh;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;

  // A destination changed since the last pass start.
  const bool changed = p.tstamp_zelvocnhrpcd > p.pngstart_zelvocnhrpcd;
  uint64_t b = changed ? kBrChanged : 0;

  // The send path asks at most once per 4000 ms after a pass end. The
  // context clock starts at 0: before the first pass ended there is no
  // pass end to be near.
  const bool ended = p.pdots_zelvocnhrpcd != 0;
  // With a pass end at 10000, a request at 14000 is still limited and one at 14001 is not.
  if (why == 1 && ((dis & ZELVO_RPCDIS_PINGSOFF) || !(ena & ZELVO_RPCENA_PINGOFF)) &&
      !(ena & ZELVO_RPCENA_PINGNOLIM) && ended && now <= p.pdots_zelvocnhrpcd + kSendLimitMs) {
    b += kBrSendLimit;
    // A changed destination gets past the limit, though the bit stays in b. Otherwise 0x2 + 0x4 =
    // 0x6 goes into the connection's word and the pass fields are left alone.
    if (!changed) {
      cnh->npbits_zelvocnh[0] |= static_cast<uint32_t>(b + kBrNpWord);
      return;
    }
  }

  uint32_t skip = 0;
  // Precedes the listing and the freshness test, because it can activate destination 0 and move
  // its stamps forward.
  const rgnview v = check_region(ctx, cnh, why, stall, now, b, skip);

  const pinglist list = list_of(ena);
  uint32_t listed = 0, active = 0;
  for (uint32_t k = 0; k < list.n; ++k) {
    const uint32_t sel = list.e[k].sel;
    listed |= selbit(sel);
    if (p.dest_zelvocnhrpcd[sel >> 1].active_zelvorpcdest) active |= selbit(sel);
  }

  // Pass start.
  const uint64_t prevstart = p.pngstart_zelvocnhrpcd, prevts = p.pentts_zelvocnhrpcd;
  // A running number, not a time; pass starts and ends draw from the same counter.
  p.pngstart_zelvocnhrpcd = ++d.png_zelvorpcdiag;
  p.pentts_zelvocnhrpcd = now;
  p.pent_zelvocnhrpcd++;
  d.penters_zelvorpcdiag++;

  // Freshness: a pair that took a ping within the expiry is left alone.
  const uint64_t fresh = std::max<uint64_t>(d.ctkexp_zelvorpcdiag, kMinFreshMs);
  bool dchanged = false;
  for (uint32_t k = 0; k < list.n; ++k) {
    const uint32_t sel = list.e[k].sel;
    const zelvorpcdest &dst = p.dest_zelvocnhrpcd[sel >> 1];
    const uint64_t ts = dst.slot_zelvorpcdest[sel & 1].ts_zelvorpcdslot;
    // A stamp of 0 does not count as fresh. With a stamp of 10000 and an expiry of 5000, the pair
    // is left out up to 14999 and pinged again at 15000.
    if (!(dis & ZELVO_RPCDIS_PINGNOFRESH) && ts != 0 && ts + fresh > now) {
      skip |= selbit(sel);
      b |= kBrFresh;
    }
    if (dst.tstamp_zelvorpcdest > prevstart) dchanged = true;
  }

  // The start fields have moved by now; the end fields and the branch words stay as they were.
  if ((dis & ZELVO_RPCDIS_PINGSOFF) || (ena & ZELVO_RPCENA_PINGOFF)) return;

  bool ping = true, periodic = false;
  // A pass is periodic when no listed destination changed since the previous start, or when the
  // option says to disregard changes. Only such a pass can be held back by the 4000 ms limit.
  if (!(dchanged && !(ena & ZELVO_RPCENA_PINGNOCHG))) {
    if ((ena & ZELVO_RPCENA_PINGPERLIM) && ended && now <= p.pdots_zelvocnhrpcd + kSendLimitMs) {
      b |= kBrPerLimit;
      ping = false;
    } else {
      b |= kBrPeriodic;
      periodic = true;
    }
  }

  uint32_t tried = 0, ok = 0, sent = 0;
  if (ping) {
    for (uint32_t k = 0; k < list.n; ++k) {
      const entry &e = list.e[k];
      if (skip & selbit(e.sel)) continue;
      // Compares a selector, not a mask: a low byte of 0xff matches none of 0 to 4 and so excludes
      // nothing.
      if (e.sel == (excluded & 0xffu) && !(ena & ZELVO_RPCENA_PINGEXCL)) {
        b |= kBrExcluded;
        continue;
      }
      p.pdo_zelvocnhrpcd++;
      d.pngcnt_zelvorpcdiag++;
      ++sent;
      zelvorpcdest &dst = p.dest_zelvocnhrpcd[e.sel >> 1];
      zelvooserr perr{};
      const int r = zelvorpc_cnh_ipt_ping1(&perr, ctx, cnh, &dst, e.sel & 1u, now, e.kind);
      tried |= selbit(e.sel);
      if (r == SZELVO_SUCC) {
        ok |= selbit(e.sel);
        // A ping also reports success when nothing was sent, so the bit additionally asks for an
        // active destination.
        if (dst.active_zelvorpcdest) b |= kBrTaken;
      } else {
        b |= kBrRefused;
      }
    }
    if (v.part) stamp_region(ctx, cnh, v.rgn, ok, b);
    // Set even if all pairs were left out, so the limits count from this pass too. A pass held
    // back by the periodic limit does not come here and does not extend the wait.
    p.pdots_zelvocnhrpcd = now;
    p.pngend_zelvocnhrpcd = ++d.png_zelvorpcdiag;
    p.tried_zelvocnhrpcd = static_cast<uint8_t>(tried);
    p.ok_zelvocnhrpcd = static_cast<uint8_t>(ok);
  }

  // Comes before the branch words are updated, so the line shows them as they stood before this
  // pass beside the new b.
  if ((ena & ZELVO_RPCENA_PINGTRC) || ((ena & ZELVO_RPCENA_PINGPERTRC) && periodic)) {
    passinfo i{};
    i.b = b;
    i.stall = stall;
    i.now = now;
    i.last = now - prevts;
    i.us = zelvorpc_diag_us(ctx);
    i.excluded = excluded;
    i.why = why;
    i.listed = listed;
    i.skip = skip;
    i.tried = tried;
    i.ok = ok;
    i.active = active;
    i.l = p.brncl_zelvocnhrpcd;
    i.cln = p.cln_zelvocnhrpcd;
    i.cn = p.cn_zelvocnhrpcd;
    i.cp = p.cp_zelvocnhrpcd;
    i.c = p.c_zelvocnhrpcd;
    i.v = v;
    trace_pass(ctx, cnh, i);
  }

  p.brncl_zelvocnhrpcd = b;
  p.c_zelvocnhrpcd |= b;
  // The word cln gathers bits since the last pass that attempted a ping, taken or refused. The
  // word cn gathers them over all passes that get here without an attempt and is not cleared here.
  if (sent != 0) {
    p.cln_zelvocnhrpcd = 0;
  } else {
    p.cn_zelvocnhrpcd |= b;
    p.cln_zelvocnhrpcd |= b;
  }
}
