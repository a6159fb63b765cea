// The context dump: every part of one context's state as trace lines, in a
// fixed frame ("ZELVOCTX: ... ctx" first, "ZELVOCTX: ... complete" last),
// for the client, for a peer that asks and for the error paths. It only
// reads; its guarded-scan records live on this frame.
#include <array>
#include <cstring>

#include "core/accept_handle.h"
#include "core/aggport_rec.h"
#include "core/connection.h"
#include "core/copy_handles.h"
#include "core/ctx.h"
#include "core/lookup.h"
#include "core/monitor_hooks.h"
#include "core/monitor_rec.h"
#include "core/dump.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/rpc.h"
#include "core/sizes.h"
#include "core/stats_conn.h"
#include "core/stats_ctx.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "core/whist_rec.h"
#include "core/window_rec.h"
#include "diag/diag.h"
#include "diag/dump_opts.h"
#include "osd/clock.h"
#include "osd/osctx.h"

namespace {

// A string literal, so the compiler joins it to the format that follows. zelvo_dtrace supplies the
// values of its three conversions, so the arguments of a call start with the first conversion
// after ZP; passing them in the call as well would shift all the others.
#define ZP "ZELVO:[%llx.%lld]{%s}: "

// The version words of the library and of the wire it speaks.
constexpr std::array<int, 4> kVersion = {3, 3, 4, 2};
constexpr std::array<int, 4> kWireVersion = {3, 2, 4, 1};

// bucket_table indexes this many heads without another bound, so this count and the two for the
// accept and memory-update tables must not exceed the number of heads their tables were made with.
constexpr uint32_t kHashHeads = ZELVO_CNLOOKUP_HEADS;  // connection hash
// The network status map in its older, shorter form (as the compatible
// size query gives it for NORMALANT and IPBASED maps).
constexpr size_t kNetmapOldSize = 4184;
constexpr uint32_t kAchHeads = 2003;                   // accept table
constexpr uint32_t kMupdhHeads = 101;                  // memory-update table

// The settings of one dump, handed to each section by const reference. zelvoidmpctx builds the
// record and may raise detail before the first section runs; after that nothing here changes it,
// so the sections agree on filter and depth.
struct dumper {
  zelvoctx *ctx;
  zelvodmpopt opt;
  uint32_t detail;
  bool memdump;

  uint32_t mask() const { return opt.mask_zelvodmpopt; }
  uint32_t level() const { return opt.level_zelvodmpopt; }
  void empty() const { zelvo_dtrace(ctx, mask(), level(), ZELVO_LBL_CONST, ZP "\n"); }
  void title(const char *t) const {
    zelvo_dtrace(ctx, mask(), level(), ZELVO_LBL_CONST, ZP "%s\n", t);
  }
  // Adds the raw bytes of a part when the context asks for hex dumps; a null pointer is skipped,
  // so callers need no test of their own.
  void mem(const void *p, size_t len) const {
    if (memdump && p != nullptr)
      zelvodmpmem(ctx, p, static_cast<uint32_t>(len), mask(), level());
  }
};

// Steps back from the link inside a connection to the connection itself. queues uses it for the
// transmit list and for the reply list, as both chain connections through this one field; on a
// list chained through another field it would give a wrong address.
zelvocnh *cnh_of_xmitq(szelvoq *q) {
  return static_cast<zelvocnh *>(SZELVOQ_ENTRY(q, zelvocnhf, xmitq_zelvocnh));
}

// Keeps the low 32 bits for values printed as 32-bit numbers: 0x100000005 becomes 5.
uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }

// Opens the frame. The address printed here returns in the closing line, which lets a reader match
// the two ends when several dumps share one trace.
void identity(const dumper &d) {
  zelvoctx *ctx = d.ctx;
  zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_VAR, ZP "ZELVOCTX: 0x%p ctx %s %s %s\n",
               static_cast<void *>(ctx), ctx->cname_zelvoctx, ctx->rname_zelvoctx,
               ctx->desc_zelvoctx);
}

// start was read before the first line was traced, so the end stamp minus this one covers all the
// sections.
void versions(const dumper &d, uint64_t start) {
  zelvoctx *ctx = d.ctx;
  zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_VAR, ZP "Dump start: %llu (gtod usec)\n",
               static_cast<unsigned long long>(start));
  // The compatibility word is copied as its bytes lie in memory and then printed out of order:
  // bytes 1, 0, 4, 2 come out as "1 4.2 0".
  uint8_t c[4];
  std::memcpy(c, &ctx->compat_zelvoctx, sizeof c);
  zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_VAR, ZP "Compatible: %d %d.%d %d\n", c[0], c[2],
               c[3], c[1]);
  zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_VAR,
               ZP "ZELVO Versions: %d.%d.%d.%d.%s%d.%s(%d.%d.%d.%d)\n", kVersion[0], kVersion[1],
               kVersion[2], kVersion[3], zelvo_rds_hint != 0 ? "h" : "", zelvo_rds_on(ctx) ? 3 : 2,
               "c1.7", kWireVersion[0], kWireVersion[1], kWireVersion[2], kWireVersion[3]);
  // Settings at 0 print nothing. Value and key share one index, so ZELVO_DBG_KEYS must keep the
  // order of the settings array.
  for (uint32_t i = 0; i < ZELVO_DBG_NSETTINGS; ++i) {
    const auto v = static_cast<int32_t>(ctx->prm_zelvoctx.dbg_zelvoprmst[i]);
    if (v != 0)
      zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_VAR, ZP "DBG %s: %d\n", ZELVO_DBG_KEYS[i], v);
  }
}

