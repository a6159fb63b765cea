// Region ports and their balancing. A SHARED region uses the context's
// shared region ports (opened by the first map, added while prepared
// bytes outgrow the socket budget, all closed by the last unmap); an
// EXCLUSIVE region has a port of its own for its life. Prepares are spread
// over the shared ports by buffer size, charge their bytes to the port
// they land on and grow its sockets' receive buffers; unprepares give the
// charge back.
#include <cstring>

#include "core/conn_hooks.h"
#include "core/aggport_rec.h"
#include "core/alloc.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/region.h"
#include "core/trace.h"
#include "conn/aggport.h"
#include "diag/diag.h"
#include "osd/rdma.h"
#include "region/map.h"

namespace {

// Sizes below are in bytes, built from these two units.
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kRpcMax = kMiB;            // largest size an RPC prepare is charged for
constexpr uint64_t kRpcUdpCharge = 256 * kKiB;
constexpr uint64_t kPlainMax = 64 * kKiB;
// Flat charge for an RPC prepare that goes zero-copy, whatever the buffer's length.
constexpr uint64_t kZcopyCharge = 648;
// Added to the charged bytes before they are compared with a budget or a receive buffer, so growth
// starts while this much is still free.
constexpr uint64_t kHeadroom = 128 * kKiB;
constexpr uint64_t kSockMin = 512 * kKiB;
constexpr uint64_t kSockMax = 4 * kMiB;       // also the socket budget of one shared port
// The value doubles as the bucket index for a size that none of the ten limits covers, so
// rovers_zelvorgnstate is also indexed at 10.
constexpr uint32_t kBucketsConsulted = 10;
constexpr uint16_t kAptAffinity = ZELVO_APT_ALLIPS;

zelvorgnstate &state(zelvoctx *ctx) { return ctx->rgn_zelvoctx.rgnst_zelvoctx; }

bool in_call(const zelvoctx *ctx) { return zelvo_call_in_progress(ctx); }
// While this holds, the shared set stays at one port: both op_map and grow_shared refuse to add a
// second.
bool one_subnet(const zelvoctx *ctx) {
  return zelvo_rds_on(ctx) && (ctx->iflags_zelvoctx & ZELVO_IFLG_ALLIPS) != 0;
}
bool admin_zcopy(const zelvoctx *ctx) {
  return (ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot.flags_zelvoaggpt & ZELVO_APT_ZCOPYALL) != 0;
}
long long ll(uint64_t v) { return static_cast<long long>(v); }

// Dumps the region, when one is given, and then the shared region state before asserting. Callers
// carry on as if it cannot return, for instance by indexing the port array right after their
// check.
[[noreturn]] void fatal(zelvoctx *ctx, zelvorgn *rgn, const char *tag) {
  if (rgn != nullptr) zelvodmprgn_int(ctx, rgn, 0, 0, 0);
  zelvodmprgnstate(ctx, &state(ctx), 0, 0);
  zelvo_assert(ctx, tag, "FALSE", __LINE__);
}

// Creates the port in rp (cleared first: a reused record keeps nothing of
// its last life). 1, or the creation's failure status.
int create(zelvooserr *err, zelvoctx *ctx, zelvorgnport *rp) {
  std::memset(static_cast<void *>(rp), 0, sizeof *rp);
  const int rc = zelvo_createport(err, ctx, &rp->pt_zelvorgnport, &rp->aggpid_zelvorgnport,
                                  nullptr, ZELVO_CPT_ALLIPS);
  if (rc != ZELVO_SUCC) return rc;
  // With no space recorded, the first prepare made on this port inside a call finds its need above
  // zero and sizes the socket buffer, to at least kSockMin.
  rp->space_zelvorgnport = rp->used_zelvorgnport = 0;
  rp->nbids_zelvorgnport = 0;
  // Must follow the creation, because it derives the bid address list from the address list and
  // path flags that zelvo_createport has just filled.
  zelvo_update_rgnport(ctx, rp);
  return ZELVO_SUCC;
}

// The record of shared slot i, allocated when the slot has none; null
// when an allocation failed (err filled).
zelvorgnport *shared_record(zelvooserr *err, zelvoctx *ctx, uint32_t i, const char *tag,
                            int line) {
  zelvorgnstate &st = state(ctx);
  // The pointer array is allocated on first need and kept: op_unmap closes ports but leaves the
  // array and its records in place, so a later map finds them here and create clears each one for
  // reuse.
  if (st.rgnpts_zelvorgnstate == nullptr) {
    auto *a = static_cast<zelvorgnport **>(zelvo_alloci(err, ctx,
                                                        sizeof(zelvorgnport *) * ZELVO_RGN_MAXPORTS,
                                                        ZELVO_ALLOC_ZERO, "zelvomem:rgnpts:17850",
                                                        17850));
    if (a == nullptr) return nullptr;
    st.rgnpts_zelvorgnstate = a;
  }
  zelvorgnport *&slot = st.rgnpts_zelvorgnstate[i];
  // A failed allocation leaves the slot null, so the next request for the same slot simply tries
  // again.
  if (slot == nullptr)
    slot = static_cast<zelvorgnport *>(
        zelvo_alloci(err, ctx, sizeof(zelvorgnport), ZELVO_ALLOC_ZERO, tag, line));
  return slot;
}

void trace_creating(zelvoctx *ctx, zelvorgn *rgn, bool exclusive) {
  const zelvorgnstate &st = state(ctx);
  zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}:   mmap(rgn=%p) - creating port %s [nrgns: %d, nshrgns: %d "
              "max_rgn: %d, nports: %d (%d,%d)]\n",
              static_cast<void *>(rgn), exclusive ? "EXCLUSIVE" : "SHARED",
              static_cast<int>(st.nrgns_zelvorgnstate), static_cast<int>(st.nshrgns_zelvorgnstate),
              static_cast<int>(st.max_rgns_mapped_zelvorgnstate),
              static_cast<int>(st.nports_zelvorgnstate), static_cast<int>(st.minports_zelvorgnstate),
              static_cast<int>(st.maxports_zelvorgnstate));
}

