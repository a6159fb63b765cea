// Dump of a connection handle (the active side of a connection): its
// state and numbers, the peer's cookie, the peer's admin and data ports,
// the send-window counters and, for an RPC connection, its health record;
// and the one-line dump of an RPC record. Ages are taken against the
// cached clock; a stamp never set prints its age as -1.
#include <arpa/inet.h>

#include <cstdio>

#include "diag/diag.h"
#include "diag/state_names.h"

#include "core/connection.h"
#include "core/ctx.h"
#include "core/rpc.h"
#include "core/trace.h"

namespace {

using ull = unsigned long long;
using ll = long long;

constexpr uint32_t kNoRpcLines = 0x200000;  // BDP disable bit: no RPC health lines
// A longer cookie is cut to this many bytes in both its hex and its text form; the length printed
// beside it stays the full one, so a cookie of 300 bytes shows 128 of them and (300).
constexpr uint32_t kCookieShown = 128;       // cookie bytes shown

// The unsigned difference is read back as signed, so a stamp slightly ahead of the cached clock
// gives a small negative age: now 100 and stamp 103 give -3. The ping lines put a minus sign
// before the result, so an age of 800 appears there as -800 and an unset stamp as --1.
ll age(uint64_t now, uint64_t stamp) {
  return stamp != 0 ? static_cast<ll>(now - stamp) : -1;
}

// A head whose forward link is null was not set up as a ring, and one that points at itself is
// empty; both count as having no entries.
bool q_linked(const szelvoq &h) { return h.next_szelvoq != nullptr && h.next_szelvoq != &h; }

// "RA ..." or "MA ..." of one ping destination: the address with its port
// in host order, or for the redacted twin the redaction text with the
// stored port value as it lies in memory; then the count and the OS
// results of its admin-port pair (A) and of its region-port pair (R).
void path_text(char (&out)[256], const char *name, const zelvorpcdest &p, bool redact) {
  // out is a reference to an array of 256, so sizeof out below is the size of the buffer; with a
  // plain pointer snprintf would get the size of the pointer.
  char addr[SZELVO_IPSTR_LEN];
  if (redact) {
    // The redaction helper converts the port it is given; handing it the
    // swapped value makes it print the stored value unchanged.
    szelvo_ip_port_str_redact(p.ip_zelvorpcdest, htons(p.port_zelvorpcdest), addr, sizeof addr);
  } else {
    // The address is stored in network order, so reading its bytes in memory order gives the
    // dotted form on hosts of either byte order. The port needs ntohs because it is printed as one
    // number.
    const auto *b = reinterpret_cast<const unsigned char *>(&p.ip_zelvorpcdest);
    std::snprintf(addr, sizeof addr, "%u.%u.%u.%u:%u", unsigned{b[0]}, unsigned{b[1]},
                  unsigned{b[2]}, unsigned{b[3]}, unsigned{ntohs(p.port_zelvorpcdest)});
  }
  const zelvorpcdslot &a = p.slot_zelvorpcdest[0], &r = p.slot_zelvorpcdest[1];
  std::snprintf(out, sizeof out, "%s %s A %llu %x R %llu %x", name, addr,
                static_cast<ull>(a.cnt_zelvorpcdslot), unsigned{a.rvals_zelvorpcdslot},
                static_cast<ull>(r.cnt_zelvorpcdslot), unsigned{r.rvals_zelvorpcdslot});
}

// Prints a line of round trips, the ping line in a clear and a redacted form, and the no-path
// line. cnh is read without a null test, so the caller has to make it.
void cnhrpc_dump(zelvoctx *ctx, const zelvocnh *cnh, uint32_t mask, uint32_t level) {
  // Either the disable bit or the dump filter ends the dump here, before ages and address texts
  // are worked out.
  if (ctx->rgn_zelvoctx.rpcd_zelvoctx.dis_zelvorpcdiag & kNoRpcLines) return;
  if (!zelvo_dump_on(ctx, mask, level)) return;
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  const zelvocnhrpcd &d = cnh->rpcd_zelvocnh;
  const zelvoswin &w = cnh->win_zelvocnh;
  // A pair of stamps yields an age and a round trip, or -1 for both while its key stamp is 0. With
  // request 1000, answer 1040 and clock 1500 the first pair gives kage 460 and krtt 40.
  const bool kset = d.kans_zelvocnhrpcd != 0, sset = d.sucstart_zelvocnhrpcd != 0;
  const ll kage = kset ? static_cast<ll>(now - d.kans_zelvocnhrpcd) : -1;
  const ll krtt = kset ? static_cast<ll>(d.kans_zelvocnhrpcd - d.kreq_zelvocnhrpcd) : -1;
  // The second pair is keyed on its start stamp, but its age counts from the end stamp: start
  // 2000, end 2030 and clock 2100 give sage 70 and srtt 30.
  const ll sage = sset ? static_cast<ll>(now - d.sucend_zelvocnhrpcd) : -1;
  const ll srtt = sset ? static_cast<ll>(d.sucend_zelvocnhrpcd - d.sucstart_zelvocnhrpcd) : -1;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:   BDSDIAG rgn[%u]=%p r:%4x.%x mcp s %x m %x ack[%llux]  k "
               "-%lld rtt %lld suc[%llu]=%llux -%lld rtt %lld \n",
               unsigned{cnh->rgnidx_zelvocnh}, static_cast<void *>(cnh->rgn_zelvocnh),
               unsigned{cnh->rgnno_zelvocnh}, cnh->rgnkey_zelvocnh, d.mcps_zelvocnhrpcd,
               d.mcpm_zelvocnhrpcd, static_cast<ull>(d.ack_zelvocnhrpcd), kage, krtt,
               static_cast<ull>(d.suc_zelvocnhrpcd), static_cast<ull>(d.sucval_zelvocnhrpcd), sage,
               srtt);