void clocks(const dumper &d) {
  zelvoctx *ctx = d.ctx;
  const zelvoctxxfer &x = ctx->xfer_zelvoctx;
  // A fresh clock reading, unlike the cached one shown as ctx ts. The wait delta is measured
  // against it, so the delta keeps growing even while the cached clock stands still.
  const uint64_t now = szelvo_gettime(zelvo_osctx(ctx), &ctx->th_zelvoctx);
  d.empty();
  zelvoctx_dump_whist(ctx, &d.opt);
  const uint64_t last = x.lastwait_zelvoctx;
  // The clock counts milliseconds, so a delta of 12500 prints as 12 sec (12500 msec). Seconds are
  // rounded down, and the difference is cut to 32 bits.
  const uint32_t delta = lo32(now - last);
  const uint64_t cts = x.now_zelvoctx;
  zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_VAR,
               ZP "wait delta %d sec (%d msec) ctx ts %d sec (%llu msec) last ts %llu msec twait "
                  "secs %d (blocked %d) loop ts %llu loop.c %llux (w: -%llu) nowts = %llu\n",
               static_cast<int>(delta / 1000), static_cast<int>(delta),
               static_cast<int>(lo32(cts / 1000)), static_cast<unsigned long long>(cts),
               static_cast<unsigned long long>(last),
               static_cast<int>(ctx->prm_zelvoctx.twait_zelvoprmst),
               static_cast<int>(x.twbusy_zelvoctx),
               static_cast<unsigned long long>(x.loopts_zelvoctx),
               static_cast<unsigned long long>(x.loopc_zelvoctx),
               static_cast<unsigned long long>(last - x.loopts_zelvoctx),
               static_cast<unsigned long long>(now));
  // The summary needs the history block and is skipped without one, while zelvoctx_dump_whist
  // above is called in both cases.
  if (x.whist_zelvoctx != nullptr) zelvoctx_dump_whistst(ctx, &d.opt);
  // The tick rate is a divisor below. A failed or zero reading becomes 1, which avoids a division
  // by zero and then shows seconds equal to ticks.
  long ticks = szelvo_get_clk_ticks();
  if (ticks < 1) ticks = 1;
  const char *what[2] = {"user", "system"};
  for (int i = 0; i < 2; ++i) {
    // The array holds user and system time of an earlier reading in 0 and 1 and of a later one in
    // 2 and 3. With 100, 40, 350, 90 and 100 ticks a second, user shows 2 sec 250 ticks and system
    // 0 sec 50 ticks.
    const auto t = static_cast<int32_t>(x.ptimes_zelvoctx[2 + i] - x.ptimes_zelvoctx[i]);
    zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_VAR,
                 ZP "%s cpu time since last wait %ld sec %ld ticks\n", what[i],
                 static_cast<long>(t) / ticks, static_cast<long>(t));
  }
  zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_VAR, ZP "locked %d\n",
               static_cast<int>(ctx->callflags));
  // These three counters need a statistics block, and the flag rules the block out even when the
  // pointer is set.
  if ((ctx->iflags_zelvoctx & ZELVO_IFLG_DEFSTAT) == 0 && ctx->mstat_zelvoctx != nullptr) {
    const zelvomstat *s = ctx->mstat_zelvoctx;
    zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_VAR, ZP "blocked %llu\n",
                 static_cast<unsigned long long>(s->twaitblocked_zelvomstat));
    zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_VAR, ZP "timed wait receives %llu\n",
                 static_cast<unsigned long long>(s->twait_rcv_zelvomstat));
    zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_VAR, ZP "fast reaps since last wait %u\n",
                 s->fastreaps_zelvomstat);
  }
}

