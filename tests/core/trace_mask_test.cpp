// The trace categories of core/trace.h: each name is one bit, no two names
// share a bit, and together they are the bits 18 to 27 that an OS line
// without a mapped flag leaves out; the four the OS layer knows map there
// and back.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "core/trace.h"
#include "osd/trace.h"

namespace {

constexpr uint32_t kCategories[] = {
    ZELVO_TRC_CON,  ZELVO_TRC_SND,   ZELVO_TRC_RCV, ZELVO_TRC_WAIT, ZELVO_TRC_CNCL,
    ZELVO_TRC_POST, ZELVO_TRC_BIT24, ZELVO_TRC_ERR, ZELVO_TRC_MCPY, ZELVO_TRC_MUPD,
};

TEST(TraceCategories, EachNameIsOneBitAndTogetherTheyAreBits18To27) {
  uint32_t all = 0;
  for (uint32_t c : kCategories) {
    EXPECT_EQ(std::popcount(c), 1) << std::hex << c;
    EXPECT_EQ(all & c, 0u) << "bit 0x" << std::hex << c << " named twice";
    all |= c;
  }
  EXPECT_EQ(all, 0x0ffc0000u);
  EXPECT_EQ(all & SZELVO_TRC_CATBITS, all) << "categories stay below the label bits";
  EXPECT_EQ(zelvo_mapsstrace(nullptr, 0, 1), ~all);
}

TEST(TraceCategories, TheOsLayersFlagsMapToTheirCategoriesAndBack) {
  const struct {
    uint32_t cat, osflag;
  } kPairs[] = {
      {ZELVO_TRC_ERR, SZELVO_TRC_ERR},
      {ZELVO_TRC_CNCL, SZELVO_TRC_INFO},
      {ZELVO_TRC_MUPD, SZELVO_TRC_DATA},
      {ZELVO_TRC_MCPY, SZELVO_TRC_MEM},
  };
  uint32_t mapped = 0;
  for (const auto &p : kPairs) {
    SCOPED_TRACE(testing::Message() << std::hex << p.cat);
    EXPECT_EQ(zelvo_trc2osflags(p.cat), p.osflag);
    EXPECT_EQ(zelvo_mapsstrace(nullptr, p.osflag, 1), p.cat);
    mapped |= p.cat;
  }
  // The other categories give the OS layer nothing.
  for (uint32_t c : kCategories) {
    if (!(c & mapped)) {
      EXPECT_EQ(zelvo_trc2osflags(c), 0u) << std::hex << c;
    }
  }
  // The key-release flag maps to no single category.
  EXPECT_EQ(zelvo_mapsstrace(nullptr, SZELVO_TRC_KEYREL, 1), 0xf003ffffu);
}

}  // namespace
