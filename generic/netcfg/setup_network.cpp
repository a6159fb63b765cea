// Context creation's network step: netmask override, IP lists, transport,
// the interface records of the used and of the other configured addresses,
// the context MTU and the checks of the used interfaces.
#include <cstdio>

#include "core/param_state.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/alloc.h"
#include "core/param.h"
#include "core/sizes.h"
#include "core/trace.h"
#include "netcfg/monitor_cfg.h"
#include "netcfg/setup.h"
#include "osd/proto.h"
#include "osd/oserr.h"
#include "osd/iface.h"
#include "zelvo_pal.h"

namespace {

// Turns the client's address specification into the context's network state. Addresses are listed
// first, then a transport is chosen, and interface lookups fill the records and may settle a
// transport still left open. The MTU is taken from those records and the used interfaces are
// checked against it. The steps share the context's network block and build on each other, so
// their order matters. Once set-up has begun, each failure leaves through one exit that releases
// the peer-network block and restores what pointed into it.
constexpr const char *kLoc = "zelvocini";
constexpr uint32_t kMaskBitsMin = 16;
constexpr uint32_t kMaskBitsMax = 31;
// For a lookup made while the transport may still be open: the protocol passed in can come back
// decided.
constexpr uint32_t kFirstFlags = SZELVO_IF_BINDTEST | SZELVO_IF_PROTOANY;

void netmask_override(zelvoctx *ctx) {
  const uint32_t v = zelvo_getparam3(ctx, ZELVO_PRM_INETS);
  if (v == ZELVO_PRM_UNSET || v == 0) return;
  if (v >= kMaskBitsMin && v <= kMaskBitsMax) {
    ctx->net_zelvoctx.maskovr_zelvoctxnet = ZELVO_GET_MASK_OVERRIDE(ctx, v);
    return;
  }
  zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: bad value %d for %s\n",
              static_cast<int>(v), "_zelvo_inets");
}

// The transport from _zelvo_dynamic_protocol and the RDS transport named in
// the init arguments; *sproto in the OS numbering (0: either).
int choose_protocol(zelvooserr *err, zelvoctx *ctx, uint32_t sflags, uint32_t role,
                    uint8_t *sproto) {
  bool forced = false;
  if (!zelvo_setup_choose_proto(zelvo_getparam3(ctx, ZELVO_PRM_DYNAMIC_PROTOCOL), zelvo_rds_hint,
                                sproto, &forced)) {
    szelvoFillErr(err, 1, 0, "dynamic_protocol", kLoc, "Invalid value for _zelvo_dynamic_protocol");
    return ZELVO_FAIL;
  }
  if (forced) {
    // The flag is set whenever UDP was forced, while the trace below depends on the role and init
    // flags.
    ctx->flags_zelvoctx |= ZELVO_FLG_CHKHDL;
    if ((role & (ZELVO_ROLE_MASTER | ZELVO_ROLE_SLAVE)) != 0 || (sflags & ZELVO_INIT_BIGSND) != 0)
      zelvo_trace(ctx, 0u, 0u, ZELVO_LBL_CONST,
                  "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: UDP forced as protocol (ipc_rds is linked)\n");
  }
  if (ctx->rdstrans_zelvoctx != 0) {
    // UDP conflicts with a named RDS transport even when it was not forced, as with parameter
    // value 4096 and RDS not linked.
    if (*sproto == SZELVO_PROTO_UDP) {
      oserrFillInt(err, kLoc);
      oserrOtherInfo(err,
                     "Can't specify RDS transport in this configuration as UDP was selected as the "
                     "IPC transport.");
      return ZELVO_FAIL;
    }
    // Narrowing "either" to RDS also makes a later failure to load the RDS interface fatal, where
    // "either" would fall back to UDP.
    if (*sproto == SZELVO_PROTO_NONE) *sproto = SZELVO_PROTO_RDS;
  }
  return ZELVO_SUCC;
}

bool among(uint32_t ip, const uint32_t *ips, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (ips[i] == ip) return true;
  return false;
}

