// The connection table: one fixed-width line per connection-like handle
// (connection, accept, memory-copy and memory-update handles) with its
// filled send-window slots and its first pending request, then the
// requests waiting on RDMA work. The compact form of the context dump's
// connection section; it only reads.
#include <arpa/inet.h>

#include <cstdio>

#include "core/copy_handles.h"
#include "core/accept_handle.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/lookup.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_conn.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "diag/dump_opts.h"

namespace {

// A handle's address as glibc's %p prints it, in 18 columns ("%#018p" is
// not a format the compilers accept).
struct hdltxt {
  // Holds 18 printed columns and the terminator: "0x" plus 16 digits take 19 of the 24 bytes.
  char txt[24];
};
// Returns the text by value, so each caller owns its buffer and rows share none. Null becomes the
// word "(nil)" with blanks on the left, while 0x7f12 becomes 0x0000000000007f12; both are 18 wide
// and line up under the "hdl" heading.
hdltxt hdl_text(const void *p) {
  hdltxt t{};
  if (p == nullptr)
    std::snprintf(t.txt, sizeof t.txt, "%18s", "(nil)");
  else
    std::snprintf(t.txt, sizeof t.txt, "0x%016lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return t;
}

// Both helpers reverse the bytes only when swap is set: 0x1234 then becomes 0x3412, otherwise the
// value passes through. slot_lines takes the flag from the window's transform_side_zelvoswin.
uint16_t host16(uint16_t v, bool swap) { return swap ? __builtin_bswap16(v) : v; }
uint32_t host32(uint32_t v, bool swap) { return swap ? __builtin_bswap32(v) : v; }

uint32_t slot_limit(const zelvoctx *ctx) {
  return zelvo_rds_on(ctx) ? ZELVO_SWIN_SLOTS_RDS : ZELVO_SWIN_SLOTS_UDP;
}

// Slot state and slot contents sit in two parallel arrays, status_zelvoswin and slots_zelvoswin,
// so one index has to serve both. zelvotrc_swin_row calls this after the row itself.
void slot_lines(zelvoctx *ctx, uint32_t mask, uint32_t level, const zelvoswin *w) {
  const zelvoswslot *slots = w->slots_zelvoswin;
  if (slots == nullptr) return;
  const bool swap = w->transform_side_zelvoswin != 0;
  const uint32_t n = w->tot_cdts_zelvoswin;
  const uint32_t lim = slot_limit(ctx);
  // The window's own size and the transport's slot count both bound the walk: a size of 64 on an
  // RDS context still ends at ZELVO_SWIN_SLOTS_RDS.
  for (uint32_t i = 0; i < n && i < lim; i++) {
    if (w->status_zelvoswin[i] != ZELVO_SWIN_SLOT_INUSE) continue;
    const zelvoswslot &s = slots[i];
    // Printed from error paths too: a slot without its request shows 0.
    const uint32_t accno = s.rqh_zelvoswslot != nullptr ? s.rqh_zelvoswslot->mhdr_zelvorqh.acno_zelvomhdr : 0;
    // The first three conversions of the format get no argument here; the list starts with the
    // slot number, and the line prefix is left to zelvo_dtrace. The two time stamps are cast to 32
    // bits, so only the low half of a wider value shows.
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}: \tslot %d rqh=%p seq=%u len=%u accno=%#x start TS=%#x rt "
                 "TS=%#x X CNT=%d\n",
                 static_cast<int>(i), static_cast<void *>(s.rqh_zelvoswslot),
                 static_cast<unsigned>(host16(s.fhdr_zelvoswslot.seqn_zelvofhdr, swap)),
                 host32(s.fhdr_zelvoswslot.flen_zelvofhdr, swap), accno,
                 static_cast<uint32_t>(s.sent_zelvoswslot), static_cast<uint32_t>(s.due_zelvoswslot),
                 static_cast<int>(s.ntx_zelvoswslot));
  }
}

