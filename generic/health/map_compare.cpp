// Comparing two network-map buffers of the context's type, one change per
// call. The client starts with cursor 0 and calls again with the returned
// cursor while the result is 10 (a change, more follow); 1 is the last
// change, 7 no change at all, 2 a failure. NORMALANT and CIDR16A maps are
// walked network by network over their station vectors, IPBASED maps
// station by station, matched by address.
#include <arpa/inet.h>

#include <cstring>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/ctx_health.h"
#include "core/error.h"
#include "core/trace.h"
#include "health/netmap.h"
#include "netcfg/nsmtrc.h"
#include "osd/oserr.h"
#include "zelvo_pal.h"

namespace {

constexpr uint32_t kProgress = ZELVO_TRC_CON;
constexpr const char *kLoc = "zelvoncmp";
// Errors of a resumed walk are filed under this location, those of the argument and type checks
// under the other one, so the two can be told apart in the error record.
constexpr const char *kWalkLoc = "zelvoantnmc";

int refuse(zelvooserr *err, const char *loc, const char *text) {
  oserrFillInt(err, loc);
  oserrOtherInfo(err, text);
  return ZELVO_FAIL;
}

// The station vectors of a map lie one after another, bits / 8 bytes each; with 256 stations,
// network 2 starts at byte 64.
const uint8_t *vec_of(const zelvonetwalk &w, uint32_t bits, uint32_t k) {
  return w.vecs + static_cast<size_t>(k) * (bits / 8);
}

// The resumed walk does not find what its cursor promised.
enum class lost { mismatch, nochange, newinold, newnochange };

// Traces both positions, files the matching detail text and returns ZELVO_FAIL, so that callers
// can return its result directly. The new index must be in range; the old one need not be.
int walk_failed(zelvooserr *err, zelvoctx *ctx, lost why, const zelvonetwalk &ow,
                const zelvonetwalk &nw, uint32_t o, uint32_t n) {
  // While new networks are walked, the old index has already run past its list, so it must not be
  // used to read an address.
  const uint32_t onet = o < ow.count ? htonl(ow.nets[o]) : 0;
  const uint32_t nnet = htonl(nw.nets[n]);
  const char *detail = "";
  switch (why) {
    case lost::mismatch:
      zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 1,
                     "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: old network %s(%d) does not "
                     "match new network %s(%d)\n",
                     "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: old network %s(redacted)(%d) "
                     "does not match new network %s(redacted)(%d)\n",
                     ZELVO_IPTXT(onet), static_cast<int>(o), ZELVO_IPTXT(nnet),
                     static_cast<int>(n));
      detail = "old/new mismatch";
      break;
    case lost::nochange:
      zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 1,
                     "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: old network %s(%d) was same "
                     "as new network %s(%d)\n",
                     "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: old network %s(redacted)(%d) "
                     "was same as new network %s(redacted)(%d)\n",
                     ZELVO_IPTXT(onet), static_cast<int>(o), ZELVO_IPTXT(nnet),
                     static_cast<int>(n));
      detail = "old/new no change found";
      break;
    case lost::newinold:
      zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 1,
                     "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: new network %s(%d) found in "
                     "old map (%d)\n",
                     "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: new network %s(redacted)(%d) "
                     "found in old map (%d)\n",
                     ZELVO_IPTXT(nnet), static_cast<int>(n), static_cast<int>(o));
      detail = "new found in old map";
      break;
    case lost::newnochange:
      zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 1,
                     "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: new network %s(%d) had no "
                     "changes\n",
                     "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: new network %s(redacted)(%d) "
                     "had no changes\n",
                     ZELVO_IPTXT(nnet), static_cast<int>(n));
      detail = "new network had no changes";
      break;
  }
  return refuse(err, kWalkLoc, detail);
}