// Prints settings and counters straight from the sub-records of the context. It follows no list,
// and the one pointer it reads through, mstat, is tested first, which suits its place ahead of the
// test for an initialised context.
void counters(const dumper &d) {
  zelvoctx *ctx = d.ctx;
  const uint32_t m = d.mask(), l = d.level();
  const zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const zelvoctxant &a = ctx->ant_zelvoctx;
  const zelvoprmst &p = ctx->prm_zelvoctx;
  const zelvoctxrgn &r = ctx->rgn_zelvoctx;
  const zelvorpcdiag &bd = r.rpcd_zelvoctx;
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "context timestamp %#x\n", lo32(x.now_zelvoctx));
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               ZP "flags=%x flags1=%x zcpyflg=%x iflags=%x aflags=%x antopts %x trcflags=%x "
                  "trclevel=%d\n",
               ctx->flags_zelvoctx, ctx->flags1_zelvoctx, ctx->zcpyflg_zelvoctx,
               ctx->iflags_zelvoctx, a.aflags_zelvoctx, a.antopts_zelvoctx,
               ctx->trc_zelvoctx.trcflags_zelvoctx,
               static_cast<int>(ctx->trc_zelvoctx.trclevel_zelvoctx));
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "rcvbuf=%d sndbuf=%d\n",
               static_cast<int>(ctx->rcvbuf_zelvoctx), static_cast<int>(ctx->sndbuf_zelvoctx));
  const uint32_t ifd = p.ifdetect_zelvoprmst;
  // The RPC timeout in force: the off value while ANT_OFF is set, else the on value. Both are
  // printed next to it, so the choice can be checked.
  const uint32_t vrpc = (a.aflags_zelvoctx & ANT_OFF) ? a.antoffrpctmo_zelvoctx : a.rpctmo_zelvoctx;
  // hb is the detection interval times misscount, so 10 and 12 give hb=120. def_reap and cquery
  // are constants of this call and do not reflect the context.
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               ZP "expire idle_ach=%d def_reap=%d if_detect=%d hb=%d nopath=%d vrpc=%d (on=%d, "
                  "off=%d) cquery=%u\n",
               static_cast<int>(p.achreap_zelvoprmst), 60, static_cast<int>(ifd),
               static_cast<int>(ifd * a.misscount_zelvoctx),
               static_cast<int>(a.nopathint_zelvoctx), static_cast<int>(vrpc),
               static_cast<int>(a.rpctmo_zelvoctx), static_cast<int>(a.antoffrpctmo_zelvoctx), 0u);
  // The memory-copy handle pool as the context counts it: allocated,
  // connected and not closed, parked, and the parked count that starts
  // the cleanup.
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               ZP "mcph alloc=%d inuse=%d inactive=%d thresh=%d hashtbl=%p\n",
               static_cast<int>(r.mcph_alloc_zelvoctx), static_cast<int>(r.mcph_inuse_zelvoctx),
               static_cast<int>(r.mcph_inactive_cnt_zelvoctx),
               static_cast<int>(r.mcph_thresh_zelvoctx), static_cast<void *>(r.mcphtbl_zelvoctx));
  const zelvodbgst &g = p.dbgst_zelvoprmst;
  // The three times are cut to their low 32 bits, and the number in parentheses after chg is a
  // constant, not a field.
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               ZP "DBG: %p flags 0x%x mode %x (%x) p1 0x%x p2 0x%x p3 0x%x last_ts %llu chg %llu "
                  "(%llu) bad %llu\n",
               static_cast<const void *>(&g), g.status_zelvodbgst, g.keyread_zelvodbgst,
               g.keyforce_zelvodbgst, g.p1_zelvodbgst, g.p2_zelvodbgst, g.p3_zelvodbgst,
               static_cast<unsigned long long>(lo32(g.loadtm_zelvodbgst)),
               static_cast<unsigned long long>(lo32(g.chgtm_zelvodbgst)), 300000ull,
               static_cast<unsigned long long>(lo32(g.refusedtm_zelvodbgst)));
  // The text after acc is built from two independent flags and can be empty, P, W or PW.
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               ZP "RDSMRDIAG acc %s%s mrq=%llu rpc=%llu missed=%llu ainc=%llu evt=%llx ti=%llu "
                  "lt=%llu\n",
               bd.accidle_zelvorpcdiag != 0 ? "P" : "", bd.accwarn_zelvorpcdiag != 0 ? "W" : "",
               static_cast<unsigned long long>(bd.mrq_zelvorpcdiag),
               static_cast<unsigned long long>(bd.mrqrpc_zelvorpcdiag),
               static_cast<unsigned long long>(bd.missed_zelvorpcdiag),
               static_cast<unsigned long long>(bd.ainc_zelvorpcdiag),
               static_cast<unsigned long long>(bd.evt_zelvorpcdiag),
               static_cast<unsigned long long>(bd.ti_zelvorpcdiag),
               static_cast<unsigned long long>(bd.lt_zelvorpcdiag));
  const zelvorgnstate &rs = r.rgnst_zelvoctx;
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               ZP "BDSDIAG ctx nps %llu cu %llu max %llu [0] %llu [1] %llu [2] %llu\n",
               static_cast<unsigned long long>(rs.nports_zelvorgnstate),
               static_cast<unsigned long long>(rs.used_zelvorgnstate),
               static_cast<unsigned long long>(rs.maxports_zelvorgnstate),
               static_cast<unsigned long long>(lo32(rs.bktlimits_zelvorgnstate[0])),
               static_cast<unsigned long long>(lo32(rs.bktlimits_zelvorgnstate[1])),
               static_cast<unsigned long long>(lo32(rs.bktlimits_zelvorgnstate[2])));
  const uint64_t ctkexp = bd.ctkexp_zelvorpcdiag;
  // ctkexp is printed as stored and again as ctrack with a floor of 5000: 3000 gives ctrack=5000,
  // while 8000 stays 8000. pdel is a constant of this line.
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               ZP "BDSDIAG clk=%llux fidle=%llu eidle=%llu ctkexp=%llu ena=0x%x dis=0x%x "
                  "ainvcon=%llu penters=%llu pngcnt=%llu succpng=%llu pdel=%lld ctrack=%lld evt "
                  "%llx\n",
               static_cast<unsigned long long>(ctx->clk_zelvoctx),
               static_cast<unsigned long long>(bd.fidle_zelvorpcdiag),
               static_cast<unsigned long long>(bd.eidle_zelvorpcdiag),
               static_cast<unsigned long long>(ctkexp), bd.ena_zelvorpcdiag, bd.dis_zelvorpcdiag,
               static_cast<unsigned long long>(bd.ainvcon_zelvorpcdiag),
               static_cast<unsigned long long>(bd.penters_zelvorpcdiag),
               static_cast<unsigned long long>(bd.pngcnt_zelvorpcdiag),
               static_cast<unsigned long long>(bd.succpng_zelvorpcdiag), 4000ll,
               static_cast<long long>(ctkexp > 5000 ? ctkexp : 5000),
               static_cast<unsigned long long>(bd.evt_zelvorpcdiag));
  // rq and rp repeat the mrq and rpc values of the RDSMRDIAG line, and loop and lkloop repeat
  // loop.c and loop ts from clocks. If the meaning of one of these fields changes, both places are
  // affected.
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               ZP "BDSDIAG clk=%llux wt=%llu npid=%llu png=%llu rq=%llu rp=%llu enterw=%llu "
                  "loop=%llu lkloop=%llu; cgts=%llu\n",
               static_cast<unsigned long long>(ctx->clk_zelvoctx),
               static_cast<unsigned long long>(x.rounds_zelvoctx),
               static_cast<unsigned long long>(x.nopathruns_zelvoctx),
               static_cast<unsigned long long>(bd.png_zelvorpcdiag),
               static_cast<unsigned long long>(bd.mrq_zelvorpcdiag),
               static_cast<unsigned long long>(bd.mrqrpc_zelvorpcdiag),
               static_cast<unsigned long long>(x.enterw_zelvoctx),
               static_cast<unsigned long long>(x.loopc_zelvoctx),
               static_cast<unsigned long long>(x.loopts_zelvoctx),
               static_cast<unsigned long long>(bd.cgts_zelvorpcdiag));
  // Sequence number 0 suppresses the line. The duplicate count needs the statistics block and
  // reads 0 without one, so a 0 does not prove that no duplicate arrived.
  if (r.mcpyseqno_zelvoctx != 0)
    zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "mcpyseqno %d dupmupdrcvd %d\n",
                 static_cast<int>(r.mcpyseqno_zelvoctx),
                 static_cast<int>(ctx->mstat_zelvoctx != nullptr
                                      ? ctx->mstat_zelvoctx->dupmupdrcvd_zelvomstat
                                      : 0));
  d.empty();
}

