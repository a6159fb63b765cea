// Debug settings: small decimal files under /tmp/zelvodbg, one per setting,
// first in the client's own directory, then in the default directory.
#include <array>
#include <span>
#include <cstdio>
#include <cstring>

#include "core/ctx.h"
#include "api/params.h"
#include "osd/readfile.h"

namespace {

constexpr std::span<const char *const, ZELVO_DBG_NSETTINGS> kSettings{ZELVO_DBG_KEYS};
constexpr size_t kPathRoom = 255;

// The client name becomes one path component: a name that could reach
// outside the client's own directory names no file.
bool name_is_component(const char *name, size_t len) {
  if (std::memchr(name, '/', len) != nullptr) return false;
  if (len == 2 && name[0] == '.' && name[1] == '.') return false;
  return true;
}

// Reads one file; a path that does not fit reads nothing.
int32_t read_setting(char (&path)[kPathRoom], int len) {
  if (len < 0 || static_cast<size_t>(len) >= sizeof path) return -1;
  zelvooserr scratch{};
  return szelvo_readfile(&scratch, path);
}

}  // namespace

const char *zelvo_dbg_setting_name(unsigned i) {
  return i < kSettings.size() ? kSettings[i] : nullptr;
}

int zelvocini_load_debug_from(zelvoctx *ctx, const char *dir) {
  if ((ctx->flags1_zelvoctx & ZELVO_F1_DEBUGFILES) == 0) return ZELVO_SUCC;
  const char *cname = ctx->cname_zelvoctx;
  const size_t clen = strnlen(cname, sizeof ctx->cname_zelvoctx);
  const bool client = clen > 0 && clen < sizeof ctx->cname_zelvoctx;
  const bool usable = client && name_is_component(cname, clen);

  for (unsigned i = 0; i < kSettings.size(); ++i) {
    char path[kPathRoom];
    int32_t v = -1;
    if (usable)
      v = read_setting(path, std::snprintf(path, sizeof path, "%s/client_%.*s/%s", dir,
                                           static_cast<int>(clen), cname, kSettings[i]));
    if (v < 0)
      v = read_setting(path, std::snprintf(path, sizeof path, "%s/default/%s", dir, kSettings[i]));
    if (v >= 0) ctx->prm_zelvoctx.dbg_zelvoprmst[i] = static_cast<uint32_t>(v);
  }
  return ZELVO_SUCC;
}

int zelvocini_load_debug(zelvoctx *ctx) { return zelvocini_load_debug_from(ctx, ZELVO_DBG_DIR); }
