// Reading a small decimal file: contents, short files, bad text, range, and
// paths that are not plain files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "osd/readfile.h"

namespace {

struct TmpDir {
  std::string path;
  TmpDir() {
    char tmpl[] = "/tmp/zelvo_readfile_XXXXXX";
    // mkdtemp writes the final name into its argument, which is why tmpl is a writable array. On
    // failure path stays empty, and the tests check for that before they go on.
    const char *p = mkdtemp(tmpl);
    if (p != nullptr) path = p;
  }
  ~TmpDir() {
    // Removes the directory with all that a test put in it, including links and fifos. An empty
    // path runs nothing.
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string put(const std::string &name, const std::string &bytes) const {
    const std::string f = path + "/" + name;
    // Opening with "wb" cuts an existing file to nothing, so one name can serve every case without
    // leftovers from a longer one.
    FILE *fp = std::fopen(f.c_str(), "wb");
    if (fp != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), fp);
      std::fclose(fp);
    }
    return f;
  }
};

struct Case {
  const char *desc;
  std::string bytes;
  int32_t want;
  const char *op;  // operation of the error record, or null for success
};

TEST(ReadFile, Contents) {
  // At most 19 bytes are read and the last byte read is dropped, whatever it is. So "42" without a
  // newline gives 4, and the last case keeps 15 zeros and 1234, drops the 4 and gives 123. One
  // byte alone leaves nothing and counts as a failed read.
  const Case cases[] = {
      {"42 and a newline", "42\n", 42, nullptr},
      {"two digits without newline", "42", 4, nullptr},
      {"one byte", "4", -1, "read"},
      {"a line end alone", "\n", -1, "read"},
      {"empty", "", -1, "read"},
      {"digit, letter, newline", "4x\n", -1, "strtol"},
      {"letter", "x\n", -1, "strtol"},
      {"nothing but a line end kept", "\n\n", -1, "strtol"},
      {"negative", "-5\n", -5, nullptr},
      {"largest", "2147483647\n", INT32_MAX, nullptr},
      {"smallest", "-2147483648\n", INT32_MIN, nullptr},
      {"one past the largest", "2147483648\n", -1, "strtol"},
      {"one past the smallest", "-2147483649\n", -1, "strtol"},
      {"19 bytes read, last dropped", "1234567890123456789999\n", -1, "strtol"},
      {"19 bytes of which 18 are a number", "000000000000000123456\n", 123, nullptr},
  };
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.desc);
    const std::string f = d.put("v", c.bytes);
    zelvooserr err{};
    // Stale content on purpose: a success has to clear the record, and a failure has to overwrite
    // it.
    err.code_zelvooserr = 9;
    err.oi_zelvooserr[0] = 'x';
    EXPECT_EQ(szelvo_readfile(&err, f.c_str()), c.want);
    if (c.op == nullptr) {
      EXPECT_EQ(err.code_zelvooserr, 0u);
      EXPECT_EQ(err.oi_zelvooserr[0], '\0');
    } else {
      EXPECT_EQ(err.code_zelvooserr, 1u);
      EXPECT_STREQ(err.op_zelvooserr, c.op);
      EXPECT_STREQ(err.loc_zelvooserr, "szelvoread");
    }
  }
}

TEST(ReadFile, PathsThatAreNotPlainFiles) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string target = d.put("target", "7\n");
  const std::string link = d.path + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Nobody opens the fifo for writing, so a plain blocking open for reading would hang here
  // instead of failing.
  const std::string fifo = d.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct PathCase {
    std::string path;
    uint32_t oserrno;
  } cases[] = {
      {d.path + "/missing", ENOENT},
      {link, ELOOP},
      {fifo, EINVAL},
      {d.path, EINVAL},
  };
  for (const PathCase &c : cases) {
    SCOPED_TRACE(c.path);
    zelvooserr err{};
    EXPECT_EQ(szelvo_readfile(&err, c.path.c_str()), -1);
    EXPECT_EQ(err.code_zelvooserr, 1u);
    EXPECT_STREQ(err.op_zelvooserr, "open");
    EXPECT_STREQ(err.loc_zelvooserr, "szelvoread");
    EXPECT_EQ(err.oserrno_zelvooserr, c.oserrno);
  }
  zelvooserr err{};
  // The file behind the link reads well by its own name, so the ELOOP above is due to the link and
  // not to its target.
  EXPECT_EQ(szelvo_readfile(&err, target.c_str()), 7);
}

TEST(ParseVal, WholeTextInRange) {
  // -1 is both a valid value and the failure result, so only the error record tells "-1" from a
  // refused text. 99999999999 fits a 64-bit long and still has to be refused as too large for 32
  // bits.
  struct P {
    const char *text;
    int32_t want;
    bool ok;
  } cases[] = {
      {"12", 12, true},   {"-1", -1, true},     {"", -1, false},         {"1 ", -1, false},
      {"0x10", -1, false}, {"99999999999", -1, false}, {"007", 7, true},
  };
  for (const P &c : cases) {
    SCOPED_TRACE(c.text);
    // The error record is optional: without one the result is the same.
    EXPECT_EQ(sszelvo_parseval(nullptr, c.text), c.want);
    zelvooserr err{};
    EXPECT_EQ(sszelvo_parseval(&err, c.text), c.want);
    EXPECT_EQ(err.code_zelvooserr, c.ok ? 0u : 1u);
    if (!c.ok) {
      EXPECT_STREQ(err.op_zelvooserr, "strtol");
    }
  }
}

}  // namespace