// An EXCLUSIVE region just gets its own port and never touches the shared counts. For a SHARED
// region the set is topped up to minports; when that many ports are already open, the map only
// adds to nshrgns. A failed map returns before that increment, so it must not be matched by an
// unmap.
int op_map(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn) {
  zelvorgnstate &st = state(ctx);
  if (rgn->flags_zelvorgn & ZELVO_RGN_OWNPORT) {
    trace_creating(ctx, rgn, true);
    const int rc = create(err, ctx, &rgn->port_zelvorgn);
    if (rc != ZELVO_SUCC)
      zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_ERR | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: mmap(rgn=%p) - create port failed\n",
                  static_cast<void *>(rgn));
    return rc;
  }
  while (st.nports_zelvorgnstate < st.minports_zelvorgnstate &&
         st.nports_zelvorgnstate < ZELVO_RGN_MAXPORTS) {
    const uint32_t n = st.nports_zelvorgnstate;
    // Ports after the first are optional, so an earlier failure or the one-port rule ends the loop
    // quietly. The first port is attempted even when NOPORT is set, since a shared region cannot
    // work without one.
    if (n > 0 && ((st.flags_zelvorgnstate & ZELVO_RGNSTF_NOPORT) || one_subnet(ctx))) break;
    const bool fresh = st.rgnpts_zelvorgnstate == nullptr || st.rgnpts_zelvorgnstate[n] == nullptr;
    if (fresh) zelvo_err_clear(err);
    zelvorgnport *rp = shared_record(err, ctx, n, "zelvomem:rgnport:17864", 17864);
    if (rp == nullptr) {
      // NOPORT stops this loop and grow_shared from trying for further ports until the last shared
      // unmap clears it.
      st.flags_zelvorgnstate |= ZELVO_RGNSTF_NOPORT;
      zelvo_trace(ctx, ZELVO_TRC_ERR, 1, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: mmap(rgn=%p) - alloc shared port "
                  "extension failed\n",
                  static_cast<void *>(rgn));
      // Without a first port the map fails. With at least one open, the error is wiped and the map
      // succeeds on the smaller set.
      if (n == 0) return ZELVO_FAIL;
      zelvo_err_clear(err);
      break;
    }
    trace_creating(ctx, rgn, false);
    const int rc = create(err, ctx, rp);
    if (rc != ZELVO_SUCC) {
      st.flags_zelvorgnstate |= ZELVO_RGNSTF_NOPORT;
      zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_ERR | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: mmap(rgn=%p) - create port failed\n",
                  static_cast<void *>(rgn));
      if (n == 0) return rc;
      zelvo_err_clear(err);
      break;
    }
    // The count is raised only after the port exists, so every slot below nports holds an open
    // port. The other functions index the array on that basis.
    st.nports_zelvorgnstate = n + 1;
    zelvo_pollset_changed(ctx);
    if (n == 0) st.socklimit_zelvorgnstate = kSockMin;
    // Each port contributes 4 MiB, so two ports give a budget of 8 MiB of charged bytes.
    st.maxspace_zelvorgnstate = uint64_t{st.nports_zelvorgnstate} * kSockMax;
    zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}:   normalize - mmapped(rgn=%p) - limits [%lld of %lld(%lld)]\n",
                static_cast<void *>(rgn), ll(st.used_zelvorgnstate),
                ll(st.socklimit_zelvorgnstate), ll(st.maxspace_zelvorgnstate));
  }
  st.nshrgns_zelvorgnstate++;
  return ZELVO_SUCC;
}