void pending_line(zelvoctx *ctx, uint32_t mask, uint32_t level, szelvoq *head) {
  // Three cases end without a line: no queue given (accept handles pass null), a head that was
  // never linked, and a linked but empty queue. The order matters, as each test reads through what
  // the one before has checked.
  if (head == nullptr || head->next_szelvoq == nullptr || szelvoq_isempty(head)) return;
  const zelvorqh *r = zelvo_rqh_of(head->next_szelvoq);
  const zelvosegfmt &f = r->seg_zelvorqh;
  // The address of the list head follows "pending requests", and the address of the first request
  // follows "head:". The second pointer is therefore the request whose three lengths are shown.
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \thas pending requests %p (head: %p len {%d,%d,%d})\n",
               static_cast<void *>(head), static_cast<const void *>(r),
               static_cast<int>(f.ulen_zelvosegfmt), static_cast<int>(f.ddplen_zelvosegfmt),
               static_cast<int>(f.zcpylen_zelvosegfmt));
}

// The acknowledgements sent for an accept handle: the counter its
// prepared acknowledgement carries, in the peer's byte order once
// converted.
int64_t acks_sent(const zelvoach *ach) {
  const auto *m = reinterpret_cast<const zelvomadm *>(ach->ackmsg_zelvoach);
  const uint64_t v = m->body_zelvomadm.ack_zelvomadm.w0_zelvomack[3];
  // The counter is read from the message as it was prepared, so a converted window needs it
  // swapped back: a stored 0x0100000000000000 counts as 1.
  return static_cast<int64_t>(ach->win_zelvoach.transform_side_zelvoswin ? __builtin_bswap64(v) : v);
}

// The first address and port of a path set, as the paths hold them.
void first_path(const zelvoaggpt &p, uint32_t *ip, uint16_t *port) {
  // Reads entry 0 alone, however many paths the set has. The port stays in network order because
  // zelvotrc_swin_row applies ntohs; converting it here as well would undo that.
  const szelvot &o = p.pt_zelvoaggpt[0].pt_zelvoaggmem;
  *ip = o.ip_szelvot;
  *port = o.port_szelvot;
}

void cnh_row(zelvoctx *ctx, uint32_t mask, uint32_t level, zelvocnh *cnh) {
  const zelvocstat *st = cnh->cstat_zelvocnh;
  // The counters are used only when a statistics block exists and ZELVOCNH_INTSTATS is clear.
  // Otherwise both columns show -1, which keeps "not available" apart from a true count of 0. st
  // is read below only when this holds.
  const bool own = st != nullptr && (cnh->iflags_zelvocnh & ZELVOCNH_INTSTATS) == 0;
  uint32_t ip = 0;
  uint16_t port = 0;
  first_path(cnh->paths_zelvocnh, &ip, &port);
  // The 0 for acks is a filler: the row prints that argument only in the layout for a window that
  // is not active.
  zelvotrc_swin_row(ctx, mask, level, cnh, &cnh->win_zelvocnh, zelvo_cnh_rtt(cnh),
                    &cnh->sndq_zelvocnh, own ? static_cast<int64_t>(st->sends_zelvocstat) : -1, 0,
                    own ? static_cast<int64_t>(st->retrans_zelvocstat) : -1,
                    cnh->peer_zelvocnh.ptno_zelvoid, ip, port);
}

void ach_row(zelvoctx *ctx, uint32_t mask, uint32_t level, zelvoach *ach) {
  uint32_t ip = 0;
  uint16_t port = 0;
  first_path(ach->dest_zelvoach, &ip, &port);
  // A handle without a port still gets its row, with 0 in the id column.
  const uint32_t ptno = ach->port_zelvoach != nullptr ? ach->port_zelvoach->ptno_zelvot : 0;
  // The two nulls stand for no round-trip time and no pending queue. The "rtrans" column carries
  // nretry_zelvoach here, which counts messages received with the retry bit set, not repeats sent
  // by this side.
  zelvotrc_swin_row(ctx, mask, level, ach, &ach->win_zelvoach, nullptr, nullptr,
                    static_cast<int64_t>(ach->nrcv_zelvoach), acks_sent(ach),
                    static_cast<int64_t>(ach->nretry_zelvoach), ptno, ip, port);
}

