// Compact dumps: one line per station map (with station lines for IPBASED
// maps) and a header line per network status map. Each dump builds a clear
// and a redacted text side by side; a text that reaches its limit is cut and
// the rest of it dropped.
#include <cstdarg>
#include <cstdio>

#include "core/monitor_rec.h"
#include "core/dump.h"
#include "netcfg/nsmtrc.h"

namespace {

constexpr uint32_t kMapText = 6000;     // 5999 characters and the NUL
constexpr uint32_t kNetmapText = 2000;

// Text that grows by appending. len stays at most N - 1 and b[len] holds the NUL after each call,
// so b can be traced at any point.
template <uint32_t N>
struct dtext {
  char b[N];
  uint32_t len = 0;
  dtext() { b[0] = '\0'; }
  bool full() const { return len >= N - 1; }
  void reset() {
    len = 0;
    b[0] = '\0';
  }
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (full()) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(b + len, N - len, fmt, ap);
    va_end(ap);
    // A failed format may have left part of its output behind; ending the text at the old len
    // takes it back.
    if (n < 0) {
      b[len] = '\0';
      return;
    }
    // vsnprintf returns the length it wanted, not what it wrote. With N = 2000, len = 1990 and n =
    // 15 only 9 characters fit, so len becomes 1999, where the NUL stands, and not 2005.
    len = static_cast<uint32_t>(n) >= N - len ? N - 1 : len + static_cast<uint32_t>(n);
  }
};

// Both texts of a dump.
template <uint32_t N>
struct dpair {
  dtext<N> c, r;
  bool addr = false;  // some address was shown
  void both(const char *s) {
    c.add("%s", s);
    r.add("%s", s);
  }
  void reset() {
    c.reset();
    r.reset();
    addr = false;
  }
};

// Without an address both texts read the same, so r alone goes out. With one, c goes out under
// ZELVO_LBL_CLEAR and r under ZELVO_LBL_VAR. A builder that adds an address must therefore set
// addr, or the clear line is not traced.
template <uint32_t N>
void first_lines(zelvoctx *ctx, const char *label, uint32_t mask, uint32_t level,
                 const dpair<N> &t) {
  if (!t.addr) {
    if (t.r.len != 0)
      ZELVO_NSM_DTRACE(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:            %s%s\n",
                       label, t.r.b);
    return;
  }
  if (t.c.len != 0)
    ZELVO_NSM_DTRACE(ctx, mask, level, ZELVO_LBL_CLEAR, "ZELVO:[%llx.%lld]{%s}:            %s%s\n",
                     label, t.c.b);
  if (t.r.len != 0)
    ZELVO_NSM_DTRACE(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:            %s%s\n",
                     label, t.r.b);
}

// Does not look at addr, so it suits only texts that hold addresses; both are traced unless empty.
template <uint32_t N>
void cont_lines(zelvoctx *ctx, uint32_t mask, uint32_t level, const dpair<N> &t) {
  if (t.c.len != 0)
    ZELVO_NSM_DTRACE(ctx, mask, level, ZELVO_LBL_CLEAR,
                     "ZELVO:[%llx.%lld]{%s}:                     %s\n", t.c.b);
  if (t.r.len != 0)
    ZELVO_NSM_DTRACE(ctx, mask, level, ZELVO_LBL_VAR,
                     "ZELVO:[%llx.%lld]{%s}:                     %s\n", t.r.b);
}

// Lists for each network the stations whose bit is clear. An empty [] means that none is down or,
// with zelvo_nsm_antoff, that the bits were not looked at.
void map_normal(zelvoctx *ctx, const nsm1 *m, dpair<kMapText> &t) {
  t.both("NORMAL ");
  t.c.add("net:%u ", m->netcnt_nsm1);
  t.r.add("net:%u ", m->netcnt_nsm1);
  // The count is printed as stored, but the loop stays within the arrays if it is larger than they
  // are.
  const uint32_t nc = m->netcnt_nsm1 < ZELVO_NSM1_NETS ? m->netcnt_nsm1 : ZELVO_NSM1_NETS;
  const bool off = zelvo_nsm_antoff(ctx);
  for (uint32_t j = 0; j < nc; ++j) {
    const uint32_t nip = zelvo_nsm_nip(m->net_nsm1[j]);
    const uint32_t bits = zelvomaskbits(m->mask_nsm1[j]);
    t.c.add("%s/%u[", szelvo_iptxt(false, nip).txt_szelvoiptxt, bits);
    t.r.add("%s(r)/%u[", szelvo_iptxt(true, nip).txt_szelvoiptxt, bits);
    t.addr = true;
    if (!off) {
      bool any = false;
      for (uint32_t s = 0; s < ZELVO_NSM1_STATIONS; ++s) {
        if (ZELVO_BITVEC_TEST(m->stations_nsm1[j], s)) continue;
        if (!any) t.both("DOWN: ");
        any = true;
        t.c.add("%u.%u ", s / 256, s % 256);
        t.r.add("%u.%u ", s / 256, s % 256);
      }
    }
    t.both("]");
  }
}