// Growth of the shared set at a prepare: one more port when allowed, and
// a larger budget in any case.
void grow_shared(zelvoctx *ctx, zelvorgn *rgn) {
  zelvorgnstate &st = state(ctx);
  // The last condition keeps growth from opening more ports than there are shared regions: with
  // two regions and two ports no third is added, even if maxports allows it.
  const bool may = !(st.flags_zelvorgnstate & ZELVO_RGNSTF_NOPORT) &&
                   st.nports_zelvorgnstate < st.maxports_zelvorgnstate &&
                   st.nports_zelvorgnstate < ZELVO_RGN_MAXPORTS &&
                   st.nshrgns_zelvorgnstate > st.nports_zelvorgnstate;
  const bool subnet_stop = one_subnet(ctx) && st.nports_zelvorgnstate > 0;
  if (may && !subnet_stop) {
    // The prepare path carries no caller error record, so failures are collected in a local one
    // and only dumped.
    zelvooserr perr{};
    const uint32_t n = st.nports_zelvorgnstate;
    zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}:   mprp(rgn=%p) - alloc shared port extension\n",
                static_cast<void *>(rgn));
    zelvorgnport *rp = shared_record(&perr, ctx, n, "zelvomem:rgnport:18298", 18298);
    if (rp == nullptr) {
      zelvo_trace(ctx, ZELVO_TRC_ERR, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: mprp(rgn=%p) - alloc shared port "
                  "extension failed\n",
                  static_cast<void *>(rgn));
    } else {
      zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}:   mprp(rgn=%p) - creating port: [flags=%x, nports: %d, "
                  "nrgn: %d, maxports: %d]\n",
                  static_cast<void *>(rgn), st.flags_zelvorgnstate,
                  static_cast<int>(st.nports_zelvorgnstate),
                  static_cast<int>(st.nshrgns_zelvorgnstate),
                  static_cast<int>(st.maxports_zelvorgnstate));
      const int rc = create(&perr, ctx, rp);
      if (rc == ZELVO_SUCC) {
        // op_prepare reads nports after this returns, so the prepare that caused the growth can
        // already land on the new port.
        st.nports_zelvorgnstate = n + 1;
        zelvo_pollset_changed(ctx);
      } else {
        st.flags_zelvorgnstate |= ZELVO_RGNSTF_NOPORT;
        zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_ERR | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                    "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: mprp(rgn=%p) - create port failed "
                    "with %d\n",
                    static_cast<void *>(rgn), rc);
        zelvodmposerr(ctx, &perr, 0, 0);
        if (st.nports_zelvorgnstate == 0) {
          zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                      "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: mprp(rgn=%p) - no ports open\n",
                      static_cast<void *>(rgn));
          fatal(ctx, nullptr, "zelvorgn_normalize: mprp no port");
        }
      }
    }
  } else if (!subnet_stop) {
    zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}:   need more ports but can't create one: [flags=%x, "
                "nports: %d, nrgn: %d, maxports: %d]\n",
                st.flags_zelvorgnstate, static_cast<int>(st.nports_zelvorgnstate),
                static_cast<int>(st.nshrgns_zelvorgnstate),
                static_cast<int>(st.maxports_zelvorgnstate));
  }
  // The budget rises even when no port was added; otherwise every later prepare would come back
  // here. One port at 4 MiB goes to 8 MiB, and the next attempt waits until that is nearly used
  // up. Raising socklimit to its maximum also makes the next buffer adjustment on a shared port go
  // straight to 4 MiB.
  st.maxspace_zelvorgnstate += kSockMax;
  st.socklimit_zelvorgnstate = kSockMax;
  zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}:   adjusted limits [%lld of %lld(%lld)]\n",
              ll(st.used_zelvorgnstate), ll(st.socklimit_zelvorgnstate),
              ll(st.maxspace_zelvorgnstate));
}

