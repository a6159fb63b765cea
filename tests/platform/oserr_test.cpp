// OS-error record filling: texts cut to their fields, NULL tolerated.
#include <cstring>
#include <string>

#include "zelvo_pal.h"
#include "zelvo_test.h"

namespace {

// Checks the three calls that write an OS-error record. The tests that read a record back first
// flood it with 'x', so a missing terminator or a field that was wrongly written shows up at once.
// Texts are then compared with their expected cut, while the last test passes a null record and
// has to get through without a crash.
zelvooserr dirty_record() {
  zelvooserr e;
  std::memset(&e, 'x', sizeof(e));
  return e;
}

struct CutCase {
  const char *op;
  const char *loc;
  const char *want_op;
  const char *want_loc;
};

// The cut lengths follow from the rows: "ukey_not_dynamic" has 16 characters and keeps 12, and the
// 40 digits in the first column keep 32. Null and "" both end as an empty text.
constexpr CutCase kCutCases[] = {
    {"sigaction", "zelvocksum", "sigaction", "zelvocksum"},
    {"open", "ukey_not_dynamic", "open", "ukey_not_dyn"},
    {"x", "abcdefghijkl", "x", "abcdefghijkl"},  // 12 characters: fits
    {"x", "abcdefghijklm", "x", "abcdefghijkl"},  // 13 characters: cut to 12
    {"0123456789012345678901234567890123456789", "l", "01234567890123456789012345678901", "l"},
    {nullptr, nullptr, "", ""},
    {"", "", "", ""},
};

TEST(OsErr, FillErrCutsTextsToTheirFields) {
  for (const CutCase &c : kCutCases) {
    zelvooserr e = dirty_record();
    oserrFillErr(&e, 1, 5, c.op, c.loc);
    EXPECT_EQ(e.code_zelvooserr, 1u);
    EXPECT_EQ(e.oserrno_zelvooserr, 5u);
    // The fields are zero-terminated within their size whatever was there.
    ASSERT_NE(std::memchr(e.op_zelvooserr, 0, sizeof(e.op_zelvooserr)), nullptr);
    ASSERT_NE(std::memchr(e.loc_zelvooserr, 0, sizeof(e.loc_zelvooserr)), nullptr);
    EXPECT_STREQ(e.op_zelvooserr, c.want_op) << "op " << (c.op ? c.op : "(null)");
    EXPECT_STREQ(e.loc_zelvooserr, c.want_loc) << "loc " << (c.loc ? c.loc : "(null)");
    // Other info is not touched by the fill.
    EXPECT_EQ(e.oi_zelvooserr[0], 'x');
  }
}

TEST(OsErr, FillIntMarksInternalErrorAndKeepsOsErrno) {
  zelvooserr e = dirty_record();
  // Set by hand because oserrFillInt takes no errno: the 5 has to survive the call although the
  // fields around it are rewritten.
  e.oserrno_zelvooserr = 5;
  oserrFillInt(&e, "zelvocksum");
  EXPECT_EQ(e.code_zelvooserr, ZELVO_PAL_OSERR_INTERNAL);
  EXPECT_STREQ(e.op_zelvooserr, "internal");
  EXPECT_STREQ(e.loc_zelvooserr, "zelvocksum");
  EXPECT_EQ(e.oserrno_zelvooserr, 5u);

  // Filling the same record again must replace the old text, with the same cut to 12 characters.
  oserrFillInt(&e, "ukey_not_dynamic");
  EXPECT_STREQ(e.loc_zelvooserr, "ukey_not_dyn");
}

TEST(OsErr, OtherInfoCutTo159Characters) {
  const std::string longtext(200, 'a');
  const std::string exact(159, 'b');
  struct {
    const char *in;
    std::string want;
  } cases[] = {
      {longtext.c_str(), std::string(159, 'a')},
      {exact.c_str(), exact},
      {"zelvocini found bad magic", "zelvocini found bad magic"},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto &c : cases) {
    zelvooserr e = dirty_record();
    oserrOtherInfo(&e, c.in);
    // For the 25-character text this byte lies far behind the end of the text. It held 'x' before,
    // so a zero here shows that the final byte is written for short texts too.
    EXPECT_EQ(e.oi_zelvooserr[sizeof(e.oi_zelvooserr) - 1], '\0');
    EXPECT_EQ(std::string(e.oi_zelvooserr), c.want);
  }
}

TEST(OsErr, NullRecordIsIgnored) {
  oserrFillErr(nullptr, 1, 2, "op", "loc");
  oserrFillInt(nullptr, "loc");
  oserrOtherInfo(nullptr, "text");
  SUCCEED();
}

}  // namespace