// A zero network is marked EMPTY? and its station bits are not read.
void map_cidr16a(const nsm16a *m, dpair<kMapText> &t) {
  unsigned long long u[4];
  for (int k = 0; k < 4; ++k) u[k] = m->uid_nsm16a[k];
  t.c.add("C16A uid 0x%llx 0x%llx 0x%llx 0x%llx ", u[0], u[1], u[2], u[3]);
  t.r.add("C16A uid 0x%llx 0x%llx 0x%llx 0x%llx ", u[0], u[1], u[2], u[3]);
  const uint32_t f = zelvo_nsm_nip(m->firstip_nsm16a), l = zelvo_nsm_nip(m->lastip_nsm16a);
  const uint32_t net = zelvo_nsm_nip(m->net_nsm16a);
  t.c.add("sip %s,%s ", szelvo_iptxt(false, f).txt_szelvoiptxt,
          szelvo_iptxt(false, l).txt_szelvoiptxt);
  t.r.add("sip %s(r),%s(r) ", szelvo_iptxt(true, f).txt_szelvoiptxt,
          szelvo_iptxt(true, l).txt_szelvoiptxt);
  t.c.add("%s/%u[", szelvo_iptxt(false, net).txt_szelvoiptxt, 16u);
  t.r.add("%s(r)/%u[", szelvo_iptxt(true, net).txt_szelvoiptxt, 16u);
  t.addr = true;
  if (m->net_nsm16a == 0) {
    t.both(" EMPTY? ");
  } else {
    bool any = false;
    for (uint32_t s = 0; s < ZELVO_NSM16A_STATIONS; ++s) {
      if (ZELVO_BITVEC_TEST(m->stations_nsm16a, s)) continue;
      if (!any) t.both("DOWN: ");
      any = true;
      // No separator is added, the x starts the next number: stations 10 and 255 read xaxff.
      t.c.add("x%x", s);
      t.r.add("x%x", s);
      if (t.c.full() && t.r.full()) break;  // nothing more can be shown
    }
  }
  if (!t.c.full()) t.c.add("]");
  if (!t.r.full()) t.r.add("]");
}

// Traces its own lines instead of leaving a text to the caller: first the counts, behind what t
// already held, then the stations. t comes back empty.
void map_ipbased(zelvoctx *ctx, const nsm2b *m, const char *label, uint32_t mask,
                 uint32_t level, dpair<kMapText> &t) {
  const uint32_t nonet = zelvo_nsm_nip(m->nonet_nsm2b);
  const uint32_t count = m->nip_nsm2b + m->nipx_nsm2b;
  t.both("IPBASED ");
  t.c.add("net:%s c:%u(n:%u) ", szelvo_iptxt(false, nonet).txt_szelvoiptxt, count, m->nip_nsm2b);
  t.r.add("net:%s(r) c:%u(n:%u) ", szelvo_iptxt(true, nonet).txt_szelvoiptxt, count,
          m->nip_nsm2b);
  t.addr = true;
  first_lines(ctx, label, mask, level, t);
  t.reset();
  const uint32_t n = zelvonsm2b_numip(m);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t ip = zelvo_nsm_nip(zelvonsm2b_ip(m, i));
    const char *up = ZELVO_BITVEC_TEST(m->stations_nsm2b, i) ? "+" : "-";
    t.c.add("[%3u]:%s%-15s ", i, up, szelvo_iptxt(false, ip).txt_szelvoiptxt);
    t.r.add("[%3u]:%s%-15s(r) ", i, up, szelvo_iptxt(true, ip).txt_szelvoiptxt);
    // A line ends after each eighth station and after the last: 20 stations end lines at i = 7, 15
    // and 19. With no stations only the first line is traced.
    if ((i + 1) % 8 == 0 || i + 1 == n) {
      cont_lines(ctx, mask, level, t);
      t.reset();
    }
  }
}

}  // namespace

