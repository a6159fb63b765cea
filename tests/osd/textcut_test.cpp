// Bounded formatting: texts that fit, texts cut to the buffer, and a format
// error that leaves the buffer empty.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "osd/textcut.h"

namespace {

struct cutcase {
  size_t len;
  const char *want;
};

TEST(TextCut, FitsOrIsCutToTheBuffer) {
  const cutcase cases[] = {
      {64, "peer 10.1.2.3 (tag)"}, {20, "peer 10.1.2.3 (tag)"}, {19, "peer 10.1.2.3 (tag"},
      {5, "peer"},                 {1, ""},
  };
  for (const cutcase &c : cases) {
    char buf[65];  // one byte past the longest len, to see it stays untouched
    std::memset(buf, 'x', sizeof buf);
    szelvo_cut(buf, c.len, "peer %s (%s)", "10.1.2.3", "tag");
    EXPECT_STREQ(buf, c.want) << "len " << c.len;
    EXPECT_EQ(buf[c.len], 'x') << "wrote past len " << c.len;
  }
}

TEST(TextCut, FormatErrorLeavesItEmpty) {
  // A wide character the C locale cannot convert fails the formatting.
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  char buf[32];
  std::strcpy(buf, "old text");
  szelvo_cut(buf, sizeof buf, "ab%lc", static_cast<wint_t>(0x20ac));
  EXPECT_STREQ(buf, "");
}

}  // namespace
