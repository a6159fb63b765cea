// Test kit of the aggregated-port, path and self-test tests: a context made
// in place up to its own port, as creation makes it: the network set-up over
// given addresses, a station map of the given type with the own station
// ids, and optionally the fault library as the socket table.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../osd/osdkit.h"
#include "core/ctx.h"
#include "core/alloc.h"
#include "api/params.h"
#include "core/trace.h"
#include "conn/aggport.h"
#include "conn/qos.h"
#include "core/ctx_health.h"
#include "netcfg/nsm.h"
#include "netcfg/setup.h"
#include "osd/proto.h"
#include "osd/clock.h"
#include "osd/port.h"
#include "osd/trace.h"
#include "osd/seams.h"
#include "zelvo_test.h"
#include "zelvofault.h"

namespace aggptkit {

inline uint32_t nip(const char *dotted) { return inet_addr(dotted); }
inline std::string dotted(uint32_t nip) {
  in_addr a{};
  a.s_addr = nip;
  return inet_ntoa(a);
}

struct Ctx {
  zt_client client;
  std::unique_ptr<zelvoctx> holder{new zelvoctx()};
  zelvoctx *ctx = holder.get();
  zelvooserr err{};
  std::unique_ptr<zelvonetmap> netmap{new zelvonetmap()};
  std::unique_ptr<nsm> wmap{new nsm()};
  std::vector<uint32_t> list;
  zelvoipspec spec{};
  void *faultlib = nullptr;
  bool admin_made = false;

  // faults: the fault library is the socket table, with its first setting;
  // rds: the RDS stand-in is, and the transport is RDS.
  explicit Ctx(bool faults = false, const char *fspec = nullptr, bool rds = false) {
    if (rds) client.params["_zelvo_dynamic_protocol"] = 3;
    std::memset(static_cast<void *>(ctx), 0, sizeof(zelvoctx));
    ctx->cb_zelvoctx = &client.cb;
    ctx->hdl_zelvoctx = &client;
    ctx->svc_zelvoctx = client.svc;
    zelvocini_build_params(ctx);
    ctx->callflags = ZELVO_CALL_DIRECT;
    ctx->admno_zelvoctx = 0x5eed1234u;
    unsetenv(SSZELVO_ENV_SOCKLIB);
    unsetenv(ZELVOFAULT_ENV);
    if (faults) {
      setenv(SSZELVO_ENV_SOCKLIB, ZELVO_FAULTLIB, 1);
      if (fspec != nullptr) setenv(ZELVOFAULT_ENV, fspec, 1);
    }
    if (rds) {
      // Kept loaded for the program's life, as the stand-in's state lives
      // in it, so that the state stays reachable after the OS context lets
      // go of the library.
      static void *keep = dlopen(ZELVO_RDSLIB, RTLD_NOW);
      (void)keep;
      setenv(SSZELVO_ENV_SOCKLIB, ZELVO_RDSLIB, 1);
    }
    const szelvociniblk blk = osdkit::block_for(client, &ctx->callflags, SZELVO_TRC_ERR, 1);
    if (szelvo_cini(&err, zelvo_osctx(ctx), &blk) != SZELVO_SUCC) std::abort();
    unsetenv(SSZELVO_ENV_SOCKLIB);
    unsetenv(ZELVOFAULT_ENV);
    if (faults)
      faultlib = ctx->osctx_zelvoctx.lx_szelvoctx.proto_sszelvoctx[SZELVO_PROTO_UDP]
                     .lib_sszelvosockproto;
    ctx->osctx_zelvoctx.trcid_szelvoctx = reinterpret_cast<uintptr_t>(ctx);
    ctx->osready_zelvoctx = 1;
    if (szelvo_timeinit(zelvo_osctx(ctx), &ctx->th_zelvoctx, &err) != 1) std::abort();
    netmap->cur_zelvonetmap = &netmap->a_zelvonetmap;
    netmap->work_zelvonetmap = &netmap->b_zelvonetmap;
  }
  ~Ctx() {
    if (admin_made) {
      zelvooserr e{};
      zelvo_deleteport(&e, ctx, admin());
    }
    zelvoctxnet &n = ctx->net_zelvoctx;
    if (n.rprocnets_zelvoctxnet != nullptr) zelvo_freei(ctx, n.rprocnets_zelvoctxnet, "test", 0);
    if (ctx->conn_zelvoctx.ptarr_zelvoctx != nullptr)
      zelvo_freei(ctx, ctx->conn_zelvoctx.ptarr_zelvoctx, "test", 0);
    szelvo_crst(zelvo_osctx(ctx));
    szelvo_seam_reset_all();
  }
  Ctx(const Ctx &) = delete;
  Ctx &operator=(const Ctx &) = delete;