// Records of the configured addresses this process does not use: kept in
// the peer-network block with ZELVO_INIT_BIGSND, else only looked at. An
// unusable one is noted, never a failure; only the block's allocation can
// fail.
int extra_records(zelvooserr *err, zelvoctx *ctx, const uint32_t *used, uint32_t nused,
                  uint32_t sflags) {
  zelvoctxnet &n = ctx->net_zelvoctx;
  uint32_t count = nused;
  // Both lists are free of duplicates and the used one is drawn from the other, so equal counts
  // mean there are no extra addresses.
  if (n.nips_zelvoctxnet != nused) {
    iattr *kept = nullptr;
    if ((sflags & ZELVO_INIT_BIGSND) != 0) {
      zelvo_err_clear(err);
      // One failure-time slot and one record per configured address. With 5 configured and 2 used,
      // the block has 5 slots and 5 records, of which the first 3 records get filled. zelvo_ifrec
      // computes the same layout, so the two must change together.
      const uint64_t size = uint64_t{n.nips_zelvoctxnet} * (sizeof(uint64_t) + sizeof(iattr));
      void *b = zelvo_alloci(err, ctx, size, ZELVO_ALLOC_ZERO, "zelvomem:rprocnets:8542", 8542);
      if (b == nullptr) return ZELVO_FAIL;
      n.rprocnets_zelvoctxnet = b;
      // Failure times move from the built-in slots to the block, which has room for each
      // configured address.
      n.iffail_zelvoctxnet = static_cast<uint64_t *>(b);
      kept = reinterpret_cast<iattr *>(static_cast<uint64_t *>(b) + n.nips_zelvoctxnet);
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < n.nips_zelvoctxnet; i++) {
      const uint32_t ip = n.ips_zelvoctxnet[i];
      if (among(ip, used, nused)) continue;
      iattr scratch{};
      iattr *r = &scratch;
      if (kept != nullptr) {
        // The record is claimed and counted before the lookup, so an address whose lookup fails
        // still takes a place in the list.
        r = &kept[k++];
        count++;
      }
      if (zelvo_ifinfo_int(err, ctx, &n.ssproto_zelvoctx, ip, r, SZELVO_IF_BINDTEST) ==
          ZELVO_SUCC) {
        if (r->up_iattr == 0 || r->running_iattr == 0) {
          zelvo_trace_ip(
              ctx, 0u, 0u, "ZELVO:[%llx.%lld]{%s}: zelvocini: skipping extra IP [%s] %d %d\n",
              "ZELVO:[%llx.%lld]{%s}: zelvocini: skipping extra IP(redacted) [%s] %d %d\n",
              ZELVO_IPTXT(ip), static_cast<int>(r->up_iattr), static_cast<int>(r->running_iattr));
          // An interface that is down only marks the context; its record stays in the list if
          // records are kept.
          ctx->iflags_zelvoctx |= ZELVO_IFLG_IFDOWN;
        }
      } else {
        zelvo_trace_ip(ctx, 0u, 0u, "ZELVO:[%llx.%lld]{%s}: zelvocini: skipping extra IP [%s]\n",
                       "ZELVO:[%llx.%lld]{%s}: zelvocini: skipping extra IP(redacted) [%s]\n",
                       ZELVO_IPTXT(ip));
        ctx->iflags_zelvoctx |= ZELVO_IFLG_IFDOWN;
        // The lookup failed, so the address is entered by hand to let a kept record still name it.
        r->ip_iattr = ip;
      }
    }
  }
  // With 2 used and 5 configured addresses this is 5 when records are kept and 2 when they are
  // not.
  n.nifrec_zelvoctxnet = count;
  return ZELVO_SUCC;
}

// The client's console (operator alert) callback, or null.
zelvocb_alert console(const zelvoctx *ctx) {
  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  return cb != nullptr ? cb->alert_zelvoclientcb : nullptr;
}

