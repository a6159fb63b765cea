// Reloadable diagnostics parameters: a key read by name selects an entry of
// the diagnostics table, whose reload function gets three spare parameters.
#include <array>

#include "core/clock.h"
#include "core/ctx.h"
#include "api/params.h"
#include "core/trace.h"
#include "core/api_hooks.h"

namespace {

// Loads diagnostics settings that can be read again while the context lives. The loader reads a
// key through the client's parameter callback, looks it up in the table here, fetches three spare
// values and calls the entry's reload function when they differ from the stored ones. Its state
// sits in the context's dbgst block: the creation-time call records the key, and later calls are
// limited by the reload bit and a period and must find that same key.
constexpr std::array<zelvodbgparamdef, 2> kDefs = {{
    {"VOID", nullptr, 0, 0},
    {"BDP", zelvorpc_reload_params, ZELVO_DBG_BDP_KEY, 1},
}};
constexpr uint64_t kReloadPeriodMs = 300000;

// Returns the first entry with the key, so keys must be unique. Key 0 finds "VOID", which is not
// enabled, and the loader then stops as it does for an unknown key.
const zelvodbgparamdef *find_def(uint32_t key) {
  for (const zelvodbgparamdef &d : kDefs)
    if (d.key == key) return &d;
  return nullptr;
}

const char *rel(uint32_t a, uint32_t b) { return a == b ? "==" : "->"; }

}  // namespace

const zelvodbgparamdef *zelvodbg_paramdefs(unsigned *count) {
  if (count != nullptr) *count = static_cast<unsigned>(kDefs.size());
  return kDefs.data();
}

// Gives ZELVO_PRM_UNSET when there is no callback, when the client does not know the name, or when
// the value counts as unset, so callers test for a single value.
uint32_t zelvodbg_get_param(zelvoctx *ctx, const char *name) {
  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  if (cb == nullptr || cb->getparam_zelvoclientcb == nullptr) return ZELVO_PRM_UNSET;
  void *cache = nullptr;
  uint32_t value = 0x7fffffffu;
  uint32_t aux = 0;
  const int known =
      cb->getparam_zelvoclientcb(ctx->hdl_zelvoctx, name, &cache, &value, &aux, 0, 0x7fffffff);
  if (known == 0 || zelvo_param_unset(value)) return ZELVO_PRM_UNSET;
  return value;
}

void zelvodbg_load_paramsi_at(zelvoctx *ctx, uint32_t initial, uint64_t now) {
  zelvodbgst &st = ctx->prm_zelvoctx.dbgst_zelvoprmst;
  const uint32_t o1 = st.p1_zelvodbgst, o2 = st.p2_zelvodbgst, o3 = st.p3_zelvodbgst;
  st.p1_zelvodbgst = st.p2_zelvodbgst = st.p3_zelvodbgst = 0;

  if (initial == 0) {
    if ((st.status_zelvodbgst & ZELVO_DBGST_RELOAD) == 0) return;
    // A load stamped at 1000000 ms is not repeated before 1300000 ms.
    if (now < st.loadtm_zelvodbgst + kReloadPeriodMs) return;
  }

  // Stamped before the key is examined, so a refused or unknown key also waits a full period
  // before the next attempt.
  st.loadtm_zelvodbgst = now;
  const uint32_t key = zelvodbg_get_param(ctx, "_wbmn_testing");
  if (initial != 0) {
    st.keyread_zelvodbgst = key;
  } else if (key != st.keyread_zelvodbgst) {
    // The key picks what the spare parameters mean; a change after creation
    // is not followed.
    if ((st.status_zelvodbgst & ZELVO_DBGST_QUIET) == 0 && st.refusedtm_zelvodbgst == 0)
      zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                  "ZELVO:[%llx.%lld]{%s}: DBG: tstval changed (old: 0x%x, new: 0x%x), skip "
                  "updates; %llu\n",
                  st.keyread_zelvodbgst, key, static_cast<unsigned long long>(now * 1000));
    // A non-zero time here also silences the message above, so a changed key is traced once rather
    // than every period.
    st.refusedtm_zelvodbgst = now;
    return;
  }

  const zelvodbgparamdef *d = find_def(key);
  if (d == nullptr || d->enabled == 0) return;
  if (initial != 0) st.keyforce_zelvodbgst = key;

  st.p1_zelvodbgst = zelvodbg_get_param(ctx, "_zelvo_spare_param1");
  st.p2_zelvodbgst = zelvodbg_get_param(ctx, "_zelvo_spare_param2");
  st.p3_zelvodbgst = zelvodbg_get_param(ctx, "_zelvo_spare_param3");
  const uint32_t n1 = st.p1_zelvodbgst, n2 = st.p2_zelvodbgst, n3 = st.p3_zelvodbgst;
  if (n1 == o1 && n2 == o2 && n3 == o3) return;

  if (initial == 0 && (st.status_zelvodbgst & ZELVO_DBGST_QUIET) == 0)
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: DBG.%s param p1 0x%x %s 0x%x %sp2 0x%x %s 0x%x %sp3 0x%x "
                "%s 0x%x %s\n",
                d->name, o1, rel(o1, n1), n1, ", ", o2, rel(o2, n2), n2, ", ", o3, rel(o3, n3), n3,
                "");

  // Cleared before the call so that the reload function can set bits through the pointer. The
  // reload bit tested at the top is cleared too, and periodic loading goes on only if it is set
  // again.
  st.status_zelvodbgst = 0;
  if (d->reload != nullptr) d->reload(ctx, &st, initial, &st.status_zelvodbgst);
  st.chgtm_zelvodbgst = now;
}

void zelvodbg_load_paramsi(zelvoctx *ctx, uint32_t initial) {
  zelvodbg_load_paramsi_at(ctx, initial, zelvo_now(ctx));
}
