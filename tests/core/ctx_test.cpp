// The context budget: the table in the header's comment states the rooms
// and the bytes used that the code has, row by row, and the rooms with the
// reserve make up the context.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/ctx.h"

namespace {

struct row {
  std::string name;
  std::size_t room;
  std::string used;  // a number, or "-"
};

// The rows of the budget table: comment lines "//   <area>  <room>  <used>".
std::vector<row> table_rows() {
  std::ifstream in(ZELVO_CTX_HEADER);
  EXPECT_TRUE(in.good()) << ZELVO_CTX_HEADER;
  const std::regex line(R"(^//   (\S(?:[^ ]| (?! ))*) +(\d+) +(\d+|-)   .*$)");
  std::vector<row> rows;
  bool in_table = false;
  for (std::string s; std::getline(in, s);) {
    if (s.rfind("//   area ", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (s.rfind("//", 0) != 0) break;
    std::smatch m;
    if (std::regex_match(s, m, line))
      rows.push_back({m[1].str(), std::stoul(m[2].str()), m[3].str()});
  }
  return rows;
}

TEST(CtxBudget, TableStatesTheRoomsAndTheBytesTheCodeUses) {
  const std::vector<row> rows = table_rows();
  constexpr std::size_t kAreas = std::size(ZELVO_CTX_AREAS);
  ASSERT_EQ(rows.size(), kAreas + 1) << "one row per area and the reserve";
  for (std::size_t i = 0; i < kAreas; i++) {
    const zelvoctxarea &a = ZELVO_CTX_AREAS[i];
    SCOPED_TRACE(a.name);
    EXPECT_EQ(rows[i].name, a.name);
    EXPECT_EQ(rows[i].room, a.room);
    EXPECT_EQ(rows[i].used, std::to_string(a.used));
  }
  EXPECT_EQ(rows[kAreas].name, "unassigned");
  EXPECT_EQ(rows[kAreas].room, ZELVO_CTX_UNASSIGNED);
  EXPECT_EQ(rows[kAreas].used, "-");
}

TEST(CtxBudget, AreasAreTheSizesOfTheirStructures) {
  struct expect {
    const char *name;
    std::size_t used;
  };
  const expect kSizes[] = {
      {"OS context", sizeof(szelvoctx)},     {"trace", sizeof(zelvotrcst)},
      {"parameters", sizeof(zelvoprmst)},    {"conn", sizeof(zelvoctxconn)},
      {"net", sizeof(zelvoctxnet)},          {"xfer", sizeof(zelvoctxxfer)},
      {"region", sizeof(zelvoctxrgn)},       {"monitor", sizeof(zelvoctxant)},
      {"diag", sizeof(zelvoctxdiag)},
  };
  for (const expect &e : kSizes) {
    SCOPED_TRACE(e.name);
    const zelvoctxarea *found = nullptr;
    for (const zelvoctxarea &a : ZELVO_CTX_AREAS)
      if (std::string(a.name) == e.name) found = &a;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->used, e.used);
    EXPECT_LE(found->used, found->room);
  }
}

TEST(CtxBudget, RoomsAndReserveMakeUpTheContext) {
  std::size_t rooms = 0;
  for (const zelvoctxarea &a : ZELVO_CTX_AREAS) rooms += a.room;
  EXPECT_EQ(rooms, sizeof(zelvoctxf));
  EXPECT_EQ(rooms + ZELVO_CTX_UNASSIGNED, sizeof(zelvoctx));
  EXPECT_EQ(sizeof(zelvoctx), ZELVO_CTX_SIZE);
  // The header's first line names the context's size.
  std::ifstream in(ZELVO_CTX_HEADER);
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find(std::to_string(ZELVO_CTX_SIZE) + " bytes"), std::string::npos) << first;
}

}  // namespace