// Works in four steps: derive size and charge from the buffer, pick a port, record the charge on
// region, shared state, port and descriptor, then enlarge the port's receive buffer if needed.
// size selects the bucket, while charge is what is counted, and the two can differ widely.
int op_prepare(zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd, uint64_t len) {
  zelvorgnstate &st = state(ctx);
  const bool shared = !(rgn->flags_zelvorgn & ZELVO_RGN_OWNPORT);
  uint64_t size = 0, charge = 0;
  int place = 0;
  if (rgn->flags_zelvorgn & ZELVO_RGN_RPC) {
    size = len < kRpcMax ? len : kRpcMax;
    if (!zelvo_rds_on(ctx)) {
      // On UDP an RPC buffer is charged at most 256 KiB: a 3 MiB buffer gets size 1 MiB and charge
      // 256 KiB.
      charge = size < kRpcUdpCharge ? size : kRpcUdpCharge;
      place = 3;
    } else {
      const zelvoprmst &p = ctx->prm_zelvoctx;
      // The zero-copy threshold depends on the descriptor's rpcrcv mark. A buffer below it, or one
      // already set to datagram, is charged its full capped size and pinned to the datagram
      // network.
      const uint64_t thr = bd->rpcrcv_zelvorbd ? p.minrpczcpy_zelvoprmst : p.minzcpy_zelvoprmst;
      if (admin_zcopy(ctx) && bd->zpick_zelvorbd != ZELVO_RBD_DGRAM && size >= thr) {
        charge = kZcopyCharge;
        place = 1;
      } else {
        bd->zpick_zelvorbd = ZELVO_RBD_DGRAM;
        charge = size;
        place = 2;
      }
    }
  } else if (rgn->flags_zelvorgn & ZELVO_RGN_PLAIN) {
    // A plain buffer of 100 KiB is sized and charged as 64 KiB; one of 8 KiB counts as 8 KiB.
    size = charge = len < kPlainMax ? len : kPlainMax;
    place = 4;
  } else {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: mprp(rgn=%p, bd=%d) - (!)rpc not set\n",
                static_cast<void *>(rgn), static_cast<int>(bd->index_zelvorbd));
    zelvodmprgn_int(ctx, rgn, 0, 0, 0);
    zelvo_assert(ctx, "zelvorgn_normalize: (!)rpc", "FALSE", __LINE__);
  }
  rgn->nbids_zelvorgn++;
  uint32_t bkt = kBucketsConsulted;
  for (uint32_t i = 0; i < kBucketsConsulted; i++) {
    // The first limit strictly above size wins, so a size equal to a limit falls into a later
    // bucket. This relies on the limits being in ascending order.
    if (size < st.bktlimits_zelvorgnstate[i]) {
      bkt = i;
      break;
    }
  }

  zelvorgnport *rp = &rgn->port_zelvorgn;
  // Stays in place for an EXCLUSIVE region, whose port is found through the region and not by slot
  // number.
  bd->port_zelvorbd = ZELVO_RBD_NOPORT;
  if (shared) {
    st.nbids_zelvorgnstate++;
    if (st.nbids_zelvorgnstate > st.hiwat_zelvorgnstate)
      st.hiwat_zelvorgnstate = st.nbids_zelvorgnstate;
    // The charge is added before the budget test, so need covers this buffer too. With one port
    // and a 4 MiB budget, growth starts once the charged total exceeds 3968 KiB.
    st.used_zelvorgnstate += charge;
    const uint64_t need = st.used_zelvorgnstate + kHeadroom;
    zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}:   mprp(rgn=%p, bd=%d) - bufsz=%d sbufsz=%d (loc=%d, bkt=%d) "
                "need=%lld [%lld of %lld(%lld)]\n",
                static_cast<void *>(rgn), static_cast<int>(bd->index_zelvorbd),
                static_cast<int>(size), static_cast<int>(charge), place, static_cast<int>(bkt),
                ll(need), ll(st.used_zelvorgnstate), ll(st.socklimit_zelvorgnstate),
                ll(st.maxspace_zelvorgnstate));
    // Ports are added only while a call is in progress. Outside one the charge is still counted,
    // so the next prepare made inside a call sees the shortfall and grows then.
    if (in_call(ctx) && st.maxspace_zelvorgnstate < need) grow_shared(ctx, rgn);
    if (st.nports_zelvorgnstate == 0 || st.rgnpts_zelvorgnstate == nullptr) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: mprp(rgn=%p) - no ports open\n",
                  static_cast<void *>(rgn));
      fatal(ctx, nullptr, "zelvorgn_normalize: mprp no port");
    }
    // Each size bucket has its own rover, which spreads large and small buffers independently.
    // With three ports, a rover at 7 gives slot 1.
    const uint32_t slot =
        st.nports_zelvorgnstate == 1 ? 0 : st.rovers_zelvorgnstate[bkt] % st.nports_zelvorgnstate;
    bd->port_zelvorbd = slot;
    rp = st.rgnpts_zelvorgnstate[slot];
  }

  if (!zelvo_rds_on(ctx)) {
    // Advanced after the slot was taken, so on UDP successive prepares of one bucket walk through
    // the ports in turn.
    st.rovers_zelvorgnstate[bkt]++;
    bd->zpick_zelvorbd = bd->rnet_zelvorbd = ZELVO_RBD_DGRAM;
  } else {
    // Receives the real len and not the capped size used for the bucket.
    zelvo_rgnport_choose_net(ctx, bd, rp, bkt, len, shared);
  }

  rp->nbids_zelvorgnport++;
  rp->used_zelvorgnport += charge;
  // Keeps the exact charge so that op_unprepare gives back the same amount without recomputing it.
  // It is at most 1 MiB, so the narrowing loses nothing.
  bd->bsiz_zelvorbd = static_cast<uint32_t>(charge);
  bd->used_zelvorbd = 1;

  // The buffer is enlarged when this port's own charge plus headroom no longer fits, and never
  // beyond 4 MiB. As with new ports, this waits for a call in progress.
  if (rp->used_zelvorgnport + kHeadroom > rp->space_zelvorgnport &&
      rp->space_zelvorgnport < kSockMax && in_call(ctx)) {
    // A shared port starts from the limit common to the set, so it catches up in one step with
    // what other ports already needed. An EXCLUSIVE port starts from its own present size.
    uint64_t target = shared ? st.socklimit_zelvorgnstate : rp->space_zelvorgnport;
    if (target < kSockMin) target = kSockMin;
    // Doubles until the need fits or 4 MiB is reached. With 600 KiB charged the need is 728 KiB,
    // so 512 KiB becomes 1 MiB. For a shared port the result is stored as the new common limit.
    while (target < rp->used_zelvorgnport + kHeadroom && target < kSockMax) {
      target = 2 * target < kSockMax ? 2 * target : kSockMax;
      if (shared) st.socklimit_zelvorgnstate = target;
    }
    if (target > rp->space_zelvorgnport) {
      zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}:   set_udp_buf(rgn=%p) - adjust sock_space on rgnpt %d "
                  "[%lld of %lld - new limit=%lld]\n",
                  static_cast<void *>(rgn), static_cast<int>(bd->port_zelvorbd),
                  ll(rp->used_zelvorgnport), ll(rp->space_zelvorgnport), ll(target));
      zelvo_set_udp_buf(ctx, &rp->pt_zelvorgnport, static_cast<uint32_t>(target),
                        ZELVO_UDPBUF_RCV);
      rp->space_zelvorgnport = target;
    } else {
      zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}:   mprp(rgn=%p) - unbalanced buffers:  rgnpt %d "
                  "[used=%lld space=%lld limit=%lld]\n",
                  static_cast<void *>(rgn), static_cast<int>(bd->port_zelvorbd),
                  ll(rp->used_zelvorgnport), ll(rp->space_zelvorgnport), ll(target));
    }
  }
  return ZELVO_SUCC;
}

