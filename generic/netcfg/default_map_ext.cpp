// The DEFMAP form of the attribute query: a default map for the addresses
// and options of a request record, or of a context the record names.
#include "core/ctx.h"
#include "core/error.h"
#include "core/api_hooks.h"
#include "netcfg/monitor_cfg.h"
#include "netcfg/default_map.h"
#include "netcfg/setup.h"
#include "osd/oserr.h"

namespace {

constexpr int kFail = -1;  // all ones: the query's failure value
constexpr int kDone = 2;

int refuse_kind(zelvooserr *err, uint32_t kind) {
  szelvoFillErr(err, 1, 0, "defaultmap", "zelvoqry", "unknown map type %d, expected netstatmap",
                static_cast<int>(kind));
  return kFail;
}

// A context named by client memory is believed only when this library made
// it and its creation completed.
const zelvoctx *known_ctx(const void *p) {
  const auto *ctx = static_cast<const zelvoctx *>(p);
  if (ctx == nullptr || ctx->modchk_zelvoctx != zelvo_modchk()) return nullptr;
  return ctx->magic_zelvoctx == ZELVO_VALID_MAGIC ? ctx : nullptr;
}

}  // namespace

int zelvogetdefmapfromext(zelvooserr *err, void *arg) {
  zelvooserr scratch{};
  if (err == nullptr) err = &scratch;
  const auto *req = static_cast<const zelvodefmapreq *>(arg);
  if (req == nullptr) return refuse_kind(err, 0);
  if (req->kind_zelvodefmapreq != ZELVO_OBJ_NETMAP)
    return refuse_kind(err, req->kind_zelvodefmapreq);

  uint32_t ips[ZELVO_IPSPEC_MAX];
  uint32_t n = 0;
  uint32_t opts;
  if (req->usectx_zelvodefmapreq != 0) {
    const zelvoctx *ctx = known_ctx(req->ctx_zelvodefmapreq);
    if (ctx == nullptr) {
      szelvoFillErr(err, 1, 0, "defaultmap", "zelvoqry", "invalid context %p given.",
                    req->ctx_zelvodefmapreq);
      return kFail;
    }
    const zelvoctxnet &net = ctx->net_zelvoctx;
    n = net.nips_zelvoctxnet;
    if (n == 0 || n > ZELVO_IPSPEC_MAX) {
      szelvoFillErr(err, 1, 0, "defaultmap", "zelvoqry",
                    "invalid number of IPs (%d) in given context %p.", static_cast<int>(n),
                    req->ctx_zelvodefmapreq);
      return kFail;
    }
    for (uint32_t i = 0; i < n; ++i) ips[i] = net.ips_zelvoctxnet[i];
    opts = ctx->ant_zelvoctx.antopts_zelvoctx;
  } else {
    // The record's context is not believed here; the list reader needs none.
    if (zelvo_ipspec_to_v4arr(err, nullptr,
                              static_cast<const zelvoipspec *>(req->ipspec_zelvodefmapreq), ips,
                              ZELVO_IPSPEC_MAX, &n, nullptr, 0, nullptr, "zelvoqry") != ZELVO_SUCC)
      return kFail;
    if (n == 0) {
      szelvoFillErr(err, 1, 0, "defaultmap", "zelvoqry", "no valid ips given");
      return kFail;
    }
    opts = req->opts_zelvodefmapreq;
  }

  zelvomapcfg cfg;
  if (zelvo_create_map_config(err, &cfg, 0, opts, 0, "getdefext") != ZELVO_SUCC) return kFail;
  uint32_t size = ZELVO_NETMAP_SIZE;
  if (zelvoigetdefaultmap(err, &cfg, req->netmap_zelvodefmapreq, ips, n, &size, 0) != ZELVO_SUCC)
    return kFail;
  if (req->ver_zelvodefmapreq >= 2 && req->size_zelvodefmapreq != nullptr)
    *req->size_zelvodefmapreq = size;
  return kDone;
}
