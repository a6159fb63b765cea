// The interface check: each interface record is queried afresh; changes
// of running and up reach the operator through alerts, an interface that
// cannot be queried is retried every second and marked down after ten,
// and in the master every change of usability reaches the working map.
#include <arpa/inet.h>

#include "core/assert.h"
#include "core/clock.h"
#include "core/ctx.h"
#include "health/ifcheck.h"
#include "health/station_entry.h"
#include "core/trace.h"
#include "netcfg/nsm.h"
#include "netcfg/setup.h"
#include "osd/ipstr.h"

namespace {

constexpr uint64_t kQueryGrace = 10000;  // ms an interface may stay unqueried
constexpr uint32_t kNoWait = 2;         // an address not found answers at once

// Operator alert through the client's callback; the address in clear.
template <typename... A>
void alert(zelvoctx *ctx, const char *fmt, A... a) {
  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  // Without a registered callback the alert is silently dropped, so no step of the check may
  // depend on its delivery.
  if (cb == nullptr || cb->alert_zelvoclientcb == nullptr) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  cb->alert_zelvoclientcb(ctx->hdl_zelvoctx, fmt, a...);
#pragma GCC diagnostic pop
}

// The text lands in the caller's array, so it is usable only while that array lives and until the
// next call overwrites it.
const char *dotted(uint32_t ip, char (&b)[SZELVO_IPSTR_LEN]) { return szelvo_ipstr(ip, b, sizeof b); }

// The own station of record i: kept for the used addresses; another
// configured address is looked up in the working map without adding it.
uint32_t own_station(zelvoctx *ctx, uint32_t i, uint32_t ip) {
  zelvoctxnet &n = ctx->net_zelvoctx;
  // The count says which entries are in use, and the fixed 4 keeps the index bounded should the
  // count be larger.
  if (i < n.nusedif_zelvoctxnet && i < 4) return n.ownid_zelvoctxnet[i];
  auto *w = static_cast<nsm *>(n.wmap_zelvoctxnet);
  if (w == nullptr) return ZELVO_NSMID_INVALID;
  if (zelvo_nsm_type(ctx) == ZELVO_NSM_IPBASED) {
    const uint32_t s = ZELVO_FIND_STATION_IPBASED(ctx, w, ip);
    // A search result at or past the station count means the address was not found and becomes the
    // invalid id; a smaller one is a station index and is packed into an id.
    return s < zelvonsm2b_numip(&w->n2b_nsm) ? zelvo_nsmid(0, s) : ZELVO_NSMID_INVALID;
  }
  return ZELVO_MAP_IP_TO_NSMID(ctx, w, ip, "ifcheck");
}

void trace_query(zelvoctx *ctx, bool failed, uint32_t ip, const zelvooserr &err) {
  if (failed)
    zelvo_trace_ip(ctx, 0u, 0u,
                   "ZELVO:[%llx.%lld]{%s}: network interface query failed for IP address %s.\n",
                   "ZELVO:[%llx.%lld]{%s}: network interface query failed for IP "
                   "address(redacted) %s.\n",
                   ZELVO_IPTXT(ip));
  else
    zelvo_trace_ip(ctx, 0u, 0u,
                   "ZELVO:[%llx.%lld]{%s}: network interface could not be queried for IP address "
                   "%s.\n",
                   "ZELVO:[%llx.%lld]{%s}: network interface could not be queried for IP "
                   "address(redacted) %s.\n",
                   ZELVO_IPTXT(ip));
  zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: [error %d] %s\n",
              static_cast<int>(err.oserrno_zelvooserr), err.oi_zelvooserr);
}

}  // namespace

