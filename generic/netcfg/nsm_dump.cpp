// Full dump of a station map: its networks or stations and every station
// that is down, each with its station id. Runs on failure paths and in
// dumps only; it allocates nothing.
#include "core/dump.h"
#include "netcfg/nsmtrc.h"

namespace {

// Prints each network followed by its stations whose bit is clear; stations that are up give no
// line, so a healthy network takes a single one.
void dump_normal(zelvoctx *ctx, const nsm1 *m, uint32_t mask, uint32_t level) {
  ZELVO_NSM_DTRACE(ctx, mask, level, ZELVO_LBL_VAR,
                   "ZELVO:[%llx.%lld]{%s}: zelvonsm type NORMAL (netcnt %d)\n",
                   static_cast<int>(m->netcnt_nsm1));
  // The count was printed above as stored, but the loop is held to the array size. A map with a
  // damaged count can thus be dumped without reading past its slots, and the trace still shows the
  // bad number.
  const uint32_t nc = m->netcnt_nsm1 < ZELVO_NSM1_NETS ? m->netcnt_nsm1 : ZELVO_NSM1_NETS;
  const bool off = zelvo_nsm_antoff(ctx);
  for (uint32_t i = 0; i < nc; ++i) {
    ZELVO_NSM_DTRACE_IP(ctx, mask, level, "ZELVO:[%llx.%lld]{%s}:   network[%d] %s/%d (%s)\n",
                        "ZELVO:[%llx.%lld]{%s}:   network[%d] %s(redacted)/%d (%s(redacted))\n",
                        static_cast<int>(i), ZELVO_IPTXT(zelvo_nsm_nip(m->net_nsm1[i])),
                        static_cast<int>(zelvomaskbits(m->mask_nsm1[i])),
                        ZELVO_IPTXT(zelvo_nsm_nip(m->mask_nsm1[i])));
    // With the monitor off the activity bits carry no meaning: the check in nsm_active.cpp then
    // answers active without reading them. Only the networks are listed.
    if (off) continue;
    for (uint32_t s = 0; s < ZELVO_NSM1_STATIONS; ++s) {
      if (ZELVO_BITVEC_TEST(m->stations_nsm1[i], s)) continue;
      // The network has no host bits, so OR-ing in the station number restores the address:
      // 0x0A000100 and station 5 give 0x0A000105.
      ZELVO_NSM_DTRACE_IP(ctx, mask, level,
                          "ZELVO:[%llx.%lld]{%s}:     station %d (%s) down (nsmid 0x%x)\n",
                          "ZELVO:[%llx.%lld]{%s}:     station %d (%s(redacted)) down (nsmid "
                          "0x%x)\n",
                          static_cast<int>(s), ZELVO_IPTXT(zelvo_nsm_nip(m->net_nsm1[i] | s)),
                          zelvo_nsmid(i, s));
    }
  }
}

// Prints one header with the network, the first and last address and the uid, then the down
// stations as dump_normal does, but for a single network.
void dump_cidr16a(zelvoctx *ctx, const nsm16a *m, uint32_t mask, uint32_t level) {
  unsigned long long u[4];
  // Widened because the %llx conversions in the header need unsigned long long arguments, whatever
  // the width of the stored words.
  for (int k = 0; k < 4; ++k) u[k] = m->uid_nsm16a[k];
  ZELVO_NSM_DTRACE_IP(ctx, mask, level,
                      "ZELVO:[%llx.%lld]{%s}: zelvonsm type CIDR16A network %s/%d sip %s,%s uid "
                      "x%llx x%llx x%llx x%llx\n",
                      "ZELVO:[%llx.%lld]{%s}: zelvonsm type CIDR16A network %s(redacted)/%d sip "
                      "%s(redacted),%s(redacted) uid x%llx x%llx x%llx x%llx\n",
                      ZELVO_IPTXT(zelvo_nsm_nip(m->net_nsm16a)), 16,
                      ZELVO_IPTXT(zelvo_nsm_nip(m->firstip_nsm16a)),
                      ZELVO_IPTXT(zelvo_nsm_nip(m->lastip_nsm16a)), u[0], u[1], u[2], u[3]);
  // Walks the whole vector, so a map with every bit clear prints ZELVO_NSM16A_STATIONS lines.
  for (uint32_t s = 0; s < ZELVO_NSM16A_STATIONS; ++s) {
    if (ZELVO_BITVEC_TEST(m->stations_nsm16a, s)) continue;
    ZELVO_NSM_DTRACE_IP(ctx, mask, level,
                        "ZELVO:[%llx.%lld]{%s}:     station %d (%s) down (nsmid 0x%x)\n",
                        "ZELVO:[%llx.%lld]{%s}:     station %d (%s(redacted)) down (nsmid 0x%x)\n",
                        static_cast<int>(s), ZELVO_IPTXT(zelvo_nsm_nip(m->net_nsm16a | s)),
                        zelvo_nsmid(0, s));
  }
}

// Lists every station, up or down, and marks the inactive ones DOWN. Unlike in the other layouts,
// an address cannot be worked out from a network and a station number, so it has to be printed for
// each entry.
void dump_ipbased(zelvoctx *ctx, const nsm2b *m, uint32_t mask, uint32_t level) {
  const uint32_t n = zelvonsm2b_numip(m);
  ZELVO_NSM_DTRACE_IP(ctx, mask, level,
                      "ZELVO:[%llx.%lld]{%s}: zelvonsm type IP BASED (network %s, %d ips)\n",
                      "ZELVO:[%llx.%lld]{%s}: zelvonsm type IP BASED (network %s(redacted), %d "
                      "ips)\n",
                      ZELVO_IPTXT(zelvo_nsm_nip(m->nonet_nsm2b)), static_cast<int>(n));
  // Every station is shown as a /20 member, whatever the stored masks say.
  for (uint32_t i = 0; i < n; ++i) {
    // i serves as station number, as index of the address and as bit in the activity vector, the
    // same numbering add_ipbased hands out in its ids.
    ZELVO_NSM_DTRACE_IP(ctx, mask, level,
                        "ZELVO:[%llx.%lld]{%s}:     station %d %s/%d (%s) (nsmid 0x%x) %s\n",
                        "ZELVO:[%llx.%lld]{%s}:     station %d %s(redacted)/%d (%s(redacted)) "
                        "(nsmid 0x%x) %s\n",
                        static_cast<int>(i), ZELVO_IPTXT(zelvo_nsm_nip(zelvonsm2b_ip(m, i))),
                        static_cast<int>(ZELVO_NSM2B_MASKBITS),
                        ZELVO_IPTXT(zelvo_nsm_nip(ZELVO_NSM2B_MASK)), zelvo_nsmid(0, i),
                        ZELVO_BITVEC_TEST(m->stations_nsm2b, i) ? "" : "DOWN");
  }
}

}  // namespace

// The map is read in the layout of the context's type, with no check that it really has it, so
// pass only maps that belong to this context.
void ZELVO_DUMP_MAP(zelvoctx *ctx, const nsm *map, uint32_t mask, uint32_t level) {
  switch (zelvo_nsm_type(ctx)) {
    case ZELVO_NSM_NORMALANT:
      dump_normal(ctx, &map->n1_nsm, mask, level);
      break;
    case ZELVO_NSM_CIDR16A:
      dump_cidr16a(ctx, &map->n16a_nsm, mask, level);
      break;
    case ZELVO_NSM_IPBASED:
      dump_ipbased(ctx, &map->n2b_nsm, mask, level);
      break;
    default:
      // An unknown type is traced and the function returns, where ZELVO_MAP_ADD_IP reports it as
      // an error. A dump is itself part of failure handling and should not raise a second failure.
      ZELVO_NSM_DTRACE(ctx, mask, level, ZELVO_LBL_VAR,
                       "ZELVO:[%llx.%lld]{%s}: ZELVO_DUMP_MAP: ctx %p map type %d INVALID!\n",
                       static_cast<void *>(ctx), static_cast<int>(zelvo_nsm_type(ctx)));
      break;
  }
}