  // Worked out once before the loop, so the clear and the redacted line carry equal ages.
  const ll pent = age(now, d.pentts_zelvocnhrpcd), pdo = age(now, d.pdots_zelvocnhrpcd);
  // The same data goes out twice: first with real addresses under the clear label, then with
  // redacted text under the ordinary one. Mixing up label and flag would put addresses into the
  // line meant to hide them, and a field added to one format has to be added to the other.
  for (const bool redact : {false, true}) {
    char ra[256], ma[256];
    // Output order is the reverse of storage order: destination 1 comes first as RA, destination 0
    // second as MA.
    path_text(ra, "RA", d.dest_zelvocnhrpcd[1], redact);
    path_text(ma, "MA", d.dest_zelvocnhrpcd[0], redact);
    const unsigned q = d.tried_zelvocnhrpcd, a = d.ok_zelvocnhrpcd;
    const ull np = d.pent_zelvocnhrpcd, nd = d.pdo_zelvocnhrpcd, bl = d.brncl_zelvocnhrpcd,
              cln = d.cln_zelvocnhrpcd, cn = d.cn_zelvocnhrpcd, cp = d.cp_zelvocnhrpcd,
              c = d.c_zelvocnhrpcd;
    if (!redact)
      zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CLEAR,
                   "ZELVO:[%llx.%lld]{%s}:   BDSDIAG ipt %s %s ?%02x&%02x pent[ %llu ] -%lld "
                   "pdo[ %llu ] -%lld brnc l %llx cln %llx cn %llx cp %llx c %llx\n",
                   ra, ma, q, a, np, pent, nd, pdo, bl, cln, cn, cp, c);
    else
      zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                   "ZELVO:[%llx.%lld]{%s}:   BDSDIAG ipt %s(redacted) %s(redacted) ?%02x&%02x "
                   "pent[ %llu ] -%lld pdo[ %llu ] -%lld brnc l %llx cln %llx cn %llx cp %llx c "
                   "%llx\n",
                   ra, ma, q, a, np, pent, nd, pdo, bl, cln, cn, cp, c);
  }

  // The no-path bits of the connection: latest, this period, ever.
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:   BDSDIAG np ent %lld dmp %lld lc %llx li %llx c %llx nps "
               "%llu cu %llu max %llu [0] %llu [1] %llu [2] %llu dis %llux evt %llx crqtm %llu "
               "fsz %u inac %llu ts=%llu\n",
               age(now, cnh->npchk_zelvocnh), age(now, cnh->dmplast_zelvocnh),
               static_cast<ull>(cnh->npbits_zelvocnh[2]), static_cast<ull>(cnh->npbits_zelvocnh[1]),
               static_cast<ull>(cnh->npbits_zelvocnh[0]), static_cast<ull>(d.nps_zelvocnhrpcd),
               static_cast<ull>(d.cu_zelvocnhrpcd), static_cast<ull>(d.max_zelvocnhrpcd),
               static_cast<ull>(d.hist_zelvocnhrpcd[0]), static_cast<ull>(d.hist_zelvocnhrpcd[1]),
               static_cast<ull>(d.hist_zelvocnhrpcd[2]), static_cast<ull>(cnh->discon_zelvocnh),
               static_cast<ull>(cnh->events_zelvocnh), static_cast<ull>(w.creqtime_zelvoswin),
               w.fragsz_zelvoswin, static_cast<ull>(w.inactive_time_zelvoswin),
               static_cast<ull>(now));
}

}  // namespace