// Prints the ports that belong to the context itself, as opposed to the port queue dumped later.
// The optional ones are shown according to flags in iflags, which is read once at the top so that
// all tests see one value.
void ports(const dumper &d) {
  zelvoctx *ctx = d.ctx;
  const uint32_t m = d.mask(), l = d.level();
  zelvoctxconn &c = ctx->conn_zelvoctx;
  const zelvoaggpt *adm = &c.port_zelvoctx.apt_zelvot;
  const uint32_t ifl = ctx->iflags_zelvoctx;
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "admno %#x admport:\n", ctx->admno_zelvoctx);
  zelvo_dmpaggpt(ctx, adm, m, l);
  d.empty();
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST, ZP "post port: \n");
  if (ifl & ZELVO_IFLG_POSTPT)
    zelvo_dmpsspt(ctx, &c.postpt_zelvoctx, m, l);
  else
    zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST, ZP "  not configured\n");
  d.empty();
  const zelvoctxant &a = ctx->ant_zelvoctx;
  const zelvoctxnet &n = ctx->net_zelvoctx;
  // The map settings are shown raw: the three mapcfg words appear in storage order as the aopts
  // value in parentheses, aoff and mskovr.
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               ZP "ctxant aflags=0x%x wmap=%p smap=%p aopts=0x%x(0x%x) aoff=%u mskovr=%u type=%u\n",
               a.aflags_zelvoctx, n.wmap_zelvoctxnet, n.netmap_zelvoctxnet, a.antopts_zelvoctx,
               n.mapcfg_zelvoctxnet[0], n.mapcfg_zelvoctxnet[1], n.mapcfg_zelvoctxnet[2],
               n.maptype_zelvoctxnet);
  const zelvoaggpt *rdma = ctx->rgn_zelvoctx.rdmapt_zelvoctx;
  if (ifl & ZELVO_IFLG_RDMAPT) {
    d.empty();
    zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST, ZP "RDMA source port:\n");
    zelvo_dmpaggpt(ctx, rdma, m, l);
  }
  // A port shared with the admin port gets this note and no dump of its own, as its lines are
  // already out above.
  if (ifl & ZELVO_CTX_RDMAPT_IS_ADMPT) {
    d.empty();
    zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST, ZP "RDMA source port is same as admin port:\n");
  }
  // Kept in a variable because this line also opens the block with a blank line, which the port
  // list below must then not print again.
  const bool qosline = (ifl & ZELVO_IFLG_ADMQOS) != 0;
  if (qosline) {
    d.empty();
    const uint32_t lvl = c.adm_qos_level_zelvoctx;
    zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "qos adm %d/%d -> %d %s rdma %d -> %d flags %s%s\n",
                 c.adm_qos_type_zelvoctx, c.adm_qos_msgsz_zelvoctx, static_cast<int>(lvl),
                 zelvo_qos_level_name(lvl), c.rdma_qos_type_zelvoctx, c.rdma_qos_level_zelvoctx,
                 (ifl & ZELVO_IFLG_NOQOS) ? "dis " : "", (ifl & ZELVO_IFLG_QOSPT) ? "has " : "");
  }
  if (ifl & ZELVO_IFLG_QOSPT) {
    bool first = true;
    // Levels without a port are skipped. The blank line is printed once, before the first port
    // found, and left out if the qos adm line has already opened the block. Roles are told by
    // comparing addresses, so a port can be marked admin, rdma, both or neither.
    for (uint32_t i = 0; i < ZELVO_QOS_LEVELS; ++i) {
      const zelvoaggpt *q = c.qos_port_zelvoctx[i];
      if (q == nullptr) continue;
      if (first && !qosline) d.empty();
      first = false;
      zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "qos port[%d] = %p %s%s\n", static_cast<int>(i),
                   static_cast<const void *>(q), q == adm ? "admin " : "",
                   q == rdma ? "rdma " : "");
    }
  }
  d.empty();
  // Both counters start at 1 when the context is made.
  const uint32_t s0 = 1, a0 = 1;
  // The next numbers to hand out; 0 is skipped.
  const uint32_t sn = c.nxtsconno_zelvoctx + 1 != 0 ? c.nxtsconno_zelvoctx + 1 : 1;
  const uint32_t an = c.nxtaconno_zelvoctx + 1 != 0 ? c.nxtaconno_zelvoctx + 1 : 1;
  // The range is in hex and the count after it in decimal: a stored counter of 41 gives [1,
  // 2a]=41. A counter at 0xffffffff wraps to 0, which is replaced by 1, so the count then reads 0.
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "sconno [%x, %x]=%d aconno [%x, %x]=%d\n", s0, sn,
               static_cast<int>(sn - s0), a0, an, static_cast<int>(an - a0));
  d.empty();
}

