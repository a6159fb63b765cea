// The request-tag format table: the dump prints a tag with eight unsigned
// values, so every format may read only unsigned values, at most eight;
// a lookup hands back the table's own text, never the caller's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/rqtag_formats.h"

namespace {

TEST(RqtagFormats, EveryFormatReadsAtMostEightUnsignedValues) {
  for (const char *f : ZELVO_RQTAG_FORMATS) {
    SCOPED_TRACE(f);
    int conversions = 0;
    for (const char *p = std::strchr(f, '%'); p != nullptr; p = std::strchr(p + 2, '%')) {
      EXPECT_EQ(p[1], 'u');
      ++conversions;
    }
    EXPECT_LE(conversions, 8);
  }
}

TEST(RqtagFormats, LookupAnswersWithTheTableEntry) {
  for (const char *f : ZELVO_RQTAG_FORMATS) {
    const std::string copy = f;
    EXPECT_EQ(zelvo_rqtag_format(copy.c_str()), f);
    EXPECT_EQ(zelvo_rqtag_format((copy + " ").c_str()), nullptr);
  }
  EXPECT_EQ(zelvo_rqtag_format("rqtag {%s}"), nullptr);
  EXPECT_EQ(zelvo_rqtag_format(""), nullptr);
  EXPECT_EQ(zelvo_rqtag_format(nullptr), nullptr);
}

}  // namespace