// The layout to read is chosen by the type in ctx, not by anything in the map, so map must be of
// that type. The two texts take about 12 KB of stack.
void zelvodmpnsm1(zelvoctx *ctx, const nsm *map, const char *label, uint32_t mask,
                  uint32_t level) {
  dpair<kMapText> t;
  const char *w = map == ctx->net_zelvoctx.wmap_zelvoctxnet ? "W" : " ";
  t.c.add("%ss:%p ", w, static_cast<const void *>(map));
  t.r.add("%ss:%p ", w, static_cast<const void *>(map));
  switch (zelvo_nsm_type(ctx)) {
    case ZELVO_NSM_NORMALANT:
      map_normal(ctx, &map->n1_nsm, t);
      break;
    case ZELVO_NSM_CIDR16A:
      map_cidr16a(&map->n16a_nsm, t);
      break;
    case ZELVO_NSM_IPBASED:
      map_ipbased(ctx, &map->n2b_nsm, label, mask, level, t);
      // map_ipbased has traced its lines and emptied t, so first_lines would have nothing to show.
      return;
    default:
      t.both("INVALID");
      break;
  }
  first_lines(ctx, label, mask, level, t);
}

void zelvodmpnetstatmaphdr(zelvoctx *ctx, const zelvonetmap *nm, const char *label,
                           uint32_t mask, uint32_t level) {
  dpair<kNetmapText> t;
  const char *own = nm == ctx->net_zelvoctx.netmap_zelvoctxnet ? "S" : "";
  t.c.add("%sn:%p ", own, static_cast<const void *>(nm));
  t.c.add("c:%p w:%p A:%p B:%p ", static_cast<void *>(nm->cur_zelvonetmap),
          static_cast<void *>(nm->work_zelvonetmap), static_cast<const void *>(&nm->a_zelvonetmap),
          static_cast<const void *>(&nm->b_zelvonetmap));
  // This text holds pointers but no network address, so it needs no redacted twin.
  ZELVO_NSM_DTRACE(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}:            %s%s\n",
                   label, t.c.b);
  if (!(ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER)) return;

  t.reset();
  const szelvoq *head = &ctx->ant_zelvoctx.meq_zelvoctx;
  if (szelvoq_isempty(head)) return;
  uint32_t k = 0;
  // The queue is a ring through its head, so the walk ends on reaching head again.
  for (const szelvoq *q = head->next_szelvoq; q != head; q = q->next_szelvoq) {
    // The cast needs the queue link to be the first member of zelvome.
    const zelvome *me = reinterpret_cast<const zelvome *>(q);
    const uint32_t ip = me->pid_zelvome.aggpid_zelvoid.ip_zelvoaggpid[0];
    t.c.add("me:%p:%-15s ", static_cast<const void *>(me), szelvo_iptxt(false, ip).txt_szelvoiptxt);
    t.r.add("me:%p:%-15s(r) ", static_cast<const void *>(me),
            szelvo_iptxt(true, ip).txt_szelvoiptxt);
    if (++k % 8 == 0 || q->next_szelvoq == head) {
      cont_lines(ctx, mask, level, t);
      t.reset();
    }
  }
}

// The stored pointers are only compared until they are known to point into nm; the maps of another
// buffer are not read through them. The header still prints the pointers as stored.
void zelvodmpnetstatmap1(zelvoctx *ctx, const zelvonetmap *nm, const char *label, uint32_t mask,
                         uint32_t level) {
  const nsm *a = &nm->a_zelvonetmap, *b = &nm->b_zelvonetmap;
  const nsm *cur = nm->cur_zelvonetmap, *work = nm->work_zelvonetmap;
  // A buffer copied elsewhere keeps the pointers of its origin: show its own maps.
  if (cur != a && cur != b) {
    // A null current pointer also ends up here, so a map is dumped in either case.
    cur = a;
    if (work != nullptr) work = b;
  } else if (work != nullptr && work != a && work != b) {
    // The current map is nm's own but the work pointer is not, so the other buffer is shown as the
    // work map.
    work = cur == a ? b : a;
  }
  zelvodmpnetstatmaphdr(ctx, nm, label, mask, level);
  zelvodmpnsm1(ctx, cur, label, mask, level);
  if (work != nullptr) zelvodmpnsm1(ctx, work, label, mask, level);
}