void os_and_memory(const dumper &d) {
  zelvoctx *ctx = d.ctx;
  const uint32_t m = d.mask(), l = d.level();
  // The OS layer's dumps are handed a spec only once the dump filter let
  // the dump through.
  szelvoctx *os = zelvo_osctx(ctx);
  // The filter is asked once, and its answer guards both OS dumps below. The spec is built either
  // way but goes unused when the dump is off.
  const bool on = zelvo_dump_on(ctx, m, l);
  const szelvotrcspec spec = zelvo_dmp_trcspec(ctx, m, l);
  if (on) szelvo_dmpctx(os, os, &spec);
  d.empty();
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_CONST, ZP "time handle\n");
  if (on) szelvo_dmpth(os, &ctx->th_zelvoctx, os, &spec);
  d.empty();
  const zelvomemctr &mc = ctx->mem_zelvoctx;
  // cb means that the client supplied an allocation callback, native that it did not. The first
  // three totals print in 64 bits; out and max are cut to 32.
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "memory (%s) allocs %lld free %lld lost %lld out %d max %d\n",
               ctx->svc_zelvoctx.alloc_zelvoclientsvc != nullptr ? "cb" : "native",
               static_cast<long long>(mc.allocs_zelvomemctr),
               static_cast<long long>(mc.frees_zelvomemctr),
               static_cast<long long>(mc.lost_zelvomemctr),
               static_cast<int>(lo32(mc.out_zelvomemctr)),
               static_cast<int>(lo32(mc.max_zelvomemctr)));
  d.empty();
}