// Each used interface: running and up when asked, and of the context MTU.
int check_interfaces(zelvooserr *err, zelvoctx *ctx, uint32_t sflags) {
  zelvoctxnet &n = ctx->net_zelvoctx;
  // This flag governs the running and up checks and the console messages; the MTU comparison below
  // is made regardless.
  const bool checkif = (sflags & ZELVO_INIT_PORTOPT) != 0;
  for (uint32_t i = 0; i < n.nusedif_zelvoctxnet; i++) {
    iattr &r = n.usedif_zelvoctxnet[i];
    if (checkif && r.running_iattr == 0)
      return szelvo_err_if(err, r.ip_iattr, r.name_iattr, "check if cable", "zelvocini1",
                           "interface not running set _disable_interface_checking = TRUE to "
                           "disable this check for single instance cluster",
                           0);
    if (checkif && r.up_iattr == 0)
      return szelvo_err_if(err, r.ip_iattr, r.name_iattr, "check if", "zelvocini3",
                           "interface not up _disable_interface_checking = TRUE to disable this "
                           "check for single instance cluster",
                           0);
    // Without the 1500 flag the context MTU is the first record's own, so only later interfaces
    // can differ. If the first has 9000 and the second 1500, the second is refused.
    if (r.mtu_iattr != n.mtu_zelvoctxnet) {
      if ((ctx->flags1_zelvoctx & ZELVO_F1_MTU1500) != 0) {
        if (checkif && i == 0 && console(ctx) != nullptr)
          console(ctx)(ctx->hdl_zelvoctx, "zelvocini: ignoring MTU mismatch!\n");
        // The record takes the context's value, so later readers see one MTU for the used
        // interfaces.
        r.mtu_iattr = n.mtu_zelvoctxnet;
      } else {
        char msg[256];
        // The name is cut at 64 characters to keep the text within msg, and a formatting error
        // leaves an empty message.
        if (std::snprintf(msg, sizeof msg,
                          "has a different MTU (%d) than %.64s (%d), which is not supported",
                          static_cast<int>(r.mtu_iattr), n.usedif_zelvoctxnet[0].name_iattr,
                          static_cast<int>(n.mtu_zelvoctxnet)) < 0)
          msg[0] = '\0';
        return szelvo_err_if(err, r.ip_iattr, r.name_iattr, "if MTU", "zelvocini2", msg, 0);
      }
    }
    // The override applies to the whole context, so it is announced once, with the first
    // interface.
    if (checkif && i == 0 && n.maskovr_zelvoctxnet != 0 && console(ctx) != nullptr) {
      char ip[SZELVO_IPSTR_LEN];
      console(ctx)(ctx->hdl_zelvoctx, "zelvocini: override netmask to %s!\n",
                   szelvo_ipstr(n.maskovr_zelvoctxnet, ip, sizeof ip));
    }
  }
  return ZELVO_SUCC;
}

// The one exit of a failed set-up. Nothing may be left pointing into the
// peer-network block: the list keeps the used records only, and the
// failure times go back to the built-in slots.
int fail(zelvoctx *ctx) {
  zelvoctxnet &n = ctx->net_zelvoctx;
  // The block exists only if extra records were kept, so earlier failures have nothing to undo.
  // The callers have already filled err.
  if (n.rprocnets_zelvoctxnet != nullptr) {
    zelvo_freei(ctx, n.rprocnets_zelvoctxnet, "zelvomem:(rprocnets):8828", 8828);
    n.rprocnets_zelvoctxnet = nullptr;
    // The list length may already count records in the freed block, for example 5 with 2 used; it
    // drops back to 2.
    if (n.nifrec_zelvoctxnet > n.nusedif_zelvoctxnet) n.nifrec_zelvoctxnet = n.nusedif_zelvoctxnet;
    n.iffail_zelvoctxnet = n.iffail4_zelvoctxnet;
  }
  return ZELVO_FAIL;
}

}  // namespace

