// The test kit's line matcher and twin checker catch what they are for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dumpkit.h"

using namespace dumpkit;

namespace {

// Builds a captured line by hand, with the prefix, the tag in braces and the final newline around
// the body, so the helpers that take lines apart have something to strip. The label decides
// whether the twin checker accepts a clear address.
zt_line line(uint32_t label, const std::string &body) {
  zt_line l;
  l.slot = ZELVO_CB_TRCLBL;
  l.label = label;
  l.text = "ZELVO:[1.2]{0}: " + body + "\n";
  return l;
}

}  // namespace

TEST(DumpChecks, MatcherTable) {
  // vals holds the text each conversion captured. %p takes its 0x along, while in 0x%llx the 0x
  // belongs to the format and only abc is captured; %% captures nothing. Hex digits must be lower
  // case, and the format must cover the whole body.
  const struct {
    const char *fmt, *body;
    bool match;
    std::vector<std::string> vals;
  } cases[] = {
      {"seg %p: vcnt[%u] dlen[%u]", "seg 0x7f00aa: vcnt[2] dlen[160]", true, {"0x7f00aa", "2", "160"}},
      {"seg %p: vcnt[%u]", "seg (nil): vcnt[2]", true, {"(nil)", "2"}},
      {"seg %p: vcnt[%u]", "seg 7f00aa: vcnt[2]", false, {}},
      {"n %d x %x", "n -5 x 1f", true, {"-5", "1f"}},
      {"n %d x %x", "n 5 x 1F", false, {}},
      {"%s  ZELVOGPID %s", "pfx  ZELVOGPID 10.0.0.1", true, {"pfx", "10.0.0.1"}},
      {"btime=0x%llx len: %lu %2.2x", "btime=0xabc len: 7 0f", true, {"abc", "7", "0f"}},
      {"100%% (%d)", "100% (3)", true, {"3"}},
      {"a [%d]", "a [3] more", false, {}},
      {"\tose: op [%s]", "\tose: op [x]", true, {"x"}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.fmt);
    std::vector<std::string> v;
    EXPECT_EQ(zt_fmt_match(k.fmt, k.body, &v), k.match) << zt_fmt_regex(k.fmt);
    // Captures are compared for matching rows only; after a mismatch the content of v doesn't
    // matter.
    if (k.match) {
      EXPECT_EQ(v, k.vals);
    }
  }
  EXPECT_TRUE(zt_line_matches(line(9, "x 3"), "x %d", {"3"}));
  EXPECT_FALSE(zt_line_matches(line(9, "x 3"), "x %d", {"4"}));
  EXPECT_EQ(zt_line_tag("ZELVO:[1.2]{ctx.s}: x\n"), "ctx.s");
}

TEST(DumpChecks, TwinCheckerTable) {
  // In network order the bytes are 0a 01 02 03, which a little-endian host reads as 0x302010a, the
  // word used in the hex rows.
  const uint32_t a = nip("10.1.2.3");
  const std::string r = redact(a);
  const struct {
    const char *name;
    std::vector<zt_line> lines;
    bool ok;
  } cases[] = {
      {"sound", {line(7, "ip 10.1.2.3 port 5"), line(9, "ip " + r + "(redacted) port 5"),
                 line(9, "no address"), line(10, "constant")}, true},
      {"hex word twin", {line(7, "ip=0x302010a x"), line(9, "ip(redacted)=" + r + " x")}, true},
      {"missing twin", {line(7, "ip 10.1.2.3"), line(9, "other")}, false},
      {"clear at the end", {line(7, "ip 10.1.2.3")}, false},
      {"twin not marked", {line(7, "ip 10.1.2.3"), line(9, "ip " + r)}, false},
      {"twin differs", {line(7, "ip 10.1.2.3 port 5"), line(9, "ip " + r + "(redacted) port 6")}, false},
      {"wrong redaction", {line(7, "ip 10.1.2.3"), line(9, "ip " + redact(nip("10.1.2.4")) + "(redacted)")}, false},
      {"dotted in label 9", {line(9, "peer 10.1.2.3")}, false},
      {"dotted in label 10", {line(10, "peer 10.1.2.3:80")}, false},
      {"hex word in label 9", {line(9, "ip=0x302010a")}, false},
      {"hex word inside a longer word", {line(9, "p=0x7f302010a9")}, true},
      {"other address", {line(9, "peer 10.1.2.33")}, true},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(static_cast<bool>(zt_check_twins(k.lines, {a})), k.ok);
  }
}