// A pair such as ach(a/b) gives the size of a handle without window slots and then with them, so
// the difference is what its window costs.
void sizes(const dumper &d) {
  zelvoctx *ctx = d.ctx;
  const uint32_t m = d.mask(), l = d.level();
  // Accept, copy and update handles are sized by the transport of this context, connections by the
  // hint in bslots, so the two slot counts can differ within one dump.
  const uint32_t tslots = zelvo_rds_on(ctx) ? ZELVO_SWIN_SLOTS_RDS : ZELVO_SWIN_SLOTS_UDP;
  const uint32_t bslots = zelvo_rds_hint != 0 ? ZELVO_SWIN_SLOTS_RDS : ZELVO_SWIN_SLOTS_UDP;
  // sizeof yields a size_t, which must not meet %d in a variable argument list, so sizes are
  // converted to int first.
  auto i = [](size_t v) { return static_cast<int>(v); };
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "ctx(%d) sctx(%d) rqh(%d) cid(%d)\n", i(sizeof(zelvoctx)),
               i(sizeof(szelvoctx)), i(sizeof(zelvorqh)), i(sizeof(zelvocid)));
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "prt(%d) cnh(%d/%d) ach(%d/%d) rpc(%d) pid(%d)\n",
               i(sizeof(zelvot)), i(zelvo_cnh_size(0)), i(zelvo_cnh_size(bslots)),
               i(zelvo_ach_size(0)), i(zelvo_ach_size(tslots)), i(sizeof(zelvorpc)),
               i(sizeof(zelvoid)));
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               ZP "rgnst(%d) rgnpt(%d) rgn(%d) rbd(%d) bid(%d) mcph(%d/%d) mupdh(%d/%d)\n",
               i(sizeof(zelvorgnstate)), i(sizeof(zelvorgnport)), i(sizeof(zelvorgn)),
               i(sizeof(zelvorbd)), i(sizeof(zelvobid)), i(zelvo_mcph_size(0)),
               i(zelvo_mcph_size(tslots)), i(zelvo_mupdh_size(0)), i(zelvo_mupdh_size(tslots)));
  // smap and sold are the current and the older size of the network status map; mcbi is a constant
  // 0.
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR,
               ZP "mcb(%d) smap(%d) sold(%d) nsm(%d) me(%d) mcbe(%d) mcbi(%d) epid(%d)\n",
               i(sizeof(zelvomcb)), i(ZELVO_NETMAP_SIZE), i(kNetmapOldSize),
               i(ZELVO_NSM_SIZE), i(sizeof(zelvome)), i(sizeof(zelvomcbe)), 0, i(sizeof(zelvoepid)));
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "mhdr(%d) fhdr(%d) madm(%d) aggpid(%d)\n",
               i(sizeof(zelvomhdr)), i(sizeof(zelvofhdr)),
               i(sizeof ctx->conn_zelvoctx.admmsg_zelvoctx), i(sizeof(zelvoaggpid)));
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "sta msc(%d) cnh(%d) prt(%d) ep(%d)\n",
               i(sizeof(zelvomstat)), i(sizeof(zelvocstat)), i(sizeof(zelvopstat)),
               i(sizeof ctx->xfer_zelvoctx.defestat_zelvoctx));
  zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP "aggpt(%d) swin(%d) finfo(%d) segf(%d)\n",
               i(sizeof(zelvoaggpt)), i(sizeof(zelvoswin)), i(sizeof(zelvoswslot)),
               i(sizeof(zelvosegfmt)));
}

// A request list: its title, the empty-list line or each request.
void request_list(const dumper &d, const char *title, szelvoq *head, const char *none) {
  d.empty();
  d.title(title);
  // A null none leaves out both the empty test and its line, so an empty list would then show just
  // its title.
  if (none != nullptr && szelvoq_isempty(head)) {
    zelvo_dtrace(d.ctx, d.mask(), d.level(), ZELVO_LBL_CONST, ZP "\t%s\n", none);
    return;
  }
  zelvo_dmp_walk(d.ctx, head, &d.opt, [&](szelvoq *e) {
    zelvodmprqh_int(d.ctx, zelvo_rqh_of(e), "\t", d.mask(), d.level());
    return true;
  });
}

// Walks a list directly: from the head's forward link back to the head,
// stopping at a null link.
template <typename F>
void direct(szelvoq *head, F &&visit) {
  // The next link is read after visit returns, so a visitor must leave the entry linked and
  // allocated. A null forward link in the head ends the loop at once, which covers heads that were
  // not set up.
  for (szelvoq *e = head->next_szelvoq; e != nullptr && e != head; e = e->next_szelvoq) visit(e);
}

// Lists the work in progress by stage: completed, connecting, waiting to be sent, waiting for an
// ack and waiting for a reply. The transmit and reply lists chain connections, not requests, so
// those two need a nested scan.
void queues(const dumper &d) {
  zelvoctx *ctx = d.ctx;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
    request_list(d, "done Queue", &x.complq_zelvoctx, "no completed requests");
  request_list(d, "connection Queue", &ctx->conn_zelvoctx.conq_zelvoctx,
               "no pending connect disconnect operations");
  d.empty();
  d.title("sends waiting to be transmitted");
  if (szelvoq_isempty(&x.xmitq_zelvoctx)) {
    zelvo_dtrace(ctx, d.mask(), d.level(), ZELVO_LBL_CONST,
                 ZP "\tno sends waiting to be transmitted\n");
  } else {
    // A connection keeps its unsent requests in its own sndq, so the requests come out grouped by
    // connection. The outer scan prints nothing of its own.
    direct(&x.xmitq_zelvoctx, [&](szelvoq *e) {
      zelvocnh *cnh = cnh_of_xmitq(e);
      zelvo_dmp_walk(ctx, &cnh->sndq_zelvocnh, &d.opt, [&](szelvoq *r) {
        zelvodmprqh_int(ctx, zelvo_rqh_of(r), "\t", d.mask(), d.level());
        return true;
      });
    });
  }
  request_list(d, "pending ack Queue", &x.ackq_zelvoctx, "no send requests pending ack");
  d.empty();
  d.title("Vrpc requests pending reply");
  // No line reports an empty list here, unlike in the other queue sections: the title then stands
  // alone.
  direct(&x.replyq_zelvoctx, [&](szelvoq *e) {
    zelvocnh *cnh = cnh_of_xmitq(e);
    zelvo_dmp_walk(ctx, &cnh->rpcq_zelvocnh, &d.opt, [&](szelvoq *r) {
      zelvorpc *rpc = zelvo_rpc_of(r);
      d.mem(rpc, sizeof *rpc);
      zelvodmprpconly(ctx, rpc, "  ", d.mask(), d.level());
      // An RPC record has two requests, one it points to and one it contains. The first is passed
      // on as the stored pointer, the second by its address inside the record.
      zelvodmprqh_int(ctx, rpc->rqh_zelvorpc, "\t", d.mask(), d.level());
      zelvodmprqh_int(ctx, &rpc->sendrqh_zelvorpc, "\t", d.mask(), d.level());
      return true;
    });
  });
}