void region_row(zelvoctx *ctx, uint32_t mask, uint32_t level, const void *hdl,
                const zelvohdlrow &r) {
  // Callers pass a row that starts value-initialised, so a handle for which no window was filled
  // in ends here without output.
  if (r.win == nullptr) return;
  zelvotrc_swin_row(ctx, mask, level, hdl, r.win, r.rtt, r.pending, r.msgs, r.acks, r.rtrans,
                    r.id, r.ip, r.port);
}

void mcph_queue(zelvoctx *ctx, uint32_t mask, uint32_t level, szelvoq *head) {
  if (head->next_szelvoq == nullptr) return;
  // The list is circular: reaching the head again ends the walk, and a null link ends it too. The
  // next link is read after the row is printed, so entries must stay linked during the dump.
  for (szelvoq *q = head->next_szelvoq; q != nullptr && q != head; q = q->next_szelvoq) {
    auto *m = static_cast<zelvomcph *>(SZELVOQ_ENTRY(q, zelvomcph, links_zelvomcph));
    // A new row for each handle keeps one handle's values from showing up in the next one's line.
    zelvohdlrow r{};
    zelvo_mcph_tblrow(m, &r);
    region_row(ctx, mask, level, m, r);
  }
}

// A null next link means the head was never set up. It is tested first so that szelvoq_isempty
// sees only a linked head.
bool empty_list(const szelvoq *h) { return h->next_szelvoq == nullptr || szelvoq_isempty(h); }

void request_list(zelvoctx *ctx, const zelvodmpopt *opt, szelvoq *head) {
  // Requests go through zelvo_dmp_walk with the caller's options, unlike the handle tables, which
  // plain loops walk. Mask and level are then passed on to each request's own dump.
  zelvo_dmp_walk(ctx, head, opt, [&](szelvoq *e) {
    zelvodmprqh_int(ctx, zelvo_rqh_of(e), "\t\t", opt->mask_zelvodmpopt, opt->level_zelvodmpopt);
    return true;
  });
}

}  // namespace

// The layouts differ in order as well as in columns: the active one puts sconno first and has
// "rtt" and "last ack", the other puts aconno first and has "acks". The widths mirror the formats
// in zelvotrc_swin_row, so a change to a column belongs in both places.
void zelvotrc_swin_label(zelvoctx *ctx, uint32_t mask, uint32_t level, uint32_t active) {
  if (active != 0)
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}: %18s %10s %10s %10s %8s %6s %6s %10s %10s %10s %8s %10s "
                 "%10s %16s \n",
                 "hdl", "sconno", "aconno", "admno", "RmtPid", "state", "seq#", "msgs", "rtrans",
                 "credits", "rtt", "last ack", "id", "ip");
  else
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                 "ZELVO:[%llx.%lld]{%s}: %18s %10s %10s %10s %8s %6s %6s %10s %10s %10s %10s %10s "
                 "%16s \n",
                 "hdl", "aconno", "sconno", "admno", "RmtPid", "state", "seq#", "msgs", "rtrans",
                 "credits", "acks", "id", "ip");
}