// Leaves the cursor at the next change and says where it points.
void set_cursor(zelvoctx *ctx, uint32_t *cursor, const zelvonetwalk &ow, const zelvonetwalk &nw,
                uint32_t o, uint32_t n, uint32_t k) {
  // The station takes the low 16 bits of the cursor; a larger value would spill into the network
  // indexes and resume the walk elsewhere.
  ZELVO_ASSERTX(ctx, "zelvonetmapcompare:normal:k>ub2", k <= 0xFFFF, "(k <= 0xFFFF)");
  *cursor = zelvo_ncmp_cursor(o, n, k);
  const bool haveold = o < ow.count;
  const uint32_t onet = haveold ? htonl(ow.nets[o]) : 0;
  zelvo_trace_ip(ctx, kProgress, 2,
                 "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: set cursor to <%d,%d,%d> old "
                 "network %s new network %s\n",
                 "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: set cursor to <%d,%d,%d> old "
                 "network %s(redacted) new network %s(redacted)\n",
                 static_cast<int>(o), static_cast<int>(n), static_cast<int>(k),
                 haveold ? ZELVO_IPTXT(onet) : "(none)", ZELVO_IPTXT(htonl(nw.nets[n])));
}

// An IPBASED station's bit as a change reports it.
uint32_t n2b_bit(const nsm *m, uint32_t i) { return ZELVO_BITVEC_TEST(m->n2b_nsm.stations_nsm2b, i); }

// First station of m holding the host-order address, or its station count.
uint32_t n2b_find(const nsm *m, uint32_t ip) {
  const uint32_t cnt = zelvonsm2b_numip(&m->n2b_nsm);
  for (uint32_t j = 0; j < cnt; ++j)
    if (zelvonsm2b_ip(&m->n2b_nsm, j) == ip) return j;
  return cnt;
}

}  // namespace

// The index is written only on a hit, and a null idx asks just whether the network is present.
uint32_t ZELVONETMAP_FINDNETWORK_NORMAL(zelvoctx *, const uint32_t *nets, uint32_t count,
                                        uint32_t net, uint32_t *idx) {
  for (uint32_t k = 0; k < count; ++k)
    if (nets[k] == net) {
      if (idx != nullptr) *idx = k;
      return 1;
    }
  return 0;
}

// The station is both input and output: the search starts at it, inclusive, and it is overwritten
// only when a change is found. If the old map has stations 0, 1 and 2 up and the new one 0 and 2,
// a start at 0 yields 1, and a start at 2 finds nothing. Without an old vector, every station that
// is down counts as a change, since a new network is taken to be up unless told otherwise.
uint32_t ZELVONETMAP_FINDCHANGE_NORMAL(zelvoctx *, uint32_t bits, const uint8_t *oldvec,
                                       const uint8_t *newvec, uint32_t *station) {
  // A start equal to bits is allowed and finds nothing, which is how a walk ends after reporting
  // the last station.
  for (uint32_t s = station != nullptr ? *station : 0; s < bits; ++s) {
    const uint32_t nb = ZELVO_BITVEC_TEST(newvec, s);
    const bool change = oldvec != nullptr ? (ZELVO_BITVEC_TEST(oldvec, s) != 0) != (nb != 0)
                                          : nb == 0;
    if (change) {
      if (station != nullptr) *station = s;
      return 1;
    }
  }
  return 0;
}

// The record is cleared first so that no field keeps a value from the previous call. The address
// is in host order and is converted only for the trace; the map pointers are merely printed, so
// the old one may be null for a new network.
void zelvonetmap_reportchange(zelvoctx *ctx, zelvonetmapchg *chg, const nsm *oldmap,
                              const nsm *newmap, uint32_t oldidx, uint32_t newidx, uint32_t ip,
                              uint32_t status) {
  std::memset(chg, 0, sizeof *chg);
  chg->ip_zelvonetmapchg = ip;
  chg->status_zelvonetmapchg = status;
  zelvo_trace_ip(ctx, kProgress, 2,
                 "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: found change o:%p[%d] n:%p[%d] - "
                 "ip %s status %s\n",
                 "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: found change o:%p[%d] n:%p[%d] - "
                 "ip %s(redacted) status %s\n",
                 static_cast<const void *>(oldmap), static_cast<int>(oldidx),
                 static_cast<const void *>(newmap), static_cast<int>(newidx),
                 ZELVO_IPTXT(htonl(ip)), status != 0 ? "UP" : "DOWN");
}