// Reverses the bookkeeping of op_prepare from what the descriptor recorded. Socket buffers, port
// count and budget are not reduced here; they stay at their grown size until the ports are closed.
int op_unprepare(zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd) {
  zelvorgnstate &st = state(ctx);
  const bool shared = !(rgn->flags_zelvorgn & ZELVO_RGN_OWNPORT);
  zelvorgnport *rp = &rgn->port_zelvorgn;
  if (shared) {
    // The slot was chosen below nports, and shared ports close only at the last unmap, so a number
    // out of range means the descriptor or the state is corrupt.
    if (bd->port_zelvorbd >= st.nports_zelvorgnstate || st.rgnpts_zelvorgnstate == nullptr) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: unprp(rgn=%p, bd=%d) - bad port %d\n",
                  static_cast<void *>(rgn), static_cast<int>(bd->index_zelvorbd),
                  static_cast<int>(bd->port_zelvorbd));
      fatal(ctx, rgn, "zelvorgn_normalize: unprp - bad port");
    }
    rp = st.rgnpts_zelvorgnstate[bd->port_zelvorbd];
  }
  // Checked before anything is subtracted, so the dump shows the counts as they were found and
  // none of these three wraps below zero.
  if (rp->nbids_zelvorgnport == 0 || rp->used_zelvorgnport < bd->bsiz_zelvorbd ||
      rgn->nbids_zelvorgn == 0) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: unprp(rgn=%p, bd=%d) - unclean port %d "
                "state nbid=%d used=%lld bsiz=%lld nprp=%d\n",
                static_cast<void *>(rgn), static_cast<int>(bd->index_zelvorbd),
                static_cast<int>(bd->port_zelvorbd), static_cast<int>(rp->nbids_zelvorgnport),
                ll(rp->used_zelvorgnport), ll(bd->bsiz_zelvorbd),
                static_cast<int>(rgn->nbids_zelvorgn));
    fatal(ctx, rgn, "zelvorgn_normalize: unprp - unclean port");
  }
  rp->nbids_zelvorgnport--;
  rp->used_zelvorgnport -= bd->bsiz_zelvorbd;
  rgn->nbids_zelvorgn--;
  if (shared) {
    st.nbids_zelvorgnstate--;
    st.used_zelvorgnstate -= bd->bsiz_zelvorbd;
  }
  zelvo_trace(ctx, ZELVO_TRC_MUPD | ZELVO_TRC_CON, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}:   unprp(rgn=%p, bd=%d) - port %d [nbids: %d, used: %lld] "
              "total_bids=%d\n",
              static_cast<void *>(rgn), static_cast<int>(bd->index_zelvorbd),
              static_cast<int>(bd->port_zelvorbd), static_cast<int>(rp->nbids_zelvorgnport),
              ll(rp->used_zelvorgnport),
              static_cast<int>(shared ? st.nbids_zelvorgnstate : rgn->nbids_zelvorgn));
  // Reset last, because the subtractions and the trace above still read the charge and the slot.
  bd->bsiz_zelvorbd = 0;
  bd->port_zelvorbd = ZELVO_RBD_NOPORT;
  bd->used_zelvorbd = 0;
  return ZELVO_SUCC;
}

