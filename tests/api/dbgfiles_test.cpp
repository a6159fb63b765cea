// Debug setting files: the client's own directory first, then the default
// directory; names and paths that could lead elsewhere read nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "core/ctx.h"
#include "api/params.h"

namespace {

using Settings = std::array<uint32_t, ZELVO_DBG_NSETTINGS>;

void mkdirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << part;
    }
  }
}

void put(const std::string &dir, const std::string &name, const std::string &bytes) {
  mkdirs(dir);
  const std::string f = dir + "/" + name;
  FILE *fp = std::fopen(f.c_str(), "wb");
  ASSERT_NE(fp, nullptr) << f;
  std::fwrite(bytes.data(), 1, bytes.size(), fp);
  std::fclose(fp);
}

void rmtree(const std::string &path) {
  if (path.size() > 5) {
    const int rc = std::system(("rm -rf '" + path + "'").c_str());
    EXPECT_EQ(rc, 0) << path;
  }
}

// A client name no other test or process uses.
std::string unique_name(const char *what) {
  return "zt" + std::to_string(getpid()) + what;
}

struct Ctx {
  std::unique_ptr<zelvoctx> holder{new zelvoctx()};
  zelvoctx *ctx = holder.get();
  explicit Ctx(const std::string &cname, uint32_t flags1 = 0x1) {
    std::memset(static_cast<void *>(ctx), 0, sizeof(zelvoctx));
    std::snprintf(ctx->cname_zelvoctx, sizeof ctx->cname_zelvoctx, "%s", cname.c_str());
    ctx->flags1_zelvoctx = flags1;
  }
  Settings settings() const {
    Settings s{};
    for (unsigned i = 0; i < ZELVO_DBG_NSETTINGS; ++i) s[i] = ctx->prm_zelvoctx.dbg_zelvoprmst[i];
    return s;
  }
};

// A private directory of the same layout as /tmp/zelvodbg.
struct Base {
  std::string dir;
  Base() {
    char tmpl[] = "/tmp/zelvo_dbgbase_XXXXXX";
    const char *p = mkdtemp(tmpl);
    if (p != nullptr) dir = p;
  }
  ~Base() { rmtree(dir); }
};

TEST(DebugFiles, SettingNamesInOrder) {
  const char *want[] = {"flags1",      "post_type",      "post_sig", "post_send_thresh",
                        "post_timing", "post_trace_all", "dev_poll"};
  for (unsigned i = 0; i < ZELVO_DBG_NSETTINGS; ++i)
    EXPECT_STREQ(zelvo_dbg_setting_name(i), want[i]);
  EXPECT_EQ(zelvo_dbg_setting_name(ZELVO_DBG_NSETTINGS), nullptr);
}

// The real directory, under a name of this test's own.
TEST(DebugFiles, ClientFilesUnderTmpZelvodbg) {
  const std::string name = unique_name("cf");
  const std::string cdir = std::string(ZELVO_DBG_DIR) + "/client_" + name;
  struct stat st;
  const bool had_dir = stat(ZELVO_DBG_DIR, &st) == 0;
  put(cdir, "flags1", "5\n");
  put(cdir, "post_type", "1\n");
  put(cdir, "dev_poll", "7\n");
  put(cdir, "post_timing", "-3\n");  // negative: not a setting
  {
    Ctx t(name);
    EXPECT_EQ(zelvocini_load_debug(t.ctx), 1);
    EXPECT_EQ(t.settings(), (Settings{5, 1, 0, 0, 0, 0, 7}));
  }
  {
    Ctx t(name, 0x30);  // flags1 without bit 0x1: no file is read
    EXPECT_EQ(zelvocini_load_debug(t.ctx), 1);
    EXPECT_EQ(t.settings(), Settings{});
  }
  rmtree(cdir);
  if (!had_dir) rmdir(ZELVO_DBG_DIR);  // only when this test made it, and it is empty
}

TEST(DebugFiles, DefaultDirectoryWhenTheClientHasNoFile) {
  Base b;
  ASSERT_FALSE(b.dir.empty());
  put(b.dir + "/default", "post_sig", "4\n");
  put(b.dir + "/default", "post_trace_all", "2\n");
  put(b.dir + "/client_alpha", "post_sig", "6\n");
  put(b.dir + "/client_beta", "post_sig", "x\n");  // unreadable: the default stands in

  struct Case {
    const char *cname;
    Settings want;
  } cases[] = {
      {"alpha", {0, 0, 6, 0, 0, 2, 0}},
      {"beta", {0, 0, 4, 0, 0, 2, 0}},
      {"gamma", {0, 0, 4, 0, 0, 2, 0}},
      {"", {0, 0, 4, 0, 0, 2, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cname);
    Ctx t(c.cname);
    EXPECT_EQ(zelvocini_load_debug_from(t.ctx, b.dir.c_str()), 1);
    EXPECT_EQ(t.settings(), c.want);
  }
}

TEST(DebugFiles, NothingPresent) {
  Base b;
  Ctx t(unique_name("np"));
  EXPECT_EQ(zelvocini_load_debug_from(t.ctx, b.dir.c_str()), 1);
  EXPECT_EQ(t.settings(), Settings{});
}

// Names with a '/' or "..", and a symbolic link as the file, read nothing:
// the setting comes from the default file, here absent.
TEST(DebugFiles, NamesAndLinksThatLeadElsewhere) {
  Base b;
  ASSERT_FALSE(b.dir.empty());
  put(b.dir + "/client_x/sub", "flags1", "9\n");
  put(b.dir + "/client_..", "flags1", "9\n");
  put(b.dir + "/elsewhere", "post_type", "1\n");
  mkdirs(b.dir + "/client_link");
  ASSERT_EQ(symlink((b.dir + "/elsewhere/post_type").c_str(),
                    (b.dir + "/client_link/post_type").c_str()),
            0);
  put(b.dir + "/client_link", "flags1", "3\n");

  struct Case {
    const char *cname;
    Settings want;
  } cases[] = {
      {"x/sub", {}},
      {"..", {}},
      {"link", {3, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cname);
    Ctx t(c.cname);
    zelvocini_load_debug_from(t.ctx, b.dir.c_str());
    EXPECT_EQ(t.settings(), c.want);
  }
}

// A path longer than its 255-byte buffer is not cut to a shorter one.
TEST(DebugFiles, PathThatDoesNotFitReadsNothing) {
  Base b;
  ASSERT_FALSE(b.dir.empty());
  // dir + "/default/" takes 246 bytes: "flags1" fits (252), "post_type"
  // (255) does not, and its cut form "post_typ" exists.
  std::string dir = b.dir;
  size_t need = 246 - std::strlen("/default/") - dir.size();
  while (need > 0) {
    size_t k = need < 61 ? need : 61;  // one component: a slash and k - 1 letters
    if (need - k == 1) --k;
    dir += "/" + std::string(k - 1, 'd');
    need -= k;
  }
  ASSERT_EQ(dir.size() + std::strlen("/default/"), 246u);
  put(dir + "/default", "flags1", "3\n");
  put(dir + "/default", "post_typ", "1\n");
  Ctx t("");
  zelvocini_load_debug_from(t.ctx, dir.c_str());
  EXPECT_EQ(t.settings(), (Settings{3, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