// Each call reports one change and then looks ahead for the next, which decides between
// ZELVO_MOREDATA and ZELVO_SUCC. If stations 3 and 9 of the first network changed, the first call
// reports 3, leaves the cursor at <0,0,9> and returns 10; the second starts at 9, reports it,
// finds no more and returns 1.
int ZELVOINETMAPCOMPARE_NORMAL(zelvooserr *err, zelvoctx *ctx, uint32_t bits,
                               const zelvonetwalk &ow, const zelvonetwalk &nw,
                               zelvonetmapchg *chg, uint32_t *cursor) {
  const uint32_t cur = *cursor;
  // The cursor holds the old network index in the top 8 bits, the new one in the next 8 and the
  // station in the low 16, so 0x01020005 is <1,2,5>.
  uint32_t o = cur >> 24, n = (cur >> 16) & 0xFF, s = cur & 0xFFFF;
  // While fresh is false the position comes from the cursor, and a change must be there; if not,
  // the maps are not those of the previous call. Once one change is reported, the walk searches by
  // itself and equal stations are normal.
  bool fresh = cur == 0, found = false;
  zelvo_trace(ctx, kProgress, 2, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: enter - cursor at <%d,%d,%d> o:%p "
              "n:%p\n",
              static_cast<int>(o), static_cast<int>(n), static_cast<int>(s),
              static_cast<const void *>(ow.map), static_cast<const void *>(nw.map));
  // This also guards the reads of the new list below. At cursor 0 it means that the new map has no
  // network at all, which counts as no change; a later cursor cannot legitimately point there.
  if (n >= nw.count) {
    if (fresh) return ZELVO_NOTFOUND;
    szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, "internal", "mapcompare bad cursor",
                  "no changes found bad cursor 0x%x", cur);
    return ZELVO_FAIL;
  }

  // Old networks in old-map order, each against the same network of the
  // new map.
  while (o < ow.count) {
    // The current n is only a first guess, right when both maps list their networks in the same
    // order; otherwise the network is looked up by address.
    if (ow.nets[o] != nw.nets[n]) {
      // A cursor was set only on a matching pair, so a resumed walk does not search for a partner.
      if (!fresh) return walk_failed(err, ctx, lost::mismatch, ow, nw, o, n);
      if (!ZELVONETMAP_FINDNETWORK_NORMAL(ctx, nw.nets, nw.count, ow.nets[o], &n)) {
        // Stations of a network the new map lacks are not reported.
        zelvo_trace_ip(ctx, kProgress, 2,
                       "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: old network %s(%d) not in "
                       "new map\n",
                       "ZELVO:[%llx.%lld]{%s}: zelvonetmapcompare: old network %s(redacted)(%d) "
                       "not in new map\n",
                       ZELVO_IPTXT(htonl(ow.nets[o])), static_cast<int>(o));
        // The new index goes back to 0, which is in range because the new map was found not to be
        // empty.
        ++o;
        n = 0;
        continue;
      }
    }
    // The search works on a copy, so s still holds the starting point if nothing is found.
    uint32_t k = s;
    if (ZELVONETMAP_FINDCHANGE_NORMAL(ctx, bits, vec_of(ow, bits, o), vec_of(nw, bits, n), &k)) {
      if (found) {
        // The cursor takes the station of the second change itself, not the one after it, because
        // that change has not been reported yet. As another change precedes it, the cursor cannot
        // be <0,0,0>, which the next call would take for a fresh start.
        set_cursor(ctx, cursor, ow, nw, o, n, k);
        return ZELVO_MOREDATA;
      }
      // The host bits of the network address are free, so the station number is simply merged in.
      // The status is the new map's bit, since the station exists in both.
      zelvonetmap_reportchange(ctx, chg, ow.map, nw.map, o, n, ow.nets[o] | k,
                               ZELVO_BITVEC_TEST(vec_of(nw, bits, n), k));
      // From here on the walk is no longer bound to the cursor, and the next search starts behind
      // the reported station.
      found = fresh = true;
      s = k + 1;
      continue;
    }
    // Reaching the end of the vector is normal for a fresh walk, but here the cursor had promised
    // a change at or after s.
    if (!fresh) return walk_failed(err, ctx, lost::nochange, ow, nw, o, n);
    ++o;
    n = 0;
    s = 0;
  }

  // New networks the old map lacks, in new-map order: each down station,
  // or the network once when all its stations are up.
  while (n < nw.count) {
    // A network present in both maps was already compared in the first loop, so it is passed over
    // here. A cursor that points to one does not fit these maps.
    if (ZELVONETMAP_FINDNETWORK_NORMAL(ctx, ow.nets, ow.count, nw.nets[n], nullptr)) {
      if (!fresh) return walk_failed(err, ctx, lost::newinold, ow, nw, o, n);
      ++n;
      continue;
    }
    uint32_t k = s;
    // With no old vector this finds the next down station. If stations 2 and 5 of a new network
    // are down, two changes with status 0 are reported and its other stations are left
    // unmentioned.
    if (ZELVONETMAP_FINDCHANGE_NORMAL(ctx, bits, nullptr, vec_of(nw, bits, n), &k)) {
      if (found) {
        set_cursor(ctx, cursor, ow, nw, o, n, k);
        return ZELVO_MOREDATA;
      }
      zelvonetmap_reportchange(ctx, chg, nullptr, nw.map, 0, n, nw.nets[n] | k, 0);
      found = fresh = true;
      s = k + 1;
      continue;
    }
    // With s still 0 the whole vector was searched and no station is down, so the network is
    // reported once, by its bare address and status 1. With s above 0 its down stations have been
    // reported already, and such an entry would be wrong.
    if (s == 0) {
      if (found) {
        // Station 0 in the cursor makes the next call search the network from its start, and it
        // then arrives at this same case.
        set_cursor(ctx, cursor, ow, nw, o, n, 0);
        return ZELVO_MOREDATA;
      }
      zelvonetmap_reportchange(ctx, chg, nullptr, nw.map, 0, n, nw.nets[n], 1);
      found = fresh = true;
      ++n;
      continue;
    }
    // A resumed position above 0 was set on a down station; finding none from there on means that
    // the new map differs from the one the cursor was made for.
    if (!fresh) return walk_failed(err, ctx, lost::newnochange, ow, nw, o, n);
    s = 0;
    ++n;
  }
  // Only a walk started at cursor 0 can get here without a change, because a resumed one has by
  // then either reported something or failed.
  return found ? ZELVO_SUCC : ZELVO_NOTFOUND;
}