// Every record takes the same path: keep its old flags, query, merge the answer into the record,
// then compare old with new. A record left early on the retry path has had none of its flags
// changed, so skipping the comparison loses nothing.
void zelvo_detect_interface_problems(zelvoctx *ctx) {
  const uint64_t now = zelvo_now(ctx);
  zelvoctxnet &n = ctx->net_zelvoctx;
  const int pid = static_cast<int>(zelvo_ospid(ctx));
  const bool master = (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_MASTER) != 0;
  for (uint32_t i = 0; i < n.nifrec_zelvoctxnet; ++i) {
    iattr *rec = zelvo_ifrec(ctx, i);
    if (rec == nullptr) continue;
    const uint32_t ip = rec->ip_iattr;
    // Copied before the query because the record is overwritten below, and both the alerts and the
    // map report need the state before this pass.
    const uint32_t odown = rec->failed_iattr, orun = rec->running_iattr, oup = rec->up_iattr;
    uint64_t *slot = n.iffail_zelvoctxnet != nullptr ? &n.iffail_zelvoctxnet[i] : nullptr;
    uint64_t start = 0;
    // The slot holds the time at which an unbroken run of retry answers began. Clearing it up
    // front lets any other answer end the run; only the retry branch writes the time back.
    if (slot != nullptr) {
      start = *slot;
      *slot = 0;
    }
    iattr fresh{};
    zelvooserr err{};
    const int rv = zelvo_ifinfo_int(&err, ctx, nullptr, ip, &fresh, kNoWait);
    char a[SZELVO_IPSTR_LEN];
    bool queried = false;
    if (rv == ZELVO_IFINFO_RETRY) {
      // A record already marked down has nothing new to tell. Its slot stays cleared, so a later
      // run of retries gets the full grace again once the interface has been usable.
      if (odown) continue;
      trace_query(ctx, false, ip, err);
      ctx->ant_zelvoctx.aflags_zelvoctx |= ZELVO_ANT_IFPROB;
      if (start == 0) start = now;
      if (slot != nullptr) *slot = start;
      // With a first retry at 5000, a pass at 14999 sees 9999 and waits on, while a pass at 15000
      // sees 10000 and goes on to mark the interface down.
      if (now - start < kQueryGrace) continue;
      alert(ctx,
            "ZELVO: ospid %d: For past %d secs network interface query failed for IP address %s. "
            "it is being marked as down \n",
            pid, static_cast<int>(kQueryGrace / 1000), dotted(ip, a));
      // A copy of the record with only up cleared goes through the common path below as if it had
      // been queried: running does not change, failed becomes 1, and the DOWN alert follows if up
      // was set.
      fresh = *rec;
      fresh.up_iattr = 0;
      queried = true;
    } else if (rv == ZELVO_FAIL) {
      trace_query(ctx, true, ip, err);
      // Only the failure that takes the interface down is alerted; repeated ones are just traced.
      if (!odown) {
        alert(ctx, "ZELVO: ospid %d: network interface query failed for IP address %s.\n", pid,
              dotted(ip, a));
        alert(ctx, "ZELVO: [error %d] %s\n", static_cast<int>(err.oserrno_zelvooserr),
              err.oi_zelvooserr);
      }
      // As queried stays false, running and up keep their last known values and only the usability
      // falls.
      rec->failed_iattr = 1;
    } else if (rv == ZELVO_SUCC) {
      queried = true;
    } else {
      zelvo_assert(ctx, "zelvo:interface1", "rval == ZELVO_FAIL", __LINE__);
    }
    if (queried) {
      *rec = fresh;
      // Usable means running and up together: an interface that is up but has lost its cable,
      // running 0 and up 1, counts as failed.
      rec->failed_iattr = (fresh.running_iattr && fresh.up_iattr) ? 0 : 1;
      dotted(ip, a);
      if (orun && !fresh.running_iattr) {
        alert(ctx, "ZELVO: ospid %d: network interface with IP address %s no longer running "
                   "(check cable)\n", pid, a);
        if (err.oi_zelvooserr[0] != '\0') alert(ctx, "ZELVO: %s\n", err.oi_zelvooserr);
      }
      if (!orun && fresh.running_iattr)
        alert(ctx, "ZELVO: ospid %d: network interface with IP address %s is now running\n", pid, a);
      if (oup && !fresh.up_iattr)
        alert(ctx, "ZELVO: ospid %d: network interface with IP address %s is DOWN\n", pid, a);
      if (!oup && fresh.up_iattr)
        alert(ctx, "ZELVO: ospid %d: network interface with IP address %s is now UP\n", pid, a);
    }
    if (!master) continue;
    const uint32_t ndown = rec->failed_iattr;
    // Only a flip of the failed flag is passed on: 1 to 0 reports status 1, 0 to 1 reports status
    // 2. An alert on running or up that leaves the flag as it was does not touch the map.
    if (odown && !ndown) zelvo_local_status_change(ctx, ip, own_station(ctx, i, ip), 1);
    if (!odown && ndown) zelvo_local_status_change(ctx, ip, own_station(ctx, i, ip), 2);
  }
}
