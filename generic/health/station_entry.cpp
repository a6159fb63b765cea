// Station entries of the monitor block: the entry of a station id, and the
// moves between unconfigured, UP and DOWN that keep the working map's
// station bits in step.
#include "core/assert.h"
#include "core/ctx.h"
#include "health/station_entry.h"
#include "core/trace.h"
#include "netcfg/nsm.h"

namespace {

// Keeps one entry per station in an array of the monitor block, found by index from the station
// id, and threads the configured ones on an UP or a DOWN list. First contact puts an entry on the
// UP list, a beat renews its expiry or brings it back, and expiry moves it to the DOWN list.
// Status, list and the working map's active bit are changed together, and a changed bit raises the
// map-change flag.
zelvomcb *mcb_of(zelvoctx *ctx) { return static_cast<zelvomcb *>(ctx->ant_zelvoctx.mcb_zelvoctx); }
nsm *wmap_of(zelvoctx *ctx) { return static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet); }

uint32_t station_ip(zelvoctx *ctx, uint32_t nsmid) {
  return zelvonsmid_to_ip_diag(ctx, wmap_of(ctx), nsmid);
}

}  // namespace

// An interval of 30 and a miss count of 5 give 30 * 1000 * 5 = 150000 ms.
uint64_t zelvo_station_lifetime(const zelvoctx *ctx) {
  // In 64 bits: interval x miss count may pass what 32 bits of milliseconds hold.
  return uint64_t{ctx->prm_zelvoctx.ifdetect_zelvoprmst} * 1000u *
         uint64_t{ctx->ant_zelvoctx.misscount_zelvoctx};
}

// The map passed in serves only to check the id; the layout comes from the context's map type and
// the entry from the context's own monitor block.
zelvomcbe *ZELVOMCBE_FROM_NSMID(zelvoctx *ctx, const void *map, uint32_t nsmid) {
  const nsm *m = static_cast<const nsm *>(map);
  zelvo_check_nsmid(ctx, m, nsmid, "mcbe_from_nsmid", __LINE__);
  const uint32_t type = zelvo_nsm_type(ctx);
  const uint32_t pernet = type == ZELVO_NSM_CIDR16A ? ZELVO_NSM16A_STATIONS : ZELVO_NSM1_STATIONS;
  const uint32_t entries = type == ZELVO_NSM_CIDR16A ? ZELVO_NSM16A_STATIONS
                                                     : ZELVO_NSM1_NETS * ZELVO_NSM1_STATIONS;
  const uint32_t net = zelvo_nsmid_netidx(nsmid), sta = zelvo_nsmid_station(nsmid);
  // With 4096 stations per network, network 2 and station 5 give 2 * 4096 + 5 = 8197, below the
  // 16384 entries. Under CIDR16A only network 0 fits.
  const uint32_t idx = net * pernet + sta;
  if (idx >= entries) {
    zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: MCBE_FROM_NSMID: type=%u nsmid=0x%x %u/%u idx=%u; "
                "entries=%u per/net=%u\n",
                type, nsmid, net, sta, idx, entries, pernet);
    zelvo_assert(ctx, "ZELVOMCBE_FROM_NSMID", "idx < entries", __LINE__);
  }
  zelvomcb *mcb = mcb_of(ctx);
  ZELVO_ASSERT(ctx, "ZELVOMCBE_FROM_NSMID:mcb", mcb != nullptr);
  return &mcb->ent_zelvomcb[idx];
}

void zelvo_configure_mcbe(zelvoctx *ctx, uint32_t nsmid, uint32_t ptno, const char *tag) {
  zelvomcbe *e = ZELVOMCBE_FROM_NSMID(ctx, wmap_of(ctx), nsmid);
  const void *ve = e;
  zelvo_trace_ip(ctx, ZELVO_TRC_CON, 2u,
                 "ZELVO:[%llx.%lld]{%s}: %s: Configuring mcbe: %p nsmid 0x%x ip %s\n",
                 "ZELVO:[%llx.%lld]{%s}: %s: Configuring mcbe: %p nsmid 0x%x ip(redacted) %s\n",
                 tag, ve, nsmid, ZELVO_IPTXT(station_ip(ctx, nsmid)));
  if (e->status_zelvomcbe != ZELVO_STATUS_UNCONFIGURED)
    zelvo_assert(ctx, "zelvo_configure_mcbe0",
                 "mcbe->status_zelvomcbe == ZELVO_STATUS_UNCONFIGURED", __LINE__);
  // An entry still linked elsewhere must not be pushed, since that would break the list it is on.
  if (e->link_zelvomcbe.next_szelvoq != nullptr || e->link_zelvomcbe.prev_szelvoq != nullptr)
    zelvo_assert(ctx, "zelvo_validate_no_mcbe0", "link == NULL", __LINE__);
  // The id is stored because expiry starts from the entry and reads the id back from it.
  e->nsmid_zelvomcbe = nsmid;
  e->status_zelvomcbe = ZELVO_STATUS_UP;
  e->ptno_zelvomcbe = ptno;
  szelvoq_push_tail(&mcb_of(ctx)->up_zelvomcb, &e->link_zelvomcbe);
  e->expiry_zelvomcbe = ctx->xfer_zelvoctx.now_zelvoctx + zelvo_station_lifetime(ctx);
}