// Makes one call for each OS-level path of the port.
void invalidate_keys(zelvooserr *err, zelvoctx *ctx, zelvorgnport *rp) {
  for (uint32_t i = 0; i < zelvo_aggpt_count(&rp->pt_zelvorgnport); i++)
    szelvo_invalidate_keys(err, zelvo_osctx(ctx), zelvo_aggpt_os(&rp->pt_zelvorgnport, i));
}

// A failed deletion is traced and dumped but not returned, so op_unmap goes on to the remaining
// ports. The number in which serves only the trace.
void delete_port(zelvooserr *err, zelvoctx *ctx, zelvorgnport *rp, uint32_t which) {
  zelvo_err_clear(err);
  const int rc = zelvo_deleteport(err, ctx, &rp->pt_zelvorgnport);
  if (rc == ZELVO_SUCC) return;
  zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: unmap - delete port %d (%p) failed with "
              "status %d.\n",
              static_cast<int>(which), static_cast<void *>(rp), rc);
  zelvodmposerr(ctx, err, 0, 0);
  zelvo_dmpaggpt(ctx, &rp->pt_zelvorgnport, 0, 0);
}

int op_unmap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn) {
  zelvorgnstate &st = state(ctx);
  const bool shared = !(rgn->flags_zelvorgn & ZELVO_RGN_OWNPORT);
  if (shared) {
    if (st.nshrgns_zelvorgnstate == 0) {
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: unmap - no shared regions mapped!\n");
      fatal(ctx, rgn, "zelvorgn_port_normalize: unmapd - no sh rgn");
    }
    st.nshrgns_zelvorgnstate--;
  }
  if (admin_zcopy(ctx) && (!shared || (st.flags_zelvorgnstate & ZELVO_RGNSTF_KEYS))) {
    st.flags_zelvorgnstate &= ~ZELVO_RGNSTF_KEYS;
    if (!shared) {
      invalidate_keys(err, ctx, &rgn->port_zelvorgn);
    } else if (st.rgnpts_zelvorgnstate != nullptr) {
      for (uint32_t i = 0; i < st.nports_zelvorgnstate; i++)
        invalidate_keys(err, ctx, st.rgnpts_zelvorgnstate[i]);
    }
  }
  if (!shared) {
    delete_port(err, ctx, &rgn->port_zelvorgn, st.nports_zelvorgnstate);
    return ZELVO_SUCC;
  }
  // Other SHARED regions still use the ports, so only the last unmap goes on to close them.
  if (st.nshrgns_zelvorgnstate > 0) return ZELVO_SUCC;
  // Buffers still prepared would be left pointing at closed ports, so this ends in an assert and
  // not in a quiet cleanup.
  if (st.nbids_zelvorgnstate > 0) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: unmap - %d outstanding BIDS!\n",
                static_cast<int>(st.nbids_zelvorgnstate));
    fatal(ctx, rgn, "zelvorgn_port_normalize1");
  }
  while (st.nports_zelvorgnstate > 0) {
    // Closes from the highest slot down and lowers the count first, so a slot being deleted is
    // already outside the range of open ports.
    const uint32_t i = --st.nports_zelvorgnstate;
    delete_port(err, ctx, st.rgnpts_zelvorgnstate[i], i);
  }
  st.max_rgns_mapped_zelvorgnstate = 0;
  st.nbids_zelvorgnstate = st.hiwat_zelvorgnstate = 0;
  st.used_zelvorgnstate = st.socklimit_zelvorgnstate = st.maxspace_zelvorgnstate = 0;
  // With NOPORT gone, the next first map may again try for the full minimum of ports.
  st.flags_zelvorgnstate &= ~(ZELVO_RGNSTF_NOPORT | ZELVO_RGNSTF_KEYS);
  return ZELVO_SUCC;
}

}  // namespace