// Ports and regions are printed in readable form first and as raw bytes after that. The region
// state that owns the region queue follows the regions themselves.
void ports_and_regions(const dumper &d) {
  zelvoctx *ctx = d.ctx;
  d.empty();
  d.title("Port queue");
  direct(&ctx->conn_zelvoctx.ports_zelvoctx, [&](szelvoq *e) {
    // The queue runs through a link field inside the port, so the port is found by taking that
    // field's offset off the link's address. The field named here must be the one the queue is
    // chained by.
    zelvot *pt = static_cast<zelvot *>(SZELVOQ_ENTRY(e, zelvotf, links_zelvot));
    zelvodmppt_int(ctx, pt, d.detail, &d.opt);
    d.mem(pt, sizeof *pt);
  });
  d.empty();
  d.title("Region queue");
  zelvorgnstate *rs = &ctx->rgn_zelvoctx.rgnst_zelvoctx;
  direct(&rs->rgnq_zelvorgnstate, [&](szelvoq *e) {
    zelvorgn *rgn = static_cast<zelvorgn *>(SZELVOQ_ENTRY(e, zelvorgnf, link_zelvorgn));
    zelvodmprgn_int(ctx, rgn, d.mask(), d.level(), d.opt.ssflag_zelvodmpopt);
    d.mem(rgn, sizeof *rgn);
  });
  zelvodmprgnstate(ctx, rs, d.mask(), d.level());
  d.mem(rs, sizeof *rs);
}

// A hash table of n bucket heads (none when tbl is null): each bucket that
// holds handles gets its "\t<name> <index>" line, then each handle.
template <typename F>
void bucket_table(const dumper &d, szelvoq *tbl, uint32_t n, const char *name, F &&visit) {
  // Without a table the section consists of the title its caller has already written.
  if (tbl == nullptr) return;
  for (uint32_t i = 0; i < n; ++i) {
    szelvoq *h = &tbl[i];
    // A head with a null link was not set up and is treated like an empty one. The null test comes
    // first, so szelvoq_isempty is not asked about such a head.
    if (h->next_szelvoq == nullptr || szelvoq_isempty(h)) continue;
    zelvo_dtrace(d.ctx, d.mask(), d.level(), ZELVO_LBL_VAR, ZP "\t%s %d\n", name,
                 static_cast<int>(i));
    direct(h, visit);
  }
}

// Walks three hash tables and the two copy-handle lists at detail 3 and above. The containers link
// their handles through different fields, so the step from link to handle differs from one to the
// next.
void full_tables(const dumper &d) {
  zelvoctx *ctx = d.ctx;
  const uint32_t m = d.mask(), l = d.level();
  d.empty();
  d.title("Full connect hdl table");
  bucket_table(d, ctx->conn_zelvoctx.cnlookup_zelvoctx, kHashHeads, "open connection queue",
               [&](szelvoq *e) {
                 zelvocnh *cnh = zelvo_cnh_of(e);
                 zelvodmpcnh(ctx, cnh, m, l);
                 // Size 0 stands for no window slots, so the raw dump covers the fixed part of the
                 // handle and stops before its slots. The other handle types below are dumped the
                 // same way.
                 d.mem(cnh, zelvo_cnh_size(0));
               });
  d.empty();
  d.title("Full accept hdl table");
  bucket_table(d, static_cast<szelvoq *>(ctx->conn_zelvoctx.achtbl_zelvoctx), kAchHeads,
               "connection queue", [&](szelvoq *e) {
                 auto *ach = static_cast<zelvoach *>(SZELVOQ_ENTRY(e, zelvoachf, links_zelvoach));
                 zelvodmpach_int(ctx, ach, d.detail, &d.opt);
                 d.mem(ach, zelvo_ach_size(0));
               });
  d.empty();
  d.title("Full mcpy hdl table");
  const char *names[2] = {"\tRDMA Active Connection Handle queue",
                          "\tRDMA In-Active Connection Handle queue"};
  // List 0 is the active and list 1 the inactive one, so names must keep that order. Both titles
  // appear even when a list is empty, whereas empty hash buckets stay silent.
  for (int q = 0; q < 2; ++q) {
    d.title(names[q]);
    direct(&ctx->rgn_zelvoctx.mcph_zelvoctx[q], [&](szelvoq *e) {
      // The cast takes no offset off, so the link has to stay the first member; moving it would
      // make the addresses used here wrong.
      auto *mcph = reinterpret_cast<zelvomcph *>(e);  // the link is its first field
      zelvodmpmcph_int(ctx, mcph, d.detail, &d.opt);
      d.mem(mcph, zelvo_mcph_size(0));
    });
  }
  d.empty();
  d.title("Full mupdh hdl table");
  bucket_table(d, static_cast<szelvoq *>(ctx->rgn_zelvoctx.mupdhtbl_zelvoctx), kMupdhHeads,
               "RDMA Accept Handle queue", [&](szelvoq *e) {
                 zelvomupdh *muh = zelvo_mupdh_of_hash(e);
                 zelvodmpmupdh(ctx, muh, d.detail, m, l);
                 d.mem(muh, zelvo_mupdh_size(0));
               });
}