void zelvo_markup_mcbe(zelvoctx *ctx, uint32_t nsmid, const char *tag) {
  nsm *w = wmap_of(ctx);
  zelvomcbe *e = ZELVOMCBE_FROM_NSMID(ctx, w, nsmid);
  if (e->status_zelvomcbe == ZELVO_STATUS_DOWN) {
    const void *vw = w, *ve = e;
    zelvo_trace_ip(ctx, ZELVO_TRC_CON, 2u,
                   "ZELVO:[%llx.%lld]{%s}: %s nsm: %p mcbe: %p Marking UP nsmid 0x%x ip %s\n",
                   "ZELVO:[%llx.%lld]{%s}: %s nsm: %p mcbe: %p Marking UP nsmid 0x%x "
                   "ip(redacted) %s\n",
                   tag, vw, ve, nsmid, ZELVO_IPTXT(station_ip(ctx, nsmid)));
    if (e->link_zelvomcbe.next_szelvoq == nullptr || e->link_zelvomcbe.prev_szelvoq == nullptr)
      zelvo_assert(ctx, "zelvo_validate_mcbe0", "link != NULL", __LINE__);
    // One link field serves both lists, so the entry has to leave the DOWN list before it joins
    // the UP list.
    szelvoq_remove(&e->link_zelvomcbe);
    szelvoq_push_tail(&mcb_of(ctx)->up_zelvomcb, &e->link_zelvomcbe);
    e->status_zelvomcbe = ZELVO_STATUS_UP;
    ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_MAPCHG;
    ZELVO_UPDATE_PORT_ACTIVE(ctx, w, nsmid, 1);
  }
  // Entries that were UP or have just come back pass here; an unconfigured one fails, as it has to
  // go through zelvo_configure_mcbe first.
  if (e->status_zelvomcbe != ZELVO_STATUS_UP)
    zelvo_assert(ctx, "zelvo_markup_mcbe1", "mcbe->status_zelvomcbe == ZELVO_STATUS_UP",
                 __LINE__);
  e->expiry_zelvomcbe = ctx->xfer_zelvoctx.now_zelvoctx + zelvo_station_lifetime(ctx);
}

void zelvo_markup_answered(zelvoctx *ctx, uint32_t nsmid, const char *tag) {
  zelvo_markup_mcbe(ctx, nsmid, tag);
  // A station whose bit an interface report cleared while it stayed UP
  // here is active again: its beats are answered.
  nsm *w = wmap_of(ctx);
  // The call above sets the bit only on a move from DOWN to UP, so an entry that was already UP
  // needs this separate test.
  if (!ZELVO_CHECK_PORT_ACTIVE(ctx, w, nsmid)) {
    ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_MAPCHG;
    ZELVO_UPDATE_PORT_ACTIVE(ctx, w, nsmid, 1);
  }
}

// The status is not tested here: the caller passes an entry taken from the UP list, whose links
// are valid for the removal.
void zelvo_markdown_mcbe(zelvoctx *ctx, zelvomcbe *e, const char *) {
  nsm *w = wmap_of(ctx);
  const uint32_t nsmid = e->nsmid_zelvomcbe;
  const void *vw = w, *ve = e;
  // The expiry sweep is the one caller: its tag names the line.
  zelvo_trace_ip(ctx, ZELVO_TRC_CON, 2u,
                 "ZELVO:[%llx.%lld]{%s}: %s nsm: %p mcbe: %p Marking DOWN nsmid 0x%x ip %s\n",
                 "ZELVO:[%llx.%lld]{%s}: %s nsm: %p mcbe: %p Marking DOWN nsmid 0x%x "
                 "ip(redacted) %s\n",
                 "ZELVOHEARTBEATEXP", vw, ve, nsmid, ZELVO_IPTXT(station_ip(ctx, nsmid)));
  e->status_zelvomcbe = ZELVO_STATUS_DOWN;
  szelvoq_remove(&e->link_zelvomcbe);
  szelvoq_push_tail(&mcb_of(ctx)->down_zelvomcb, &e->link_zelvomcbe);
  // An interface report may have cleared the bit already; then the map does not change and no map
  // change is flagged.
  if (ZELVO_CHECK_PORT_ACTIVE(ctx, w, nsmid)) {
    ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_MAPCHG;
    ZELVO_UPDATE_PORT_ACTIVE(ctx, w, nsmid, 2);
  }
}