// Single entry for the four region port operations. err is used only by map and unmap, bd only by
// prepare and unprepare, and len only by prepare. An unknown op is traced and asserted; no value
// is returned on that path.
int zelvorgn_port_normalize(zelvooserr *err, zelvoctx *ctx, uint32_t op, zelvorgn *rgn,
                            zelvorbd *bd, uint64_t len) {
  switch (op) {
    case ZELVO_RGNPT_MMAP: return op_map(err, ctx, rgn);
    case ZELVO_RGNPT_PREPARE: return op_prepare(ctx, rgn, bd, len);
    case ZELVO_RGNPT_UNPREPARE: return op_unprepare(ctx, rgn, bd);
    case ZELVO_RGNPT_UNMAP: return op_unmap(err, ctx, rgn);
    default:
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: zelvorgn_normalize: op = %d\n",
                  static_cast<int>(op));
      zelvo_assert(ctx, "zelvorgn_normalize: bad op", "FALSE", __LINE__);
  }
}

// For a SHARED region the descriptor must be currently prepared: its slot number indexes the array
// unchecked, and op_unprepare resets it to ZELVO_RBD_NOPORT.
zelvorgnport *zelvo_rgnport_of(zelvoctx *ctx, zelvorgn *rgn, const zelvorbd *bd) {
  if (rgn->flags_zelvorgn & ZELVO_RGN_OWNPORT) return &rgn->port_zelvorgn;
  return state(ctx).rgnpts_zelvorgnstate[bd->port_zelvorbd];
}