// The cursor is a single running index here: values below ZELVON2B_MAX_NODES are old stations, and
// those from there on are new stations shifted by that amount, so ZELVON2B_MAX_NODES + 3 is new
// station 3. Unlike the network walk, a resumed call does not insist on a change at the cursor but
// goes on to the next one.
int ZELVOINETMAPCOMPARE_IPBASED(zelvooserr *, zelvoctx *ctx, const nsm *om, const nsm *nm,
                                zelvonetmapchg *chg, uint32_t *cursor) {
  const bool fresh = *cursor == 0;
  uint32_t idx = *cursor & 0xFFFF;
  bool found = false;
  const uint32_t ocnt = zelvonsm2b_numip(&om->n2b_nsm), ncnt = zelvonsm2b_numip(&nm->n2b_nsm);

  // Old stations: gone from the new map, or changed state.
  for (; idx < ZELVON2B_MAX_NODES && idx < ocnt; ++idx) {
    const uint32_t i = idx, ip = zelvonsm2b_ip(&om->n2b_nsm, i);
    const uint32_t j = n2b_find(nm, ip);
    // The address is gone from the new map, so the change carries the old map's bit, and the new
    // index is set to ZELVON2B_MAX_NODES to stand for no position.
    if (j >= ncnt) {
      zelvo_trace_ip(ctx, 0, 0,
                     "ZELVO:[%llx.%lld]{%s}: ZELVOINETMAPCOMPARE_IPBASED: old ip %s (%d) not in "
                     "new map. old map count %d new map count %d\n",
                     "ZELVO:[%llx.%lld]{%s}: ZELVOINETMAPCOMPARE_IPBASED: old ip %s(redacted) "
                     "(%d) not in new map. old map count %d new map count %d\n",
                     ZELVO_IPTXT(htonl(ip)), static_cast<int>(i), static_cast<int>(ocnt),
                     static_cast<int>(ncnt));
      // One change is already in the record, so this one is left for the next call, which starts
      // again at the same index.
      if (found) {
        *cursor = idx;
        return ZELVO_MOREDATA;
      }
      zelvonetmap_reportchange(ctx, chg, om, nm, i, ZELVON2B_MAX_NODES, ip, n2b_bit(om, i));
      found = true;
      continue;
    }
    // A different position is only worth a trace; stations are paired by address, so a reordered
    // map alone yields no change.
    if (j != i)
      zelvo_trace_ip(ctx, 0, 0,
                     "ZELVO:[%llx.%lld]{%s}: ZELVOINETMAPCOMPARE_IPBASED: old and new map "
                     "indexes for %s do not match. old %d/%d, new %d/%d\n",
                     "ZELVO:[%llx.%lld]{%s}: ZELVOINETMAPCOMPARE_IPBASED: old and new map "
                     "indexes for %s(redacted) do not match. old %d/%d, new %d/%d\n",
                     ZELVO_IPTXT(htonl(ip)), static_cast<int>(i), static_cast<int>(ocnt),
                     static_cast<int>(j), static_cast<int>(ncnt));
    // Both bits are reduced to true or false first, so that only the state is compared and not the
    // form in which the bit test returns it.
    if ((n2b_bit(om, i) != 0) != (n2b_bit(nm, j) != 0)) {
      if (found) {
        *cursor = idx;
        return ZELVO_MOREDATA;
      }
      zelvonetmap_reportchange(ctx, chg, om, nm, i, j, ip, n2b_bit(nm, j));
      found = true;
    }
  }

  // New stations: addresses the old map does not hold.
  if (idx < ZELVON2B_MAX_NODES) idx = ZELVON2B_MAX_NODES;
  // After the first loop the index may stand at the old count, and it is lifted to the start of
  // the new range so that the subtraction cannot wrap. A cursor already in that range is kept,
  // which is how a resumed call skips the old stations.
  for (; idx < 2 * ZELVON2B_MAX_NODES && idx - ZELVON2B_MAX_NODES < ncnt; ++idx) {
    const uint32_t l = idx - ZELVON2B_MAX_NODES, ip = zelvonsm2b_ip(&nm->n2b_nsm, l);
    // Addresses known to the old map were handled in the first loop; reporting them here too would
    // give the client the same station twice.
    if (n2b_find(om, ip) < ocnt) continue;
    if (found) {
      *cursor = idx;
      return ZELVO_MOREDATA;
    }
    // A new station is reported whether it is up or down, with the bit the new map holds for it.
    zelvonetmap_reportchange(ctx, chg, om, nm, ZELVON2B_MAX_NODES, l, ip, n2b_bit(nm, l));
    found = true;
  }
  if (found) return ZELVO_SUCC;
  // A resumed walk that finds nothing more leaves the record clear.
  return fresh ? ZELVO_NOTFOUND : ZELVO_FAIL;
}