int zelvocini_setup_network(zelvooserr *err, zelvoctx *ctx, const zelvoipspec *spec,
                            uint32_t sflags, uint32_t role) {
  zelvoctxnet &n = ctx->net_zelvoctx;
  szelvoctx *os = zelvo_osctx(ctx);

  // Must precede the interface lookups, since zelvo_ifinfo_int puts the override into the records
  // it returns.
  netmask_override(ctx);

  // Sized for a full specification rather than for the 4 usable addresses, so that too many used
  // ones can be counted and reported below.
  uint32_t used[ZELVO_IPSPEC_MAX];
  uint32_t nused = 0;
  if (zelvo_ipspec_to_v4arr(err, ctx, spec, n.ips_zelvoctxnet, ZELVO_IPSPEC_MAX,
                            &n.nips_zelvoctxnet, used, ZELVO_IPSPEC_MAX, &nused,
                            kLoc) != ZELVO_SUCC)
    return fail(ctx);
  // The limit applies to used addresses only: 8 configured with 3 used passes, 8 configured with 5
  // used is refused.
  if (n.nips_zelvoctxnet > 0 && nused > ZELVO_MAX_USED_IPS) {
    szelvoFillErr(err, 1, 0, "ip_list", kLoc,
                  "Too many IPs specified to ZELVO.  Max supported is %d, given %d.",
                  static_cast<int>(ZELVO_MAX_USED_IPS), static_cast<int>(nused));
    return fail(ctx);
  }

  uint8_t sproto = SZELVO_PROTO_NONE;
  if (choose_protocol(err, ctx, sflags, role, &sproto) != ZELVO_SUCC) return fail(ctx);
  zelvo_err(err, 0, "zelvocini", "past_inmemorycini");
  if (sproto == SZELVO_PROTO_RDS || sproto == SZELVO_PROTO_NONE) {
    if (szelvo_load_rds_interface(err, os) != SZELVO_SUCC) {
      // RDS that was asked for must load; with "either", a failed load settles on UDP.
      if (sproto == SZELVO_PROTO_RDS) return fail(ctx);
      sproto = SZELVO_PROTO_UDP;
    }
  }
  // Stored before the lookups, which read the protocol from the context and may update it there.
  n.ssproto_zelvoctx = sproto;

  if (nused > 0) {
    for (uint32_t i = 0; i < nused; i++) {
      const uint32_t flags =
          (i == 0 && n.ssproto_zelvoctx == SZELVO_PROTO_NONE) ? kFirstFlags : SZELVO_IF_BINDTEST;
      if (zelvo_ifinfo_int(err, ctx, &n.ssproto_zelvoctx, used[i], &n.usedif_zelvoctxnet[i],
                           flags) != ZELVO_SUCC) {
        zelvo_trace_ip(
            ctx, 0u, 0u, "ZELVO:[%llx.%lld]{%s}: zelvocini: Invalid IP address [%s] provided\n",
            "ZELVO:[%llx.%lld]{%s}: zelvocini: Invalid IP address(redacted) [%s] provided\n",
            ZELVO_IPTXT(used[i]));
        return fail(ctx);
      }
    }
    // Set once every used address has a record; the limit of 4 makes it fit the narrow type.
    n.nusedif_zelvoctxnet = static_cast<uint8_t>(nused);
    // Must come before extra_records, which may redirect the pointer into its block.
    n.iffail_zelvoctxnet = n.iffail4_zelvoctxnet;
    if (extra_records(err, ctx, used, nused, sflags) != ZELVO_SUCC) return fail(ctx);
  } else {
    // Reached when the specification is absent or empty. A device list with all records excluded
    // does not come here, because then every address counts as used.
    uint32_t ip = 0;
    if (szelvo_iphost(err, os, &ip) != SZELVO_SUCC) {
      zelvo_trace(
          ctx, 0u, 0u, ZELVO_LBL_CONST,
          "ZELVO:[%llx.%lld]{%s}: zelvocini: No IP addresses specified and could not find a "
          "valid default one.\n");
      return fail(ctx);
    }
    if (zelvo_ifinfo_int(err, ctx, &n.ssproto_zelvoctx, ip, &n.usedif_zelvoctxnet[0],
                         kFirstFlags) != ZELVO_SUCC) {
      zelvo_trace_ip(
          ctx, 0u, 0u,
          "ZELVO:[%llx.%lld]{%s}: zelvocini: Discovered IP address [%s] is not valid.\n",
          "ZELVO:[%llx.%lld]{%s}: zelvocini: Discovered IP address(redacted) [%s] is not valid.\n",
          ZELVO_IPTXT(ip));
      return fail(ctx);
    }
    n.nusedif_zelvoctxnet = 1;
  }

  // What the RDS parameters read next need of the used records.
  zelvoprmst &p = ctx->prm_zelvoctx;
  p.nusedif_zelvoprmst = n.nusedif_zelvoctxnet;
  p.usedip0_zelvoprmst = n.usedif_zelvoctxnet[0].ip_iattr;
  p.usedmask0_zelvoprmst = n.usedif_zelvoctxnet[0].mask_iattr;

  // The lookups resolved "either"; a transport is always chosen here.
  if (n.ssproto_zelvoctx != SZELVO_PROTO_RDS) n.ssproto_zelvoctx = SZELVO_PROTO_UDP;
  const bool rds = n.ssproto_zelvoctx == SZELVO_PROTO_RDS;
  // The OS layer and the client number the transports differently, so the value is translated, not
  // copied.
  n.proto_zelvoctxnet = rds ? ZELVO_PROTO_RDS : ZELVO_PROTO_UDP;
  n.rdson_zelvoctxnet = rds ? 1 : 0;
  zelvo_err(err, 0, "zelvocini", "past_proto");
  if (!rds) ctx->iflags_zelvoctx |= ZELVO_IFLG_NOQOS;

  // Needs the first used record, and must be set before check_interfaces compares the others with
  // it.
  n.mtu_zelvoctxnet = (ctx->flags1_zelvoctx & ZELVO_F1_MTU1500) != 0
                          ? ZELVO_MTU_DEFAULT
                          : n.usedif_zelvoctxnet[0].mtu_iattr;
  // Comes after the peer-network block may have been allocated, so a failure here is the case in
  // which fail has a block to free.
  if (check_interfaces(err, ctx, sflags) != ZELVO_SUCC) return fail(ctx);
  return ZELVO_SUCC;
}
