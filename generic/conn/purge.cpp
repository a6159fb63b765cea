// Peer purge: the client closes the passive ends of a peer's connections
// at once, found by accept number, by the per-port hash value of the
// connection-hash callback, or by the peer cookie.
#include <cstring>

#include "core/accept_handle.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/trace.h"
#include "conn/accept_close.h"
#include "conn/disconnect.h"
#include "diag/diag.h"

namespace {

constexpr uint32_t kAll = 0x2;   // close every match

struct wanted {
  uint32_t aconno;
  uint32_t hash;
  const void *cookie;
  uint32_t cookielen;
  uint32_t flags;
};

struct texts {
  char hex[258] = {};
  char txt[130] = {};
  bool made = false;
  void make(zelvoctx *ctx, const wanted &w) {
    if (made) return;
    zelvo_print_peer_cookie(ctx, w.cookie, w.cookielen, hex, sizeof hex, txt, sizeof txt);
    made = true;
  }
};

bool matches(const zelvoach *a, const wanted &w) {
  if (w.aconno != 0 && a->win_zelvoach.aconno_zelvoswin != w.aconno) return false;
  if (a->hash_zelvoach != w.hash) return false;
  if (w.cookielen != 0 && (a->cookielen_zelvoach != w.cookielen ||
                           std::memcmp(a->cookie_zelvoach, w.cookie, w.cookielen) != 0))
    return false;
  return true;
}

// The search state: what was closed so far, and whether to go on.
struct search {
  zelvoctx *ctx;
  const wanted &w;
  texts &t;
  int closed = 0;
  bool done = false;

  void close(zelvoach *a) {
    ++closed;
    t.make(ctx, w);
    const zelvoswin &win = a->win_zelvoach;
    const bool zc = (a->flags_zelvoach & ZELVOACH_ONZCPYQ) != 0;
    const bool ack = a->onackl_zelvoach != 0;
    const bool cred = win.credits_zelvoswin != win.tot_cdts_zelvoswin;
    zelvo_trace(ctx, zc || ack || cred ? ZELVO_TRC_ERR : ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_purge_peer: closing ach=%p aconno=%x hash=%x "
                "[0x%s:%s(%d)] count(%d) %s%s%s \n",
                static_cast<void *>(a), win.aconno_zelvoswin, w.hash, t.hex, t.txt,
                static_cast<int>(w.cookielen), closed, zc ? "pzcpy " : "", ack ? "ptack " : "",
                cred ? "pcred " : "");
    zelvocloseach(ctx, a, ZELVO_ACH_CLOSE_REUSE, nullptr);
    if (!(w.flags & kAll)) done = true;
  }

  // One bucket or list; of gives the handle of a link.
  void walk(szelvoq *h, zelvoach *(*of)(szelvoq *)) {
    if (h == nullptr || szelvoq_isempty(h)) return;
    for (szelvoq *q = h->next_szelvoq, *nx = q->next_szelvoq; q != h && !done;
         q = nx, nx = q->next_szelvoq) {
      zelvoach *a = of(q);
      if (matches(a, w)) close(a);
    }
  }
};

}  // namespace

int zelvoi_purge_peer(zelvooserr *err, zelvoctx *ctx, zelvot *port, uint32_t aconno,
                      uint32_t hash, const void *cookie, uint32_t cookielen, void *,
                      uint32_t flags) {
  auto *achtbl = static_cast<szelvoq *>(ctx->conn_zelvoctx.achtbl_zelvoctx);
  if (achtbl == nullptr) return ZELVO_NOTFOUND;
  if (aconno == 0 && hash == 0 && cookielen == 0) {
    oserrFillInt(err, "zelvodelpeer");
    oserrOtherInfo(err, "No handle, hash, or cookie given to zelvo_purge_peer");
    return ZELVO_FAIL;
  }
  // Searches by hash value or cookie need the port, a cookie length needs
  // the cookie.
  if (port == nullptr && aconno == 0) {
    oserrFillInt(err, "zelvodelpeer");
    oserrOtherInfo(err, "No port given to zelvo_purge_peer");
    return ZELVO_FAIL;
  }
  if (cookielen != 0 && cookie == nullptr) {
    oserrFillInt(err, "zelvodelpeer");
    oserrOtherInfo(err, "No cookie given to zelvo_purge_peer");
    return ZELVO_FAIL;
  }
  const wanted w{aconno, hash, cookie, cookielen, flags};
  texts t;
  if (zelvo_trace_on(ctx, ZELVO_TRC_CON, 3)) {
    t.make(ctx, w);
    zelvo_trace(ctx, ZELVO_TRC_CON, 3, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvo_purge_peer(pt=%p, aconno=%u, hash=%x, [0x%s:%s(%d)], "
                "flags=0x%x)\n",
                static_cast<void *>(port), aconno, hash, t.hex, t.txt,
                static_cast<int>(cookielen), flags);
  }
  search s{ctx, w, t};
  auto *hashtbl = port != nullptr ? static_cast<szelvoq *>(port->hashtbl) : nullptr;
  if (aconno != 0) {
    s.walk(&achtbl[aconno % ZELVO_ACHTBL_BUCKETS], zelvo_ach_of_links);
  } else if (hashtbl == nullptr) {
    // No per-port table: every handle of the context, of all ports.
    for (unsigned i = 0; i < ZELVO_ACHTBL_BUCKETS && !s.done; i++)
      s.walk(&achtbl[i], zelvo_ach_of_links);
  } else if (hash != 0) {
    s.walk(&hashtbl[hash % ZELVO_HASHTBL_BUCKETS], zelvo_ach_of_hash);
  } else {
    s.walk(&port->nohash_zelvot, zelvo_ach_of_hash);
  }
  return s.closed != 0 ? ZELVO_SUCC : ZELVO_NOTFOUND;
}