// The checks run from cheap to specific, pointers first, then both map types, then the ANT_OFF
// option, and only then is a layout chosen. The walks rely on this and do not test their arguments
// again.
int zelvoinetmapcompare(zelvooserr *err, zelvoctx *ctx, void *oldbuf, void *newbuf, void *change,
                        void *cursorp) {
  if (oldbuf == nullptr || newbuf == nullptr)
    return refuse(err, kLoc, "network map compare needs an old and a new map buffer");
  if (change == nullptr || cursorp == nullptr)
    return refuse(err, kLoc, "network map compare needs a change record and a cursor");
  const nsm *om = zelvo_netmapbuf_image(static_cast<const void *>(oldbuf));
  const nsm *nm = zelvo_netmapbuf_image(static_cast<const void *>(newbuf));
  auto *chg = static_cast<zelvonetmapchg *>(change);
  auto *cursor = static_cast<uint32_t *>(cursorp);

  // Cleared before each of the two type checks, so that the error record speaks of the map that
  // was refused.
  zelvo_err_clear(err);
  const uint32_t otype = zelvocheckmap_typei(err, ctx, om, "check_type:o", kLoc, __LINE__);
  if (otype == 0) return ZELVO_FAIL;
  zelvo_err_clear(err);
  const uint32_t ntype = zelvocheckmap_typei(err, ctx, nm, "check_type:n", kLoc, __LINE__);
  if (ntype == 0) return ZELVO_FAIL;
  const uint32_t ctype = zelvo_nsm_type(ctx);
  // Both buffers must have the type the context runs with, because the context's type alone
  // selects the layout through which they are read below.
  if (otype != ctype || otype != ntype) {
    szelvoFillErr(err, 1, 0, "map_type", kLoc,
                  "Invalid network map types given. c=%s/%u o=%s/%u n=%s/%u\n",
                  zelvo_map_type_stri(ctype, 0), ctype, zelvo_map_type_stri(otype, 0), otype,
                  zelvo_map_type_stri(ntype, 0), ntype);
    return ZELVO_FAIL;
  }
  if (zelvo_nsm_antoff(ctx)) {
    zelvo_err_clear(err);
    szelvoFillErr(err, 1, 0, "ant_off", kLoc, "Network map compare not valid with ANT_OFF option");
    return ZELVO_FAIL;
  }
  switch (ctype) {
    case ZELVO_NSM_NORMALANT: {
      const nsm1 &a = om->n1_nsm, &b = nm->n1_nsm;
      // The vectors are handed over as one flat run starting at the first network's row, from
      // which each row is found by its index.
      const zelvonetwalk ow{om, a.net_nsm1, a.netcnt_nsm1, a.stations_nsm1[0]};
      const zelvonetwalk nw{nm, b.net_nsm1, b.netcnt_nsm1, b.stations_nsm1[0]};
      return ZELVOINETMAPCOMPARE_NORMAL(err, ctx, ZELVO_NSM1_STATIONS, ow, nw, chg, cursor);
    }
    case ZELVO_NSM_CIDR16A: {
      const nsm16a &a = om->n16a_nsm, &b = nm->n16a_nsm;
      // This layout holds a single network, so the address of its one net field serves as a list
      // of length 1 and the same walk can be used.
      const zelvonetwalk ow{om, &a.net_nsm16a, 1, a.stations_nsm16a};
      const zelvonetwalk nw{nm, &b.net_nsm16a, 1, b.stations_nsm16a};
      return ZELVOINETMAPCOMPARE_NORMAL(err, ctx, ZELVO_NSM16A_STATIONS, ow, nw, chg, cursor);
    }
    case ZELVO_NSM_IPBASED:
      return ZELVOINETMAPCOMPARE_IPBASED(err, ctx, om, nm, chg, cursor);
    default:
      ZELVO_NSM_BAD_TYPE(ctx, "zelvoinetmapcompare", "zelvoinetmapcompare: map type");
  }
}