// The two maps are tested separately, since a context may have one, both or neither; with neither,
// the title stands alone. A map that exists is printed in two readable forms and then, if asked
// for, as raw bytes.
void netmap(const dumper &d) {
  zelvoctx *ctx = d.ctx;
  const uint32_t m = d.mask(), l = d.level();
  const zelvoctxnet &n = ctx->net_zelvoctx;
  d.empty();
  d.title("Network status map");
  if (n.netmap_zelvoctxnet != nullptr) {
    const auto *nm = static_cast<const zelvonetmap *>(n.netmap_zelvoctxnet);
    zelvodmpnetstatmap(ctx, nm, m, l);
    zelvodmpnetstatmap1(ctx, nm, "smap", m, l);
    d.mem(nm, ZELVO_NETMAP_SIZE);
  }
  if (n.wmap_zelvoctxnet != nullptr) {
    const auto *w = static_cast<const nsm *>(n.wmap_zelvoctxnet);
    zelvo_dtrace(ctx, m, l, ZELVO_LBL_VAR, ZP " wmap %p\n", static_cast<const void *>(w));
    ZELVO_DUMP_MAP(ctx, w, m, l);
    zelvodmpnsm1(ctx, w, "wnsm", m, l);
    d.mem(w, ZELVO_NSM_SIZE);
  }
}

}  // namespace

// Runs the sections in a fixed order. The unnamed pointer is ignored, and a null context returns
// without a line. Sections ahead of the initialisation test also run on a context that is not
// fully set up, so new code there must not rely on queues or tables.
void zelvoidmpctx(zelvoctx *ctx, void *, uint32_t detail, uint32_t mask, uint32_t level,
                  uint32_t ssflag) {
  if (ctx == nullptr) return;
  dumper d{ctx, {mask, level, ssflag}, detail, (ctx->flags1_zelvoctx & ZELVO_F1_HEXDUMP) != 0};
  // The flag raises detail to at least 3 and leaves higher values alone: 1 becomes 3, 5 stays 5.
  // full is derived from the result, so this line has to come before it.
  if (ctx->flags1_zelvoctx & ZELVO_F1_ASSERTDMP) d.detail = d.detail > 3 ? d.detail : 3;
  const bool full = d.detail >= 3;
  const uint64_t start = szelvo_getmicrosecs();

  identity(d);
  versions(d, start);
  clocks(d);
  counters(d);
  ports(d);
  // A context that is not initialised ends here, before the OS layer, the queues and the tables
  // are touched. The frame is still closed, with a text of its own, so a reader waiting for the
  // closing line gets one.
  if ((ctx->flags_zelvoctx & ZELVO_INITED) == 0) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, ZP "ZELVOCTX: 0x%p complete (NOT INITED)\n",
                 static_cast<void *>(ctx));
    d.empty();
    return;
  }
  os_and_memory(d);
  sizes(d);
  // Covers the context structure itself; what its pointers lead to is left to the sections that
  // follow.
  d.mem(ctx, sizeof *ctx);
  queues(d);
  ports_and_regions(d);
  if (full) full_tables(d);
  zelvodmpcstat(ctx, &d.opt);
  // Below full detail the maps are shown for a context with the master or the slave flag; either
  // one is enough.
  if (full || (ctx->ant_zelvoctx.aflags_zelvoctx & (ZELVO_ANT_MASTER | ZELVO_ANT_SLAVE)))
    netmap(d);
  // The end stamp is tied to the wait history, so a context without one gets a start line but no
  // end line. The closing line below comes in both cases and marks the dump as whole.
  if (ctx->xfer_zelvoctx.whist_zelvoctx != nullptr)
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, ZP "Dump end: %llu (gtod usec)\n",
                 static_cast<unsigned long long>(szelvo_getmicrosecs()));
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, ZP "ZELVOCTX: 0x%p complete\n",
               static_cast<void *>(ctx));
  d.empty();
}
