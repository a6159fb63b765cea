// A context prepared up to the network set-up: zeroed, the test client's
// tables, the parameter table and an OS context, with the interface-test
// hooks in its socket table and the sleep seam counting.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../osd/iftestkit.h"
#include "core/ctx.h"
#include "core/alloc.h"
#include "api/params.h"
#include "netcfg/setup.h"

namespace setupkit {

// Keep one of these alive at a time. The sleep seam, the iftest counters and the RDS paths are
// shared by the whole process; the constructor sets the first two, and the destructor resets the
// seams and paths, even under another living Ctx.
struct Ctx {
  zt_client client;
  std::unique_ptr<zelvoctx> holder{new zelvoctx()};
  zelvoctx *ctx = holder.get();
  zelvooserr err{};
  std::vector<uint32_t> list;
  zelvoipspec spec{};
  std::string rdsdir;

  explicit Ctx(std::initializer_list<std::pair<const char *, uint32_t>> params = {}) {
    // The parameters must be in the client before zelvocini_build_params() builds the table from
    // them.
    for (const auto &[name, v] : params) client.params[name] = v;
    // Has to come before the first field is set, as it wipes the whole context.
    std::memset(static_cast<void *>(ctx), 0, sizeof(zelvoctx));
    ctx->cb_zelvoctx = &client.cb;
    ctx->hdl_zelvoctx = &client;
    ctx->svc_zelvoctx = client.svc;
    zelvocini_build_params(ctx);
    ctx->callflags = ZELVO_CALL_DIRECT;
    const szelvociniblk blk = osdkit::block_for(client, &ctx->callflags, SZELVO_TRC_ERR, 1);
    // The ASSERT macros of gtest can't be used in a constructor, so a failure here ends the
    // process.
    if (szelvo_cini(&err, zelvo_osctx(ctx), &blk) != SZELVO_SUCC) std::abort();
    ctx->osctx_zelvoctx.trcid_szelvoctx = reinterpret_cast<uintptr_t>(ctx);
    ctx->osready_zelvoctx = 1;
    szelvo_seam_set_sleep(iftest::count_sleep);
    iftest::g_sleeps = 0;
    iftest::g_bind_errno = 0;
    iftest::g_fail_errno = 0;
    iftest::g_rds_fails = false;
    // A reference, since hooks put into a copy would never be called.
    sszelvosockfuncs &t = ctx->osctx_zelvoctx.lx_szelvoctx.cursf_sszelvoctx;
    t.ioctl_f = iftest::hook_ioctl;
    t.bind_f = iftest::hook_bind;
    t.socket_f = iftest::hook_socket;
    // Drops what the preparation logged, so lines() counts from the test's own calls.
    client.lines.clear();
  }
  ~Ctx() {
    zelvoctxnet &n = ctx->net_zelvoctx;
    // A successful set-up can leave this block allocated; it is freed while the context and the
    // client still exist.
    if (n.rprocnets_zelvoctxnet != nullptr) zelvo_freei(ctx, n.rprocnets_zelvoctxnet, "test", 0);
    szelvo_crst(zelvo_osctx(ctx));
    szelvo_seam_reset_all();
    sszelvo_rds_paths = {SSZELVO_PF_RDS_FILE, SSZELVO_SOL_RDS_FILE};
    if (!rdsdir.empty()) {
      const std::string cmd = "rm -rf '" + rdsdir + "'";
      if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", rdsdir.c_str());
    }
  }
  // Lets RDS load (its family files) with the socket hook standing in.
  void rds_loadable() {
    char tmpl[] = "/tmp/zelvosetup.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    rdsdir = tmpl;
    // sszelvo_rds_paths keeps bare pointers into these strings, so they must outlive this call. A
    // later call rewrites them, which is why the paths are assigned again at the end.
    static std::string pf, sol;
    pf = rdsdir + "/pf_rds";
    sol = rdsdir + "/sol_rds";
    for (const auto &[path, text] : {std::pair{pf, "21\n"}, std::pair{sol, "276\n"}}) {
      FILE *f = std::fopen(path.c_str(), "w");
      std::fputs(text, f);
      std::fclose(f);
    }
    sszelvo_rds_paths = {pf.c_str(), sol.c_str()};
  }
  // The result points into this Ctx and is overwritten by the next call.
  const zelvoipspec *v4(std::initializer_list<const char *> addrs) {
    list.clear();
    for (const char *a : addrs) list.push_back(inet_addr(a));
    spec = {ZELVO_IPSPEC_IPV4LIST, list.data(), static_cast<uint32_t>(list.size())};
    return &spec;
  }
  // Returns 1 on success and 2 on refusal, with the details in err.
  int setup(const zelvoipspec *s, uint32_t sflags = 0, uint32_t role = 0) {
    return zelvocini_setup_network(&err, ctx, s, sflags, role);
  }
  zelvoctxnet &net() { return ctx->net_zelvoctx; }
  std::string used_ip(unsigned i) { return iftest::dotted(net().usedif_zelvoctxnet[i].ip_iattr); }
  // Lines containing needle with the given label.
  size_t lines(const char *needle, uint32_t label) const {
    size_t n = 0;
    for (const zt_line &l : client.lines)
      if (l.label == label && l.text.find(needle) != std::string::npos) n++;
    return n;
  }
};

}  // namespace setupkit