// Builds the address list used for bids from the port's own list, moving the paths named in affips
// to the front. bidmap records where each original index went. Without the flag the list is a
// plain copy and the map is the identity.
void zelvo_update_rgnport(zelvoctx *, zelvorgnport *rp) {
  zelvoaggpid &b = rp->bidaggpid_zelvorgnport;
  b = rp->aggpid_zelvorgnport;
  const zelvoaggpt &pt = rp->pt_zelvorgnport;
  if (!(pt.flags_zelvoaggpt & kAptAffinity)) {
    for (uint8_t i = 0; i < ZELVO_MAXPT; i++) rp->bidmap_zelvorgnport[i] = i;
    return;
  }
  const zelvoaggpid &a = rp->aggpid_zelvorgnport;
  const uint32_t n = zelvo_aggpt_count(&pt);
  const uint32_t naff = pt.affipcnt_zelvoaggpt < ZELVO_MAXPT ? pt.affipcnt_zelvoaggpt : ZELVO_MAXPT;
  uint32_t front = 0, back = 0;
  for (uint32_t i = 0; i < n; i++) {
    bool aff = false;
    for (uint32_t k = 0; k < naff; k++) aff = aff || pt.affips_zelvoaggpt[k] == i;
    // Affinity paths fill positions from 0, the others from naff on. With four paths and affips 2
    // and 3, indexes 0, 1, 2, 3 map to 2, 3, 0, 1.
    const uint32_t p = aff ? front++ : naff + back++;
    if (p >= ZELVO_MAXPT) continue;
    b.ip_zelvoaggpid[p] = a.ip_zelvoaggpid[i];
    b.port_zelvoaggpid[p] = a.port_zelvoaggpid[i];
    b.mask_zelvoaggpid[p] = a.mask_zelvoaggpid[i];
    rp->bidmap_zelvorgnport[i] = static_cast<uint8_t>(p);
  }
  // Only the low three bits hold the count, which becomes the number of affinity paths; the upper
  // bits keep their copied value. The other addresses stay in the list behind that count.
  b.ptcnt_zelvoaggpid = static_cast<uint8_t>((b.ptcnt_zelvoaggpid & ~0x7u) | (front & 0x7u));
}