void zelvotrc_swin_row(zelvoctx *ctx, uint32_t mask, uint32_t level, const void *hdl,
                       const zelvoswin *w, const uint32_t *rtt, szelvoq *pending, int64_t msgs,
                       int64_t acks, int64_t rtrans, uint32_t id, uint32_t ip, uint16_t port) {
  // The formatted address lives in this local because both print calls below point into it.
  const hdltxt h = hdl_text(hdl);
  // The port arrives in network order: the bytes 1f 90 print as 8080.
  const int rport = ntohs(port);
  const int peerpid = static_cast<int>(w->peerpid_zelvoswin);
  const int state = w->state_zelvoswin, seq = w->seqnxt_zelvoswin;
  const int credits = static_cast<int>(w->credits_zelvoswin);
  const auto m = static_cast<long long>(msgs), rt = static_cast<long long>(rtrans);
  // The window's own flag picks the layout, not the header printed earlier, so a caller has to
  // print the label that suits the windows it lists.
  if (w->active_zelvoswin != 0) {
    const int rttv = rtt != nullptr ? static_cast<int>(*rtt) : 0;
    // The clear and the redacted format share one argument list, so their conversions must stay
    // the same in number, order and type.
    zelvo_dtrace_ip(ctx, mask, level,
                    "ZELVO:[%llx.%lld]{%s}: %s %#010x %#010x %#010x %8d %6d %6d %10lld %10lld %10d "
                    "%8d %10d %#10x %16s:%d \n",
                    "ZELVO:[%llx.%lld]{%s}: %s %#010x %#010x %#010x %8d %6d %6d %10lld %10lld %10d "
                    "%8d %10d %#10x %16s(redacted):%d \n",
                    h.txt, w->sconno_zelvoswin, w->aconno_zelvoswin, w->aadmno_zelvoswin, peerpid,
                    state, seq, m, rt, credits, rttv, static_cast<int>(w->last_ack_zelvoswin), id,
                    ZELVO_IPTXT(ip), rport);
  } else {
    const auto a = static_cast<long long>(acks);
    // Here aconno comes before sconno and sadmno_zelvoswin takes the place of aadmno_zelvoswin, in
    // step with the accept header.
    zelvo_dtrace_ip(ctx, mask, level,
                    "ZELVO:[%llx.%lld]{%s}: %s %#010x %#010x %#010x %8d %6d %6d %10lld %10lld %10d "
                    "%10lld %#10x %16s:%d \n",
                    "ZELVO:[%llx.%lld]{%s}: %s %#010x %#010x %#010x %8d %6d %6d %10lld %10lld %10d "
                    "%10lld %#10x %16s:%d (redacted)\n",
                    h.txt, w->aconno_zelvoswin, w->sconno_zelvoswin, w->sadmno_zelvoswin, peerpid,
                    state, seq, m, rt, credits, a, id, ZELVO_IPTXT(ip), rport);
  }
  slot_lines(ctx, mask, level, w);
  pending_line(ctx, mask, level, pending);
}