// Prints the handle from its identity down to its health record. The explicit filter test covers
// the title and cookie lines, so no cookie is formatted for a dump that is off; zelvo_dmpaggpt and
// the RPC dump make the same test themselves.
void zelvodmpcnh(zelvoctx *ctx, zelvocnh *cnh, uint32_t mask, uint32_t level) {
  if (cnh == nullptr) return;
  const zelvoswin &w = cnh->win_zelvocnh;
  if (zelvo_dump_on(ctx, mask, level)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}: ZELVOCNH: %p %s sconno %x accono %x admno %x ospid %d "
                 "%s\n",
                 static_cast<void *>(cnh), zelvo_state_cnh_name(w.state_zelvoswin),
                 w.sconno_zelvoswin, w.aconno_zelvoswin, w.aadmno_zelvoswin,
                 static_cast<int>(cnh->peer_zelvocnh.pid_zelvoid), w.ant_zelvoswin != 0 ? "ANT" : "");
    const uint32_t len = cnh->cookielen_zelvocnh;
    if (len != 0) {
      // Two hex digits for each of at most 128 bytes plus two spare characters make 258, and the
      // text form gets 130. These sizes rely on the length being capped in the call below.
      char hex[2 * kCookieShown + 2], txt[kCookieShown + 2];
      zelvo_print_peer_cookie(ctx, cnh->cookie_zelvocnh, len < kCookieShown ? len : kCookieShown,
                              hex, sizeof hex, txt, sizeof txt);
      zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:   cookie [%s:%s(%d)]\n",
                   hex, txt, static_cast<int>(len));
    }
  }
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:   Remote admin port\n");
  zelvo_dmpaggpt(ctx, &cnh->admpaths_zelvocnh, mask, level);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}:   Remote data port\n");
  zelvo_dmpaggpt(ctx, &cnh->paths_zelvocnh, mask, level);
  if (cnh->crqh_zelvocnh != nullptr)
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:   connect requestion %p\n",
                 static_cast<void *>(cnh->crqh_zelvocnh));
  // The int{} form compiles only while the sequence fields convert to int without narrowing.
  // zelvo_cnh_rtt gives a pointer that is read here without a test, so it has to be valid for this
  // handle.
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}:   next seqno %d last ack %d credits %d total credits %d "
               "ertt %d resends on con %d\n",
               int{w.seqnxt_zelvoswin}, int{w.last_ack_zelvoswin},
               static_cast<int>(w.credits_zelvoswin), static_cast<int>(w.tot_cdts_zelvoswin),
               static_cast<int>(*zelvo_cnh_rtt(cnh)), static_cast<int>(cnh->resends_zelvocnh));
  // Goes through the public entry, so the disable bit for health lines applies here too.
  if (cnh->flags_zelvocnh & ZELVORPC) zelvocnhrpc_dump(ctx, cnh, mask, level);
  // Notes just the presence of unsent requests; the context dump lists the requests themselves
  // while it scans its transmit list.
  if (q_linked(cnh->sndq_zelvocnh))
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}:   has untransmitted requests\n");
}

// Entry for the health lines alone; it adds the null test that cnhrpc_dump leaves to its caller.
void zelvocnhrpc_dump(zelvoctx *ctx, zelvocnh *cnh, uint32_t mask, uint32_t level) {
  if (cnh != nullptr) cnhrpc_dump(ctx, cnh, mask, level);
}

void zelvodmprpconly(zelvoctx *ctx, zelvorpc *rpc, const char *prefix, uint32_t mask,
                     uint32_t level) {
  if (rpc == nullptr) return;
  // A null pointer for %s is undefined behaviour, so a missing prefix becomes the empty text.
  if (prefix == nullptr) prefix = "";
  const uint64_t now = ctx->xfer_zelvoctx.now_zelvoctx;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: %srpc=%p flg 0x%x iflg 0x%x init.c %llux snd.c %llux (ts "
               "%llu) xchg.c %llux (ts %llu) npid %llu np=%u edc=%u (-%llu) curts %llu\n",
               prefix, static_cast<void *>(rpc), rpc->flg_zelvorpc, rpc->iflg_zelvorpc,
               static_cast<ull>(rpc->init_c_zelvorpc), static_cast<ull>(rpc->snd_c_zelvorpc),
               static_cast<ull>(rpc->snd_ts_zelvorpc), static_cast<ull>(rpc->xchg_c_zelvorpc),
               static_cast<ull>(rpc->xchg_ts_zelvorpc), static_cast<ull>(rpc->npid_zelvorpc),
               unsigned{rpc->np_zelvorpc}, unsigned{rpc->edc_zelvorpc},
               static_cast<ull>(now - rpc->chk_ts_zelvorpc), static_cast<ull>(now));
}