  // The network set-up over addrs, then a map of the given type built from
  // the used records, working and current alike, and the own station ids.
  int setup(std::initializer_list<const char *> addrs, uint32_t type = ZELVO_NSM_NORMALANT,
            uint32_t aflags = ANT_OFF) {
    list.clear();
    for (const char *a : addrs) list.push_back(nip(a));
    spec = {ZELVO_IPSPEC_IPV4LIST, list.data(), static_cast<uint32_t>(list.size())};
    if (zelvocini_setup_network(&err, ctx, &spec, 0, 0) != 1) return 2;
    zelvoctxnet &n = ctx->net_zelvoctx;
    n.maptype_zelvoctxnet = type;
    ctx->ant_zelvoctx.aflags_zelvoctx = aflags;
    zelvomapcfg cfg{};
    cfg.w_zelvomapcfg[1] = (aflags & ANT_OFF) ? 1 : 0;
    if (ZELVO_BUILD_MAP(&err, &cfg, type, netmap->cur_zelvonetmap, n.usedif_zelvoctxnet,
                        n.nusedif_zelvoctxnet, ctx) != 1)
      return 2;
    std::memcpy(wmap.get(), netmap->cur_zelvonetmap, sizeof(nsm));
    n.netmap_zelvoctxnet = netmap.get();
    n.curmap_zelvoctxnet = netmap->cur_zelvonetmap;
    n.wmap_zelvoctxnet = wmap.get();
    for (uint32_t i = 0; i < n.nusedif_zelvoctxnet; i++)
      n.ownid_zelvoctxnet[i] =
          ZELVO_MAP_IP_TO_NSMID(ctx, zelvonsm_ctxmap(ctx), n.usedif_zelvoctxnet[i].ip_iattr, "cini");
    return 1;
  }

  zelvoaggpt *admin() { return &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot; }
  zelvoaggpid *admin_id() { return &ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid; }
  // The context's own port as creation makes it (default template).
  int make_admin(uint32_t flags = 0) {
    const int r = zelvo_createport(&err, ctx, admin(), admin_id(), nullptr, flags);
    admin_made = r == 1;
    return r;
  }

  void trace(uint32_t level, uint32_t flags) {
    ctx->trc_zelvoctx.trclevel_zelvoctx = level;
    ctx->trc_zelvoctx.trcflags_zelvoctx = flags;
  }
  // Captured lines containing needle, with the given label (0: any).
  size_t lines(const char *needle, uint32_t label = 0) const {
    return client.count_label(needle, label);
  }
  // Replaces the fault library's setting.
  void faults(const char *fspec) {
    auto fn = reinterpret_cast<zelvofault_configure_fn>(dlsym(faultlib, "zelvofault_configure"));
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(fn(fspec), 0) << fspec;
  }
  zelvofault_counts counts() {
    zelvofault_counts k{};
    auto fn = reinterpret_cast<zelvofault_counters_fn>(dlsym(faultlib, "zelvofault_counters"));
    if (fn != nullptr) fn(&k);
    return k;
  }
};

// The kernel's size of a socket buffer (twice what was set).
inline int sockbuf(const szelvot *pt, int opt) {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(pt->sock_szelvot.fd_sszelvosock, SOL_SOCKET, opt, &v, &len) != 0) return -1;
  return v;
}

// A number from a /proc file, or -1.
inline int proc_int(const char *path) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  int v = -1;
  if (std::fscanf(f, "%d", &v) != 1) v = -1;
  std::fclose(f);
  return v;
}

}  // namespace aggptkit