// Walks the connection, accept, memory-copy and memory-update tables in turn, then three queues of
// waiting requests. Handles found through those queues get a short line with their pointer instead
// of a table row.
void zelvodmpcstat(zelvoctx *ctx, const zelvodmpopt *opt) {
  const uint32_t mask = opt->mask_zelvodmpopt, level = opt->level_zelvodmpopt;
  zelvoctxconn &c = ctx->conn_zelvoctx;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: \n");
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: Dumping Connection Handle Table (%p)\n",
               static_cast<void *>(c.cnlookup_zelvoctx));
  // The header is printed once for the whole table; the bucket lines then fall between the rows.
  zelvotrc_swin_label(ctx, mask, level, 1);
  for (uint32_t b = 0; b < ZELVO_CNHASH_BUCKETS; b++) {
    szelvoq *h = &c.cnlookup_zelvoctx[b];
    if (empty_list(h)) continue;
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:     CNH Table Bucket: %d\n",
                 static_cast<int>(b));
    for (szelvoq *q = h->next_szelvoq; q != nullptr && q != h; q = q->next_szelvoq)
      cnh_row(ctx, mask, level, zelvo_cnh_of(q));
  }

  auto *achtbl = static_cast<szelvoq *>(c.achtbl_zelvoctx);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: \n");
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: Dumping Accept Handle Table (%p)\n",
               static_cast<void *>(achtbl));
  // The title above shows the table pointer even when it is null, so a missing table stays visible
  // in the output; only the header and the rows depend on it.
  if (achtbl != nullptr) {
    zelvotrc_swin_label(ctx, mask, level, 0);
    for (uint32_t b = 0; b < ZELVO_ACHTBL_BUCKETS; b++) {
      szelvoq *h = &achtbl[b];
      if (empty_list(h)) continue;
      zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                   "ZELVO:[%llx.%lld]{%s}:     ACH Table Bucket: %d\n", static_cast<int>(b));
      for (szelvoq *q = h->next_szelvoq; q != nullptr && q != h; q = q->next_szelvoq)
        ach_row(ctx, mask, level, zelvo_ach_of_links(q));
    }
  }

  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  szelvoq *active = &r.mcph_zelvoctx[0], *inactive = &r.mcph_zelvoctx[1];
  // With both queues empty the whole section is left out. With one filled, both queue titles
  // appear and the empty queue has no rows beneath its own.
  if (!empty_list(active) || !empty_list(inactive)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: \n");
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: Dumping RDMA MCPHs\n");
    zelvotrc_swin_label(ctx, mask, level, 1);
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}: RDMA Active MCPH queue\n");
    mcph_queue(ctx, mask, level, active);
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}: RDMA In-Active MCPH queue\n");
    mcph_queue(ctx, mask, level, inactive);
  }

  if (auto *mt = static_cast<szelvoq *>(r.mupdhtbl_zelvoctx)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: \n");
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: RDMA Open MUPDHs (%p)\n",
                 static_cast<void *>(mt));
    zelvotrc_swin_label(ctx, mask, level, 0);
    for (uint32_t b = 0; b < ZELVO_MUPDHTBL_BUCKETS; b++) {
      szelvoq *h = &mt[b];
      if (empty_list(h)) continue;
      zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: \tRDMA MUPDH queue %d\n",
                   static_cast<int>(b));
      for (szelvoq *q = h->next_szelvoq; q != nullptr && q != h; q = q->next_szelvoq) {
        zelvomupdh *muh = zelvo_mupdh_of_link(q);
        // An entry may yield no handle; it is skipped, and the walk goes on from the link itself.
        if (muh == nullptr) continue;
        zelvohdlrow row{};
        zelvo_mupdh_tblrow(muh, &row);
        region_row(ctx, mask, level, muh, row);
      }
    }
  }
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: \n");

  // The requests waiting on RDMA work.
  if (!empty_list(&r.pzcpy_mcpyq_zelvoctx)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}: Pending RDMA memcopies\n");
    request_list(ctx, opt, &r.pzcpy_mcpyq_zelvoctx);
  }
  if (!empty_list(&r.pzcpy_achq_zelvoctx)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}: Pending RDMA RPC receives\n");
    szelvoq *h = &r.pzcpy_achq_zelvoctx;
    for (szelvoq *q = h->next_szelvoq; q != nullptr && q != h; q = q->next_szelvoq) {
      // This queue threads handles through a different link than the accept table does, so the
      // entry needs zelvo_ach_of_pzcpy; zelvo_ach_of_links would compute a wrong handle address.
      zelvoach *ach = zelvo_ach_of_pzcpy(q);
      zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                   "ZELVO:[%llx.%lld]{%s}:   Pending RDMA RPC receives on ach %p\n",
                   static_cast<void *>(ach));
      // The handle's line is already out at this point, so a handle with an empty queue is still
      // named.
      if (!empty_list(&ach->zcpyq_zelvoach)) request_list(ctx, opt, &ach->zcpyq_zelvoach);
    }
  }
  if (!empty_list(&r.pzcpy_mcphq_zelvoctx)) {
    zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST,
                 "ZELVO:[%llx.%lld]{%s}: Pending RDMA RPC mem copies\n");
    szelvoq *h = &r.pzcpy_mcphq_zelvoctx;
    for (szelvoq *q = h->next_szelvoq; q != nullptr && q != h; q = q->next_szelvoq) {
      zelvomcph *m = zelvo_mcph_of_pzcpy(q);
      if (m == nullptr) continue;
      zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
                   "ZELVO:[%llx.%lld]{%s}:   Pending RDMA RPC mem copies on mcph %p\n",
                   static_cast<void *>(m));
      // The request queue may be absent as well as empty; in both cases the handle's line stands
      // alone.
      if (szelvoq *rq = zelvo_mcph_zreqs(m); rq != nullptr && !empty_list(rq))
        request_list(ctx, opt, rq);
    }
  }
}
